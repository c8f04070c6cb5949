#pragma once
// The job's preview cache: data/cache/proxies (preview videos) and data/cache/thumbnails
// (poster frames), entries named by the SHA-1 of a content key, a schema marker that sweeps
// every preview when the format changes, recency kept in modification times, and pruning of the
// previews to 10 GiB, least recently used first.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <sys/stat.h>

#include "base/result.h"

namespace vl {

struct App;
struct RuntimeState;

// A window of a clip in seconds. Compared exactly.
struct PreviewWindow {
  double start_s = 0;
  double span_s = 0;
};

inline constexpr std::string_view kPreviewSchemaTag = "v5-display-oriented-gop6";
inline constexpr uint64_t kPreviewCacheLimitBytes = 10737418240ULL;  // 10 GiB
inline constexpr uint64_t kUsablePreviewMinBytes = 1024;            // a usable file is larger
inline constexpr const char* kNoJobForPreviews = "Open or create a project before generating previews.";

// The folder `name` ("proxies" or "thumbnails") inside the loaded job's data/cache folder,
// created through the job-folder guard (whose messages come back unchanged).
Result<std::string> job_cache_dir(RuntimeState& state, const std::string& name);

// Whole milliseconds since the epoch of a modification time read from a file's status.
Result<uint64_t> preview_source_mtime_ms(const struct stat& status);

// The key texts and their stems (40 lowercase hexadecimal digits of the key's SHA-1).
std::string preview_key_text(std::string_view source, uint64_t mtime_ms, std::string_view kind,
                             std::string_view quality);
std::string preview_key_text_windowed(std::string_view source, uint64_t mtime_ms, std::string_view kind,
                                      std::string_view quality, const std::optional<PreviewWindow>& window,
                                      bool reversed);
std::string preview_cache_key(std::string_view source, uint64_t mtime_ms, std::string_view kind,
                              std::string_view quality);
std::string preview_cache_key_windowed(std::string_view source, uint64_t mtime_ms, std::string_view kind,
                                       std::string_view quality, const std::optional<PreviewWindow>& window,
                                       bool reversed);
// A window number in the key: nearest whole number, halves away from zero; not-a-number is 0
// and values beyond the 64-bit range give its nearest end.
int64_t window_key_number(double seconds);

// Whether a file name's extension (the text after the last dot, exact case) is "mp4". A name
// whose only dot is its first character has no extension.
bool has_mp4_extension(std::string_view name);

// A regular file (links followed) whose status can be read and that is larger than 1,024 bytes.
bool is_usable_preview(const std::string& path);

// Sweeps the previews when ".schema" does not hold the tag exactly, then writes the tag.
// Run only while preview_lock is held.
Status ensure_preview_schema(const std::string& proxies);

// Sets the file's modification time (and no other) to now. Never fails.
void touch_preview_file(const std::string& path);

// Deletes the least recently used complete previews while they total more than 10 GiB. `keep`
// (the file just used or completed) counts toward the total but is never deleted, so the path
// answered to the caller exists. Run only while preview_lock is held. Never fails.
void prune_preview_cache(const std::string& proxies, const std::string& keep = "");

// Bytes of the entries with the extension "mp4" (partial files included); read without the lock.
uint64_t proxies_folder_bytes(const std::string& proxies);

// Lets the web view read the folder and everything below it.
Status authorize_preview_cache(App& app, const std::string& folder);

// Lets the web view read the loaded job's preview folders that exist (proxies and thumbnails):
// after the job moved, the previews its rows name lie in folders it was never told of.
void authorize_job_previews(App& app, RuntimeState& state);

}  // namespace vl

/*
 * Names, checks, ages and deletes the cached preview files of a job. A file's name is the SHA-1 of
 * a text holding the schema tag, source, modification time, kind, quality and an optional window,
 * so a change in the text leads to another name instead of an update in place. The modification
 * time of a cached file serves as its last use: touch_preview_file renews it and
 * prune_preview_cache deletes from the oldest end. The schema sweep and the pruning both pick
 * files by the mp4 extension, which leaves the marker file alone.
 */
#include "previews/cache.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <vector>

#include <fmt/core.h>
#include <openssl/evp.h>

#include "core/app.h"
#include "core/runtime_state.h"
#include "jobfiles/guards.h"
#include "jobfiles/job_hold.h"
#include "base/result.h"
#include "base/utf8.h"
#include "core/paths.h"

namespace vl {
namespace {

std::string sha1_hex(std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(text.data(), text.size(), digest, &size, EVP_sha1(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(size * 2);
  for (unsigned int i = 0; i < size; ++i) {
    // High half first: the byte 0x3f becomes "3", then "f".
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 15]);
  }
  return out;
}

std::string last_error() { return std::strerror(errno); }

// The names in a folder, in listing order; none when it cannot be listed.
std::optional<std::vector<std::string>> list_names(const std::string& folder, std::string* error) {
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) {
    if (error) *error = last_error();
    return std::nullopt;
  }
  std::vector<std::string> names;
  // readdir returns null both at the end and on failure; only errno tells them apart, so it is
  // cleared before each call.
  errno = 0;
  while (struct dirent* entry = ::readdir(dir)) {
    std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(std::move(name));
    errno = 0;
  }
  // Saved before closedir, which may change errno.
  int read_error = errno;
  ::closedir(dir);
  if (read_error != 0) {
    if (error) *error = std::strerror(read_error);
    return std::nullopt;
  }
  return names;
}

bool is_partial_name(std::string_view name) {
  constexpr std::string_view suffix = ".partial.mp4";
  return name.size() >= suffix.size() && name.substr(name.size() - suffix.size()) == suffix;
}

// The loaded job's folder and its data/cache folder `name`; none without a loaded job.
std::optional<std::pair<std::string, std::string>> job_cache_path(RuntimeState& state, const std::string& name) {
  std::optional<std::string> output;
  {
    // The lock covers only the copy, so no file system work runs under it.
    auto guard = state.output_folder.lock();
    output = state.output_folder.value;
  }
  if (!output) return std::nullopt;
  return std::make_pair(*output, child_path(child_path(child_path(*output, "data"), "cache"), name));
}

}  // namespace

Result<std::string> job_cache_dir(RuntimeState& state, const std::string& name) {
  auto paths = job_cache_path(state, name);
  if (!paths) return err(kNoJobForPreviews);
  // The loaded job's folder is only ever added to, never made: one that moved away meanwhile
  // stays gone from its old place.
  if (!stat_is_folder(paths->first)) return err(moved_job_refusal(paths->first));
  Status created = create_job_directory(paths->first, paths->second);
  if (!created) return err(created.error());
  return paths->second;
}

Result<uint64_t> preview_source_mtime_ms(const struct stat& status) {
  const struct timespec& t = status.st_mtim;
  if (t.tv_sec < 0) return err("Preview source has an invalid modification time.");
  // Nanoseconds are cut, not rounded: 1 s and 234,567,890 ns give 1234. Negative seconds were
  // refused above because the result is unsigned.
  return static_cast<uint64_t>(t.tv_sec) * 1000 + static_cast<uint64_t>(t.tv_nsec) / 1000000;
}

int64_t window_key_number(double seconds) {
  // llround has no dependable result for not-a-number or values out of range, so those cases are
  // settled before it is reached.
  if (std::isnan(seconds)) return 0;
  // 2^63 is the first double beyond the range.
  if (seconds >= 9223372036854775808.0) return std::numeric_limits<int64_t>::max();
  if (seconds <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(std::llround(seconds));
}

std::string preview_key_text(std::string_view source, uint64_t mtime_ms, std::string_view kind,
                             std::string_view quality) {
  // The order and the colons are part of every file name's hash, so changing either orphans the
  // existing entries. Source "a.mov", time 1234, kind "x" and quality "y" give the tag followed by
  // ":a.mov:1234:x:y".
  return fmt::format("{}:{}:{}:{}:{}", kPreviewSchemaTag, utf8_lossy(source), mtime_ms, kind, quality);
}

std::string preview_key_text_windowed(std::string_view source, uint64_t mtime_ms, std::string_view kind,
                                      std::string_view quality, const std::optional<PreviewWindow>& window,
                                      bool reversed) {
  std::string text = preview_key_text(source, mtime_ms, kind, quality);
  // Without a window the key equals the plain one, and reversed has no effect.
  if (!window) return text;
  // A start of 12.4 and a span of 3.5 append ":w12:4", and a reversed window adds ":rev2" after
  // that.
  text += fmt::format(":w{}:{}", window_key_number(window->start_s), window_key_number(window->span_s));
  if (reversed) text += ":rev2";
  return text;
}

std::string preview_cache_key(std::string_view source, uint64_t mtime_ms, std::string_view kind,
                              std::string_view quality) {
  return sha1_hex(preview_key_text(source, mtime_ms, kind, quality));
}

std::string preview_cache_key_windowed(std::string_view source, uint64_t mtime_ms, std::string_view kind,
                                       std::string_view quality, const std::optional<PreviewWindow>& window,
                                       bool reversed) {
  return sha1_hex(preview_key_text_windowed(source, mtime_ms, kind, quality, window, reversed));
}

bool has_mp4_extension(std::string_view name) {
  size_t dot = name.rfind('.');
  // ".mp4" alone is refused, but "a.partial.mp4" passes, so code that wants complete files must
  // also ask is_partial_name.
  if (dot == std::string_view::npos || dot == 0) return false;
  return name.substr(dot + 1) == "mp4";
}

bool is_usable_preview(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_size) > kUsablePreviewMinBytes;
}

Status ensure_preview_schema(const std::string& proxies) {
  const std::string marker = child_path(proxies, ".schema");
  {
    std::ifstream in(marker, std::ios::binary);
    if (in) {
      std::ostringstream text;
      text << in.rdbuf();
      // The only way past the sweep: a missing marker or one with even an extra newline leads to
      // it.
      if (!in.bad() && text.str() == kPreviewSchemaTag) return {};
    }
  }
  std::string error;
  auto names = list_names(proxies, &error);
  if (!names) return err("Cannot inspect preview cache: " + error);
  // The marker is replaced only after every removal succeeded. A failure midway leaves the old
  // one, so the next call sweeps again. A file that is already gone counts as removed.
  for (const auto& name : *names) {
    if (!has_mp4_extension(name)) continue;
    std::string path = child_path(proxies, name);
    std::error_code ec;
    std::filesystem::remove(path, ec);
    if (ec) return err(fmt::format("Cannot invalidate old preview {}: {}", path, ec.message()));
  }
  // Written whole into a fresh file, then moved over the old marker.
  const std::string fresh = child_path(proxies, ".schema.new");
  // A leftover from an interrupted run is emptied and reused; a symbolic link at this name makes
  // the open fail.
  int fd = ::open(fresh.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return err("Cannot update preview cache schema: " + last_error());
  ssize_t wrote = ::write(fd, kPreviewSchemaTag.data(), kPreviewSchemaTag.size());
  // Saved before close, which may change errno.
  int write_errno = errno;
  bool closed = ::close(fd) == 0;
  if (wrote != static_cast<ssize_t>(kPreviewSchemaTag.size()) || !closed) {
    ::unlink(fresh.c_str());
    return err("Cannot update preview cache schema: " +
               std::string(wrote < 0 ? std::strerror(write_errno) : "short write"));
  }
  // Both names lie in the same folder, so the rename swaps the marker in one step and a reader
  // finds the old text or the new, not a part.
  if (::rename(fresh.c_str(), marker.c_str()) != 0) {
    std::string message = last_error();
    ::unlink(fresh.c_str());
    return err("Cannot update preview cache schema: " + message);
  }
  return {};
}

void touch_preview_file(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  // futimens needs only a descriptor, so a file that may be written but not read is opened this
  // way.
  if (fd < 0) fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return;
  struct timespec times[2];
  times[0].tv_sec = 0;
  // Leaves the access time as it is.
  times[0].tv_nsec = UTIME_OMIT;
  times[1].tv_sec = 0;
  times[1].tv_nsec = UTIME_NOW;
  (void)::futimens(fd, times);
  ::close(fd);
}

void prune_preview_cache(const std::string& proxies, const std::string& keep) {
  auto names = list_names(proxies, nullptr);
  if (!names) return;
  struct Candidate {
    std::string path;
    uint64_t size;
    struct timespec time;
  };
  std::vector<Candidate> candidates;
  uint64_t total = 0;
  for (const auto& name : *names) {
    // Unfinished files are neither counted nor deleted here, whereas proxies_folder_bytes counts
    // them, so the two totals can differ.
    if (!has_mp4_extension(name) || is_partial_name(name)) continue;
    std::string path = child_path(proxies, name);
    struct stat st {};
    // lstat measures a symbolic link itself, matching the removal below, which deletes the link
    // and not its target.
    if (::lstat(path.c_str(), &st) != 0) continue;
    uint64_t size = static_cast<uint64_t>(st.st_size);
    candidates.push_back({path, size, st.st_mtim});
    // Stops at the largest value; a wrapped sum would look small and end the pruning early.
    total = size > std::numeric_limits<uint64_t>::max() - total ? std::numeric_limits<uint64_t>::max() : total + size;
  }
  if (total <= kPreviewCacheLimitBytes) return;
  // Oldest first, by seconds and then nanoseconds; equal times keep their listing order.
  std::stable_sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
    if (a.time.tv_sec != b.time.tv_sec) return a.time.tv_sec < b.time.tv_sec;
    return a.time.tv_nsec < b.time.tv_nsec;
  });
  // With files of 1, 3 and 8 GiB from oldest to newest, the total of 12 falls to 11 and then 8,
  // and the newest stays.
  for (const auto& candidate : candidates) {
    if (total <= kPreviewCacheLimitBytes) break;
    // Compared as text, so keep must be spelled as child_path joins the folder and the name.
    if (!keep.empty() && candidate.path == keep) continue;
    std::error_code ec;
    // Only a real deletion lowers the total; after a failed one the loop goes on to the next file.
    if (std::filesystem::remove(candidate.path, ec) && !ec) {
      total = candidate.size > total ? 0 : total - candidate.size;
    }
  }
}

// A folder that cannot be listed counts as 0, and entries whose status cannot be read are left
// out.
uint64_t proxies_folder_bytes(const std::string& proxies) {
  auto names = list_names(proxies, nullptr);
  if (!names) return 0;
  uint64_t total = 0;
  for (const auto& name : *names) {
    if (!has_mp4_extension(name)) continue;
    struct stat st {};
    if (::lstat(child_path(proxies, name).c_str(), &st) != 0) continue;
    uint64_t size = static_cast<uint64_t>(st.st_size);
    total = size > std::numeric_limits<uint64_t>::max() - total ? std::numeric_limits<uint64_t>::max() : total + size;
  }
  return total;
}

Status authorize_preview_cache(App& app, const std::string& folder) {
  auto canonical = canonical_path(folder);
  if (!canonical) return err("Cannot resolve preview cache: " + canonical.error());
  // The resolved path is what gets allowed. Without a desktop there is nothing to tell, and the
  // call still succeeds.
  if (app.platform.desktop) app.platform.desktop->allow_asset_folder(*canonical);
  return {};
}

void authorize_job_previews(App& app, RuntimeState& state) {
  for (const char* name : {"proxies", "thumbnails"}) {
    auto paths = job_cache_path(state, name);
    // Each folder stands alone: a failure for one is dropped and the other is still tried. Without
    // a loaded job nothing happens.
    if (paths && stat_is_folder(paths->second)) (void)authorize_preview_cache(app, paths->second);
  }
}

}  // namespace vl

#pragma once
// Dropped footage: paths resolved, folders walked, files ordered and classified into the clip
// jobs of a batch and the files that were left out.
#include <cstdint>
#include <string>
#include <vector>

#include "base/result.h"
#include "core/clip_job.h"
#include "core/diagnostics_context.h"

namespace vl {

// A dropped file that is not analysed: a camera RAW original (it needs a proxy), an empty file
// or a file the probe cannot read.
// The formats of files left out because they hold no readable video.
inline constexpr const char* kEmptyFileFormat = "Empty file";
inline constexpr const char* kUnreadableVideoFormat = "Unreadable video";

struct SkippedFile {
  std::string file;    // the path as text (invalid UTF-8 replaced)
  std::string folder;  // the path without its last component; "" without a parent
  std::string format;  // a camera RAW label, "Empty file" or "Unreadable video"
  bool operator==(const SkippedFile&) const = default;
};

// A dropped file found for the batch, with its folder relative to the dropped folder ("" for a
// file dropped directly).
struct CollectedEntry {
  std::string path;
  std::string relative_dir;
};

struct CollectedFootage {
  std::vector<ClipJob> jobs;
  std::vector<SkippedFile> skipped;
};

// The path as given when it is absolute, has no "." or ".." component and the resolved path is
// a regular file (links followed); the resolved path otherwise.
std::string keep_given_path(const std::string& given, const std::string& resolved);

// Each path resolved as "Input footage" and kept or replaced by keep_given_path; the first path
// that cannot be resolved ends it with "Input footage no longer exists." or "Cannot resolve
// Input footage: {}", and the first that is a device, a named pipe, a socket (or a link to one)
// or a loop of links with "{path} cannot be analysed: it is {what it is}.".
Result<std::vector<std::string>> resolve_footage_paths(const std::vector<std::string>& paths);

// Folders walked (the prefix is their last name when more than one path was given), supported
// video files taken as they are, everything else (not a regular file included) ignored. Then
// sorted by path component by component and de-duplicated. "Cannot read {}: {}" for a dropped
// folder that cannot be listed.
Result<std::vector<CollectedEntry>> collect_footage(const std::vector<std::string>& resolved);

// Each entry a RAW original (left out with its label, never probed), a file the probe rejects
// ("Empty file" for a zero-byte file, else "Unreadable video") or a clip job.
CollectedFootage classify_footage(const std::vector<CollectedEntry>& entries, const std::string& probe_program);

// The skipped record of a file with the given format.
SkippedFile skipped_file(const std::string& path, const std::string& format);

// Colour code of a colour tag: 255 absent, 0 bt709, 1 bt2020/bt2020nc, 2 smpte2084,
// 3 arib-std-b67, 4 unknown/unspecified, 5 empty or anything else (ASCII case ignored).
uint8_t colour_code(const std::optional<std::string>& tag);

// The diagnostics summary of a clip job's media.
MediaSummary media_summary(const ClipJob& job);

}  // namespace vl

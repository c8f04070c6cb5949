#pragma once
// Guarded reads of job files: regular files only, under a size cap.
#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"

namespace vl {

inline constexpr uint64_t kTimelineXmlReadCap = 67108864;   // 64 MiB
inline constexpr uint64_t kJobFileReadCap = 134217728;      // 128 MiB
inline constexpr uint64_t kOwnJobFileReadCap = 2147483648;  // 2 GiB

// The byte limit for reading a path as a job file: 64 MiB for ".xml" and ".fcpxml" names
// (any letter case), 128 MiB otherwise.
uint64_t is_timeline_xml_path(std::string_view path);
inline uint64_t job_file_read_cap(std::string_view path) { return is_timeline_xml_path(path); }

// The file's bytes when it is a regular file of at most `limit` bytes.
Result<std::string> read_job_file_limited(const std::string& path, uint64_t limit);
// The same, for a file that must be UTF-8 text ("stream did not contain valid UTF-8" when not).
Result<std::string> read_job_text(const std::string& path, uint64_t limit);

}  // namespace vl

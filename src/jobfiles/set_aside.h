#pragma once
// Keeping a damaged job file aside: it is renamed "<name>.damaged-<stamp>" beside itself, never
// overwriting anything, so that what it held stays for the user while a good file takes its place.
#include <sys/stat.h>

#include <optional>
#include <string>

#include "base/result.h"

namespace vl {

// The part of a set-aside name that follows the damaged file's own name.
inline constexpr const char* kDamagedMarker = ".damaged-";

// The local time as "YYYYMMDD-HHMMSS", the stamp of a set-aside name.
std::string damaged_stamp();

// What keeps the entry at `path` (its status `st`, not following links) from being a job file,
// as a short clause ("it is a folder", "it is a link, not a file", …); none for a regular file.
// A link is never the job's file, wherever it points.
std::optional<std::string> not_a_file_damage(const std::string& path, const struct stat& st);

// Renames the entry itself (a link, not its target) to "<path>.damaged-<stamp>", a counter added
// when that is taken; the new path, or the system's error text.
Result<std::string> set_damaged_file_aside(const std::string& path, const std::string& stamp);

}  // namespace vl

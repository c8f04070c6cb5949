#pragma once
// Keeping a damaged job file aside: it is renamed "<name>.damaged-<stamp>" beside itself, never
// overwriting anything, so that what it held stays for the user while a good file takes its place.
#include <string>

#include "base/result.h"

namespace vl {

// The part of a set-aside name that follows the damaged file's own name.
inline constexpr const char* kDamagedMarker = ".damaged-";

// The local time as "YYYYMMDD-HHMMSS", the stamp of a set-aside name.
std::string damaged_stamp();

// Renames the entry itself (a link, not its target) to "<path>.damaged-<stamp>", a counter added
// when that is taken; the new path, or the system's error text.
Result<std::string> set_damaged_file_aside(const std::string& path, const std::string& stamp);

}  // namespace vl

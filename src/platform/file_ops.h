#pragma once
// File-system calls beyond POSIX: the atomic exchange of two paths, the rename that never
// replaces, and the canonical form of a path (with the test for lying inside a folder).
#include <string>

#include "base/result.h"

namespace vl {

// Exchanges the two paths atomically (both must exist). 0, or the errno of the failure.
int exchange_paths(const std::string& a, const std::string& b);
// Renames `from` to `to` only when `to` does not exist. 0, or the errno of the failure.
int rename_no_replace(const std::string& from, const std::string& to);

// The absolute path with every link, "." and ".." resolved; the system's error text when that
// cannot be done.
Result<std::string> canonical_path(const std::string& path);
// Whether `path` is `folder` or lies below it, compared component by component (so "/a/b2" is
// not inside "/a/b"). Both are expected in canonical form.
bool path_within(const std::string& path, const std::string& folder);

}  // namespace vl

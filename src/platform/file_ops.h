#pragma once
// File-system calls beyond POSIX: the atomic exchange of two paths and the
// rename that never replaces.
#include <string>

namespace vl {

// Exchanges the two paths atomically (both must exist). 0, or the errno of the failure.
int exchange_paths(const std::string& a, const std::string& b);
// Renames `from` to `to` only when `to` does not exist. 0, or the errno of the failure.
int rename_no_replace(const std::string& from, const std::string& to);

}  // namespace vl

#pragma once
// File-system calls beyond POSIX: the atomic exchange of two paths.
#include <string>

namespace vl {

// Exchanges the two paths atomically (both must exist). 0, or the errno of the failure.
int exchange_paths(const std::string& a, const std::string& b);

}  // namespace vl

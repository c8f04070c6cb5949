#pragma once
// The engine's private temporary folder and exclusive file creation.
#include <string>

#include "base/result.h"

namespace vl {

// A folder only this user can enter: $TMPDIR (or /tmp) / "velloran-<uid>", mode 0700, owned by
// us and not a symbolic link. When that name is taken by something unsafe, a fresh private
// folder is made instead. Created on first use; the same path for the rest of the process.
std::string private_temp_dir();

// Creates a new file with O_CREAT|O_EXCL|O_NOFOLLOW (mode 0600) and returns its descriptor.
// While leftovers are tracked, a stopped run removes the file if the path still names it.
Result<int> create_exclusive(const std::string& path);

// A new, exclusively created empty file "<dir>/<prefix><24 random hex><suffix>"; returns its path.
Result<std::string> make_temp_file(const std::string& dir, const std::string& prefix,
                                   const std::string& suffix);

// n random bytes as 2n lowercase hex digits.
std::string random_hex(size_t bytes);

}  // namespace vl

/*
 * Wraps Linux renameat2 and realpath, turning failures into an errno or its text, and adds a
 * purely textual containment test that never touches the disk.
 */
#include "platform/file_ops.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <stdio.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace vl {

int exchange_paths(const std::string& a, const std::string& b) {
  if (::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0) return 0;
  return errno;
}

int rename_no_replace(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  return errno;
}

Result<std::string> canonical_path(const std::string& path) {
  if (path.empty()) return err(std::strerror(ENOENT));
  // The system would read only up to a NUL byte, which is another path.
  if (path.find('\0') != std::string::npos) return err(std::strerror(EINVAL));
  // With a null buffer realpath allocates the result, which must be freed after the copy.
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (!resolved) return err(std::strerror(errno));
  std::string out(resolved);
  std::free(resolved);
  return out;
}

bool path_within(const std::string& path, const std::string& folder) {
  if (folder.empty() || path.empty()) return false;
  // Root is handled apart: for "/a" the boundary check below would look at 'a', not a slash.
  if (folder == "/") return path.front() == '/';
  std::string base = folder;
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  if (path.compare(0, base.size(), base) != 0) return false;
  // For "/a/b/c" in "/a/b", the character at index 4 is the slash that proves a component
  // boundary.
  return path.size() == base.size() || path[base.size()] == '/';
}

}  // namespace vl

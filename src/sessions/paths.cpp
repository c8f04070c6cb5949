/*
 * Brings paths to canonical form and then compares them as plain text, so a link and its target
 * count as the same source. The working list check depends on that order: it resolves the path
 * first and looks up the result, which is also what it returns.
 */
#include "sessions/paths.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>

#include <fmt/core.h>

#include "app/runtime_state.h"

namespace vl {

Result<std::string> canonical_path(const std::string& path) {
  if (path.empty()) return err(std::strerror(ENOENT));
  // With a null buffer, realpath allocates the result, which must be freed once it is copied.
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (!resolved) return err(std::strerror(errno));
  std::string out(resolved);
  std::free(resolved);
  return out;
}

bool path_within(const std::string& path, const std::string& folder) {
  if (folder.empty() || path.empty()) return false;
  // The root needs its own case: for "/a" the general test would look for a slash at index 1 and
  // find "a".
  if (folder == "/") return path.front() == '/';
  std::string base = folder;
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  if (path.compare(0, base.size(), base) != 0) return false;
  return path.size() == base.size() || path[base.size()] == '/';
}

Result<std::string> resolve_existing_path(const std::string& path, const std::string& label) {
  struct stat st{};
  // A dangling link or a missing file counts as gone; the system's reason is not shown.
  if (path.empty() || ::stat(path.c_str(), &st) != 0) return err(fmt::format("{} no longer exists.", label));
  // This can still fail after stat succeeded, for instance when the file disappears in between.
  auto canonical = canonical_path(path);
  if (!canonical) return err(fmt::format("Cannot resolve {}: {}", label, canonical.error()));
  return canonical;
}

Result<std::string> is_working_list_source(RuntimeState& state, const std::string& path) {
  auto canonical = resolve_existing_path(path, "Source");
  if (!canonical) return canonical;
  bool member = false;
  {
    // The lock covers only the lookup; the file system calls are done before it is taken.
    auto lock = state.working_list.lock();
    member = state.working_list.value.count(*canonical) > 0;
  }
  if (!member) return err("Source is not part of the current working list.");
  return canonical;
}

}  // namespace vl

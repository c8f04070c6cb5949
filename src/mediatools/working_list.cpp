#include "mediatools/working_list.h"

#include <fmt/core.h>

#include "core/runtime_state.h"
#include "core/paths.h"

namespace vl {

namespace {

// Whether the canonical path is one of the folders or lies below one; each folder is resolved
// now, and a folder that no longer resolves is passed over.
bool inside_any(const std::vector<std::string>& folders, const std::string& canonical) {
  for (const auto& folder : folders) {
    auto resolved = canonical_path(folder);
    if (!resolved) continue;
    if (path_within(canonical, *resolved)) return true;
  }
  return false;
}

}  // namespace

bool is_in_working_list(RuntimeState& state, const std::string& path, bool accept_sources) {
  auto canonical = canonical_path(path);
  if (!canonical) return false;
  if (accept_sources) {
    auto lock = state.working_list.lock();
    if (state.working_list.value.count(*canonical) > 0) return true;
  }
  // The loaded job's generated media: its folders and the generated-media roots. Each list is
  // copied out under its own lock; the file system is consulted without holding it.
  if (inside_any(state.job_folders.snapshot(), *canonical)) return true;
  return inside_any(state.working_list_companion.snapshot(), *canonical);
}

Result<std::string> check_working_list_path(RuntimeState& state, const std::string& path,
                                            bool accept_sources, const std::string& label) {
  auto canonical = resolve_existing_path(path, label);
  if (!canonical) return canonical;
  if (is_in_working_list(state, *canonical, accept_sources)) return canonical;
  return err(fmt::format("{} is not part of the current working list or this job's generated media.", label));
}

Result<std::pair<std::string, std::string>> require_working_list_source(RuntimeState& state, const std::string& path) {
  auto canonical = is_working_list_source(state, path);
  if (!canonical) return Error{canonical.error()};
  bool plain = !path.empty() && path.front() == '/';
  for (std::string_view part : path_components(path)) {
    if (part == "..") plain = false;
  }
  // path_components drops "." parts; look for them in the text itself.
  if (path == "." || path.find("/./") != std::string::npos || path.ends_with("/.")) plain = false;
  if (plain && stat_is_regular(*canonical)) return std::make_pair(path, *canonical);
  return std::make_pair(*canonical, *canonical);
}

}  // namespace vl

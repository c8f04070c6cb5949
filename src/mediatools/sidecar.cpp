/*
 * Finds the bundled programs from the running executable's own path. The checks climb from its
 * folder to the bundle by name, then compare link-resolved paths, so layout and real location must
 * both agree before a path is returned. The lookups do not fill the mutex-guarded probe path at
 * the end; its setter must be called separately.
 */
#include "mediatools/sidecar.h"

#include <mutex>
#include <optional>
#include <sys/stat.h>

#include <fmt/core.h>

#include "core/app.h"
#include "core/paths.h"
#include "base/files.h"
#include "base/result.h"

namespace vl {

namespace {

// The detail goes to standard error only, and a failed write there does not change the fixed
// message the caller gets.
Result<std::string> fail(const std::string& detail) {
  (void)write_all_fd(2, "Velloran: " + detail + "\n");
  return err(kDamagedInstall);
}

bool self_exe_path(App& app, std::string* exe, std::string* error) {
  if (app.platform.self_exe == nullptr) {
    *error = "no executable path service";
    return false;
  }
  return app.platform.self_exe->path(exe, error);
}

}  // namespace

Result<std::string> resolve_sidecar_tool(App& app, const std::string& name) {
  std::string exe, error;
  if (!self_exe_path(app, &exe, &error))
    return fail(fmt::format("Cannot locate the app executable for bundled tool '{}': {}", name, error));
  auto tools_dir = parent_path(exe);
  if (!tools_dir)
    return fail(fmt::format("Bundled tool '{}' is unavailable because the app executable has no parent folder.", name));

  // …/<Name>.app/Contents/MacOS/<exe>, with the bundle folder present.
  const std::string outside = fmt::format("Bundled tool '{}' cannot be resolved outside a macOS app bundle.", name);
  // An empty optional never equals a string, so a folder without a file name fails here too.
  if (file_name_of(*tools_dir) != "MacOS") return fail(outside);
  auto contents = parent_path(*tools_dir);
  if (!contents || file_name_of(*contents) != "Contents") return fail(outside);
  auto bundle = parent_path(*contents);
  struct stat st{};
  if (!bundle || bundle->empty() || ::stat(bundle->c_str(), &st) != 0) return fail(outside);
  auto bundle_name = file_name_of(*bundle);
  if (!bundle_name || name_extension(*bundle_name) != "app") return fail(outside);

  const std::string tool = child_path(*tools_dir, name);
  // stat follows links, so a link to a regular file passes here; the containment check below
  // judges where it leads.
  if (::stat(tool.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
    return fail(fmt::format("Bundled tool '{}' is missing from Contents/MacOS.", name));
  auto canonical_tool = canonical_path(tool);
  if (!canonical_tool)
    return fail(fmt::format("Bundled tool '{}' cannot be verified: {}", name, canonical_tool.error()));
  auto canonical_bundle = canonical_path(*bundle);
  if (!canonical_bundle)
    return fail(fmt::format("App bundle cannot be verified while resolving '{}': {}", name, canonical_bundle.error()));
  // Both sides are link-resolved: a bundle reached through a link still contains its own tools,
  // while a tool linked to a file elsewhere is refused.
  if (!path_within(*canonical_tool, *canonical_bundle))
    return fail(fmt::format("Bundled tool '{}' resolved outside the app bundle.", name));
  return canonical_tool;
}

Result<ToolPaths> locate_sidecar(App& app) {
  ToolPaths paths;
  std::string error;
  if (!self_exe_path(app, &paths.exe, &error))
    return err(fmt::format("Cannot locate the app executable for the engine: {}", error));
  // Each slot points into paths and is filled only after its tool resolves.
  for (auto [name, slot] : {std::pair{"vl-analysis", &paths.analysis}, std::pair{"vl-render", &paths.render},
                            std::pair{"vl-probe", &paths.probe}}) {
    auto resolved = resolve_sidecar_tool(app, name);
    if (!resolved) return err(resolved.error());
    *slot = std::move(*resolved);
  }
  return paths;
}

namespace {
std::mutex probe_mutex;
std::optional<std::string> probe_path;
}  // namespace

void set_probe_location_once(const std::string& path) {
  std::lock_guard<std::mutex> guard(probe_mutex);
  // The first call wins, even with an empty path, because the optional then holds a value.
  if (!probe_path) probe_path = path;
}

std::string probe_location() {
  std::lock_guard<std::mutex> guard(probe_mutex);
  return probe_path.value_or(std::string());
}

}  // namespace vl

/*
 * Locates a tool beside the running executable and checks step by step that it belongs to an app
 * bundle, names the relink cache folder, and holds one process-wide probe path.
 * resolve_sidecar_tool first judges the executable's path as text, then asks the file system about
 * the bundle and the tool, and last compares their canonical paths. Each failure there goes
 * through fail, which prints the detail and gives the caller one fixed message.
 */
#include "mediatools/bundled_tool.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/core.h>

#include "app/app.h"
#include "app/app_paths.h"
#include "sessions/paths.h"
#include "media/tools.h"

namespace vl {

namespace {

constexpr const char* kDamagedMessage = "A part of Velloran is missing or damaged. Reinstall Velloran to fix it.";

// Splits "/a/b/c" into ("/a/b", "c"). No parent for "/" or an empty path; a bare name has
// the empty parent.
struct PathSplit {
  bool has_parent = false;
  std::string parent;
  std::string name;
};

// Trailing slashes go first, so "/a/b/" splits like "/a/b"; the loop stops at one character so
// that "/" survives.
PathSplit split_last(std::string path) {
  PathSplit out;
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  if (path.empty() || path == "/") return out;
  out.has_parent = true;
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) {
    out.name = path;
    return out;
  }
  out.name = path.substr(slash + 1);
  // For "/a" the slash is at 0 and the parent must be "/", since an empty parent stands for a bare
  // name.
  out.parent = slash == 0 ? "/" : path.substr(0, slash);
  return out;
}

// The text after the last dot of a name; a name that starts with its only dot has none.
std::optional<std::string> extension_of(const std::string& name) {
  size_t dot = name.rfind('.');
  // The last dot of ".." is at 1, so without its own test it would get an empty extension.
  if (dot == std::string::npos || dot == 0 || name == "..") return std::nullopt;
  return name.substr(dot + 1);
}

// Empty when there is no parent or the name is "." or "..", so comparisons with a folder name
// fail.
std::string last_component(const std::string& path) {
  PathSplit s = split_last(path);
  if (!s.has_parent || s.name == "." || s.name == "..") return {};
  return s.name;
}

Result<std::string> fail(const std::string& detail) {
  std::string line = "Velloran: " + detail + "\n";
  (void)write_all_fd(2, line);
  return err(kDamagedMessage);
}

}  // namespace

Result<std::string> resolve_sidecar_tool(App& app, const std::string& name) {
  std::string exe;
  std::string error;
  if (!app.platform.self_exe || !app.platform.self_exe->path(&exe, &error)) {
    if (!app.platform.self_exe) error = "no executable path service";
    return fail(fmt::format("Cannot locate the app executable for bundled tool '{}': {}", name, error));
  }
  PathSplit exe_split = split_last(exe);
  if (!exe_split.has_parent)
    return fail(fmt::format("Bundled tool '{}' is unavailable because the app executable has no parent folder.", name));
  const std::string tools_dir = exe_split.parent;

  const std::string outside = fmt::format("Bundled tool '{}' cannot be resolved outside a macOS app bundle.", name);
  // For /Applications/X.app/Contents/MacOS/x, tools_dir ends in MacOS, contents.parent ends in
  // Contents, and bundle becomes /Applications/X.app.
  if (last_component(tools_dir) != "MacOS") return fail(outside);
  PathSplit contents = split_last(tools_dir);
  if (last_component(contents.parent) != "Contents") return fail(outside);
  PathSplit bundle_split = split_last(contents.parent);
  if (!bundle_split.has_parent || bundle_split.parent.empty()) return fail(outside);
  const std::string bundle = bundle_split.parent;
  struct stat st{};
  auto ext = extension_of(last_component(bundle));
  // The extension is compared exactly, so "X.APP" is refused.
  if (::stat(bundle.c_str(), &st) != 0 || !ext || *ext != "app") return fail(outside);

  const std::string tool = tools_dir + "/" + name;
  if (::stat(tool.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
    return fail(fmt::format("Bundled tool '{}' is missing from Contents/MacOS.", name));

  // stat follows symbolic links, so the entry in MacOS may lead elsewhere; the canonical path is
  // what gets checked and returned.
  auto canonical_tool = canonical_path(tool);
  if (!canonical_tool)
    return fail(fmt::format("Bundled tool '{}' cannot be verified: {}", name, canonical_tool.error()));
  // A tool we could not start is as damaged as a missing one: refuse it here, with the
  // system's reason, rather than failing later with a confusing start error.
  if (::access(canonical_tool->c_str(), X_OK) != 0)
    return fail(fmt::format("Bundled tool '{}' cannot be verified: {}", name, std::strerror(errno)));

  // The bundle is resolved too, or a bundle reached through a link would not contain its own
  // canonical tool.
  auto canonical_bundle = canonical_path(bundle);
  if (!canonical_bundle)
    return fail(fmt::format("App bundle cannot be verified while resolving '{}': {}", name, canonical_bundle.error()));
  if (!path_within(*canonical_tool, *canonical_bundle))
    return fail(fmt::format("Bundled tool '{}' resolved outside the app bundle.", name));
  return canonical_tool;
}

Result<std::string> relink_cache_dir() {
  auto home = home_dir();
  if (!home) return err(fmt::format("Relink cache folder unavailable: {}", home.error()));
  // Trailing slashes are dropped to avoid a double slash. The folder is only named here, not
  // created.
  std::string base = *home;
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base + "/Library/Application Support/Velloran/relink";
}

namespace {
std::mutex probe_mutex;
std::optional<std::string> probe_path;
}  // namespace

void set_probe_location_once(const std::string& path) {
  std::lock_guard<std::mutex> guard(probe_mutex);
  // The first call wins, even with an empty path; later calls change nothing.
  if (!probe_path) probe_path = path;
}

std::string probe_location() {
  std::lock_guard<std::mutex> guard(probe_mutex);
  return probe_path.value_or(std::string());
}

}  // namespace vl

// The platform layer as a test sets it: the clock, dialog answers, the web view's asset scope,
// file flags and free space.


#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/paths.h"
#include "driver/driver.h"
#include "platform/file_flags.h"
#include "platform/free_space.h"

namespace vl::driver {

VL_DRIVER_FN("advance_clock", [](App&, RecordingPlatform& rec, const json& args) {
  if (!args.is_object() || !args.contains("ms") || !args["ms"].is_number_integer() ||
      args["ms"].get<int64_t>() < 0) {
    return needs("advance_clock", "ms (a whole number of at least 0)");
  }
  int64_t now = rec.clock.advance(args["ms"].get<int64_t>());
  return Outcome::value_of(ordered_json{{"nowMs", now}});
});

VL_DRIVER_FN("dialog_answers", [](App&, RecordingPlatform& rec, const json& args) {
  if (!args.is_object() || !args.contains("answers") || !args["answers"].is_array()) {
    return needs("dialog_answers", "answers (a list)");
  }
  rec.desktop.set_dialog_answers(args["answers"].get<std::vector<json>>());
  return Outcome::null();
});

// {path} → {allowed}: the asset scheme's own check on the web view's scope.
VL_DRIVER_FN("asset_scope_check", [](App&, RecordingPlatform& rec, const json& args) {
  auto path = text_arg(args, "path");
  if (!path) return needs("asset_scope_check", "path (a string)");
  return Outcome::value_of(ordered_json{{"allowed", rec.desktop.asset_scope().resolve(*path).has_value()}});
});

VL_DRIVER_FN("set_placeholder_paths", [](App&, RecordingPlatform&, const json& args) {
  std::vector<std::string> paths;
  if (!read_texts(args, "paths", &paths)) return needs("set_placeholder_paths", "paths (a list of paths)");
  std::set<std::string> marked(paths.begin(), paths.end());
  vl::set_file_flags_source([marked](const std::string& path) -> std::optional<uint32_t> {
    if (!vl::stat_exists(path)) return std::nullopt;
    return marked.count(path) > 0 ? 0x40000000u : 0u;
  });
  return Outcome::null();
});

// {path, flags}: the file-flags source answers these flags for the path (others as the system).
VL_DRIVER_FN("file_flags_mark", [](App&, RecordingPlatform&, const json& args) {
  auto path = text_arg(args, "path");
  if (!path || !args.contains("flags") || !args["flags"].is_number_unsigned()) return needs("file_flags_mark", "path and flags");
  const uint32_t flags = args["flags"].get<uint32_t>();
  vl::set_file_flags_source([marked = *path, flags](const std::string& p) -> std::optional<uint32_t> {
    if (p == marked) return flags;
    if (!vl::stat_exists(p)) return std::nullopt;
    return 0u;
  });
  return Outcome::null();
});

// {bytes (or null)}: the free space every volume reports from now on; null: the system's.
VL_DRIVER_FN("set_free_space", [](App&, RecordingPlatform&, const json& args) {
  if (!args.is_object() || !args.contains("bytes") || !(args["bytes"].is_null() || args["bytes"].is_number_unsigned())) {
    return needs("set_free_space", "bytes (a whole number or null)");
  }
  if (args["bytes"].is_null()) {
    vl::platform::set_free_space_source({});
  } else {
    uint64_t bytes = args["bytes"].get<uint64_t>();
    vl::platform::set_free_space_source([bytes](const std::string&) -> vl::Result<uint64_t> { return bytes; });
  }
  return Outcome::null();
});

}  // namespace vl::driver

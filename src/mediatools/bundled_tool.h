#pragma once
// The FFmpeg programs installed beside the executable, and the app's relink cache folder.
#include <string>

#include "base/result.h"

namespace vl {

struct App;

// The verified path of `name` in the bundle's Contents/MacOS folder (beside the running
// executable). On failure writes "Velloran: {reason}" to standard error and returns
// "A part of Velloran is missing or damaged. Reinstall Velloran to fix it.".
Result<std::string> resolve_sidecar_tool(App& app, const std::string& name);
// ~/Library/Application Support/Velloran/relink, or "Relink cache folder unavailable: {}".
Result<std::string> relink_cache_dir();

// The probe program's location, set once at start-up; empty until then.
void set_probe_location_once(const std::string& path);
std::string probe_location();

}  // namespace vl

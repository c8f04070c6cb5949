#pragma once
// The FFmpeg programs installed beside the executable in the bundle's Contents/MacOS folder,
// each proven to lie inside the running bundle before anything runs it.
#include <string>

#include "base/result.h"
#include "core/tool_paths.h"

namespace vl {

struct App;

inline constexpr const char* kDamagedInstall = "A part of Velloran is missing or damaged. Reinstall Velloran to fix it.";

// The verified, canonical path of `name` ("vl-analysis", "vl-render" or "vl-probe"). On failure
// writes "Velloran: {reason}" to standard error and returns kDamagedInstall. Nothing is
// cached: every call looks at the disk again.
Result<std::string> resolve_sidecar_tool(App& app, const std::string& name);

// All three programs, resolved in the order analysis, render, probe; the first failure is
// returned and the rest are not looked at.
Result<ToolPaths> locate_sidecar(App& app);

// The probe program's location, set once at start-up; empty until then.
void set_probe_location_once(const std::string& path);
std::string probe_location();

}  // namespace vl

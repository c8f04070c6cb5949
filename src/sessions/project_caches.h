#pragma once
// The project dialog's cache sizes and clean-ups: the loaded job's caches inside its data
// folder and the application-wide caches beside them.
#include <string>

#include "core/command.h"

namespace vl {

// The old application-wide cache folder: "velloran-cache" inside TMPDIR when that is set, else
// inside this user's private temporary folder.
std::string legacy_cache_dir();

// {projectDataBytes, projectAnalysisBytes, projectPreviewBytes, legacyBytes}; never fails.
Outcome project_cache_status(App& app, const CallArgs& args);
// {kind: "project" | "analysis" | "remembered"} → {clearedBytes}, or the first failing step's
// sentence (earlier steps stay done).
Outcome clear_project_cache(App& app, const CallArgs& args);

}  // namespace vl

#pragma once
// Renaming the loaded project: its manifest and timeline files rendered anew under the new name,
// the old ones removed and the session updated, in one job-file transaction.
#include "core/command.h"

namespace vl {

struct App;

// rename_project {outputDir, projectName}: {projectName, manifestPath}, or one sentence.
Outcome rename_project(App& app, const CallArgs& args);

}  // namespace vl

#pragma once
// Where the loaded project keeps its ramps and under which name it runs: set_project_folders,
// and the reading of the project session that the project commands rewrite.
#include <string>

#include <nlohmann/json.hpp>

#include "core/command.h"
#include "base/result.h"

namespace vl {

struct App;

// set_project_folders {outputDir, projectName, rampsFolder}:
// {projectName, outputFolder, rampsFolder}, or one sentence.
Outcome set_project_folders(App& app, const CallArgs& args);

// The session file as a JSON object (top-level null reads as an empty object). Fails with
// "Could not read the project session: {}" when it cannot be read (not a regular file, over
// 128 MiB, a read error) and "Could not decode the project session: {}" when it is not JSON or
// not an object.
Result<nlohmann::json> read_project_session(const std::string& session_path);

}  // namespace vl

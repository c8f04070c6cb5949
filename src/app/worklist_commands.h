#pragma once
// Commands that keep the page's rows in step with the core's view of the loaded job: working-list
// membership, removing a moment result (and the clip's leftover guard records), and sweeping job
// sources out of the list and back in.
#include <optional>
#include <string>

#include "core/command.h"

namespace vl {

Outcome working_list_membership(App& app, const CallArgs& args);
Outcome remove_moment_result(App& app, const CallArgs& args);
Outcome note_swept_sources(App& app, const CallArgs& args);
Outcome readmit_job_sources(App& app, const CallArgs& args);
// The loaded project moved to another output folder; its previews stay readable there.
Outcome move_project_output(App& app, const CallArgs& args);

// The file name of the path without its last extension ("clip.mov" → "clip", ".hidden" stays);
// none when the path has no file name.
std::optional<std::string> file_stem(const std::string& path);

}  // namespace vl

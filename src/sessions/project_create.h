#pragma once
// New empty projects, the reset of the loaded job (the page's Clear), and installing a job's
// working list.
#include <set>
#include <string>
#include <vector>

#include "core/command.h"
#include "base/result.h"

namespace vl {

struct App;
struct RuntimeState;

// create_project {parentFolder, projectName}: creates <parent>/<name>/ with Ramps/, data/ and
// an initial data/session.json, then makes it the loaded job.
Outcome create_project(App& app, const CallArgs& args);

// clear_working_list {}: forgets the loaded job. Never fails.
Outcome clear_working_list(App& app, const CallArgs& args);

// The reset itself: waits for the export worker, then empties every part that describes the
// loaded job, one lock at a time, and raises the job, prefetch and watch generations.
void reset_working_list(App& app);

// Writes data/session.json alone through one journalled transaction.
Status write_project_session(const std::string& job_folder, const std::string& session_path, const std::string& bytes);

// Replaces the working list with the sources and the generated-media roots with the folders,
// dropping each folder that is the same path as the one before it.
void set_working_list(RuntimeState& state, std::set<std::string> sources, std::vector<std::string> folders);

}  // namespace vl

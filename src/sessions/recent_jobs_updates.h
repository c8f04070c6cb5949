#pragma once
// Changes to the recent-jobs registry: a job's entry after its manifest was published, after a
// move, and removed on request.
#include <optional>
#include <string>
#include <vector>

#include "core/command.h"
#include "base/result.h"

namespace vl {

struct App;

// Puts a fresh entry for the job's published manifest first (keeping 30). When the registry was
// damaged and a new one was started, its sentence goes to `notice` (when given).
Status recent_job_from_manifest(const std::string& registry_path, const std::string& job_folder,
                                const std::vector<std::string>& footage_folders,
                                std::optional<std::string>* notice = nullptr);

// recent_job_from_manifest with the loaded job's footage folders; a failure is logged and sent
// to the page as a warning, never returned.
void update_recent_jobs_after_export(App& app, const std::string& job_folder);

// Points the entry of the old folder at the moved project (keeping its place), or adds one.
Status update_recent_job_after_move(App& app, const std::string& old_folder, const std::string& new_folder,
                                    const std::string& new_manifest, const std::string& new_ramps);

// remove_recent_project {path}: null, or one message.
Outcome remove_recent_project(App& app, const CallArgs& args);

}  // namespace vl

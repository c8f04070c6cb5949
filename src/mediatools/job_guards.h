#pragma once
// Guards that keep the core inside its own job folders: the one way single job files are
// deleted, the job-folder test of the footage walk, the read limit of job files and the
// per-user relink cache folder.
#include <cstdint>
#include <string>
#include <string_view>

#include "jobfiles/job_file_read.h"
#include "base/result.h"

namespace vl {

// Deletes `target` when its parent folder lies inside `job_folder` (compared by components
// after both are canonicalised), then syncs that folder. A symbolic link is removed itself; a
// target that is already gone counts as done. A shared or cloud job with portable paths on is
// left alone (success). Errors: "Cannot validate deletion parent for {target}", "Refused
// job-file deletion outside {job_folder}", "Cannot sync directory {}: {}" or the system's text.
Status guard_job_file_deletion(const std::string& job_folder, const std::string& target);

// Whether the folder already is a job folder: data/session.json or .velloran-portable.lock
// (regular files), data/analysis-cache (a folder), data/report.csv with data/guards, or an
// entry with the extension "vlmoments" in any letter case.
bool inspect_job_folder(const std::string& folder);

// The size limit for guarded reads of job files: 64 MiB for .xml and .fcpxml names (any
// letter case), 128 MiB otherwise.
inline uint64_t job_file_read_limit(std::string_view path) { return job_file_read_cap(path); }

// $HOME/Library/Application Support/Velloran/relink (not created here), or "Relink cache
// folder unavailable: {}".
Result<std::string> relink_cache_dir();

}  // namespace vl

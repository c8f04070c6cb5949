#pragma once
// Whether a folder is a place where a job can be worked on: on a volume that can be written, and
// shallow enough that the deepest file the job keeps still fits the system's limits on a path
// (PATH_MAX) and on one name (NAME_MAX). Each road that would write a job (opening it, a batch,
// a save, an export, creating or renaming a project) refuses such a place up front, in the same
// one sentence, instead of failing half-way with a system message that names a stage file.
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"

namespace vl {

// One sentence when the job folder lies on a read-only volume: a job there can be copied to a
// writable place; one not made yet (its nearest folder that exists is on such a volume) needs
// another folder. None otherwise.
std::optional<std::string> read_only_job_refusal(const std::string& job_folder);

// The deepest files a job keeps whatever its footage, below its folder: its exports for the
// project name, their transaction backups and stage files, and the journal.
std::vector<std::string> deepest_job_files(const std::string& project_name);

// One sentence when a file at one of the relative paths below the job folder would not fit: its
// whole path longer than the system allows, or one of its names (or the job folder's own) too
// long.
Status check_job_path_room(const std::string& job_folder, const std::vector<std::string>& relative_paths);

// Both tests for a job whose project name is not known here (the default one).
Status check_job_place(const std::string& job_folder);

}  // namespace vl

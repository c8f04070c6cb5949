#pragma once
// Guards for folders inside a job: nothing is created, written or removed outside the job
// folder through a link or "..".
#include <string>

#include "base/result.h"

namespace vl {

// Creates the folder and its missing parents when its nearest existing ancestor lies inside
// the job folder (or the job folder does not exist yet, unless it is a held job that moved away).
Status create_job_directory(const std::string& job_folder, const std::string& folder);

// True when the folder resolves inside the job folder and every step below the job folder is
// a real folder, not a link. The job folder itself is one.
bool is_real_job_subfolder(const std::string& job_folder, const std::string& folder);

// Removes the folder when it is empty and lies inside the job folder (not the job folder
// itself); a folder that still holds files stays, and that counts as success.
Status remove_job_directory(const std::string& job_folder, const std::string& folder);

}  // namespace vl

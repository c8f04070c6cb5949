#pragma once
// Where this machine writes its own artifacts of a job: the job folder, or for a shared or
// cloud job a private folder of this user outside the shared location.
#include <string>

#include "base/result.h"

namespace vl {

// base / "cloud-runtime" / fingerprint identity / the job folder relative to its registered
// root, created when needed; the job folder as given for an ordinary job or with portable job
// paths off.
Result<std::string> cloud_runtime_folder(const std::string& job_folder, const std::string& base_folder);

}  // namespace vl

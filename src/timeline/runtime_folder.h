#pragma once
// Where a job's runtime files live for an output folder.
#include <string>

#include "base/result.h"

namespace vl {

// The output folder itself for an ordinary folder; for a shared or cloud job the job's private
// runtime folder below the relink cache folder. Or one error sentence that refuses the caller.
Result<std::string> import_runtime_folder(const std::string& output_folder, const std::string& relink_cache_folder);

}  // namespace vl

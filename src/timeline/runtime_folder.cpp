/*
 * Resolves a job's runtime folder by passing both paths straight on to cloud_runtime_folder.
 */
#include "timeline/runtime_folder.h"

#include "sessions/cloud_runtime.h"

namespace vl {

Result<std::string> import_runtime_folder(const std::string& output_folder, const std::string& relink_cache_folder) {
  return cloud_runtime_folder(output_folder, relink_cache_folder);
}

}  // namespace vl

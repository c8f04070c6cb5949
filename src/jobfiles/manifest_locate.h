#pragma once
// Which .vlmoments file at the top of a job folder is the job's moments manifest.
#include <optional>
#include <string>

#include "base/result.h"

namespace vl {

struct ManifestLocation {
  std::optional<std::string> path;  // none: the job has no manifest
  std::string warning;              // set when several manifests exist and one was chosen
};

// The job's moments manifest: the preferred path, else the one the session records, else the
// only .vlmoments file of the folder.
Result<ManifestLocation> locate_job_manifest(const std::string& job_folder,
                                             const std::optional<std::string>& preferred = std::nullopt);

// The located manifest (a warning dropped), else the default manifest path of the project name.
Result<std::string> job_manifest_path(const std::string& job_folder, const std::string& project_name);

}  // namespace vl

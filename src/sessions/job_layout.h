#pragma once
// Where a job keeps its files: the session file, the moments manifest, file names from user text.
#include <optional>
#include <string>

#include "result.h"

namespace vl {

// One path component from user text (a project, clip or export name); never empty.
std::string sanitize_file_name(const std::string& text);

// data/session.json when it is a regular file, else the legacy Velloran_session.json at the
// top of the job folder; none when neither is.
std::optional<std::string> session_file_path(const std::string& job_folder);

struct ManifestLocation {
  std::optional<std::string> path;  // none: the job has no manifest
  std::string warning;              // set when several manifests exist and one was chosen
};

// The job's moments manifest: the preferred path, else the one the session records, else the
// only .vlmoments file of the folder.
Result<ManifestLocation> locate_job_manifest(const std::string& job_folder,
                                             const std::optional<std::string>& preferred = std::nullopt);

}  // namespace vl

#pragma once
// Names of a job's exports.
#include <string>

namespace vl {

struct ExportNames {
  // The default moments manifest: the job folder joined with the sanitised project name and
  // ".vlmoments".
  std::string manifest;
};

ExportNames legacy_export_names(const std::string& job_folder, const std::string& project_name);

}  // namespace vl

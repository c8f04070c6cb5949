/*
 * Joins a job folder, given with or without its closing slash, with the sanitised project name to
 * form the manifest path.
 */
#include "timeline/export_names.h"

#include "sessions/file_names.h"

namespace vl {

ExportNames legacy_export_names(const std::string& job_folder, const std::string& project_name) {
  std::string folder = job_folder;
  if (folder.empty() || folder.back() != '/') folder += '/';
  ExportNames names;
  names.manifest = folder + sanitize_file_name(project_name) + ".vlmoments";
  return names;
}

}  // namespace vl

/*
 * Finds a job's session file and recognises job folders purely by probing for known names, without
 * opening them.
 */
#include "jobfiles/job_folder.h"

#include "core/paths.h"

namespace vl {

std::optional<std::string> session_file_path(const std::string& job_folder) {
  std::string session = child_path(job_folder, kSessionFile);
  if (stat_is_regular(session)) return session;
  std::string legacy = child_path(job_folder, kLegacySessionFile);
  if (stat_is_regular(legacy)) return legacy;
  return std::nullopt;
}

bool job_data_markers(const std::string& folder) {
  // Existence is enough here, so even a directory of that name counts, whereas session_file_path
  // insists on a regular file.
  for (const char* name : {"report.csv", "session.json", "originals.json"}) {
    if (stat_exists(child_path(folder, name))) return true;
  }
  return false;
}

std::optional<std::string> job_root_from_data_markers(const std::string& folder) {
  if (job_data_markers(child_path(folder, "data"))) return folder;
  return std::nullopt;
}

}  // namespace vl

/*
 * Chooses the folder for a job's private artifacts, from the registered relink state, and creates
 * it when the job is shared.
 */
#include "jobfiles/cloud_runtime.h"

#include <filesystem>
#include <system_error>

#include "jobfiles/cloud.h"
#include "core/paths.h"

namespace vl {

Result<std::string> cloud_runtime_folder(const std::string& job_folder, const std::string& base_folder) {
  JobRelinkState job = job_relink_state(job_folder);
  if (!job.shared || !portable_paths_enabled()) return job_folder;
  // The identity names the job's folder, so without one jobs could not be kept apart.
  if (job.identity.empty()) {
    return Error{"This shared/cloud job has no complete fingerprint identity, so Velloran will not create private "
                 "render artifacts for it."};
  }
  std::string relative;
  if (auto canonical = canonical_path(job_folder); canonical && !job.root.empty() && path_within(*canonical, job.root)) {
    // With root "/a/job", the folder "/a/job/data" gives "data"; the extra 1 skips the slash. The
    // root itself gives an empty text.
    relative = canonical->size() > job.root.size() ? canonical->substr(job.root.size() + 1) : "";
  }
  std::string folder = child_path(child_path(base_folder, "cloud-runtime"), job.identity);
  if (!relative.empty()) folder = child_path(folder, relative);
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  // An existing folder is no error here.
  if (error || !stat_is_folder(folder)) {
    return Error{"Cannot create private cloud-job runtime folder " + folder + ": " +
                 (error ? error.message() : std::string("not a folder"))};
  }
  return folder;
}

}  // namespace vl

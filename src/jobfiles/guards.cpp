/*
 * Creates, checks and removes folders inside a job, comparing canonical paths so that links and
 * dot-dot steps are resolved before a location is judged. Creating and removing first ask whether
 * the job is a shared cloud job under portable paths; if so they report success without touching
 * the disk.
 */
#include "jobfiles/guards.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/core.h>

#include "jobfiles/cloud.h"
#include "jobfiles/job_hold.h"
#include "jobfiles/lock.h"
#include "core/paths.h"
#include "base/files.h"
#include "base/result.h"

namespace vl {

namespace {

bool skipped_for_shared_job(const std::string& job_folder) {
  return portable_paths_enabled() && is_shared_cloud_job(job_folder);
}

}  // namespace

Status create_job_directory(const std::string& job_folder, const std::string& folder) {
  if (skipped_for_shared_job(job_folder)) return {};
  // A job this instance holds that moved away is never made again at its old place.
  if (!stat_exists(job_folder) && held_job_moved(job_folder)) return err(moved_job_refusal(job_folder));
  std::string job = canonical_or_given(job_folder);
  // The search starts at the parent and climbs to the first folder that exists, because a path can
  // only be made canonical once it is there.
  std::optional<std::string> ancestor = parent_path(folder);
  if (!ancestor || ancestor->empty()) ancestor = folder;
  while (ancestor && !ancestor->empty() && !stat_exists(*ancestor)) ancestor = parent_path(*ancestor);
  if (!ancestor || ancestor->empty()) return err(fmt::format("Cannot validate directory parent for {}", folder));
  auto canonical = canonical_path(*ancestor);
  if (!canonical.ok()) return err(fmt::format("Cannot validate directory parent for {}", folder));
  // For job /j and folder /j/a/b with a missing, the ancestor is /j and passes. If a is a link to
  // /other, the ancestor resolves to /other and is refused. While the job folder does not exist
  // the ancestor lies above it, so the check is waived.
  if (!path_within(*canonical, job) && stat_exists(job_folder)) {
    return err(fmt::format("Refused job-directory creation outside {}", job_folder));
  }
  if (Status made = make_folders(folder); !made.ok()) {
    return err(fmt::format("Cannot create {}: {}", folder, made.error()));
  }
  return {};
}

bool is_real_job_subfolder(const std::string& job_folder, const std::string& folder) {
  auto job = canonical_path(job_folder);
  auto target = canonical_path(folder);
  if (!job.ok() || !target.ok() || !path_within(*target, *job)) return false;
  // The paths must also match as written, since the walk below extends job_folder by the remaining
  // parts of folder.
  auto job_parts = path_components(job_folder);
  auto folder_parts = path_components(folder);
  if (folder_parts.size() < job_parts.size()) return false;
  for (size_t i = 0; i < job_parts.size(); ++i)
    if (job_parts[i] != folder_parts[i]) return false;
  std::string walked = job_folder;
  for (size_t i = job_parts.size(); i < folder_parts.size(); ++i) {
    if (walked.empty() || walked.back() != '/') walked += '/';
    walked += folder_parts[i];
    struct stat st {};
    // lstat describes a link itself, not its target, so a link to a folder fails here even when it
    // points back into the job.
    if (::lstat(walked.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  }
  return true;
}

Status remove_job_directory(const std::string& job_folder, const std::string& folder) {
  if (skipped_for_shared_job(job_folder)) return {};
  auto job = canonical_path(job_folder);
  if (!job.ok()) return err(job.error());
  auto target = canonical_path(folder);
  if (!target.ok()) {
    if (!stat_exists(folder) && errno == ENOENT) return {};
    return err(target.error());
  }
  if (!path_within(*target, *job) || *target == *job) {
    return err(fmt::format("Refused job-directory deletion outside {}", job_folder));
  }
  // Only an empty folder goes: files staged there by other work keep it alive.
  if (::rmdir(folder.c_str()) != 0) {
    int e = errno;
    // A non-empty folder may be reported as either ENOTEMPTY or EEXIST, so both count as success.
    if (e == ENOENT || e == ENOTEMPTY || e == EEXIST) return {};
    return err(std::strerror(e));
  }
  auto parent = parent_path(folder);
  if (!parent) return err("Job directory has no parent");
  // A bare relative name has an empty parent, which means the current directory.
  return sync_directory(parent->empty() ? "." : *parent);
}

}  // namespace vl

/*
 * Deletes single job files behind a containment check, recognises existing job folders by what
 * they hold, and builds the relink cache path. The deletion resolves the job folder and the
 * target's parent, compares them, and only then unlinks and syncs. The folder test tries fixed
 * names first and lists the folder only when none of them is there.
 */
#include "mediatools/job_guards.h"

#include <dirent.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/core.h>

#include "core/app_paths.h"
#include "jobfiles/cloud.h"
#include "jobfiles/lock.h"
#include "core/paths.h"

namespace vl {

Status guard_job_file_deletion(const std::string& job_folder, const std::string& target) {
  if (portable_paths_enabled() && is_shared_cloud_job(job_folder)) return {};
  auto job = canonical_path(job_folder);
  if (!job) return err(job.error());
  auto parent = parent_path(target);
  // The parent is resolved rather than the target, since resolving the target would follow a link
  // to the file behind it.
  auto canonical_parent = parent ? canonical_path(*parent) : Result<std::string>(err(""));
  if (!canonical_parent) return err(fmt::format("Cannot validate deletion parent for {}", target));
  if (!path_within(*canonical_parent, *job)) return err(fmt::format("Refused job-file deletion outside {}", job_folder));
  // unlink removes a symbolic link itself, never what it points to.
  if (::unlink(target.c_str()) != 0) {
    if (errno == ENOENT) return {};
    return err(std::strerror(errno));
  }
  // A failed sync is returned as an error even though the file is already unlinked.
  return sync_directory(*canonical_parent);
}

bool inspect_job_folder(const std::string& folder) {
  if (stat_is_regular(child_path(folder, "data/session.json"))) return true;
  if (stat_is_regular(child_path(folder, ".velloran-portable.lock"))) return true;
  if (stat_is_folder(child_path(folder, "data/analysis-cache"))) return true;
  if (stat_is_regular(child_path(folder, "data/report.csv")) && stat_is_folder(child_path(folder, "data/guards"))) return true;
  DIR* dir = ::opendir(folder.c_str());
  // A folder that cannot be listed counts as no job folder.
  if (dir == nullptr) return false;
  bool manifest = false;
  while (dirent* entry = ::readdir(dir)) {
    if (lower_extension(entry->d_name) == "vlmoments") {
      manifest = true;
      break;
    }
  }
  ::closedir(dir);
  return manifest;
}

Result<std::string> relink_cache_dir() {
  auto home = home_dir();
  if (!home) return err(fmt::format("Relink cache folder unavailable: {}", home.error()));
  std::string base = *home;
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  return child_path(base, "Library/Application Support/Velloran/relink");
}

}  // namespace vl

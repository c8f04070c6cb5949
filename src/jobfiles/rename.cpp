/*
 * Applies a batch of new files and deletions to a job folder as one checked change. The requests
 * are tested first for shared state, write targets, disk room and name collisions. Then the writes
 * are reduced to what drop_unchanged_rewrites leaves, and the deletions to paths that exist and
 * are not being rewritten. With portable paths enabled, the rest is committed through the journal
 * under the job lock. Otherwise files are written directly and old ones unlinked afterwards.
 */
#include "jobfiles/rename.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/core.h>

#include "jobfiles/cloud.h"
#include "jobfiles/disk_room.h"
#include "jobfiles/lock.h"
#include "jobfiles/relink_rewrite.h"
#include "core/paths.h"

namespace vl {

namespace {

bool rename_guarded(const std::string& target) {
  std::string ext = lower_extension(file_name_of(target).value_or(""));
  return ext == "vlmoments" || ext == "fcpxml" || ext == "xml";
}

// A linear scan with same_path, because a set lookup would match only identical strings.
bool equals_any(const std::string& path, const std::set<std::string>& paths) {
  for (const auto& other : paths)
    if (same_path(path, other)) return true;
  return false;
}

}  // namespace

std::set<std::string> string_set_from_slice(const std::vector<std::string>& texts) {
  return std::set<std::string>(texts.begin(), texts.end());
}

Result<std::vector<std::string>> rename_project_files(const std::string& job_folder,
                                                      const std::vector<WriteRequest>& writes,
                                                      const std::vector<std::string>& deletions) {
  std::vector<std::string> none;
  if (writes.empty() && deletions.empty()) return none;
  const bool portable = portable_paths_enabled();
  JobRelinkState state = job_relink_state(job_folder);
  if (portable && state.shared) return err("Copy this shared/cloud job to a local folder before renaming it.");

  std::vector<std::string> targets;
  // Sums the contents as requested; relinking below may still change their length.
  uint64_t bytes = 0;
  for (const auto& write : writes) {
    targets.push_back(write.target);
    bytes += write.content.size();
  }
  if (Status guarded = check_job_write_target(job_folder, targets); !guarded.ok()) return err(guarded.error());
  // A full disk is told as such, before the first byte is staged and after a write it failed.
  if (auto full = job_write_room_refusal(job_folder, targets, bytes)) return err(*full);
  auto told = [&](const std::string& error) {
    return job_write_failure_refusal(job_folder, targets, bytes, error).value_or(error);
  };

  std::set<std::string> deleting = string_set_from_slice(deletions);
  std::vector<RewriteEntry> entries;
  for (const auto& write : writes) {
    // If B.xml exists, writing B.xml stops the rename unless B.xml is also listed for deletion,
    // which marks its replacement as intended.
    if (rename_guarded(write.target) && stat_exists(write.target) && !equals_any(write.target, deleting)) {
      return err(fmt::format("Project rename stopped: {} already exists. No files were changed.", write.target));
    }
    std::string content = portable ? relink_job_content(write.content, state) : write.content;
    auto preimage = current_state(write.target);
    if (!preimage.ok()) return err(preimage.error());
    entries.push_back({write.target, std::move(content), *preimage});
  }
  auto changed = drop_unchanged_rewrites(std::move(entries));
  if (!changed.ok()) return err(changed.error());

  std::set<std::string> rewritten;
  for (const auto& entry : *changed) rewritten.insert(entry.target);
  std::vector<std::string> kept;
  for (const auto& path : deletions) {
    // Deleting a path that was just rewritten would remove its new content, and a path already
    // gone would make unlink fail.
    if (stat_exists(path) && !equals_any(path, rewritten)) kept.push_back(path);
  }

  if (!portable) {
    // Writes come first, so a failed write returns before anything is unlinked.
    if (Status written = write_files_directly(*changed); !written.ok()) return err(told(written.error()));
    for (const auto& path : kept) {
      if (::unlink(path.c_str()) != 0) return err(std::strerror(errno));
    }
    // Empty even after files were changed: on this route an empty list does not mean that nothing
    // happened.
    return none;
  }

  auto tx = new_transaction_id();
  if (!tx.ok()) return err(tx.error());
  auto guard = acquire_portable_lock(job_folder, *tx);
  if (!guard.ok()) return err(guard.error());
  auto committed = commit_rewrite_transaction(job_folder, *changed, kept);
  if (!committed.ok()) return err(told(committed.error()));
  return committed;
}

}  // namespace vl

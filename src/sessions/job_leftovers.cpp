/*
 * Deletes files that earlier runs left unfinished, in the private temporary folder and in a job's
 * folders. In a job, name patterns pick regular files owned by the current user; these are listed
 * first, and the portable lock is taken once there is something to remove. Without the lock
 * nothing is deleted. In the temporary folder the process number inside the name decides instead,
 * so results of a running process stay.
 */
#include "sessions/job_leftovers.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string_view>
#include <vector>

#include "base/leftovers.h"
#include "base/privtmp.h"
#include "jobfiles/artifacts.h"
#include "jobfiles/journal.h"
#include "jobfiles/lock.h"
#include "jobfiles/search.h"
#include "core/paths.h"

namespace vl {

namespace {

constexpr uint32_t kTrimFolderDepth = 6;

bool starts_with(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

bool ends_with(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

bool all_hex(std::string_view text) {
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return !text.empty();
}

// Rewrite temporaries at the top of the job and in its data folders: a journal written but never
// renamed into place, a direct write's temporary, the relink cache's temporary.
bool is_rewrite_temporary(std::string_view name) {
  if (!ends_with(name, ".tmp") || !starts_with(name, ".")) return false;
  if (starts_with(name, ".velloran-portable-rewrite-") && ends_with(name, ".json.tmp")) return true;
  std::string_view rest = name.substr(0, name.size() - 4);
  if (size_t at = rest.rfind(".vl-write-"); at != std::string_view::npos && at > 0) {
    // 10 is the length of the mark ".vl-write-" and 24 the number of hex digits after it, so a
    // name with 23 digits there is left alone.
    return rest.size() - at - 10 == 24 && all_hex(rest.substr(at + 10));
  }
  if (size_t dot = rest.rfind('.'); dot != std::string_view::npos && dot > 0) {
    // The part after the last dot must be a transaction id. ".notes.tmp" leaves ".notes", whose
    // last dot is at 0, so that file is kept.
    return is_transaction_id(rest.substr(dot + 1));
  }
  return false;
}

// Half-written media of a render or a preview: ".<trim>.<pid>.part.mov" (a quality-fix re-cut
// ".<trim>.<pid>.qcfix.part.mov"; earlier builds named it "<trim>.qcfix.mov"), "<stem>.partial.mp4"
// (and its chunks).
bool is_media_part(std::string_view name) {
  return (starts_with(name, ".") && ends_with(name, ".part.mov")) || ends_with(name, ".qcfix.mov") ||
         ends_with(name, ".partial.mp4");
}

bool ours(const std::string& path) {
  // lstat looks at the entry itself, so a symbolic link fails the regular-file test whatever it
  // points to.
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid();
}

// Depth counts the levels still to enter: 0 reads just this folder, 6 goes up to six levels below
// it.
void collect(const std::string& folder, bool (*wanted)(std::string_view), uint32_t depth,
             std::vector<std::string>& found) {
  LimitedDirReader reader(folder, 100000);
  while (auto entry = next_limited_entry(reader)) {
    if (entry->kind == DirEntry::Kind::folder) {
      if (depth > 0) collect(entry->path, wanted, depth - 1, found);
    } else if (entry->kind == DirEntry::Kind::regular && wanted(entry->name) && ours(entry->path)) {
      found.push_back(entry->path);
    }
  }
}

}  // namespace

size_t remove_dead_worker_results() {
  // "velloran-portability-<pid>-<24 hex>.tmp"
  constexpr std::string_view prefix = "velloran-portability-";
  return remove_files_of_dead_processes(private_temp_dir(), [&](const std::string& name) -> pid_t {
    if (!starts_with(name, prefix) || !ends_with(name, ".tmp")) return 0;
    const size_t dash = name.find('-', prefix.size());
    // For pid 812 the digits start at index 21 and the dash is at 24, so the whole name must be 24
    // + 1 + 24 + 4 = 53 characters long, the last 4 being ".tmp".
    if (dash == std::string::npos || name.size() != dash + 1 + 24 + 4) return 0;
    if (!all_hex(std::string_view(name).substr(dash + 1, 24))) return 0;
    return pid_in_name(name, prefix.size(), dash);
  });
}

size_t sweep_job_leftovers(const std::string& job_folder) {
  std::vector<std::string> found;
  for (const std::string& folder :
       {job_folder, child_path(job_folder, "data"), child_path(job_folder, "data/guards")}) {
    collect(folder, is_rewrite_temporary, 0, found);
  }
  collect(child_path(job_folder, "XML"), is_rewrite_temporary, kTrimFolderDepth, found);
  collect(child_path(job_folder, "footage"), is_media_part, kTrimFolderDepth, found);
  collect(child_path(job_folder, "data/cache/proxies"), is_media_part, 0, found);
  const bool stages = !find_stage_files(job_folder).empty();
  // Returns before the lock is taken, so a job with nothing to remove is not locked.
  if (found.empty() && !stages) return 0;

  auto tx = new_transaction_id();
  if (!tx) return 0;
  auto lock = acquire_portable_lock(job_folder, *tx);
  if (!lock) return 0;
  size_t removed = 0;
  for (const auto& path : found) {
    // A file renamed or removed since the listing makes unlink fail and is not counted.
    if (::unlink(path.c_str()) == 0) ++removed;
  }
  if (stages) {
    if (auto orphans = remove_orphan_stage_files(job_folder); orphans.ok()) removed += *orphans;
  }
  if (removed > 0) {
    (void)sync_directory(job_folder);
    std::fprintf(stderr, "Velloran: removed %zu unfinished file(s) left in %s\n", removed, job_folder.c_str());
  }
  return removed;
}

}  // namespace vl

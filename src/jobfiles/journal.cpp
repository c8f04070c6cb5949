/*
 * Replaces and deletes job files as one transaction that can be undone. In portable mode the
 * writers take the job lock and call commit_rewrite_transaction, which compares each target with
 * the digest its change was derived from, stages the new content, backs up the old, renames a
 * journal into place and only then touches the targets. A failure after that runs
 * undo_rewrite_journal, which walks the same entries backwards. Without portable paths, files are
 * replaced one by one through write_files_directly, with no lock, backup or journal. The digests
 * in the journal entries decide at each step whether a target may still be changed.
 */
#include "jobfiles/journal.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <set>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "jobfiles/digest.h"
#include "jobfiles/disk_room.h"
#include "jobfiles/guards.h"
#include "jobfiles/lock.h"
#include "jobfiles/relink_rewrite.h"
#include "jobfiles/strict_json.h"
#include "core/unicode_text.h"
#include "jobfiles/worker_client.h"
#include "platform/file_ops.h"
#include "base/privtmp.h"
#include "core/paths.h"
#include "base/files.h"
#include "base/result.h"
#include "base/utf8.h"

namespace vl {

namespace {

constexpr const char* kJournalPrefix = ".velloran-portable-rewrite-";
constexpr const char* kJournalSuffix = ".json";
// Counted from the newest. An older backup folder also stays while a journal with its transaction
// id is still in the job folder.
constexpr size_t kKeptBackups = 5;

std::string refused(const std::string& path) {
  return fmt::format("Refused to write into {}: it is a link or lies outside the job folder.", path);
}

// Creates a folder inside the job through the guard and requires it to be a real folder of
// the job before anything is written into it.
// `what` names the folder in a creation failure ("Cannot create {what} {folder}: {cause}").
Status ensure_real_job_folder(const std::string& job_folder, const std::string& folder, const char* what) {
  if (Status made = create_job_directory(job_folder, folder); !made.ok()) {
    // Only a message that starts with "Cannot create {folder}: " gets the folder's role put in, so
    // "Cannot create /j/data: X" becomes "Cannot create transaction stage directory /j/data: X".
    // Other refusals of the guard pass through unchanged.
    const std::string plain = fmt::format("Cannot create {}: ", folder);
    if (made.error().rfind(plain, 0) != 0) return made;
    return err(fmt::format("Cannot create {} {}: {}", what, folder, made.error().substr(plain.size())));
  }
  // Tested after the creation, so it judges what stands at the path now, whether it was just made
  // or was there before.
  if (!is_real_job_subfolder(job_folder, folder)) return err(refused(folder));
  return {};
}

// A created, renamed or removed name survives a crash only once the folder that lists it is
// synced. A bare file name has an empty parent, which stands for the current folder.
Status sync_parent(const std::string& path, const char* no_parent) {
  auto parent = parent_path(path);
  if (!parent) return err(no_parent);
  return sync_directory(parent->empty() ? "." : *parent);
}

// The stage file of the i-th rewrite.
std::string stage_file_path(const std::string& job_folder, const std::string& tx, const std::string& target,
                            size_t position) {
  // The position keeps apart targets that share a file name: a/x.json at 0 and b/x.json at 1
  // become .x.json.vl-portable-T-0.tmp and .x.json.vl-portable-T-1.tmp in the one stage folder.
  // The undo uses positions past the last entry for its spare files.
  return child_path(stage_folder(job_folder),
              fmt::format(".{}.vl-portable-{}-{}.tmp", file_name_of(target).value_or(""), tx, position));
}

// Backs up the target's content (read under the job lock) into the transaction's backup folder.
Status back_up(const std::string& job_folder, const std::string& preimage, const std::string& backup) {
  auto folder = parent_path(backup);
  if (!folder || folder->empty()) return err("Backup has no transaction directory");
  // Asked before the folder is made; afterwards the answer would be yes in every case and
  // data/backups would not be synced for a new transaction folder.
  bool existed = stat_exists(*folder);
  if (Status ready = ensure_real_job_folder(job_folder, *folder, "transaction backup directory"); !ready.ok()) {
    return ready;
  }
  if (!existed) {
    if (Status synced = sync_directory(child_path(job_folder, "data/backups")); !synced.ok()) return synced;
  }
  return write_immutable_backup(preimage, backup);
}

// Newest first by the later of the folder's and its children's modification times, then by
// name (larger first).
struct BackupFolder {
  std::string name;
  int64_t time = 0;
};

int64_t mtime_ns(const struct stat& st) {
  return static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

// Looks at the folder and its direct children, not deeper. lstat makes a link count with its own
// time instead of its target's. A folder that cannot be examined starts at 0 and so sorts as the
// oldest; one that cannot be listed keeps its own time.
int64_t backup_time(const std::string& folder) {
  struct stat st {};
  int64_t newest = ::lstat(folder.c_str(), &st) == 0 ? mtime_ns(st) : 0;
  if (DIR* dir = ::opendir(folder.c_str())) {
    while (dirent* entry = ::readdir(dir)) {
      std::string name = entry->d_name;
      if (name == "." || name == "..") continue;
      struct stat child {};
      if (::lstat(child_path(folder, name).c_str(), &child) == 0) newest = std::max(newest, mtime_ns(child));
    }
    ::closedir(dir);
  }
  return newest;
}

}  // namespace

// ---- records ----

std::string rewrite_journal_json(const RewriteJournal& journal) {
  nlohmann::ordered_json record;
  // parse_rewrite_journal looks these keys up exactly as spelled here, in both of their styles, so
  // a key has to change on both sides together. Journals already on disk keep the old spelling.
  record["transactionId"] = journal.transaction_id;
  record["pid"] = journal.pid;
  // dump throws on a string that is not valid UTF-8, and host names and file paths need not be, so
  // they go through utf8_lossy first.
  record["host"] = utf8_lossy(journal.host);
  record["startedUnixMs"] = journal.started_unix_ms;
  nlohmann::ordered_json entries = nlohmann::ordered_json::array();
  for (const auto& e : journal.entries) {
    nlohmann::ordered_json entry;
    entry["target"] = utf8_lossy(e.target);
    entry["temporary"] = utf8_lossy(e.temporary);
    entry["backup"] = utf8_lossy(e.backup);
    entry["preimage_sha256"] = e.preimage_sha256;
    entry["staged_sha256"] = e.staged_sha256;
    entry["preimage_exists"] = e.preimage_exists;
    entry["delete_target"] = e.delete_target;
    entries.push_back(std::move(entry));
  }
  record["entries"] = std::move(entries);
  return record.dump(2);
}

Result<RewriteJournal> parse_rewrite_journal(const std::string& text) {
  auto value = parse_strict_object(text);
  if (!value.ok()) return err(value.error());
  RewriteJournal journal;
  Status read = read_required_fields(*value, {{"transactionId", &journal.transaction_id},
                                              {"pid", &journal.pid},
                                              {"host", &journal.host},
                                              {"startedUnixMs", &journal.started_unix_ms}});
  if (!read.ok()) return err(read.error());
  auto entries = value->find("entries");
  if (entries == value->end()) return err("missing field `entries`");
  if (!entries->is_array()) return err("invalid type for `entries`: expected an array");
  for (const auto& item : *entries) {
    if (!item.is_object()) return err("invalid type for an entry: expected a JSON object");
    JournalEntry entry;
    Status fields = read_required_fields(item, {{"target", &entry.target},
                                                 {"temporary", &entry.temporary},
                                                 {"backup", &entry.backup},
                                                 {"preimage_sha256", &entry.preimage_sha256},
                                                 {"staged_sha256", &entry.staged_sha256}});
    if (!fields.ok()) return err(fields.error());
    // These two flags may be absent, and the entry then keeps its default. A flag that is present
    // but not a boolean is refused, as guessing it could turn a replacement into a deletion.
    for (auto [key, out] : {std::pair{"preimage_exists", &entry.preimage_exists},
                            std::pair{"delete_target", &entry.delete_target}}) {
      auto it = item.find(key);
      if (it == item.end()) continue;
      if (!it->is_boolean()) return err(fmt::format("invalid type for `{}`: expected a boolean", key));
      *out = it->get<bool>();
    }
    journal.entries.push_back(std::move(entry));
  }
  return journal;
}

// ---- locations ----

std::string rewrite_journal_path(const std::string& job_folder, const std::string& transaction_id) {
  return child_path(job_folder, std::string(kJournalPrefix) + transaction_id + kJournalSuffix);
}

// It lies inside the job folder so that a stage file and its target are normally on one file
// system, which linkat, rename and an exchange of names all need.
std::string stage_folder(const std::string& job_folder) { return child_path(job_folder, "data/backups/.stage"); }

std::string flat_backup_path(const std::string& job_folder, const std::string& transaction_id,
                             const std::string& target) {
  return child_path(child_path(job_folder, "data/backups/" + transaction_id), file_name_of(target).value_or(""));
}

// Keeps the target's path below the job, so equal file names in different folders do not meet:
// with job /j and transaction T, /j/data/a.json is backed up at /j/data/backups/T/data/a.json. A
// target directly in the job folder, one outside it and one with ".." in its path use the flat
// form, which keeps the file name alone.
std::string transaction_backup_path(const std::string& job_folder, const std::string& transaction_id,
                                    const std::string& target) {
  auto job_parts = path_components(job_folder);
  auto target_parts = path_components(target);
  // Compared part by part, not as text, so /job2/a.json does not count as lying under /job.
  bool under = target_parts.size() > job_parts.size() &&
               std::equal(job_parts.begin(), job_parts.end(), target_parts.begin());
  if (under) {
    std::vector<std::string_view> relative(target_parts.begin() + static_cast<long>(job_parts.size()),
                                           target_parts.end());
    bool plain = std::all_of(relative.begin(), relative.end(), [](std::string_view p) { return p != ".." && p != "/"; });
    if (plain && relative.size() >= 2) {
      std::string path = child_path(job_folder, "data/backups/" + transaction_id);
      for (auto part : relative) path = child_path(path, part);
      return path;
    }
  }
  return flat_backup_path(job_folder, transaction_id, target);
}

// ---- reads ----

Result<std::string> file_digest_via_worker(const std::string& path) {
  auto bytes = read_own_file_via_worker(path);
  if (!bytes.ok()) return err(bytes.error());
  return sha256_hex(*bytes);
}

// A missing file gets a marker in place of a digest. Callers can then test for "absent", "old
// content" and "new content" with the same string comparison.
Result<std::string> current_state(const std::string& path) {
  if (!stat_exists(path)) return std::string(kMissingMarker);
  return file_digest_via_worker(path);
}

// ---- writes ----

Status check_job_write_target(const std::string& job_folder, const std::vector<std::string>& targets) {
  // Stops at the first refusal. Missing parent folders are made along the way, so folders made for
  // earlier targets stay even when a later target is refused. A target directly in the job folder
  // skips the folder test and has only the link test to pass.
  for (const auto& target : targets) {
    auto parent = parent_path(target);
    if (parent && !same_path(*parent, job_folder)) {
      // An existing folder is not made again but still has to pass the test below, because a link
      // to a folder also looks like a folder here.
      if (!stat_is_folder(*parent)) {
        if (Status made = create_job_directory(job_folder, *parent); !made.ok()) return made;
      }
      if (!is_real_job_subfolder(job_folder, *parent)) return err(refused(*parent));
    }
    // The target itself must not be a link (to a folder or file outside the job or anywhere).
    struct stat st {};
    if (::lstat(target.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) return err(refused(target));
  }
  return {};
}

Status write_synced_file(const std::string& path, const std::string& bytes) {
  // O_EXCL refuses a name that exists, so no stage file, backup or journal is written over an
  // older one. When the write or the sync fails the partial file stays behind, and the caller has
  // to remove it.
  FdGuard fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (fd.fd < 0) return err(fmt::format("Cannot create {}: {}", path, std::strerror(errno)));
  if (!write_all_fd(fd.fd, bytes)) return err(fmt::format("Cannot write {}: {}", path, std::strerror(errno)));
  if (int e = sync_fd(fd.fd); e != 0) return err(fmt::format("Cannot sync {}: {}", path, std::strerror(e)));
  return {};
}

// The content is synced before the folder that names it. A second backup at the same path fails
// instead of replacing the first, which keeps the content saved first.
Status write_immutable_backup(const std::string& bytes, const std::string& backup) {
  if (Status written = write_synced_file(backup, bytes); !written.ok()) return written;
  return sync_parent(backup, "Backup has no parent directory");
}

// Keeps the order of the entries. One target that cannot be read fails the whole call, so a caller
// gets a full answer or none.
Result<std::vector<RewriteEntry>> drop_unchanged_rewrites(std::vector<RewriteEntry> entries) {
  std::vector<RewriteEntry> kept;
  for (auto& entry : entries) {
    auto state = current_state(entry.target);
    if (!state.ok()) return err(state.error());
    if (*state != sha256_hex(entry.content)) kept.push_back(std::move(entry));
  }
  return kept;
}

// Each file is replaced whole by a rename, but the set is not: when the third entry fails, the
// first two already hold their new content and nothing puts them back. The expected preimage of an
// entry is not looked at here.
Status write_files_directly(const std::vector<RewriteEntry>& entries) {
  for (const auto& entry : entries) {
    auto parent = parent_path(entry.target);
    std::string folder = parent && !parent->empty() ? *parent : ".";
    struct stat old {};
    bool had = ::stat(entry.target.c_str(), &old) == 0;
    auto temp = make_temp_file(folder, "." + file_name_of(entry.target).value_or("file") + ".vl-write-", ".tmp");
    if (!temp.ok()) return err(temp.error());
    // The error number comes in as an argument because the unlink may change errno before the
    // message is built.
    auto fail = [&](int e) {
      ::unlink(temp->c_str());
      return err(std::strerror(e));
    };
    FdGuard fd(::open(temp->c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC));
    if (fd.fd < 0) return fail(errno);
    // The replacement keeps the target's permission bits; a new file gets 0666 less the umask.
    mode_t mode = had ? (old.st_mode & 07777) : [] {
      // The umask can only be read by setting another one, so it is set to 0 and put back at once.
      // With a mask of 022 a new file gets 0666 & ~022 = 0644.
      mode_t mask = ::umask(0);
      ::umask(mask);
      return static_cast<mode_t>(0666 & ~mask);
    }();
    if (::fchmod(fd.fd, mode) != 0) return fail(errno);
    if (!write_all_fd(fd.fd, entry.content)) return fail(errno);
    // Synced before the rename; otherwise a crash could leave the target's name on content that
    // never reached the disk.
    if (int e = sync_fd(fd.fd); e != 0) return fail(e);
    fd.reset();
    if (::rename(temp->c_str(), entry.target.c_str()) != 0) return fail(errno);
    // The target already has its new content at this point, so an error from here does not mean
    // the old file is still there.
    if (Status synced = sync_directory(folder); !synced.ok()) return synced;
  }
  return {};
}

// Puts the stage file at the target only when the target is in the state the caller expects. A
// target expected to be missing is made with a hard link, an existing one by exchanging the two
// names, and where the exchange fails by a check followed by a rename. On success the stage name
// is gone.
Status swap_into_place(const std::string& stage, const std::string& target, const std::string& expected_preimage) {
  if (expected_preimage == kMissingMarker) {
    int e = 0;
    // c_str() ends at the first NUL, so the system would act on a shortened path, which may be
    // another file.
    if (stage.find('\0') != std::string::npos || target.find('\0') != std::string::npos) {
      return err(fmt::format("Transaction conflict for {}: it appeared before commit ({}).", target,
                             "file name contained an unexpected NUL byte"));
    }
    // A link fails when the target's name is taken, whereas a rename would silently replace a file
    // that appeared after the last check.
    if (::linkat(AT_FDCWD, stage.c_str(), AT_FDCWD, target.c_str(), 0) != 0) {
      e = errno;
      return err(fmt::format("Transaction conflict for {}: it appeared before commit ({}).", target, std::strerror(e)));
    }
    // Until this unlink the file has two names. If the process ends in between, the target already
    // holds the staged content, a state that both commit_journal_entries and the undo accept.
    if (::unlink(stage.c_str()) != 0) {
      return err(fmt::format("Cannot remove staged link {}: {}", stage, std::strerror(errno)));
    }
    return {};
  }
  if (stage.find('\0') != std::string::npos || target.find('\0') != std::string::npos) {
    return err("Rewrite path contains NUL");
  }
  // The exchange comes first and the check after it, so the file that is checked is the very one
  // that was displaced. If the change was derived from content A and another writer has since put
  // B there, B lands at the stage name, fails the comparison and is exchanged back.
  if (exchange_paths(stage, target) == 0) {
    // The stage name now holds what was displaced: it must be exactly the preimage.
    auto displaced = file_digest_via_worker(stage);
    if (!displaced.ok()) return err(displaced.error());
    if (*displaced != expected_preimage) {
      if (int back = exchange_paths(stage, target); back != 0) {
        return err(fmt::format("Transaction rollback failed for {}: {}", target, std::strerror(back)));
      }
      return err(fmt::format(
          "Transaction conflict for {}: its exchanged preimage did not match; the replacement was rolled back.",
          target));
    }
    // The displaced file has been proven to be the expected old content, so removing it loses
    // nothing another writer made.
    if (::unlink(stage.c_str()) != 0) {
      return err(fmt::format("Cannot remove displaced preimage {}: {}", stage, std::strerror(errno)));
    }
    return {};
  }
  // No atomic exchange here: check the target, then rename over it.
  auto now = file_digest_via_worker(target);
  if (!now.ok()) return err(now.error());
  if (*now != expected_preimage) {
    return err(fmt::format("Transaction conflict for {}: the target changed after staging; nothing was overwritten.",
                           target));
  }
  if (::rename(stage.c_str(), target.c_str()) != 0) {
    return err(fmt::format("Cannot replace {}: {}", target, std::strerror(errno)));
  }
  return {};
}

namespace {

// A static inside the function exists from the first call on, whatever order the program's globals
// are initialised in. The whole process shares this one hook.
CommitStepHook& commit_step_hook() {
  static CommitStepHook hook;
  return hook;
}

// While applying, entry i reports step 2i before its target is examined and 2i+1 once the target
// has changed but before its folder is synced; entry 1 gives steps 2 and 3. An entry with nothing
// left to do reports only the even step. An error from the hook is handled like a real failure at
// that point, and without a hook each step passes.
Status commit_step(CommitPhase phase, size_t step) {
  const CommitStepHook& hook = commit_step_hook();
  if (!hook) return {};
  return hook(phase, step);
}

// Step 9 of the commit: each journal entry in order.
Status commit_journal_entries(const RewriteJournal& journal) {
  for (size_t i = 0; i < journal.entries.size(); ++i) {
    const JournalEntry& entry = journal.entries[i];
    if (Status step = commit_step(CommitPhase::apply, 2 * i); !step.ok()) return step;
    // The target's present state picks the path: already as wanted means only tidying up, the
    // recorded old content means the change goes ahead, and anything else is another writer's work
    // and ends the commit with a conflict.
    auto state = current_state(entry.target);
    if (!state.ok()) return err(state.error());
    if (entry.delete_target) {
      // A file that is already gone needs no deletion, so running over the same journal again does
      // no harm.
      if (*state == kMissingMarker) continue;
      if (*state != entry.preimage_sha256) {
        return err(fmt::format("Transaction conflict for {}: it changed before the rename deletion; nothing was overwritten.",
                               entry.target));
      }
      if (::unlink(entry.target.c_str()) != 0) {
        return err(fmt::format("Cannot remove renamed source {}: {}", entry.target, std::strerror(errno)));
      }
      if (Status step = commit_step(CommitPhase::apply, 2 * i + 1); !step.ok()) return step;
      if (Status synced = sync_parent(entry.target, "Rename source has no parent"); !synced.ok()) return synced;
      continue;
    }
    if (*state == entry.staged_sha256) {
      // The new content is in place already, for instance when an earlier run stopped between
      // linking the target and removing the stage name, so just the leftover stage file goes.
      if (stat_exists(entry.temporary) && ::unlink(entry.temporary.c_str()) != 0) return err(std::strerror(errno));
      continue;
    }
    if (*state != entry.preimage_sha256) {
      return err(fmt::format("Transaction conflict for {}: the target changed after staging; nothing was overwritten.",
                             entry.target));
    }
    // The old content is checked once more inside the swap, which covers a change made after the
    // state was read above.
    if (Status swapped = swap_into_place(entry.temporary, entry.target, entry.preimage_sha256); !swapped.ok()) {
      return swapped;
    }
    if (Status step = commit_step(CommitPhase::apply, 2 * i + 1); !step.ok()) return step;
    auto target_parent = parent_path(entry.target);
    if (!target_parent) return err("Rewrite target has no parent");
    if (Status synced = sync_directory(target_parent->empty() ? "." : *target_parent); !synced.ok()) {
      return synced;
    }
    auto stage_parent = parent_path(entry.temporary);
    if (!stage_parent) return err("Rewrite stage has no parent");
    // The swap took a name out of the stage folder too, so that folder also needs a sync, unless
    // it is the one synced just before.
    if (!same_path(*stage_parent, *target_parent)) {
      if (Status synced = sync_directory(stage_parent->empty() ? "." : *stage_parent); !synced.ok()) {
        return synced;
      }
    }
  }
  return {};
}

// ---- undo ----

// The old content of an entry, read from its backup and proven by its digest.
Result<std::string> backed_up_preimage(const JournalEntry& entry) {
  auto bytes = read_own_file_via_worker(entry.backup);
  if (!bytes.ok()) return err(bytes.error());
  if (sha256_hex(*bytes) != entry.preimage_sha256) {
    return err(fmt::format("its backup {} does not hold its old content", entry.backup));
  }
  return bytes;
}

// The folder a file of the undo is written into, made again when it vanished.
Status ready_folder(const std::string& job_folder, const std::string& path) {
  // A path directly in the job folder, or a bare name, needs no folder made; any other folder goes
  // through the same guard as in the commit, so an undo does not write through a link either.
  auto folder = parent_path(path);
  if (!folder) return err(fmt::format("{} has no folder", path));
  if (folder->empty() || same_path(*folder, job_folder)) return {};
  return ensure_real_job_folder(job_folder, *folder, "transaction stage directory");
}

// The old content written under the spare name (one an undo that was cut short may have left).
Status write_spare(const std::string& job_folder, const std::string& spare, const std::string& bytes) {
  if (Status ready = ready_folder(job_folder, spare); !ready.ok()) return ready;
  ::unlink(spare.c_str());
  // The unlink just above is needed because write_synced_file refuses an existing name. Its result
  // is ignored, as the spare is usually not there.
  return write_synced_file(spare, bytes);
}

bool same_file_journal(const std::string& a, const std::string& b) {
  struct stat sa {}, sb {};
  // Equal device and inode mean two names of one file. When either name is missing the answer is
  // false.
  return ::lstat(a.c_str(), &sa) == 0 && ::lstat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
         sa.st_ino == sb.st_ino;
}

// Gives the target's file (which holds the entry's new content) a second name at the entry's
// stage file, unless the stage file already holds that content. A displaced old content found
// there is let go: the backup holds it.
Status keep_staged_content(const std::string& job_folder, const JournalEntry& entry) {
  // While the journal stands, each undone replacement keeps its new content at its stage name.
  // undo_rewrite_journal lets these files go only after the journal is removed, so an undo that
  // stops half-way can be run again.
  if (stat_exists(entry.temporary)) {
    auto held = file_digest_via_worker(entry.temporary);
    if (!held.ok()) return err(held.error());
    if (*held == entry.staged_sha256) return {};
    // Content that is neither the old nor the new came from elsewhere and is not deleted; the undo
    // stops instead.
    if (*held != entry.preimage_sha256) return err(fmt::format("its stage file {} holds other content", entry.temporary));
    if (::unlink(entry.temporary.c_str()) != 0) {
      return err(fmt::format("cannot remove {}: {}", entry.temporary, std::strerror(errno)));
    }
  }
  if (Status ready = ready_folder(job_folder, entry.temporary); !ready.ok()) return ready;
  if (::linkat(AT_FDCWD, entry.target.c_str(), AT_FDCWD, entry.temporary.c_str(), 0) != 0) {
    return err(fmt::format("cannot keep its new content at {}: {}", entry.temporary, std::strerror(errno)));
  }
  // The link names whatever file stood at the target at that moment, which another writer may have
  // replaced since its state was read. Hence the digest is taken again through the new name, and a
  // wrong link is removed.
  auto linked = file_digest_via_worker(entry.temporary);
  if (!linked.ok() || *linked != entry.staged_sha256) {
    ::unlink(entry.temporary.c_str());
    return err(linked.ok() ? "it changed while it was being undone" : linked.error());
  }
  return sync_parent(entry.temporary, "Rewrite stage has no parent");
}

// Puts one entry's old content back when its target holds what the transaction wrote there;
// `spare` is a free name in the stage folder for the old content on its way into place.
Status undo_entry(const std::string& job_folder, const JournalEntry& entry, const std::string& spare) {
  // Compares the target with what the transaction left there, so an entry that was never applied,
  // or was undone before, passes without a change. This lets the whole undo be repeated after it
  // was cut short.
  auto state = current_state(entry.target);
  if (!state.ok()) return err(state.error());
  if (entry.delete_target) {
    // Still there, or put back by someone else: nothing of this transaction to undo.
    if (*state != kMissingMarker) return {};
    auto bytes = backed_up_preimage(entry);
    if (!bytes.ok()) return err(bytes.error());
    if (Status written = write_spare(job_folder, spare, *bytes); !written.ok()) {
      ::unlink(spare.c_str());
      return written;
    }
    // A file that appeared meanwhile is not replaced.
    if (::linkat(AT_FDCWD, spare.c_str(), AT_FDCWD, entry.target.c_str(), 0) != 0) {
      // Saved before the unlink, which may overwrite errno.
      int e = errno;
      ::unlink(spare.c_str());
      return err(fmt::format("cannot put it back: {}", std::strerror(e)));
    }
    ::unlink(spare.c_str());
    return sync_parent(entry.target, "Rename source has no parent");
  }
  // Not put in place, or changed by another writer since: left as it is.
  if (*state != entry.staged_sha256) return {};
  if (Status kept = keep_staged_content(job_folder, entry); !kept.ok()) return kept;
  if (!entry.preimage_exists) {
    // A new file goes; its content stays at the stage file.
    if (!same_file_journal(entry.target, entry.temporary)) {
      auto again = current_state(entry.target);
      if (!again.ok()) return err(again.error());
      if (*again != entry.staged_sha256) return err("it changed while it was being undone");
    }
    if (::unlink(entry.target.c_str()) != 0) return err(std::strerror(errno));
    return sync_parent(entry.target, "Rewrite target has no parent");
  }
  auto bytes = backed_up_preimage(entry);
  if (!bytes.ok()) return err(bytes.error());
  if (Status written = write_spare(job_folder, spare, *bytes); !written.ok()) {
    ::unlink(spare.c_str());
    return written;
  }
  // The exchange checks that what it displaces is the new content, and undoes itself otherwise.
  if (Status swapped = swap_into_place(spare, entry.target, entry.staged_sha256); !swapped.ok()) {
    // After a failed swap the spare may hold the old content or something the exchange displaced
    // from the target. Only the old content is removed, since the backup has it too; anything else
    // may be the one copy of another writer's work.
    auto left = current_state(spare);
    if (left.ok() && *left == entry.preimage_sha256) ::unlink(spare.c_str());
    return swapped;
  }
  // The exchange changed names in two folders: the target's, and the stage folder the spare has
  // left.
  if (Status synced = sync_parent(entry.target, "Rewrite target has no parent"); !synced.ok()) return synced;
  return sync_parent(spare, "Rewrite stage has no parent");
}

}  // namespace

void set_commit_step_hook(CommitStepHook hook) { commit_step_hook() = std::move(hook); }

Status undo_rewrite_journal(const std::string& job_folder, const std::string& journal_path,
                            const RewriteJournal& journal) {
  const size_t count = journal.entries.size();
  for (size_t k = 0; k < count; ++k) {
    // Last entry first. With three entries, k = 0 undoes entry 2 with a spare at position 3 + 2 =
    // 5, and the spares at 3 to 5 cannot meet the stage files at 0 to 2.
    const size_t i = count - 1 - k;
    const JournalEntry& entry = journal.entries[i];
    // A stage name of the transaction past its entries: the sweep of an open removes it when a
    // crash leaves it behind.
    const std::string spare = stage_file_path(job_folder, journal.transaction_id, entry.target, count + i);
    Status undone = commit_step(CommitPhase::undo, k);
    if (undone.ok()) undone = undo_entry(job_folder, entry, spare);
    // The first entry that cannot be undone ends the walk and leaves the journal in place. A later
    // run passes over the entries already put back.
    if (!undone.ok()) {
      // Closing dots are cut because the sentence below adds its own.
      std::string cause = undone.error();
      while (!cause.empty() && cause.back() == '.') cause.pop_back();
      return err(fmt::format("Cannot undo the failed rewrite of {}: {}.", entry.target, cause));
    }
  }
  // Every target holds its old content again, or what another writer left there: the transaction
  // is over, and what it staged is let go.
  if (::unlink(journal_path.c_str()) != 0) {
    return err(fmt::format("Cannot remove the journal {}: {}.", journal_path, std::strerror(errno)));
  }
  (void)sync_directory(job_folder);
  for (const auto& entry : journal.entries) {
    // A deletion has no stage file. The others go only when they hold the entry's own old or new
    // content, so an unknown file under that name stays.
    if (entry.delete_target || !stat_exists(entry.temporary)) continue;
    auto held = file_digest_via_worker(entry.temporary);
    if (held.ok() && (*held == entry.staged_sha256 || *held == entry.preimage_sha256)) {
      ::unlink(entry.temporary.c_str());
    }
  }
  return {};
}

// The callers here hold the job lock throughout this call. Answers with the changed and deleted
// targets, or with an empty list when there was nothing to do. An error before the journal is in
// place means no target was touched.
Result<std::vector<std::string>> commit_rewrite_transaction(const std::string& job_folder,
                                                            const std::vector<RewriteEntry>& entries,
                                                            const std::vector<std::string>& deletions) {
  std::vector<std::string> committed;
  if (entries.empty() && deletions.empty()) return committed;

  // Preflight: skip what is already in place, refuse what changed since it was prepared.
  // The bytes read here, under the lock, are also what the backup keeps: one read of the target
  // gives both its digest and its backup.
  struct Planned {
    // Points into the caller's entries, which have to outlive the plan.
    const RewriteEntry* entry;
    bool existed;
    std::string staged_sha256;
    // Old content for the backup, emptied as soon as that is written; it stays empty for a file
    // that did not exist.
    std::string preimage;
  };
  std::vector<Planned> planned;
  for (const auto& entry : entries) {
    bool existed = stat_exists(entry.target);
    std::string bytes;
    std::string state = kMissingMarker;
    if (existed) {
      auto read = read_own_file_via_worker(entry.target);
      if (!read.ok()) return err(read.error());
      bytes = std::move(*read);
      state = sha256_hex(bytes);
    }
    std::string staged = sha256_hex(entry.content);
    // Tested before the conflict check, so a target that someone else already brought to the same
    // content is skipped and not reported as changed.
    if (state == staged) continue;
    // If the new content was derived from digest A and the target now has B, writing it would drop
    // the change that made B. The commit stops here, before it has made a file.
    if (state != entry.expected_preimage) {
      return err(fmt::format("Transaction preimage conflict for {}: it changed after the relink rewrite was derived.",
                             entry.target));
    }
    planned.push_back({&entry, existed, staged, std::move(bytes)});
  }
  if (planned.empty() && deletions.empty()) return committed;

  auto tx = new_transaction_id();
  if (!tx.ok()) return err(tx.error());

  const std::string stage = stage_folder(job_folder);
  if (Status ready = ensure_real_job_folder(job_folder, stage, "transaction stage directory"); !ready.ok()) return err(ready.error());
  // Synced from the inside out, so that each newly made folder is listed on disk by the one above
  // it. The name of data itself is covered by the sync of the job folder after the journal's
  // rename.
  for (const std::string& folder : {stage, child_path(job_folder, "data/backups"), child_path(job_folder, "data")}) {
    if (Status synced = sync_directory(folder); !synced.ok()) return err(synced.error());
  }

  RewriteJournal journal;
  journal.transaction_id = *tx;
  // Until the journal is in place nothing of this transaction counts: a failure (a full disk)
  // takes its stage files and backups with it.
  std::vector<std::string> made;
  auto abandon = [&](const std::string& error) -> Result<std::vector<std::string>> {
    const std::string own = child_path(child_path(job_folder, "data/backups"), *tx);
    for (const auto& path : made) {
      ::unlink(path.c_str());
      // The transaction's own backup folders, emptied from the inside out.
      for (auto folder = parent_path(path); folder && path_below(*folder, own); folder = parent_path(*folder)) {
        // rmdir refuses a folder that still holds something, so a folder shared by several backups
        // goes along with the last of them.
        if (::rmdir(folder->c_str()) != 0) break;
      }
    }
    return err(error);
  };
  for (size_t i = 0; i < planned.size(); ++i) {
    const RewriteEntry& entry = *planned[i].entry;
    std::string temporary = stage_file_path(job_folder, *tx, entry.target, i);
    // Noted before the write, so that a file left half-written by a failure is removed as well.
    made.push_back(temporary);
    if (Status staged = write_synced_file(temporary, entry.content); !staged.ok()) return abandon(staged.error());
    std::string backup = transaction_backup_path(job_folder, *tx, entry.target);
    if (planned[i].existed) {
      made.push_back(backup);
      if (Status saved = back_up(job_folder, planned[i].preimage, backup); !saved.ok()) return abandon(saved.error());
      // Swapping with an empty string frees the memory, which clear() need not do; large files
      // would otherwise all stay in memory until the commit ends.
      std::string().swap(planned[i].preimage);
    }
    // A new file gets a backup path here although no backup was written. Its existence flag is
    // false, and the undo then removes the target without reading that path.
    journal.entries.push_back(
        {entry.target, temporary, backup, entry.expected_preimage, planned[i].staged_sha256, planned[i].existed, false});
  }
  for (const auto& path : deletions) {
    // A file that is already gone needs neither a backup nor a journal entry.
    if (!stat_exists(path)) continue;
    auto bytes = read_own_file_via_worker(path);
    if (!bytes.ok()) return abandon(bytes.error());
    std::string digest = sha256_hex(*bytes);
    std::string backup = transaction_backup_path(job_folder, *tx, path);
    made.push_back(backup);
    if (Status saved = back_up(job_folder, *bytes, backup); !saved.ok()) return abandon(saved.error());
    // A deletion has no stage file, its wanted end state is the missing marker, and the two
    // closing flags say that the file existed and that it is to be removed.
    journal.entries.push_back({path, "", backup, digest, kMissingMarker, true, true});
  }

  // The journal goes in whole or not at all: written under a name recovery never reads, then
  // renamed to its own.
  journal.pid = static_cast<uint32_t>(::getpid());
  journal.host = local_host_name();
  journal.started_unix_ms = unix_ms_now();
  const std::string journal_path = rewrite_journal_path(job_folder, *tx);
  // The added ending keeps the name out of list_rewrite_journals, which takes only names that end
  // in ".json". The content is synced before the rename, so a journal found under its own name is
  // complete.
  const std::string journal_temp = journal_path + ".tmp";
  if (Status written = write_synced_file(journal_temp, rewrite_journal_json(journal)); !written.ok()) {
    ::unlink(journal_temp.c_str());
    return abandon(written.error());
  }
  if (::rename(journal_temp.c_str(), journal_path.c_str()) != 0) {
    int e = errno;
    ::unlink(journal_temp.c_str());
    return abandon(fmt::format("Cannot write {}: {}", journal_path, std::strerror(e)));
  }
  // A commit that fails or meets a conflict undoes what it put in place before it answers, so
  // the job's files agree with one another again and no journal is left (recovery on the next
  // open is for a process that was killed). Only an undo that cannot finish leaves the journal,
  // for the next open to settle.
  Status done = sync_directory(job_folder);
  // No target is touched before the journal's name is on disk. If that sync fails, the undo below
  // finds each target unchanged, so it just removes the journal and the stage files.
  if (done.ok()) done = commit_journal_entries(journal);
  if (!done.ok()) {
    if (Status undone = undo_rewrite_journal(job_folder, journal_path, journal); !undone.ok()) {
      std::fprintf(stderr, "Velloran: %s The next open of %s settles it from its journal.\n", undone.error().c_str(),
                   job_folder.c_str());
    }
    // The caller gets the reason the commit failed; trouble with the undo goes only to stderr.
    return err(done.error());
  }

  // All targets are in place by now, so an error from this line on is reported although the new
  // content is there.
  if (::unlink(journal_path.c_str()) != 0) return err(std::strerror(errno));
  if (Status synced = sync_directory(job_folder); !synced.ok()) return err(synced.error());
  for (const auto& entry : journal.entries) committed.push_back(entry.target);
  // Comes after the journal's removal, so this transaction's folder is no longer pending and takes
  // its turn among the kept backups like the others.
  if (Status pruned = prune_transaction_backups(job_folder); !pruned.ok()) return err(pruned.error());
  return committed;
}

namespace {

// The requests whose target does not already hold the new content, each with its content after
// the relink rewrite and the digest its target has now.
Result<std::vector<RewriteEntry>> changed_entries(std::vector<WriteRequest>& requests, const JobRelinkState& state,
                                                  bool consume) {
  std::vector<RewriteEntry> changed;
  for (auto& request : requests) {
    auto preimage = current_state(request.target);
    if (!preimage.ok()) return err(preimage.error());
    // The content is relinked before it is compared, because the relinked text is what would reach
    // the disk. The unlinked text could differ from an up-to-date file each time and cause a
    // pointless transaction.
    std::string content = relink_job_content(request.content, state);
    if (consume) std::string().swap(request.content);
    if (*preimage == sha256_hex(content)) continue;
    changed.push_back({request.target, std::move(content), std::move(*preimage)});
  }
  return changed;
}

// The write of write_job_file_transactional; with `consume` each request's content is let go as
// soon as the content to write was made from it, so that the two are never all alive at once.
Result<std::vector<std::string>> write_requests(const std::string& job_folder, std::vector<WriteRequest>& requests,
                                                bool consume) {
  std::vector<std::string> none;
  if (requests.empty()) return none;
  std::vector<std::string> targets;
  for (const auto& request : requests) targets.push_back(request.target);

  if (!portable_paths_enabled()) {
    if (Status guarded = check_job_write_target(job_folder, targets); !guarded.ok()) return err(guarded.error());
    std::vector<RewriteEntry> direct;
    for (auto& request : requests) {
      // The expected preimage stays empty because the direct route does not compare it. With
      // portable paths off the content is also written as given, without a relink.
      direct.push_back({request.target, consume ? std::move(request.content) : request.content, ""});
    }
    if (Status written = write_files_directly(direct); !written.ok()) return err(written.error());
    // Files were written, yet the list is empty: it names only what a journalled transaction
    // committed. An empty list therefore does not prove that nothing changed.
    return none;
  }

  JobRelinkState state = job_relink_state(job_folder);
  if (state.shared) return none;  // a shared/cloud job folder is never rewritten in place
  if (Status guarded = check_job_write_target(job_folder, targets); !guarded.ok()) return err(guarded.error());

  // One read of each target gives its expected preimage and tells whether it already holds the
  // new content (the commit checks both again under the lock).
  auto changed = changed_entries(requests, state, consume);
  if (!changed.ok()) return err(changed.error());
  // Nothing to write means no lock is taken and no journal is made.
  if (changed->empty()) return none;

  auto tx = new_transaction_id();
  if (!tx.ok()) return err(tx.error());
  // The guard lives until this function returns and so covers the whole commit. The id made here
  // goes to the lock; the commit draws another for its journal, stage files and backups.
  auto guard = acquire_portable_lock(job_folder, *tx);
  if (!guard.ok()) return err(guard.error());
  return commit_rewrite_transaction(job_folder, *changed, {});
}

// A full disk, before the first byte is staged and again after a failed write: the sentence that
// says so instead of the system's error on a stage file.
std::optional<std::string> room_refusal(const std::string& job_folder, const std::vector<WriteRequest>& writes,
                                        const std::string* failure = nullptr) {
  std::vector<std::string> targets;
  uint64_t bytes = 0;
  for (const auto& write : writes) {
    targets.push_back(write.target);
    bytes += write.content.size();
  }
  // With a failure this asks whether lack of room explains it, without one whether the write would
  // fit. None means the caller goes on, or keeps its original error. The sum counts the contents
  // as requested, before any relink.
  if (failure) return job_write_failure_refusal(job_folder, targets, bytes, *failure);
  return job_write_room_refusal(job_folder, targets, bytes);
}

Status commit_job_file_changes_unchecked(const std::string& job_folder, const std::vector<WriteRequest>& writes,
                                         const std::vector<std::string>& removals);

}  // namespace

Result<std::vector<std::string>> write_job_file_transactional(const std::string& job_folder,
                                                              const std::vector<WriteRequest>& requests) {
  if (auto full = room_refusal(job_folder, requests)) return err(*full);
  // Without `consume` the requests are only read.
  auto written = write_requests(job_folder, const_cast<std::vector<WriteRequest>&>(requests), false);
  if (!written.ok()) {
    if (auto full = room_refusal(job_folder, requests, &written.error())) return err(*full);
  }
  return written;
}

Result<std::vector<std::string>> write_job_file_transactional(const std::string& job_folder,
                                                              std::vector<WriteRequest>&& requests) {
  // The contents are let go while writing: what a failure is checked against is taken first.
  std::vector<std::string> targets;
  // Targets and sizes are all the later check needs, so the contents themselves can be released
  // during the write.
  uint64_t bytes = 0;
  for (const auto& write : requests) {
    targets.push_back(write.target);
    bytes += write.content.size();
  }
  if (auto full = job_write_room_refusal(job_folder, targets, bytes)) return err(*full);
  auto written = write_requests(job_folder, requests, true);
  if (!written.ok()) {
    if (auto full = job_write_failure_refusal(job_folder, targets, bytes, written.error())) return err(*full);
  }
  return written;
}

Result<std::vector<std::string>> rewrite_job_files(const std::string& job_folder, const JobFilesBuilder& build) {
  // Runs as a change without removals. The lambda holds the builder by reference, which is fine
  // because it is called before this function returns.
  return rewrite_job_file_changes(job_folder, [&]() -> Result<JobFileChanges> {
    auto writes = build();
    if (!writes.ok()) return err(writes.error());
    return JobFileChanges{std::move(*writes), {}};
  });
}

Result<std::vector<std::string>> rewrite_job_file_changes(const std::string& job_folder, const JobChangesBuilder& build) {
  if (!portable_paths_enabled()) {
    auto changes = build();
    if (!changes.ok()) return err(changes.error());
    // Without removals the contents can be handed over and released early. With removals they stay
    // alive in changes until the call is done.
    if (changes->removals.empty()) return write_job_file_transactional(job_folder, std::move(changes->writes));
    if (Status done = commit_job_file_changes(job_folder, changes->writes, changes->removals); !done.ok()) {
      return err(done.error());
    }
    return std::vector<std::string>{};
  }
  std::vector<std::string> none;
  JobRelinkState state = job_relink_state(job_folder);
  // The builder is not called for such a folder, and the empty list is a success, not a refusal.
  if (state.shared) return none;  // a shared/cloud job folder is never rewritten in place
  auto tx = new_transaction_id();
  if (!tx.ok()) return err(tx.error());
  // The files are read and the new content made only once no other writer can change them.
  auto guard = acquire_portable_lock(job_folder, *tx);
  if (!guard.ok()) return err(guard.error());
  // Runs with the lock held, so what the builder reads stays current until the commit as far as
  // writers that take the same lock are concerned.
  auto changes = build();
  if (!changes.ok()) return err(changes.error());
  std::vector<WriteRequest>& writes = changes->writes;
  std::vector<std::string> existing;
  for (const auto& path : changes->removals) {
    struct stat st {};
    // lstat also finds a link whose target is gone. It then joins the targets, and
    // check_job_write_target refuses it as a link instead of passing over it as missing.
    if (::lstat(path.c_str(), &st) == 0) existing.push_back(path);
  }
  if (writes.empty() && existing.empty()) return none;
  // Can only be asked now, because the sizes are not known until the builder has run.
  if (auto full = room_refusal(job_folder, writes)) return err(*full);
  std::vector<std::string> targets;
  for (const auto& write : writes) targets.push_back(write.target);
  for (const auto& path : existing) targets.push_back(path);
  if (Status guarded = check_job_write_target(job_folder, targets); !guarded.ok()) return err(guarded.error());
  // The contents are kept, since a failed commit below adds up their sizes again to tell whether
  // the disk is full.
  auto changed = changed_entries(writes, state, false);
  if (!changed.ok()) return err(changed.error());
  if (changed->empty() && existing.empty()) return none;
  auto committed = commit_rewrite_transaction(job_folder, *changed, existing);
  if (!committed.ok()) {
    if (auto full = room_refusal(job_folder, writes, &committed.error())) return err(*full);
  }
  return committed;
}

Status commit_job_file_changes(const std::string& job_folder, const std::vector<WriteRequest>& writes,
                               const std::vector<std::string>& removals) {
  if (auto full = room_refusal(job_folder, writes)) return err(*full);
  Status committed = commit_job_file_changes_unchecked(job_folder, writes, removals);
  if (!committed.ok()) {
    if (auto full = room_refusal(job_folder, writes, &committed.error())) return err(*full);
  }
  return committed;
}

namespace {

Status commit_job_file_changes_unchecked(const std::string& job_folder, const std::vector<WriteRequest>& writes,
                                         const std::vector<std::string>& removals) {
  std::vector<std::string> targets;
  for (const auto& write : writes) targets.push_back(write.target);
  for (const auto& path : removals) targets.push_back(path);
  if (targets.empty()) return {};
  const bool portable = portable_paths_enabled();
  JobRelinkState state = job_relink_state(job_folder);
  // Here a shared folder is an error, while the other writers answer it with an empty list: this
  // function returns just a status, so a silent success would look as if the changes had been
  // made.
  if (portable && state.shared) {
    return err("Copy this shared/cloud job to a local folder before Velloran changes its files.");
  }
  if (Status guarded = check_job_write_target(job_folder, targets); !guarded.ok()) return guarded;
  std::vector<RewriteEntry> entries;
  for (const auto& write : writes) {
    auto preimage = current_state(write.target);
    if (!preimage.ok()) return err(preimage.error());
    // Unchanged files are not filtered out here, as the commit skips them itself. The digest is
    // taken before the lock, and the commit compares it again under the lock, so a change made in
    // between ends in a conflict.
    entries.push_back({write.target, portable ? relink_job_content(write.content, state) : write.content, *preimage});
  }
  std::vector<std::string> existing;
  for (const auto& path : removals) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0) existing.push_back(path);
  }
  if (!portable) {
    // Writes go before removals: for a file that moves to a new name, a failed write leaves the
    // old file where it was.
    if (Status written = write_files_directly(entries); !written.ok()) return written;
    for (const auto& path : existing) {
      // A file that vanished since the lstat is what was wanted, so ENOENT is no error.
      if (::unlink(path.c_str()) != 0 && errno != ENOENT) return err(std::strerror(errno));
    }
    return {};
  }
  if (entries.empty() && existing.empty()) return {};
  auto tx = new_transaction_id();
  if (!tx.ok()) return err(tx.error());
  auto guard = acquire_portable_lock(job_folder, *tx);
  if (!guard.ok()) return err(guard.error());
  auto committed = commit_rewrite_transaction(job_folder, entries, existing);
  if (!committed.ok()) return err(committed.error());
  return {};
}

}  // namespace

Status write_job_file(const std::string& job_folder, const std::string& target, const std::string& content) {
  // The list of committed targets is dropped. Success therefore also covers a target that was up
  // to date and a shared job folder that was left alone.
  auto result = write_job_file_transactional(job_folder, {{target, content}});
  if (!result.ok()) return err(result.error());
  return {};
}

// ---- retention ----

Result<std::vector<std::string>> list_rewrite_journals(const std::string& job_folder) {
  DIR* dir = ::opendir(job_folder.c_str());
  if (dir == nullptr) return err(std::strerror(errno));
  std::vector<std::string> names;
  const std::string prefix = kJournalPrefix, suffix = kJournalSuffix;
  for (;;) {
    // readdir returns null both at the end and on an error, and only errno tells them apart, so it
    // is cleared before each call.
    errno = 0;
    dirent* entry = ::readdir(dir);
    if (entry == nullptr) {
      // Taken before closedir, which may change errno.
      int e = errno;
      ::closedir(dir);
      if (e != 0) return err(std::strerror(e));
      break;
    }
    std::string name = entry->d_name;
    // The prefix has 27 bytes and the suffix 5, so names below 32 bytes drop out before the
    // subtractions here and in pending_journal_ids could wrap around.
    if (!is_valid_utf8(name) || name.size() < prefix.size() + suffix.size()) continue;
    if (name.compare(0, prefix.size(), prefix) != 0) continue;
    if (name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0) continue;
    names.push_back(name);
  }
  // readdir gives no fixed order; sorting makes the result the same on each run.
  std::sort(names.begin(), names.end());
  return names;
}

std::vector<std::string> pending_journal_ids(const std::string& job_folder) {
  std::vector<std::string> ids;
  auto names = list_rewrite_journals(job_folder);
  if (!names.ok()) return ids;
  const size_t prefix = std::string_view(kJournalPrefix).size(), suffix = std::string_view(kJournalSuffix).size();
  // Cuts the id out of the middle: for ".velloran-portable-rewrite-T.json", 33 bytes long, it
  // takes 33 - 27 - 5 = 1 byte from offset 27, which is "T".
  for (const auto& name : *names) ids.push_back(name.substr(prefix, name.size() - prefix - suffix));
  return ids;
}

Status prune_transaction_backups(const std::string& job_folder) {
  const std::string backups = child_path(job_folder, "data/backups");
  if (!stat_is_folder(backups)) return {};
  // Never through a link: a linked backups folder would make us delete folders outside the job.
  if (!is_real_job_subfolder(job_folder, backups)) return {};
  auto ids = pending_journal_ids(job_folder);
  // Backup folders are named by transaction id, so these ids can be compared directly with the
  // folder names below.
  std::set<std::string> pending(ids.begin(), ids.end());

  DIR* dir = ::opendir(backups.c_str());
  if (dir == nullptr) {
    return err(fmt::format("Cannot inspect backup retention in {}: {}", backups, std::strerror(errno)));
  }
  std::vector<BackupFolder> folders;
  errno = 0;
  while (dirent* entry = ::readdir(dir)) {
    std::string name = entry->d_name;
    // The stage folder is shared by all transactions, so it is neither counted as a backup nor
    // pruned.
    if (name == "." || name == ".." || name == ".stage") continue;
    struct stat st {};
    // Links are neither counted nor removed.
    if (::lstat(child_path(backups, name).c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    folders.push_back({name, backup_time(child_path(backups, name))});
  }
  ::closedir(dir);
  std::sort(folders.begin(), folders.end(), [](const BackupFolder& a, const BackupFolder& b) {
    // Equal times fall back to the name, so the same folders are kept whatever order readdir gave.
    if (a.time != b.time) return a.time > b.time;
    return a.name > b.name;
  });
  // With seven folders, those at positions 5 and 6 are removed. A pending one among them is passed
  // over, and one among the first five still takes up a place. The first folder that cannot be
  // removed ends the pruning.
  for (size_t i = kKeptBackups; i < folders.size(); ++i) {
    if (pending.count(folders[i].name) > 0) continue;
    std::string path = child_path(backups, folders[i].name);
    std::error_code ec;
    std::filesystem::remove_all(path, ec);  // removes links inside, never what they point to
    if (ec) return err(fmt::format("Cannot prune transaction backup {}: {}", path, ec.message()));
  }
  return {};
}

}  // namespace vl

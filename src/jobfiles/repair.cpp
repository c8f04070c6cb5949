/*
 * Brings a job folder into order in one pass under the job lock. Historical artifacts are moved
 * aside first, except those that a pending journal still targets. Recovery then settles the
 * interrupted transactions, and the backup moves, stage cleanup and pruning work on the state it
 * leaves. The first failure ends the pass with its message, and notes are returned only when the
 * whole pass succeeds. Moves use a rename that does not replace, followed by syncs of the folders
 * involved.
 */
#include "jobfiles/repair.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/core.h>

#include "jobfiles/artifacts.h"
#include "jobfiles/cloud.h"
#include "jobfiles/guards.h"
#include "jobfiles/journal.h"
#include "jobfiles/lock.h"
#include "jobfiles/recovery.h"
#include "jobfiles/worker_client.h"
#include "platform/file_ops.h"
#include "core/paths.h"

namespace vl {

namespace {

// Uses lstat, so a dangling link counts as present. With stat its name would look free although
// the entry occupies it.
bool lexists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// A bare name such as "a.bak" gives ".", so the caller has a real folder to sync.
std::string folder_of(const std::string& path) {
  auto parent = parent_path(path);
  return parent && !parent->empty() ? *parent : ".";
}

// Moves every historical artifact into the migration folder; the count moved.
Result<size_t> quarantine_artifacts(const std::string& job_folder, const std::vector<std::string>& artifacts,
                                    std::string* migration) {
  if (is_shared_cloud_job(job_folder)) {
    return err("Refused to quarantine historical artifacts inside a shared/cloud job; copy it locally first.");
  }
  *migration = child_path(job_folder, kMigrationFolderName);
  if (Status made = create_job_directory(job_folder, *migration); !made.ok()) return err(made.error());
  for (const auto& artifact : artifacts) {
    auto name = file_name_of(artifact);
    if (!name) return err("Migration artifact has no file name");
    std::string destination = child_path(*migration, *name);
    // An artifact of the same name may be there from an earlier pass. The new one is then stored
    // as "<id>-<name>", and the older one stays as it was.
    if (lexists(destination)) {
      auto tx = new_transaction_id();
      if (!tx.ok()) return err(tx.error());
      destination = child_path(*migration, fmt::format("{}-{}", *tx, *name));
    }
    // The result is zero or an error number, passed straight to strerror rather than read from
    // errno. Refusing to replace also covers a file that appears after the lexists check.
    if (int failed = rename_no_replace(artifact, destination); failed != 0) {
      return err(fmt::format("Cannot quarantine historical artifact {}: {}", artifact, std::strerror(failed)));
    }
  }
  if (Status synced = sync_directory(*migration); !synced.ok()) return err(synced.error());
  // The job folder holds the entry of the migration folder itself, so it is synced as well as the
  // folder that received the files.
  if (Status synced = sync_directory(job_folder); !synced.ok()) return err(synced.error());
  return artifacts.size();
}

// Files the backup under its transaction id and backed-up name. A free destination takes a rename.
// If the destination already holds the same bytes, the legacy copy is only a duplicate and is
// unlinked; if the bytes differ, the move fails and both files stay.
Status move_legacy_backup(const std::string& job_folder, const LegacyBackup& backup) {
  const std::string destination =
      child_path(child_path(transaction_backups_folder(job_folder), backup.transaction_id), backup.backed_up_name);
  auto parent = parent_path(destination);
  if (!parent) return err("Migrated backup has no parent");
  // Must be read before the folder is created, since afterwards the answer would be yes in either
  // case. Only a new folder needs the entries above it synced.
  const bool existed = stat_exists(*parent);
  // Created through the job's own folders only: a linked data/backups must not take writes elsewhere.
  if (Status made = create_job_directory(job_folder, *parent); !made.ok()) {
    return err(fmt::format("Cannot create migrated backup directory {}: {}", *parent, made.error()));
  }
  if (!existed) {
    if (Status synced = sync_directory(transaction_backups_folder(job_folder)); !synced.ok()) return synced;
    if (Status synced = sync_directory(child_path(job_folder, "data")); !synced.ok()) return synced;
  }
  if (!lexists(destination)) {
    if (int failed = rename_no_replace(backup.path, destination); failed != 0) {
      return err(fmt::format("Cannot move legacy backup {} to {}: {}", backup.path, destination, std::strerror(failed)));
    }
  } else {
    auto source_digest = file_digest_via_worker(backup.path);
    if (!source_digest.ok()) return err(source_digest.error());
    auto destination_digest = file_digest_via_worker(destination);
    if (!destination_digest.ok()) return err(destination_digest.error());
    if (*source_digest != *destination_digest) {
      return err(fmt::format("Cannot migrate immutable backup {}: {} already contains different bytes.", backup.path,
                             destination));
    }
    if (::unlink(backup.path.c_str()) != 0) {
      return err(fmt::format("Cannot remove duplicate legacy backup {}: {}", backup.path, std::strerror(errno)));
    }
  }
  // A move changes two folders, the one that gained the name and the one that lost it, so both are
  // synced.
  if (Status synced = sync_directory(*parent); !synced.ok()) return synced;
  return sync_directory(folder_of(backup.path));
}

// The files that journals of interrupted transactions name as targets. Such a file belongs to a
// transaction that recovery finishes, whatever its name: moving it aside would leave the journal
// unable to prove either state. A journal that cannot be read names nothing here (recovery
// reports it).
std::vector<std::string> pending_journal_targets(const std::string& job_folder) {
  std::vector<std::string> targets;
  auto names = list_rewrite_journals(job_folder);
  if (!names.ok()) return targets;
  for (const auto& name : *names) {
    auto bytes = read_job_file_via_worker(child_path(job_folder, name));
    if (!bytes.ok()) continue;
    auto journal = parse_rewrite_journal(*bytes);
    if (!journal.ok()) continue;
    for (const auto& entry : journal->entries) targets.push_back(entry.target);
  }
  return targets;
}

}  // namespace

Result<std::vector<std::string>> repair_local_job(const std::string& job_folder) {
  auto tx = new_transaction_id();
  if (!tx.ok()) return err(tx.error());
  auto lock = acquire_portable_lock(job_folder, *tx);
  if (!lock.ok()) return err(lock.error());

  std::vector<std::string> notes;
  auto artifacts = find_historical_artifacts(job_folder);
  const std::vector<std::string> in_transaction = pending_journal_targets(job_folder);
  // Compared with same_path, so a journal target spelled differently from the artifact can still
  // protect it.
  std::erase_if(artifacts, [&](const std::string& artifact) {
    return std::any_of(in_transaction.begin(), in_transaction.end(),
                       [&](const std::string& target) { return same_path(artifact, target); });
  });
  // The migration folder is created only when something is left to move. The shared-job refusal
  // also sits behind this test, so a shared job without such artifacts goes on to recovery.
  if (!artifacts.empty()) {
    std::string migration;
    auto moved = quarantine_artifacts(job_folder, artifacts, &migration);
    if (!moved.ok()) return err(moved.error());
    notes.push_back(fmt::format("Quarantined {} historical portability artifact(s) in {}.", *moved, migration));
  }
  // Must stay ahead of the cleanup below: stage files and backups of an interrupted transaction
  // may not be removed while its journal still needs them.
  if (Status recovered = recover_rewrite_journal(job_folder); !recovered.ok()) return err(recovered.error());
  size_t moved_backups = 0;
  for (const auto& backup : find_legacy_backups(job_folder)) {
    if (Status moved = move_legacy_backup(job_folder, backup); !moved.ok()) return err(moved.error());
    ++moved_backups;
  }
  auto removed = remove_orphan_stage_files(job_folder);
  if (!removed.ok()) return err(removed.error());
  // Runs after the legacy backups have moved in, so they are part of what pruning sees.
  if (Status pruned = prune_transaction_backups(job_folder); !pruned.ok()) return err(pruned.error());
  if (moved_backups > 0) {
    notes.push_back(fmt::format("Moved {} legacy transaction backup(s) into {}.", moved_backups,
                                transaction_backups_folder(job_folder)));
  }
  if (*removed > 0) notes.push_back(fmt::format("Removed {} orphan transaction stage file(s).", *removed));
  return notes;
}

}  // namespace vl

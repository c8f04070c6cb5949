/*
 * Settles the rewrites whose journals are still in the job folder, one journal at a time. Each
 * entry of a journal is first inspected without changing its target, which yields a plan or a
 * conflict. If no plan is stuck, the entries are settled in journal order and the journal is
 * removed last; otherwise the whole transaction is undone from the backups found. A run that stops
 * while settling leaves the journal, and the next run finds the finished entries in place. The
 * first error ends the run, leaving later journals untouched.
 */
#include "jobfiles/recovery.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/core.h>

#include "jobfiles/journal.h"
#include "jobfiles/lock.h"
#include "core/unicode_text.h"
#include "jobfiles/worker_client.h"
#include "core/paths.h"

namespace vl {

namespace {


// The digest of a regular file, else the missing marker.
Result<std::string> regular_state(const std::string& path) {
  // The marker takes the place of a digest, so callers can compare an absent file with the
  // journal's recorded states like any other.
  if (!stat_is_regular(path)) return std::string(kMissingMarker);
  return file_digest_via_worker(path);
}

// The optional must hold a value; both callers check that first. An empty parent means the current
// directory.
Status sync_folder(const std::optional<std::string>& folder) {
  return sync_directory(folder->empty() ? "." : *folder);
}

// One folder in two spellings: the given one builds the stage and backup paths an entry is
// compared with, the canonical one bounds where targets may lie.
struct JobPaths {
  std::string given;      // the job folder as the caller passed it
  std::string canonical;  // for containment
};

// What recovery does with one entry, found before anything is touched.
enum class Settling {
  done,     // in place (a deletion: gone), at most its stage file left to remove
  forward,  // not yet in place, its staged content verified: committed now
  stuck,    // not yet in place and its staged content is gone: the transaction is undone instead
};

// The default is done, so an early return of a fresh plan means the target needs no change. The
// backup stays empty for an entry without a preimage.
struct EntryPlan {
  Settling settling = Settling::done;
  std::string backup;  // where its old content was proven, when it had one
};

// Checks one entry's paths and backup and reads where it stands; a conflict is its message.
Result<EntryPlan> inspect_entry(const JobPaths& job, const std::string& journal_path, const RewriteJournal& journal,
                                const JournalEntry& entry) {
  auto parent = parent_path(entry.target);
  if (!parent) return err("Portable rewrite target has no readable parent.");
  auto canonical_parent = canonical_path(parent->empty() ? "." : *parent);
  if (!canonical_parent.ok()) return err("Portable rewrite target has no readable parent.");

  const std::string unsafe = fmt::format("Portable rewrite journal {} contains an unsafe path.", journal_path);
  // Only entries that write a target have a staged file. settle_entry later removes that file or
  // swaps it in, so the journal may name only a file that fits this transaction.
  if (!entry.delete_target) {
    auto temp_parent = parent_path(entry.temporary);
    auto temp_name = file_name_of(entry.temporary);
    // The staged file lies either beside its target or in the job's stage folder.
    bool placed = temp_parent && (same_path(*temp_parent, *parent) || same_path(*temp_parent, stage_folder(job.given)));
    // With transaction id 7, "a.vl-portable-7-1.tmp" passes, while "a.tmp" or a name with another
    // id is refused.
    std::string marker = fmt::format(".vl-portable-{}-", journal.transaction_id);
    bool named = temp_name && is_valid_utf8(*temp_name) && temp_name->find(marker) != std::string::npos &&
                 temp_name->size() >= 4 && temp_name->compare(temp_name->size() - 4, 4, ".tmp") == 0;
    if (!placed || !named) return err(unsafe);
  }
  // The parent is tested rather than the target, which may already be gone.
  if (!path_within(*canonical_parent, job.canonical)) return err(unsafe);

  EntryPlan plan;
  if (entry.preimage_exists) {
    const std::string mirrored = transaction_backup_path(job.given, journal.transaction_id, entry.target);
    const std::string flat = flat_backup_path(job.given, journal.transaction_id, entry.target);
    const std::string legacy =
        child_path(*parent, fmt::format("{}.bak-{}", file_name_of(entry.target).value_or(""), journal.transaction_id));
    // The recorded backup must equal one of the three places computed from the transaction id and
    // the target; any other path is refused before it is read.
    if (!same_path(entry.backup, legacy) && !same_path(entry.backup, mirrored) && !same_path(entry.backup, flat)) {
      return err(fmt::format("Portable rewrite journal contains an unsafe backup path for {}.", entry.target));
    }
    // The recorded place is tried first, and the first file whose digest matches the preimage
    // wins. A file with another digest is passed over, but one that cannot be hashed ends the
    // inspection.
    for (const std::string& candidate : {entry.backup, mirrored, flat, legacy}) {
      if (!stat_is_regular(candidate)) continue;
      auto digest = file_digest_via_worker(candidate);
      if (!digest.ok()) return err(digest.error());
      if (*digest == entry.preimage_sha256) {
        plan.backup = candidate;
        break;
      }
    }
    // This holds even for an entry already in place: another entry may turn out stuck, and the
    // undo then needs this backup too.
    if (plan.backup.empty()) {
      return err(fmt::format(
          "Recovery conflict for {}: its immutable backup is missing or changed in both the legacy and data/backups "
          "locations.",
          entry.target));
    }
  }

  auto state = regular_state(entry.target);
  if (!state.ok()) return err(state.error());

  if (entry.delete_target) {
    // The target is gone already, so the deletion was carried out before the interruption.
    if (*state == kMissingMarker) return plan;
    if (*state != entry.preimage_sha256) {
      return err(fmt::format("Recovery conflict for {}: the file changed before its recorded rename deletion.",
                             entry.target));
    }
    plan.settling = Settling::forward;
    return plan;
  }
  // Tested before the preimage, so an entry whose old and new content are equal counts as done.
  if (*state == entry.staged_sha256) return plan;
  if (*state == entry.preimage_sha256) {
    // Stuck is assumed until the staged file is found and its digest matches; a missing or altered
    // one leaves it so.
    plan.settling = Settling::stuck;
    if (!stat_is_regular(entry.temporary)) return plan;
    auto staged = file_digest_via_worker(entry.temporary);
    if (!staged.ok()) return err(staged.error());
    if (*staged == entry.staged_sha256) plan.settling = Settling::forward;
    return plan;
  }
  // The target holds neither the old nor the new content, so either direction would overwrite
  // someone else's change.
  return err(fmt::format(
      "Recovery conflict for {}: the file changed after the interrupted relink; the staged file was not applied.",
      entry.target));
}

// Finishes one inspected entry.
Status settle_entry(const JournalEntry& entry, Settling settling) {
  auto parent = parent_path(entry.target);
  auto canonical_parent = canonical_path(parent && !parent->empty() ? *parent : ".");
  if (!parent || !canonical_parent.ok()) return err("Portable rewrite target has no readable parent.");

  if (entry.delete_target) {
    if (settling == Settling::done) return {};
    if (::unlink(entry.target.c_str()) != 0) {
      return err(fmt::format("Cannot finish project rename for {}: {}", entry.target, std::strerror(errno)));
    }
    // The folder is synced so that the deletion is on disk before the caller removes the journal.
    return sync_directory(*canonical_parent);
  }

  if (settling == Settling::done) {
    // A stage file may be left beside a finished target; with none left there is nothing to remove
    // or sync.
    if (!stat_exists(entry.temporary)) return {};
    if (::unlink(entry.temporary.c_str()) != 0) return err(std::strerror(errno));
    auto temp_parent = parent_path(entry.temporary);
    if (!temp_parent) return err("Recovery stage has no parent");
    return sync_folder(temp_parent);
  }
  if (Status swapped = swap_into_place(entry.temporary, entry.target, entry.preimage_sha256); !swapped.ok()) {
    return swapped;
  }
  if (Status synced = sync_directory(*canonical_parent); !synced.ok()) return synced;
  auto temp_parent = parent_path(entry.temporary);
  if (!temp_parent) return err("Recovery stage has no parent");
  // A stage file from another folder leaves a change there too, so that folder is synced as well
  // as the target's.
  if (!same_path(*temp_parent, *parent)) return sync_folder(temp_parent);
  return {};
}

}  // namespace

// Returns the paths of the transaction journals. The fixed-name legacy journal is looked for
// first, so while it exists no other journal is replayed.
Result<std::vector<std::string>> find_legacy_journal(const std::string& job_folder) {
  const std::string legacy = child_path(job_folder, ".velloran-portable-rewrite.json");
  if (stat_exists(legacy)) {
    return err(fmt::format(
        "Recovery conflict: legacy journal {} has no preimage hashes and will not be replayed automatically.", legacy));
  }
  auto names = list_rewrite_journals(job_folder);
  if (!names.ok()) return err(names.error());
  std::vector<std::string> journals;
  for (const auto& name : *names) journals.push_back(child_path(job_folder, name));
  return journals;
}

Status recover_rewrite_journal(const std::string& job_folder) {
  auto canonical = canonical_path(job_folder);
  if (!canonical.ok()) return err(fmt::format("Cannot validate portable rewrite root: {}", canonical.error()));
  JobPaths job{job_folder, *canonical};
  auto journals = find_legacy_journal(job_folder);
  if (!journals.ok()) return err(journals.error());
  for (const auto& journal_path : *journals) {
    auto bytes = read_job_file_via_worker(journal_path);
    if (!bytes.ok()) return err(bytes.error());
    auto journal = parse_rewrite_journal(*bytes);
    if (!journal.ok()) {
      return err(fmt::format("Portable rewrite journal {} is invalid: {}", journal_path, journal.error()));
    }
    std::vector<EntryPlan> plans;
    bool stuck = false;
    // All entries are inspected before one is changed, so a conflict in the last leaves the
    // earlier ones as they were. Each plan has the index of its entry, which the loops below rely
    // on.
    for (const auto& entry : journal->entries) {
      auto plan = inspect_entry(job, journal_path, *journal, entry);
      if (!plan.ok()) return err(plan.error());
      stuck = stuck || plan->settling == Settling::stuck;
      plans.push_back(std::move(*plan));
    }
    // One stuck entry decides for all: with one entry in place, one forward and one stuck, all
    // three are handed to the undo.
    if (stuck) {
      // An entry that is not in place has lost its staged content, so the transaction cannot be
      // finished: it is undone from the backups proven above, and the job opens as it was before.
      RewriteJournal undo = *journal;
      for (size_t i = 0; i < undo.entries.size(); ++i) {
        // The content may have been proven at another place than the recorded one, so the undo
        // gets the place where it was found.
        if (!plans[i].backup.empty()) undo.entries[i].backup = plans[i].backup;
      }
      if (Status undone = undo_rewrite_journal(job_folder, journal_path, undo); !undone.ok()) return undone;
      continue;
    }
    for (size_t i = 0; i < journal->entries.size(); ++i) {
      if (Status settled = settle_entry(journal->entries[i], plans[i].settling); !settled.ok()) return settled;
    }
    // The journal is the only record of unfinished entries, so it goes after the last one is
    // settled. Removed earlier, an interruption would leave a half-done rewrite that nothing could
    // resume.
    if (::unlink(journal_path.c_str()) != 0) return err(std::strerror(errno));
    if (Status synced = sync_directory(job_folder); !synced.ok()) return synced;
  }
  return {};
}

}  // namespace vl

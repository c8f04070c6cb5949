#pragma once
// Journalled rewrites of job files: stage, immutable backup, journal, atomic exchange with a
// preimage check (rolled back when it fails), then retention of the newest backups.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "jobfiles/cloud.h"
#include "base/result.h"

namespace vl {

// Stands for "no file" wherever a digest is expected.
inline constexpr const char* kMissingMarker = "__velloran_missing__";

struct WriteRequest {
  std::string target;
  std::string content;
};

// A target, its new content (after the relink rewrite) and the digest it must have now.
struct RewriteEntry {
  std::string target;
  std::string content;
  std::string expected_preimage;
};

struct JournalEntry {
  std::string target;
  std::string temporary;
  std::string backup;
  std::string preimage_sha256;
  std::string staged_sha256;
  bool preimage_exists = true;
  bool delete_target = false;
};

struct RewriteJournal {
  std::string transaction_id;
  uint32_t pid = 0;
  std::string host;
  uint64_t started_unix_ms = 0;
  std::vector<JournalEntry> entries;
};

std::string rewrite_journal_json(const RewriteJournal& journal);
// Keys in any order, unknown keys ignored, a key given twice or anything after the object
// refused; preimage_exists defaults to true and delete_target to false.
Result<RewriteJournal> parse_rewrite_journal(const std::string& text);

// The journal file of a transaction, directly in the job folder.
std::string rewrite_journal_path(const std::string& job_folder, const std::string& transaction_id);
std::string stage_folder(const std::string& job_folder);
// data/backups/<tx>/<path relative to the job> when the target lies below a sub-folder of the
// job (plain names only), else data/backups/<tx>/<file name>.
std::string transaction_backup_path(const std::string& job_folder, const std::string& transaction_id,
                                    const std::string& target);
std::string flat_backup_path(const std::string& job_folder, const std::string& transaction_id,
                             const std::string& target);

// The SHA-256 of a file's whole content, read through the worker ("read-own").
Result<std::string> file_digest_via_worker(const std::string& path);
// The file's digest when it exists (following links), else the missing marker.
Result<std::string> current_state(const std::string& path);

// The target guard: each target's parent folder (created when missing) must be a real folder
// of the job, and a target must not itself be a link.
Status check_job_write_target(const std::string& job_folder, const std::vector<std::string>& targets);

// Creates the file exclusively (mode 0666 before the umask), writes it and flushes it.
Status write_synced_file(const std::string& path, const std::string& bytes);
// The backup of content already read: written with write_synced_file, then its folder synced.
Status write_immutable_backup(const std::string& bytes, const std::string& backup);

// Entries whose target already holds the new content are left out.
Result<std::vector<RewriteEntry>> drop_unchanged_rewrites(std::vector<RewriteEntry> entries);

Status write_job_file(const std::string& job_folder, const std::string& target, const std::string& content);
Result<std::vector<std::string>> write_job_file_transactional(const std::string& job_folder,
                                                              const std::vector<WriteRequest>& requests);
// The same, letting go of each request's content once the bytes to write were made from it.
Result<std::vector<std::string>> write_job_file_transactional(const std::string& job_folder,
                                                              std::vector<WriteRequest>&& requests);
// The writes of a read-modify-write, made from the job's files as they are when it is called.
using JobFilesBuilder = std::function<Result<std::vector<WriteRequest>>()>;
// A rewrite made from the current files: with portable paths on, `build` runs under the job lock,
// so nothing it read can be changed by another writer before its writes are committed (what it
// returns is then written as write_job_file_transactional writes). Without portable paths it is
// built and written as before.
Result<std::vector<std::string>> rewrite_job_files(const std::string& job_folder, const JobFilesBuilder& build);
// The same for a read-modify-write that also removes files (those that exist when it commits).
struct JobFileChanges {
  std::vector<WriteRequest> writes;
  std::vector<std::string> removals;
};
using JobChangesBuilder = std::function<Result<JobFileChanges>()>;
Result<std::vector<std::string>> rewrite_job_file_changes(const std::string& job_folder, const JobChangesBuilder& build);
// Writes the given files and removes the given ones (those that exist) in one transaction. With
// portable paths on, a shared or cloud job is refused.
Status commit_job_file_changes(const std::string& job_folder, const std::vector<WriteRequest>& writes,
                               const std::vector<std::string>& removals);
// The committing half; the caller holds the job lock.
Result<std::vector<std::string>> commit_rewrite_transaction(const std::string& job_folder,
                                                            const std::vector<RewriteEntry>& entries,
                                                            const std::vector<std::string>& deletions);
// Commits one staged file over its target when the target still has the expected digest.
Status swap_into_place(const std::string& stage, const std::string& target, const std::string& expected_preimage);

// Undoes a journalled transaction from its backups, last entry first: a target that holds its
// new content gets its old content back (a new file goes, a deleted one comes back), one that
// does not is left as it is. Before a target is undone its new content is kept at its stage
// file, so a journal left by an undo that stops can still be finished. Once every entry is undone
// the journal goes, then the stage files that hold the new or the old content; otherwise the
// journal stays with one sentence naming the entry that could not be undone.
Status undo_rewrite_journal(const std::string& job_folder, const std::string& journal_path,
                            const RewriteJournal& journal);

// A step of a commit, for tests that make one fail: in the apply phase step 2i comes before
// entry i is put in place and step 2i+1 right after it (before its folders are synced); in the
// undo phase step k comes before the k-th entry from the end is undone. An error the hook
// returns fails that step as the file system's would. No hook is set outside tests.
enum class CommitPhase { apply, undo };
using CommitStepHook = std::function<Status(CommitPhase phase, size_t step)>;
void set_commit_step_hook(CommitStepHook hook);

// The file names of the transaction journals in the job folder (valid UTF-8, the journal
// prefix and ".json"), sorted; the listing's error text when it cannot be read.
Result<std::vector<std::string>> list_rewrite_journals(const std::string& job_folder);
// Transaction ids whose journal is still in the job folder.
std::vector<std::string> pending_journal_ids(const std::string& job_folder);
// Keeps the five newest transaction backups (and those of pending journals).
Status prune_transaction_backups(const std::string& job_folder);

// Writes whole files without journal or lock: each through an exclusive temporary in its own
// folder, flushed and renamed over the target.
Status write_files_directly(const std::vector<RewriteEntry>& entries);

}  // namespace vl

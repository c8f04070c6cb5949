#pragma once
// data/session.json: its text, the source identity of its rows, and the backups a save keeps
// when it would drop many rows.
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"

namespace vl {

// A save that drops more than this many row identities of the previous file keeps a backup.
inline constexpr size_t kBackupDroppedRows = 2;
// Backups kept in the data folder after a save.
inline constexpr size_t kSessionBackupsKept = 10;

// The row's identity for the backup rule: its "key" when a non-empty text, else file::moment
// or clip::moment (a moment that is not text counts as empty); none for other rows.
std::optional<std::string> session_row_identity(const nlohmann::json& row);

// Whether writing `session` over the previous file's bytes needs a backup of them: the
// previous bytes parse as JSON and more than two of their row identities are gone.
bool session_backup_needed(const std::string& previous_bytes, const nlohmann::json& session);

// "session-%Y%m%d-%H%M%S-%3f.bak.json" in local time.
std::string session_backup_name(std::chrono::system_clock::time_point at);

// Whether a data-folder entry name is a session backup's.
bool is_session_backup_name(const std::string& name);

// Deletes the oldest backups (by name) of the job's data folder until ten remain, through the
// guarded job-file deletion; the first failure ends the pruning with its message.
Status prune_session_backups(const std::string& job_folder);

// Sets or removes the six identity fields of one row, note or anchor: recomputed from its "file"
// with portable job paths on (the duration given, else its "srcDuration"; a file that cannot be
// read leaves the object as it is), removed with them off.
void refresh_entry_identity(nlohmann::json& row, const std::string& job_folder, bool portable,
                            std::optional<double> duration_seconds = std::nullopt);

// Sets or removes the six identity fields of every row: recomputed from the files with
// portable job paths on (a row whose file cannot be read keeps what it has), removed with
// them off.
void refresh_row_identities(nlohmann::json& session, const std::string& job_folder, bool portable);

// The session's bytes: compact, keys in ascending byte order at every level.
std::string session_file_text(const nlohmann::json& session);

}  // namespace vl

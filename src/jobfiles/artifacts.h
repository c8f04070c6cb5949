#pragma once
// Traces that earlier versions left in a job folder: the single legacy rewrite journal, portable
// working copies beside the job, "<file>.bak-<transaction id>" backups, other ".bak" files and
// staged temporaries of interrupted rewrites. The finders only look; they never fail.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace vl {

inline constexpr const char* kLegacyJournalName = ".velloran-portable-rewrite.json";
inline constexpr const char* kPortableCopyManifestName = ".velloran-portable-copy.json";
inline constexpr const char* kMigrationFolderName = "_velloran-migration";

// The text form of a UUID: 36 characters, hex digits of either case, hyphens at 8, 13, 18, 23.
bool is_transaction_id(std::string_view text);

struct LegacyBackup {
  std::string path;
  std::string backed_up_name;  // the part before the last ".bak-"
  std::string transaction_id;
};

struct StageFile {
  std::string path;
  std::string transaction_id;
};

// "<name>.bak-<transaction id>" with a non-empty name: the backed-up name and the id.
bool split_legacy_backup_name(std::string_view name, std::string* backed_up, std::string* transaction_id);
// ".<file>.vl-portable-<transaction id>-<digits>.tmp": the id.
bool split_stage_file_name(std::string_view name, std::string* transaction_id);

// The name of a session backup that the session save writes into the data folder:
// "session-YYYYMMDD-HHMMSS-mmm.bak.json" (digits where the stamp has them).
bool is_own_session_backup_name(std::string_view name);

// Historical artifacts of the job folder and its data folder (the session save's own backups in
// the data folder are not among them), and portable working copies beside
// the job folder, in path order.
std::vector<std::string> find_historical_artifacts(const std::string& job_folder);
// Legacy backups of the job folder, data and data/guards, oldest first.
std::vector<LegacyBackup> find_legacy_backups(const std::string& job_folder);
// Stage files of the job folder, data, data/guards and data/backups/.stage, in path order.
std::vector<StageFile> find_stage_files(const std::string& job_folder);
// Deletes every stage file whose transaction has no journal; the count deleted. Call it under the
// job lock, after journal recovery.
Result<uint64_t> remove_orphan_stage_files(const std::string& job_folder);
// data/backups under the job folder.
std::string transaction_backups_folder(const std::string& job_folder);

}  // namespace vl

/*
 * Turns session rows into comparable identities, decides from them whether overwriting a session
 * calls for a backup, and names, recognises and prunes those backups. It also refreshes the source
 * identity stored in rows and gives the session its bytes. A save refreshes the identities first,
 * asks about the backup while it prepares its writes, and prunes once they are done. Nothing is
 * kept between calls: the state is in the JSON passed in and in the job's data folder.
 */
#include "sessions/session_file.h"

#include <dirent.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>

#include "jobfiles/identity.h"
#include "core/json_text.h"
#include "jobfiles/worker_client.h"
#include "mediatools/job_guards.h"
#include "core/paths.h"
#include "core/time_text.h"

namespace vl {

namespace {

using nlohmann::json;

constexpr const char* kIdentityFields[] = {"fingerprint",    "fullFingerprintSha256", "sizeBytes",
                                           "durationSeconds", "sourceRelative",        "originalSource"};

// Rows without an identity are skipped and equal ones collapse, so the backup rule counts distinct
// identities, not rows. A session of another shape gives an empty set.
std::set<std::string> row_identities(const json& session) {
  std::set<std::string> out;
  if (!session.is_object()) return out;
  auto rows = session.find("rows");
  if (rows == session.end() || !rows->is_array()) return out;
  for (const json& row : *rows) {
    if (auto id = session_row_identity(row)) out.insert(std::move(*id));
  }
  return out;
}

}  // namespace

std::optional<std::string> session_row_identity(const json& row) {
  if (!row.is_object()) return std::nullopt;
  auto text = [&](const char* key) -> std::string {
    auto it = row.find(key);
    return it != row.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  const std::string key = text("key");
  if (!key.empty()) return key;
  // A row with file "/a.mov" and moment "2" gives "/a.mov::2"; with the number 2 as its moment it
  // gives "/a.mov::".
  const std::string moment = text("moment");
  const std::string file = text("file");
  if (!file.empty()) return file + "::" + moment;
  const std::string clip = text("clip");
  if (!clip.empty()) return clip + "::" + moment;
  return std::nullopt;
}

bool session_backup_needed(const std::string& previous_bytes, const json& session) {
  json previous = parse_json_or_discarded(previous_bytes);
  if (previous.is_discarded()) return false;
  const std::set<std::string> before = row_identities(previous);
  const std::set<std::string> after = row_identities(session);
  // Only losses count, and added rows do not offset them: of 5 earlier identities with 2 still
  // present, 3 are dropped, which is over the limit of 2.
  size_t dropped = 0;
  for (const std::string& id : before) {
    if (!after.count(id)) ++dropped;
  }
  return dropped > kBackupDroppedRows;
}

std::string session_backup_name(std::chrono::system_clock::time_point at) {
  return "session-" + backup_stamp(at) + ".bak.json";
}

bool is_session_backup_name(const std::string& name) {
  return name.starts_with("session-") && name.ends_with(".bak.json");
}

Status prune_session_backups(const std::string& job_folder) {
  const std::string data = child_path(job_folder, "data");
  if (!parent_path(data)) return err("Session data folder has no job root");
  DIR* dir = ::opendir(data.c_str());
  if (dir == nullptr) return err(std::strerror(errno));
  std::vector<std::string> backups;
  while (dirent* entry = ::readdir(dir)) {
    std::string name = entry->d_name;
    if (is_session_backup_name(name) && stat_is_regular(child_path(data, name))) backups.push_back(std::move(name));
  }
  ::closedir(dir);
  if (backups.size() <= kSessionBackupsKept) return {};
  // The stamp in the name starts with the year, so ascending text order puts the earliest stamp
  // first. With 12 backups the excess is 2 and the first two go.
  std::stable_sort(backups.begin(), backups.end());
  const size_t excess = backups.size() - kSessionBackupsKept;
  for (size_t i = 0; i < excess; ++i) {
    Status removed = guard_job_file_deletion(job_folder, child_path(data, backups[i]));
    if (!removed) return removed;
  }
  return {};
}

void refresh_entry_identity(json& row, const std::string& job_folder, bool portable,
                            std::optional<double> duration_seconds) {
  if (!row.is_object()) return;
  // Removal comes before the "file" check, so a row without a file loses its identity fields too.
  if (!portable) {
    for (const char* key : kIdentityFields) row.erase(key);
    return;
  }
  auto file = row.find("file");
  if (file == row.end() || !file->is_string() || file->get_ref<const std::string&>().empty()) return;
  std::optional<std::string> original;
  if (auto it = row.find("originalSource"); it != row.end() && it->is_string()) original = it->get<std::string>();
  // Stays 0 when no duration was given and the row has no numeric "srcDuration".
  double duration = 0;
  if (duration_seconds) {
    duration = *duration_seconds;
  } else if (auto it = row.find("srcDuration"); it != row.end() && it->is_number()) {
    duration = it->get<double>();
  }
  auto identity = compute_source_identity(file->get<std::string>(), job_folder, original, duration);
  if (identity) write_identity_fields(row, *identity);
}

void refresh_row_identities(json& session, const std::string& job_folder, bool portable) {
  if (!session.is_object()) return;
  auto rows = session.find("rows");
  if (rows == session.end() || !rows->is_array()) return;
  PortabilityWorkerScope worker;  // one worker process for every row's fingerprints
  for (json& row : *rows) refresh_entry_identity(row, job_folder, portable);
}

std::string session_file_text(const json& session) { return compact_json(session); }

}  // namespace vl

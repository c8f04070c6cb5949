/*
 * Recognises leftover files in a job folder by their names, lists them, and deletes stage files
 * that no pending journal claims. The name splitters are plain text tests that touch no disk. The
 * finders read one folder level at a time through folder_entries and pass each entry name to a
 * splitter, so a folder that does not exist simply adds nothing. remove_orphan_stage_files builds
 * on find_stage_files, comparing the id in each stage name with the ids of the pending journals,
 * and unlike the finders it can return an error.
 */
#include "jobfiles/artifacts.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>

#include <fmt/core.h>

#include "jobfiles/journal.h"
#include "jobfiles/lock.h"
#include "jobfiles/search.h"
#include "base/result.h"
#include "base/utf8.h"
#include "core/paths.h"

namespace vl {

namespace {

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool ends_with(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Every readable entry of a folder, one level deep; nothing for a folder that cannot be opened.
std::vector<DirEntry> folder_entries(const std::string& folder) {
  // The largest possible limit is given to the reader, so that the listing is not cut short.
  std::vector<DirEntry> entries;
  LimitedDirReader reader(folder, UINT64_MAX);
  while (auto entry = next_limited_entry(reader)) entries.push_back(std::move(*entry));
  return entries;
}

bool is_regular_followed(const std::string& path) { return stat_is_regular(path); }

}  // namespace

// Checks the shape alone: the version and variant digits of a UUID are not looked at. The size
// test comes first and keeps every index below in range.
bool is_transaction_id(std::string_view text) {
  if (text.size() != 36) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    bool hyphen_place = i == 8 || i == 13 || i == 18 || i == 23;
    if (hyphen_place ? text[i] != '-' : !is_hex(text[i])) return false;
  }
  return true;
}

// Searches from the end, so a backup of a backup keeps its inner name: "a.bak-1.bak-<id>" gives
// "a.bak-1". The outputs are written only on success, and a null pointer skips that output.
bool split_legacy_backup_name(std::string_view name, std::string* backed_up, std::string* transaction_id) {
  size_t marker = name.rfind(".bak-");
  if (marker == std::string_view::npos || marker == 0) return false;
  // Five is the length of ".bak-"; everything after it must be the id, so a further suffix makes
  // the name fail.
  std::string_view id = name.substr(marker + 5);
  if (!is_transaction_id(id)) return false;
  if (backed_up) *backed_up = std::string(name.substr(0, marker));
  if (transaction_id) *transaction_id = std::string(id);
  return true;
}

// Works inwards from both ends: ".tmp" is cut off, then the last marker is found. For
// ".a.json.vl-portable-<id>-42.tmp" the tail is "<id>-42". The text before the marker is not
// examined.
bool split_stage_file_name(std::string_view name, std::string* transaction_id) {
  if (!ends_with(name, ".tmp")) return false;
  std::string_view rest = name.substr(0, name.size() - 4);
  size_t marker = rest.rfind(".vl-portable-");
  if (marker == std::string_view::npos) return false;
  std::string_view tail = rest.substr(marker + 13);  // "<id>-<digits>"
  // 38 is the 36 characters of the id, a hyphen and at least one digit. The all_of test below
  // accepts an empty range, so this minimum is what demands a digit.
  if (tail.size() < 38 || !is_transaction_id(tail.substr(0, 36)) || tail[36] != '-') return false;
  std::string_view digits = tail.substr(37);
  if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) return false;
  if (transaction_id) *transaction_id = std::string(tail.substr(0, 36));
  return true;
}

// The stamp is a pattern in which "d" stands for a digit and any other character for itself.
// Digits are not checked as a calendar date, so "session-99999999-999999-999.bak.json" passes too.
bool is_own_session_backup_name(std::string_view name) {
  constexpr std::string_view prefix = "session-", suffix = ".bak.json";
  constexpr std::string_view stamp = "dddddddd-dddddd-ddd";
  // The exact length, 8 + 19 + 9 = 36, keeps the prefix, stamp and suffix from overlapping and the
  // indexing below in range.
  if (name.size() != prefix.size() + stamp.size() + suffix.size()) return false;
  if (name.substr(0, prefix.size()) != prefix || !ends_with(name, suffix)) return false;
  const std::string_view middle = name.substr(prefix.size(), stamp.size());
  for (size_t i = 0; i < stamp.size(); ++i) {
    const bool digit = middle[i] >= '0' && middle[i] <= '9';
    if (stamp[i] == 'd' ? !digit : middle[i] != stamp[i]) return false;
  }
  return true;
}

std::string transaction_backups_folder(const std::string& job_folder) { return child_path(job_folder, "data/backups"); }

// Covers the job folder, then data, then the sibling folders. Names are lowercased before the
// comparison, so the spelling's case does not hide an artifact.
std::vector<std::string> find_historical_artifacts(const std::string& job_folder) {
  std::vector<std::string> found;
  const std::string data = child_path(job_folder, "data");
  for (const bool in_data : {false, true}) {
    for (const auto& entry : folder_entries(in_data ? data : job_folder)) {
      const std::string name = ascii_lower(utf8_lossy(entry.name));
      // The session save keeps its backups of data/session.json here: they are the job's own.
      if (in_data && is_own_session_backup_name(entry.name)) continue;
      if (name == kLegacyJournalName || name == kPortableCopyManifestName) {
        found.push_back(entry.path);
      } else if (name.find(".bak-") != std::string::npos) {
        // A backup with a well-formed id is left to find_legacy_backups; what is reported here has
        // ".bak-" in its name but no valid id at the end.
        if (!split_legacy_backup_name(name, nullptr, nullptr)) found.push_back(entry.path);
      } else if (ends_with(name, ".bak") || ends_with(name, ".bak.json")) {
        found.push_back(entry.path);
      }
    }
  }
  // An empty parent means the job folder was given as a bare name. Siblings are then listed from
  // "." and named without a folder, so that they are spelled the way job_folder is.
  if (auto parent = parent_path(job_folder)) {
    for (const auto& entry : folder_entries(parent->empty() ? "." : *parent)) {
      const std::string path = parent->empty() ? entry.name : entry.path;
      // The job folder itself is passed over, since the loop above has already reported a manifest
      // inside it.
      if (same_path(path, job_folder) || !stat_is_folder(path)) continue;
      // The sibling folder goes into the list, not the manifest that marks it as a working copy.
      if (is_regular_followed(child_path(path, kPortableCopyManifestName))) found.push_back(path);
    }
  }
  sort_paths(found);
  return found;
}

// Each backup is paired with its modification time for the sort, and the times are dropped from
// the result.
std::vector<LegacyBackup> find_legacy_backups(const std::string& job_folder) {
  struct Timed {
    LegacyBackup backup;
    int64_t seconds = 0;
    int64_t nanoseconds = 0;
  };
  std::vector<Timed> found;
  for (const std::string& folder :
       {job_folder, child_path(job_folder, "data"), child_path(job_folder, "data/guards")}) {
    for (const auto& entry : folder_entries(folder)) {
      if (!is_regular_followed(entry.path)) continue;
      LegacyBackup backup{entry.path, {}, {}};
      if (!split_legacy_backup_name(utf8_lossy(entry.name), &backup.backed_up_name, &backup.transaction_id)) continue;
      Timed timed{std::move(backup)};
      struct stat st {};
      // When the time cannot be read, both fields stay 0, so the backup is still listed and sorts
      // ahead of later times.
      if (::stat(entry.path.c_str(), &st) == 0) {
        timed.seconds = st.st_mtim.tv_sec;
        timed.nanoseconds = st.st_mtim.tv_nsec;
      }
      found.push_back(std::move(timed));
    }
  }
  // Seconds decide first and nanoseconds break the tie. The stable sort leaves backups with equal
  // times in the order the folders were scanned.
  std::stable_sort(found.begin(), found.end(), [](const Timed& a, const Timed& b) {
    return a.seconds != b.seconds ? a.seconds < b.seconds : a.nanoseconds < b.nanoseconds;
  });
  std::vector<LegacyBackup> out;
  for (auto& timed : found) out.push_back(std::move(timed.backup));
  return out;
}

std::vector<StageFile> find_stage_files(const std::string& job_folder) {
  std::vector<StageFile> found;
  for (const std::string& folder : {job_folder, child_path(job_folder, "data"), child_path(job_folder, "data/guards"),
                                    stage_folder(job_folder)}) {
    for (const auto& entry : folder_entries(folder)) {
      if (!is_regular_followed(entry.path)) continue;
      std::string id;
      if (split_stage_file_name(utf8_lossy(entry.name), &id)) found.push_back({entry.path, id});
    }
  }
  // Paths that path_order_less ranks as equal are ordered by transaction id, which keeps the
  // result independent of the listing order.
  std::stable_sort(found.begin(), found.end(), [](const StageFile& a, const StageFile& b) {
    if (path_order_less(a.path, b.path)) return true;
    if (path_order_less(b.path, a.path)) return false;
    return a.transaction_id < b.transaction_id;
  });
  return found;
}

Result<uint64_t> remove_orphan_stage_files(const std::string& job_folder) {
  // A stage whose id is in this set belongs to a transaction that still has a journal, so it must
  // stay.
  const auto pending = pending_journal_ids(job_folder);
  const std::set<std::string> live(pending.begin(), pending.end());
  uint64_t removed = 0;
  for (const auto& stage : find_stage_files(job_folder)) {
    if (live.count(stage.transaction_id) > 0) continue;
    // The first failure ends the run. Files deleted before it stay deleted, and the error carries
    // no count of them.
    if (::unlink(stage.path.c_str()) != 0) {
      return err(fmt::format("Cannot remove orphan transaction stage {}: {}", stage.path, std::strerror(errno)));
    }
    // Syncing the folder after each unlink makes the removal itself durable before the file is
    // counted.
    auto parent = parent_path(stage.path);
    if (Status synced = sync_directory(parent && !parent->empty() ? *parent : "."); !synced.ok()) {
      return err(synced.error());
    }
    ++removed;
  }
  return removed;
}

}  // namespace vl

#include "sessions/damaged_files.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <algorithm>
#include <functional>
#include <optional>

#include <fmt/core.h>

#include "base/utf8.h"
#include "base/result.h"
#include "jobfiles/artifacts.h"
#include "jobfiles/cloud.h"
#include "jobfiles/job_file_read.h"
#include "jobfiles/journal.h"
#include "jobfiles/lock.h"
#include "jobfiles/search.h"
#include "jobfiles/strict_json.h"
#include "jobfiles/originals_store.h"
#include "jobfiles/resolution_cache.h"
#include "platform/file_ops.h"
#include "jobfiles/job_folder.h"
#include "sessions/manifest_results.h"
#include "core/paths.h"
#include "timeline/report_table.h"
#include "sessions/session_file.h"

namespace vl {

namespace {

using nlohmann::json;

// The files the job opens from, then the ones it keeps beside them: the lock file, the report
// table (written again from the job's moments) and two small records (the resolution cache and
// the last export written), which the job does without.
enum class Kind { session, manifest, originals, journal, lock, report, cache, exports_record };

bool holds_job_content(Kind kind) {
  return kind == Kind::session || kind == Kind::manifest || kind == Kind::originals || kind == Kind::journal;
}

// What is wrong with a file's bytes for its kind; none when they are good.
using BytesCheck = std::function<std::optional<std::string>(const json& value)>;

std::optional<std::string> session_shape(const json& value) {
  if (!value.is_object()) return "it holds no session object";
  auto rows = value.find("rows");
  if (rows == value.end()) return std::nullopt;
  if (!rows->is_array()) return "its rows are not a list";
  for (const auto& row : *rows) {
    if (!row.is_object()) return "its rows list holds entries that are not rows";
  }
  return std::nullopt;
}

std::optional<std::string> manifest_shape(const json& value) {
  if (!value.is_object()) return "it holds no manifest object";
  return std::nullopt;
}

std::optional<std::string> originals_shape(const json& value) {
  if (auto store = originals_store_from_value(value); !store) return "its originals records cannot be read";
  return std::nullopt;
}

// A table this system writes is a header line beginning "clip," and whole lines, each ended by
// a line feed.
std::optional<std::string> report_damage(const std::string& text) {
  if (text.empty()) return "it is empty";
  if (text.find('\0') != std::string::npos) return "it holds binary data";
  if (text.back() != '\n') return "it ends in the middle of a line";
  // A spreadsheet that saved the table may have put a byte-order mark before its header.
  if (!text.starts_with("clip,") && !text.starts_with("\xEF\xBB\xBF" "clip,")) return "it has no header line";
  return std::nullopt;
}

std::optional<std::string> too_large(const struct stat& st, uint64_t cap) {
  if (!S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) <= cap) return std::nullopt;
  return fmt::format("it is {} bytes, too large to read", st.st_size);
}

// Whether the file at `path` is damaged for its kind, and how. Files that are absent are not.
std::optional<std::string> damage_of(const std::string& path, Kind kind) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  // A link in place of a job file is never the job's file, wherever it points: every rewrite
  // refuses to write through it. The lock is taken on the file itself and only on a regular
  // file; what it holds does not matter (the winner overwrites it).
  if (S_ISLNK(st.st_mode) || kind == Kind::lock) return not_a_file_damage(path, st);
  if (kind == Kind::cache) return too_large(st, kResolutionCacheReadCap);
  if (kind == Kind::exports_record) return too_large(st, kExportsWrittenReadCap);
  if (!stat_is_regular(path)) return "it is not a regular file";
  auto bytes = read_job_file_limited(path, kJobFileReadCap);
  if (!bytes) return fmt::format("it cannot be read: {}", bytes.error());
  if (!is_valid_utf8(*bytes)) return "it is not UTF-8 text";
  if (kind == Kind::report) return report_damage(*bytes);
  if (kind == Kind::journal) {
    if (auto journal = parse_rewrite_journal(*bytes); !journal) return "it is not a readable journal";
    return std::nullopt;
  }
  auto value = parse_strict_json(*bytes);
  if (!value) return "it is not valid JSON";
  switch (kind) {
    case Kind::session: return session_shape(*value);
    case Kind::manifest: return manifest_shape(*value);
    case Kind::originals: return originals_shape(*value);
    default: break;
  }
  return std::nullopt;
}

struct DamagedFile {
  std::string path;    // the file as found
  std::string reason;  // what is wrong with it, as a short clause
};

struct Found {
  DamagedFile file;
  Kind kind;
};

std::vector<Found> find_all(const std::string& job_folder) {
  std::vector<Found> found;
  auto look = [&](const std::string& path, Kind kind) {
    if (auto reason = damage_of(path, kind)) found.push_back({{path, *reason}, kind});
  };
  look(child_path(job_folder, kPortableLockName), Kind::lock);
  look(child_path(job_folder, kSessionFile), Kind::session);
  // The legacy session file, at the top (which opening reads) and in the data folder (which the
  // relink preflight reads).
  look(child_path(job_folder, kLegacySessionFile), Kind::session);
  look(child_path(job_folder, std::string("data/") + kLegacySessionFile), Kind::session);
  std::vector<std::string> manifests;
  {
    LimitedDirReader reader(job_folder, 100000);
    while (auto entry = next_limited_entry(reader)) {
      if (lower_extension(entry->name) == "vlmoments") manifests.push_back(entry->path);
    }
  }
  sort_paths(manifests);
  for (const auto& manifest : manifests) look(manifest, Kind::manifest);
  look(child_path(job_folder, "data/originals.json"), Kind::originals);
  if (auto journals = list_rewrite_journals(job_folder); journals.ok()) {
    for (const auto& name : *journals) look(child_path(job_folder, name), Kind::journal);
  }
  look(child_path(job_folder, "data/report.csv"), Kind::report);
  look(resolution_cache_path(job_folder), Kind::cache);
  look(child_path(job_folder, "data/exports-written.json"), Kind::exports_record);
  return found;
}

// The path as the user knows it inside the job: below the job folder, else whole.
std::string shown(const std::string& job_folder, const std::string& path) {
  auto below = path_below(path, job_folder);
  return utf8_lossy(below && !below->empty() ? *below : path);
}

int64_t modified_ns(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

// The newest good copy of a damaged file: the transaction backups of earlier rewrites and, for
// the session file, the session backups of earlier saves.
std::optional<std::string> newest_good_copy(const std::string& job_folder, const Found& damaged) {
  if (damaged.kind != Kind::session && damaged.kind != Kind::manifest && damaged.kind != Kind::originals) {
    return std::nullopt;
  }
  std::vector<std::string> candidates;
  {
    LimitedDirReader reader(transaction_backups_folder(job_folder), 100000);
    while (auto entry = next_limited_entry(reader)) {
      if (entry->kind != DirEntry::Kind::folder || entry->name == ".stage") continue;
      candidates.push_back(transaction_backup_path(job_folder, entry->name, damaged.file.path));
      candidates.push_back(flat_backup_path(job_folder, entry->name, damaged.file.path));
    }
  }
  if (damaged.kind == Kind::session && damaged.file.path == child_path(job_folder, kSessionFile)) {
    LimitedDirReader reader(child_path(job_folder, "data"), 100000);
    while (auto entry = next_limited_entry(reader)) {
      if (is_session_backup_name(entry->name)) candidates.push_back(entry->path);
    }
  }
  std::optional<std::string> best;
  int64_t best_time = 0;
  for (const auto& candidate : candidates) {
    struct stat st {};
    if (::lstat(candidate.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (damage_of(candidate, damaged.kind)) continue;
    const int64_t at = modified_ns(candidate);
    if (!best || at > best_time || (at == best_time && path_order_less(*best, candidate))) {
      best = candidate;
      best_time = at;
    }
  }
  return best;
}

bool has_readable_manifest_rows(const std::string& path) {
  auto bytes = read_job_file_limited(path, kJobFileReadCap);
  return bytes && is_valid_utf8(*bytes) && !moments_manifest_to_rows(*bytes).empty();
}

}  // namespace

Result<MendedFiles> mend_damaged_job_files(const std::string& job_folder) {
  std::vector<Found> damaged = find_all(job_folder);
  const bool shared = !damaged.empty() && is_shared_cloud_path(job_folder);
  // In a shared or cloud job nothing but the files it opens from is read, and nothing is written.
  if (shared) std::erase_if(damaged, [](const Found& found) { return !holds_job_content(found.kind); });
  if (damaged.empty()) return MendedFiles{};
  const Found& first = damaged.front();
  if (shared) {
    return err(fmt::format("Copy this shared/cloud job to a local folder before opening it: its {} is damaged ({}).",
                           shown(job_folder, first.file.path), first.file.reason));
  }

  std::vector<std::optional<std::string>> copies;
  for (const auto& file : damaged) copies.push_back(newest_good_copy(job_folder, file));

  // What the open can read once the damaged files are gone: a session (kept, restored or the
  // legacy file), the report table, a manifest with moments, or the originals records.
  auto is_damaged = [&](const std::string& path) {
    for (const auto& file : damaged) {
      if (file.file.path == path) return true;
    }
    return false;
  };
  auto restored = [&](const std::string& path) {
    for (size_t i = 0; i < damaged.size(); ++i) {
      if (damaged[i].file.path == path && copies[i]) return true;
    }
    return false;
  };
  const std::string session = child_path(job_folder, kSessionFile);
  const std::string originals = child_path(job_folder, "data/originals.json");
  const std::string report = child_path(job_folder, "data/report.csv");
  auto what_opens = [&]() -> std::optional<std::string> {
    if ((stat_is_regular(session) && !is_damaged(session)) || restored(session)) return "its session";
    if (const std::string legacy = child_path(job_folder, kLegacySessionFile);
        stat_is_regular(legacy) && !is_damaged(legacy)) {
      return std::string(kLegacySessionFile);
    }
    if (!is_damaged(report) && read_report_csv(job_folder).ok()) return "data/report.csv";
    LimitedDirReader reader(job_folder, 100000);
    while (auto entry = next_limited_entry(reader)) {
      if (lower_extension(entry->name) != "vlmoments") continue;
      bool good = !is_damaged(entry->path) ? has_readable_manifest_rows(entry->path) : false;
      for (size_t i = 0; !good && i < damaged.size(); ++i) {
        if (damaged[i].file.path == entry->path && copies[i]) good = has_readable_manifest_rows(*copies[i]);
      }
      if (good) return "its moments manifest";
    }
    if ((stat_is_regular(originals) && !is_damaged(originals)) || restored(originals)) return "its originals records";
    return std::nullopt;
  };
  std::optional<std::string> fallback = what_opens();
  if (!fallback && is_damaged(report)) {
    // A damaged table is written again from the moments the job opens with; with nothing else
    // to open from, what it still holds is read as it is.
    for (size_t i = 0; i < damaged.size(); ++i) {
      if (damaged[i].kind != Kind::report) continue;
      damaged.erase(damaged.begin() + static_cast<std::ptrdiff_t>(i));
      copies.erase(copies.begin() + static_cast<std::ptrdiff_t>(i));
      break;
    }
    fallback = what_opens();
  }
  if (damaged.empty()) return MendedFiles{};
  const bool content = std::any_of(damaged.begin(), damaged.end(), [](const Found& f) { return holds_job_content(f.kind); });
  if (!fallback && content) {
    const Found& named = *std::find_if(damaged.begin(), damaged.end(), [](const Found& f) { return holds_job_content(f.kind); });
    return err(fmt::format(
        "Cannot open {}: its {} is damaged ({}) and no backup, report.csv or manifest holds the job's moments.",
        utf8_lossy(job_folder), shown(job_folder, named.file.path), named.file.reason));
  }

  const std::string stamp = damaged_stamp();
  std::vector<std::string> asides(damaged.size());
  auto put_aside = [&](size_t i) -> Status {
    const Found& file = damaged[i];
    auto aside = set_damaged_file_aside(file.file.path, stamp);
    if (!aside) {
      return err(fmt::format("Cannot set the damaged {} aside: {}", shown(job_folder, file.file.path), aside.error()));
    }
    asides[i] = *aside;
    if (auto folder = parent_path(file.file.path)) (void)sync_directory(folder->empty() ? "." : *folder);
    return {};
  };
  // A lock file that cannot be locked goes first, without the lock; taking the lock then makes
  // the new one.
  for (size_t i = 0; i < damaged.size(); ++i) {
    if (damaged[i].kind != Kind::lock) continue;
    if (Status moved = put_aside(i); !moved) return err(moved.error());
  }
  {
    auto tx = new_transaction_id();
    if (!tx) return err(tx.error());
    auto lock = acquire_portable_lock(job_folder, *tx);
    if (!lock) return err(lock.error());
    for (size_t i = 0; i < damaged.size(); ++i) {
      if (damaged[i].kind == Kind::lock) continue;
      if (Status moved = put_aside(i); !moved) return err(moved.error());
    }
  }

  MendedFiles mended;
  for (size_t i = 0; i < damaged.size(); ++i) {
    const Found& file = damaged[i];
    const std::string name = shown(job_folder, file.file.path);
    const std::string aside = file_name_of(asides[i]).value_or(asides[i]);
    const std::string opening = fmt::format("{} was damaged ({}); it was kept as {}", name, file.file.reason, aside);
    if (copies[i]) {
      auto bytes = read_job_file_limited(*copies[i], kJobFileReadCap);
      Status written = bytes ? write_job_file(job_folder, file.file.path, *bytes) : Status(err(bytes.error()));
      if (!written) {
        return err(fmt::format("{}, and its backup {} could not be put in its place: {}", opening,
                               shown(job_folder, *copies[i]), written.error()));
      }
      mended.notes.push_back(fmt::format("{} and replaced by its backup {}.", opening, shown(job_folder, *copies[i])));
      continue;
    }
    switch (file.kind) {
      case Kind::session:
        mended.notes.push_back(fmt::format("{} and the job opened from {}.", opening, *fallback));
        break;
      case Kind::manifest:
      case Kind::cache:
      case Kind::exports_record:
        mended.notes.push_back(fmt::format("{} and the job opened without it.", opening));
        break;
      case Kind::originals:
        mended.notes.push_back(fmt::format("{} and the job opened without its originals records.", opening));
        break;
      case Kind::journal:
        mended.notes.push_back(fmt::format("{} and the files it names were left as they are.", opening));
        break;
      case Kind::lock:
        mended.notes.push_back(fmt::format("{} and a new lock file was made.", opening));
        break;
      case Kind::report:
        mended.notes.push_back(fmt::format("{} and written again from the job's moments.", opening));
        mended.report_set_aside = true;
        break;
    }
  }
  return mended;
}

}  // namespace vl

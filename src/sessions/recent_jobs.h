#pragma once
// The recent-jobs registry (recent-jobs.json in the application-support folder): the jobs whose
// moments manifest was published most recently, newest first, listed by the page and the panel.
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"

namespace vl {

struct RecentJob {
  std::string manifest_path;
  std::string output_folder;
  std::string ramps_folder;
  std::string job_label;
  std::string project_name;
  std::vector<std::string> footage_folders;
  std::string updated_at;
  uint64_t clip_count = 0;
  uint64_t moment_count = 0;
  std::string app_version;
  bool missing = false;
  std::optional<std::string> missing_reason;
};

struct RecentJobsRegistry {
  uint8_t version = 1;
  std::vector<RecentJob> jobs;
  // Not part of the file: set by a rewrite that found the registry damaged, set it aside and
  // started a new one; the sentence that tells the user.
  std::optional<std::string> set_aside_notice;
};

inline constexpr size_t kRecentJobsKept = 30;
// The registry is small; anything larger is not ours.
inline constexpr uint64_t kRecentJobsReadCap = 16 * 1024 * 1024;

// Held by every rewrite of the registry from its read to its rename, so that no update made
// inside the process is lost. Readers that do not write need no lock: the file is replaced
// whole, atomically.
std::mutex& recent_jobs_mutex();

// <app support>/recent-jobs.json, or "Recent jobs folder unavailable: {}". Creates nothing.
Result<std::string> recent_jobs_path();
// The registry (version 1 with no jobs when there is no file); the first 30 jobs.
Result<RecentJobsRegistry> read_recent_jobs(const std::string& path);
// The registry as JSON text: two-space indentation, fields in their fixed order,
// missingReason left out when absent, no final newline.
Result<std::string> recent_jobs_text(const RecentJobsRegistry& registry);
// Replaces the registry file through a fresh temporary file beside it (mode 0600, synced).
Status write_recent_jobs(const std::string& path, const RecentJobsRegistry& registry);

// One rewrite under the registry lock: read, `change`, label, fill project names, write.
// `change` may fail with a message, which is returned and leaves the file as it was. A registry
// that cannot be read or is not valid JSON never blocks the rewrite: it is set aside as
// "recent-jobs.json.damaged-<stamp>" and the rewrite starts from an empty list, with the
// sentence in `set_aside_notice` (also written to standard error). A registry of an unknown
// schema version (a newer Velloran's) is left as it is and refuses.
Result<RecentJobsRegistry> rewrite_recent_jobs(const std::string& path,
                                               const std::function<Status(RecentJobsRegistry&)>& change);

// A path as the registry stores and compares it: lossy UTF-8, backslashes as "/".
std::string registry_path_text(std::string_view path);

// The folder an entry's label is taken from: its first footage folder, else the parent of its
// output folder, else the output folder itself.
std::string recent_job_label_source(const RecentJob& job);
// Sets every entry's jobLabel: the label source's name (" +N" for N more footage folders),
// with just enough of its ancestors in front to tell entries of equal labels apart.
void label_recent_jobs(std::vector<RecentJob>& jobs);
// The manifest's file name cut before its last dot, sanitised; "Velloran" when the last
// component is no plain name or the stem is not UTF-8.
std::string manifest_stem_name(const std::string& manifest);
// A blank projectName becomes the label, else the manifest's sanitised stem.
void fill_recent_project_names(std::vector<RecentJob>& jobs);

// An entry as JSON in its field order (missingReason left out when absent).
nlohmann::ordered_json recent_job_json(const RecentJob& job);
nlohmann::ordered_json recent_jobs_json(const RecentJobsRegistry& registry);

}  // namespace vl

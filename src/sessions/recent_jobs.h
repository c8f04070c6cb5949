#pragma once
// The recent-jobs registry (recent-jobs.json in the application-support folder): the jobs the
// page and the panel list, newest first.
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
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
  std::string app_version;
  std::string updated_at;
  std::vector<std::string> footage_folders;
  uint64_t clip_count = 0;
  uint64_t moment_count = 0;
  bool missing = false;
  std::optional<std::string> missing_reason;
};

struct RecentJobsRegistry {
  uint8_t version = 1;
  std::vector<RecentJob> jobs;
};

inline constexpr size_t kRecentJobsKept = 30;

// Serialises every read-change-write of the registry file within the process.
std::mutex& recent_jobs_mutex();

// <app support>/recent-jobs.json, or "Recent jobs folder unavailable: {}".
Result<std::string> recent_jobs_path();
// The registry at the path (version 1 with no jobs when there is no file); the first 30 jobs.
Result<RecentJobsRegistry> read_recent_jobs(const std::string& path);
// Recomputes each job's label from its footage folders and makes colliding labels distinct.
void merge_recent_jobs(std::vector<RecentJob>& jobs);
// Fills empty project names and labels from the manifest's stem or its folder's name.
void fill_recent_job_labels(std::vector<RecentJob>& jobs);
// Writes the registry (indented, version first) through a temporary file renamed over it.
Status write_recent_jobs(const std::string& path, const RecentJobsRegistry& registry);

// A job as JSON (missingReason left out when absent), keys in ascending byte order.
nlohmann::json recent_job_json(const RecentJob& job);

}  // namespace vl

#pragma once
// Whether a job lies in a shared or cloud-synced folder, the portable-paths switch, and the
// process-wide registry of each job's relink state.
#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace vl {

// Portable job paths: on unless VL_PORTABLE_PATHS (trimmed, ASCII-lowercased) is "0", "off" or
// "false". Read at every call.
bool portable_paths_enabled();

// The path as text for fragment tests: lossy UTF-8, "\" as "/", NFC, full lowercase.
std::string normalize_path_text(const std::string& path);

// True when the folder lies in a cloud-synced folder (by its path or its canonical path), or
// when the folder, its manifest or its data/session.json is a cloud placeholder. Never fails.
bool is_shared_cloud_path(const std::string& path);

// What the job's files record for a source that the session now finds elsewhere.
struct RelinkTarget {
  std::string recorded_path;
  std::optional<std::string> fingerprint;
  std::optional<std::string> full_fingerprint_sha256;
  std::optional<uint64_t> size_bytes;
  std::optional<double> duration_seconds;
  std::optional<std::string> source_relative;
  std::optional<std::string> original_source;
};

struct JobRelinkState {
  std::string identity;   // the job identity
  std::string root;       // the canonical job folder
  std::map<std::string, RelinkTarget> map;  // live source path → what the job records
  bool shared = false;    // shared/cloud job
};

// The relink state registered for the job folder or the nearest enclosing folder; otherwise a
// fresh, unregistered record whose flag is is_shared_cloud_path(job_folder).
JobRelinkState job_relink_state(const std::string& job_folder);
bool is_shared_cloud_job(const std::string& job_folder);

// Registers (or replaces) the record for a canonical job folder.
void store_job_relink_state(const std::string& canonical_job_folder, JobRelinkState state);

}  // namespace vl

#pragma once
// The portability gate: whether a job folder may be opened at all, the repair of a local job,
// the resolution of moved sources (cache, verified identity, bounded folder search), the
// resolution cache, and in save mode the rewrite of the job's own files.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"

namespace vl {

// Modes of an open: reopen or relink, and saving relinked paths into the job.
inline constexpr uint8_t kGateOpen = 0;
inline constexpr uint8_t kGateSave = 2;

struct PortabilityReport {
  bool enabled = false;
  uint64_t total_sources = 0;
  uint64_t resolved_sources = 0;
  std::vector<std::string> unresolved_sources;  // recorded paths, byte order
  bool upgraded = false;
  std::vector<std::string> rewritten_files;
  std::vector<std::string> resolved_paths;      // byte order, each once
  std::vector<std::string> resolution_issues;   // in the order of the sources
  bool search_truncated = false;
  std::vector<std::string> search_notes;
  std::string effective_root;
  bool cloud_job = false;
  bool cache_updated = false;
  std::string cache_path;
  std::string job_identity;
  bool can_persist_into_job = false;
  std::vector<std::string> artifact_warnings;
  std::map<std::string, std::string> resolved_source_paths;  // recorded → resolved
  uint64_t sampled_checks = 0;
  uint64_t full_hashes = 0;
  uint64_t cache_hits = 0;
  std::optional<uint64_t> elapsed_ms;
};

// The report as one JSON object, keys in their fixed order (elapsedMs only when known).
nlohmann::ordered_json portability_report_json(const PortabilityReport& report);

// Opens the job folder through the gate: a report, or the one message that refused it.
Result<PortabilityReport> check_portable_job(const std::string& job_folder, const std::optional<std::string>& search_root,
                                             const std::optional<std::string>& probe, bool portable_paths, uint8_t mode);

}  // namespace vl

#pragma once
// What a job's open remembers of its resolved sources: the resolution cache in data/, the relink
// targets registered for the running session, and the JSON and XML checks and rewrites that a
// save of relinked paths uses.
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "jobfiles/evidence.h"

namespace vl {

struct ResolutionCache {
  uint32_t version = 1;
  std::string job_identity;
  uint64_t updated_unix_ms = 0;
  std::map<std::string, std::string> resolved_paths;  // recorded path → resolved path
};

// data/resolution-cache.json of the job.
std::string resolution_cache_path(const std::string& job_folder);
// A cache larger than this is never read: it is no cache this system wrote (a few hundred bytes
// a source), and reading it would hold up the open.
inline constexpr uint64_t kResolutionCacheReadCap = 64ull << 20;
// The file's text: indented, keys version, jobIdentity, updatedUnixMs, resolvedPaths, no final
// line feed.
std::string resolution_cache_json(const ResolutionCache& cache);
// The object with its four keys (each once) or the same four values as an array.
Result<ResolutionCache> parse_resolution_cache(std::string_view text);

// Writes the cache through a synced temporary and a swap under the job lock, refusing when the
// cache changed since it was first looked at. The temporary never outlives a failure.
Status write_resolution_cache(const std::string& job_folder, const std::string& cache_path,
                              const ResolutionCache& cache);

// Registers the job's relink targets (resolved path → recorded source and its identity fields),
// replacing any earlier record for the job.
void resolve_relink_targets(const std::string& job_folder, bool shared, const std::string& job_identity,
                            const ResolutionMap& resolutions, const SourceEvidenceMap& references);

// Points object[key] at its resolution with fresh identity fields; whether the object changed.
bool relink_json_reference(nlohmann::json& object, const std::string& key, const ResolutionMap& resolutions);
// The target with the value as indented JSON and one line feed.
std::pair<std::string, std::string> write_json_pretty_line(const std::string& target, const nlohmann::json& value);

// The job's XML files; a message when the job folder cannot be listed.
Result<std::vector<std::string>> list_job_xml_outputs(const std::string& job_folder);
// Whether the file is well-formed XML with matching element names (read through the worker).
Status check_xml_well_formed(const std::string& path);
// The same check on text already read; messages begin with the label.
Status check_xml_text_well_formed(const std::string& label, std::string_view bytes);

}  // namespace vl

#pragma once
// The originals pass of a batch start: records the dropped RAW, empty and unreadable files as
// originals of the job, adds the proxies found beside them to the batch, matches every file of
// the batch to a known original or one found by a bounded search around it, and tells the page
// what still needs proxies.
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/result.h"
#include "core/clip_job.h"
#include "mediatools/collect.h"
#include "core/originals_types.h"

namespace vl {

// The originals-state payload: the runtime folder the pass ran for, its store as the pass left
// it, the originals that still need proxies and the notices for the user.
struct OriginalsPassResult {
  std::string output_dir;
  OriginalsStore store;
  std::vector<SkippedFile> needs;
  std::vector<std::string> notices;
  bool has_records = false;  // the store holds originals, links or proxy sets
};
using OriginalsStatePayload = OriginalsPassResult;

// What one pass cost, for measuring.
struct OriginalsPassStats {
  uint64_t probes = 0;           // probe runs of the proxy search
  uint64_t entries_listed = 0;   // directory entries examined by every scan of the pass
  uint64_t outward_searches = 0;
};

// Limits of the pass: probes of the proxy search, RAW files counted per outward search, and the
// ancestors an outward search climbs with its depths.
inline constexpr uint64_t kProxySearchProbes = 512;
inline constexpr uint64_t kOutwardRawFiles = 2048;
inline constexpr int kOutwardAncestors = 3;
inline constexpr int kOutwardOwnDepth = 1;
inline constexpr int kOutwardAncestorDepth = 4;

// The size and modification time of a file, links followed; none when its status cannot be
// read or its time lies before 1970.
std::optional<FileChangeStamp> file_change_stamp(const std::string& path);

// Probe answers gathered before the originals lock is taken: each with the stamp its file had
// when it was probed, so that the pass uses it only for a file that has not changed since.
struct ProbedFile {
  FileChangeStamp stamp;
  Result<MediaClassification> facts;
};
using ProbedFiles = std::map<std::string, ProbedFile>;

// Lists the media files the proxy search will look at beside the start's needs entries and
// probes them side by side, without any lock; the pass then only decides.
ProbedFiles probe_proxies_ahead(const std::vector<ClipJob>& jobs, const std::vector<SkippedFile>& skipped,
                                const std::string& probe_program);

// The pass over the batch's jobs (which it may extend with found proxies) and the start's needs
// entries; the caller holds the originals lock and has loaded the job's folder answers. Files the
// pass must probe and `ahead` does not answer for are probed side by side. Fails only with the
// store reader's or the save's message.
Result<OriginalsPassResult> scan_and_link_originals(const std::string& runtime_folder, std::vector<ClipJob>& jobs,
                                                    std::vector<SkippedFile> skipped, const std::string& probe_program,
                                                    OriginalsRuntime& originals, OriginalsPassStats* stats = nullptr,
                                                    ProbedFiles* ahead = nullptr);

// The relative folder a proxy of a known original joins a batch with: the last component of the
// original's folder when it is a plain name; empty for an original the map does not hold.
std::string proxy_relative_dir(const std::map<std::string, Original>& originals, const std::string& original_path);

// A start for proxies the job's store has already matched (the proxy check's batch): each job
// without a relative folder of its own, whose file the store links or matches to a known
// original, takes that original's folder as the originals pass gives the proxies it finds, so it
// groups with the proxies found before it.
void name_recorded_proxy_folders(const OriginalsStore& store, std::vector<ClipJob>& jobs);

// The candidates a proxy found near a job's originals is graded against: the known originals
// and every camera RAW file among the files the search listed beside them (described afresh
// unless known), in path order. A proxy of another camera's clip in the same proxy folder then
// finds its own original by name or media signals instead of the one original that was dropped.
std::vector<Original> originals_with_raw_beside(const std::map<std::string, Original>& known,
                                                const std::set<std::string>& listed);

// Whether a graded row belongs to one of the known originals: its chosen original is one, or,
// for an ambiguous row, any of its candidates. A proxy whose original is a RAW file the job never
// took in is not one of the job's proxies.
bool names_known_original(const MatchRow& row, const std::map<std::string, Original>& known);

// The notice for proxies found for originals of one RAW class (the count never makes "proxies"
// singular).
std::string found_proxies_notice(uint64_t count, const std::string& raw_class);

}  // namespace vl

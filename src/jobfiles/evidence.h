#pragma once
// What a job's files say about each recorded source, and the decision whether a file found on
// disk is that source: the recorded path in place, its relative hint, a cached candidate or the
// search's candidates. Anything short of one proven match ends in a sentence, never a guess.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "jobfiles/search.h"

namespace vl {

struct SourceEvidence {
  std::optional<uint64_t> size_bytes;
  std::optional<double> duration_seconds;
  std::string path;                     // the recorded source path
  std::vector<std::string> places;      // where each merged reference was read
  std::vector<std::string> conflicts;   // one message per contradictory merge
  std::optional<std::string> fingerprint;
  std::optional<std::string> full_fingerprint_sha256;
  std::optional<std::string> source_relative;  // normalised
  std::optional<std::string> original_source;
  bool complete = false;  // every merged reference held all six identity keys
};

using SourceEvidenceMap = std::map<std::string, SourceEvidence>;
// File-name key → candidate paths, in the order the search found them.
using CandidateIndex = std::map<std::string, std::vector<std::string>>;

struct ResolvedSource {
  std::string path;
  std::string fingerprint;
  std::string full_fingerprint_sha256;
  std::string source_relative;
  std::string original_source;
  uint64_t size_bytes = 0;
  double duration_seconds = 0;
  // Every file proven to be the source (canonical, in path order), `path` among them: copies
  // with the same bytes found by the search.
  std::vector<std::string> matches;
};

// This run's resolutions: recorded source path → the file proven to be that source.
using ResolutionMap = std::map<std::string, ResolvedSource>;

// Durations within this many seconds agree; a duration match must lie within kDurationMatch.
inline constexpr double kDurationAgreement = 0.02;
inline constexpr double kDurationMatch = 0.25;

// Adds the reference that `object` holds under `key` (when that is a non-empty string) to the
// map, merged into the record already held for that path.
void collect_source_evidence(const nlohmann::json& object, const std::string& key, const std::string& place,
                             SourceEvidenceMap& map);
// Merges B into A: contradictions become a message in A's conflicts; fields A lacks come from B.
void merge_source_evidence(SourceEvidence& a, const SourceEvidence& b);

// The file-name key of a recorded path ("\" read as "/", NFC, lowercase; "" for a trailing "/").
std::string source_name_key(const std::string& recorded_path);

enum class CandidateMatch { matches, differs };
// Whether the candidate is the evidenced source; a message when it could not be checked.
Result<CandidateMatch> verify_candidate(const std::string& candidate, const SourceEvidence& evidence,
                                        SearchBudget& budget, bool charge_sampled_bytes, bool require_whole_file);

// The candidate's canonical path when it lies inside the root (both canonicalised).
std::optional<std::string> within_corridor(const std::string& candidate, const std::string& root);

// The media duration in seconds that the probe program reports.
Result<double> read_media_duration(const std::string& probe, const std::string& file);

bool charge_sampled_bytes(SearchBudget& budget, uint64_t bytes);
bool charge_full_bytes(SearchBudget& budget, uint64_t bytes);

// How many of the recorded path's last names (the file name, then its folders) the candidate's
// path ends with.
size_t place_likeness(const std::string& recorded_path, const std::string& candidate);

// The source resolved at `found` (a file proven to be it) with a fresh identity.
Result<ResolvedSource> resolved_source_at(const std::string& job_folder, const SourceEvidence& evidence,
                                          const std::string& found);

// The source resolved with a fresh identity, or the one sentence why it stays unresolved. Of
// several files with its bytes, the one whose path ends most like the recorded one, then the
// first in path order.
Result<ResolvedSource> verify_source_identity(const std::string& job_folder, const SourceEvidence& evidence,
                                              const CandidateIndex& index, const std::optional<std::string>& probe,
                                              const std::optional<std::string>& cached, SearchBudget& budget,
                                              bool thorough);

}  // namespace vl

#pragma once
// Ramp job records: the lines of "ramp-jobs.jsonl" and "ramp-jobs.done.jsonl".
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/result.h"

namespace vl {

inline constexpr const char* kRampJobsFile = "ramp-jobs.jsonl";
inline constexpr const char* kRampJobsDoneFile = "ramp-jobs.done.jsonl";

// One moment's ramp work.
struct RampJob {
  std::string clip;  // display name
  std::string file;  // clip path
  std::string dest;  // trim path
  std::string M;     // moment label, may be empty
  double inS = 0;
  double outS = 0;
  double srcFps = 0;
  double srcDuration = 0;
  std::optional<std::vector<double>> conformSpd;
  std::optional<double> stabDur;
  double outDur = 0;
  double score = 0;
  std::string conf;
  bool floorRelaxed = false;
  double analysisWidth = 1280;
};

// The job as one JSON object with its 15 members in order.
JsonValue ramp_job_value(const RampJob& job);
// Its compact JSON text (one line, no line end).
std::string ramp_job_json(const RampJob& job);
// "{clip}|{M}|{dest}"
std::string ramp_job_key(const RampJob& job);
// {"key": ...} — written after a deferred bake.
std::string ramp_done_line(const std::string& key);
// {"key": ..., "ts": ..., "by": "inline-manual-bake"} — written after an inline manual bake.
std::string ramp_done_inline_line(const std::string& key, std::chrono::system_clock::time_point now);
// UTC time in RFC 3339 form with milliseconds and "Z": "2025-03-01T09:05:07.042Z".
std::string rfc3339_utc_millis(std::chrono::system_clock::time_point t);

// Appends text + "\n" to a file (created with mode 0666 before the process mask) in a single
// write to a descriptor opened with O_APPEND, so lines of concurrent engines never interleave.
Status append_line(const std::string& path, const std::string& text);

}  // namespace vl

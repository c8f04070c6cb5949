#pragma once
// The per-clip pipeline: probe, analysis, moments, delivery.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "setup/context.h"
#include "base/json.h"
#include "setup/options.h"
#include "base/result.h"
#include "base/writer.h"

namespace vl {

// Runs one clip from probe to delivery. Prints its lines and events on `out`, appends its
// report rows to `report_lines`. Returns one error text when the clip fails.
Status process_clip(const EngineOptions& options, EngineRunContext& ctx, Writer& out,
                    const RampSettings& ramp_settings, const EnginePaths& paths,
                    const std::string& clip_path, const std::string& clip_name,
                    const std::string& data_dir, const std::string& out_dir,
                    const std::optional<std::string>& cache_dir, bool portable_paths,
                    std::vector<std::string>& report_lines, ClipAnalysisRecord& record);

// The manual window of --pick / --ramp-as-is over a clip of `duration` seconds.
struct ManualWindow {
  double in = 0;
  double out = 0;
  std::string label;
  std::optional<std::string> clamp_line;  // the "exceeds this clip" warning
};
ManualWindow manual_window(const EngineOptions& options, double duration);

// The guard record's fields (written as one compact JSON object, members in a fixed order).
struct GuardRecordInput {
  std::string display_name;
  std::string clip_path;
  std::optional<std::string> mid;  // sha256Sample; absent when fingerprinting failed
  uint64_t size_bytes = 0;
  double duration = 0;
  double fps = 0;
  std::optional<std::string> auto_preset;
  bool auto_stepped_up = false;
  std::string full_fingerprint_sha256;
  std::string source_relative;
  std::string original_source;
};
JsonValue guard_record(const GuardRecordInput& in);

// Removes the analysis result file once read. `computed`: a load of this clip decoded afresh;
// `kept_computed`: the data kept came from such a load. A file that vanished after it was read
// is only noted on `out`; another failure fails the clip when the kept data was decoded.
Status remove_analysis_result(Writer& out, const std::string& path, bool computed,
                              bool kept_computed);

// The "{stem}.{pid}{suffix}" result file name of a clip's analysis.
std::string analysis_result_name(const std::string& clip_path, int pid);

}  // namespace vl

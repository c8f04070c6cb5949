#pragma once
// The second-check data of a clip: its per-frame analysis records, from the caches or from
// one decoder run that feeds both the analysis filter and the shake measurement.
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "media/cache.h"
#include "measure/measure.h"
#include "base/result.h"

namespace vl {

struct EngineOptions;
struct EngineRunContext;
class Writer;

struct SecondCheckLoad {
  std::vector<AnalysisFrame> records;
  double width = 0;       // effective analysis width
  bool computed = false;  // decoded in this call (not from a cache)
};

// Everything one load needs besides the options and the run context.
struct SecondCheckRequest {
  std::string clip;
  double source_width = 1920;
  double source_height = 1080;
  std::string display_name;
  std::string result_path;  // where the analysis result file is kept (the caller removes it)
  bool normalise = false;
  std::optional<std::string> cache_dir;
  // Frame numbers of the result file at or above this count as damage.
  size_t max_frames = kDefaultMaxResultFrames;
  // Cached record lists shorter than this (or longer than max_frames) are damage: a miss.
  size_t min_frames = 1;
};

Result<SecondCheckLoad> load_second_check(const EngineOptions& options, EngineRunContext& ctx,
                                          Writer& out, const SecondCheckRequest& request);
// The load once the shake target is chosen (none when a .shk exists), given the second look at
// the clip's file stamp.
Result<SecondCheckLoad> load_second_check_stamped(const EngineOptions& options,
                                                  EngineRunContext& ctx, Writer& out,
                                                  const SecondCheckRequest& request,
                                                  std::optional<std::string> shake_target,
                                                  const Result<FileStamp>& stamp);

// {frames, fieldsMean, fieldsP10, fieldsMin[, recovered]}, or nothing without measured frames.
std::optional<JsonValue> second_check_summary(const std::vector<AnalysisFrame>& records,
                                              bool normalised);
// A summary exists and its "fieldsMean" member is a number.
bool summary_usable(const std::optional<JsonValue>& summary);

// The frame cap for a clip of `duration` seconds analysed at `fps`: the expected count with
// a generous margin, or the default cap when the duration is unknown.
size_t result_frame_cap(double duration, double fps);

// The fewest records a cached list of such a clip may hold: half the expected count (at least
// one), or one when the duration is unknown.
size_t cached_frame_floor(double duration, double fps);

// The .vlm key text of a clip: stamp key, rate, size, switches and version tail.
std::string second_check_key_text(const std::string& stamp_key, const std::string& rate_text,
                                  double w, double h, bool normalise, bool hardware);

// The old JSON cache form: an array of objects with the 4 motion members or all 10 members
// (named as the record's fields, finite numbers).
std::optional<std::vector<AnalysisFrame>> records_from_motion_json(const std::string& text);

// The combined decode's filter graph and arguments (exposed for the benchmark and tests).
std::string combined_filter_graph(const std::string& rate_text, double source_width,
                                  double analysis_width, bool normalise, bool level,
                                  const std::string& temp_path, uint32_t shake_height);
std::vector<std::string> combined_decode_args(const std::vector<std::string>& input_args,
                                              const std::string& graph);

}  // namespace vl

#pragma once
// Quality fix of a rendered trim: measure it again, pick again, and cut unsteady frames that
// survived at its head or tail.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "media/media.h"
#include "base/result.h"

namespace vl {

struct EngineRunContext;
struct PickParams;
struct AnalysisFrame;

struct QcOutcome {
  std::string verdict;  // "clean", "review" or "fixed"
  // With "fixed": cuts in seconds (2 decimals) and the kept range of the old trim (3 decimals).
  double head_cut = 0;
  double tail_cut = 0;
  double new_start = 0;
  double new_end = 0;
};

// The picked window over the trim's analysed frames, [first, end).
struct QcWindow {
  int64_t first = 0;
  int64_t end = 0;
};

// Picks the steady window from the trim's analysis records read at width A.
using QcPicker = std::function<QcWindow(const std::vector<AnalysisFrame>& frames, double A)>;

// Judges the trim and, when junk survived at its head or tail and at least a second of steady
// footage remains, re-cuts it in place. The trim is replaced only by a finished re-cut.
Result<QcOutcome> render_qc_fix(EngineRunContext& ctx, const EncodeSource& source,
                                const std::string& trim, const PickParams& params,
                                double analysis_width);
// The same with the picking step given.
Result<QcOutcome> render_qc_fix_with(EngineRunContext& ctx, const EncodeSource& source,
                                     const std::string& trim, double analysis_width,
                                     const QcPicker& pick);

// Height at which the trim's analysis result is read: A × height ÷ width, rounded to even.
double qc_result_height(double A, double width, double height);

// Key-frame times of vl-probe's "frame=pts_time" csv output. Frames that carry side data
// print their time followed by "," and extra empty lines: empty lines are skipped and a line
// is read up to its first ",".
std::vector<double> parse_keyframe_lines(std::string_view text);

// The key frame a stream-copied trim began on: the latest key frame of the clip at or before
// in + 0.02 s, searched from in − 2.5 s. Absent when there is none or the probe cannot run.
std::optional<double> trim_keyframe_origin(EngineRunContext& ctx, const std::string& clip,
                                           double in);

}  // namespace vl

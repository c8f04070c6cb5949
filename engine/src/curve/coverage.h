#pragma once
// Moments as the pipeline will cut them, in seconds, and the seconds a set of them covers.
#include <cstdint>
#include <utility>
#include <vector>

#include "setup/options.h"
#include "curve/pick_types.h"

namespace vl {

// One moment entry's window in seconds (two decimals), in the order of the entries.
struct SecondsWindow {
  double start = 0;
  double end = 0;
  uint8_t low = 0;  // 1: the moment is graded "low" (and the clip is not forced to review)
};

// Turns moment entries into second windows: inset by the moment inset, widened toward the
// target moment length inside the room between their neighbours. `force_review` set makes no
// window low. `source_fps` and `duration` describe the source, `fps` is the analysis rate.
std::vector<SecondsWindow> windows_to_seconds(const EngineOptions& options,
                                              const std::vector<MomentEntry>& entries,
                                              bool force_review, double source_fps,
                                              double duration, double fps);

// [in, out] widened by half the shortfall to `target` seconds on each side, moved back inside
// [lower, upper] where one side spills over, then clamped to it.
std::pair<double, double> widen_within(double in, double out, double lower, double upper,
                                       double target);

// Seconds covered by the union of the windows that are not low (-0 when there are none).
double covered_seconds(const std::vector<SecondsWindow>& windows);

// Seconds covered by the union of the windows whose low flag equals `low`.
double covered_seconds_where(const std::vector<SecondsWindow>& windows, uint8_t low);

}  // namespace vl

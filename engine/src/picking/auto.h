#pragma once
// Reshaping an Auto clip's moments once its preset is accepted: drone flight segments and
// "review" extras over calm stretches that no usable moment covers.
#include <cstdint>
#include <utility>
#include <vector>

#include "setup/options.h"
#include "curve/pick_types.h"

namespace vl {

// A stretch in seconds: (start, end).
using SecondsSpan = std::pair<double, double>;

// A frame range (startFrame, endFrame) of an added extra moment.
using FrameSpan = std::pair<int64_t, int64_t>;

// With --drone, splits each usable moment into its flight segments; with --moments all and the
// "smooth" or "moderate" preset (and neither --no-extras nor --drone), adds "review" moments over
// calm stretches and trims "low" moments away from them. Rewrites `entries` (sorted by start
// frame) and returns the frame ranges of the extras it added, in the order added.
std::vector<FrameSpan> choose_auto(const EngineOptions& options, const ClipAnalysis& analysis,
                                   std::vector<MomentEntry>& entries, uint8_t preset, double fps,
                                   double source_fps, double duration);

// Cuts every cut window out of the pieces in turn; a left or right remainder stays only when it
// is longer than `margin` seconds.
std::vector<SecondsSpan> subtract_windows(const std::vector<SecondsSpan>& pieces,
                                          const std::vector<SecondsSpan>& cuts, double margin);

// A copy of `tmpl` spanning the window (s, e) widened by `inset` seconds on both sides, in frames
// at `fps`, without extras.
PickedMoment moment_from_window(const PickedMoment& tmpl, double s, double e, double inset,
                                double fps);

}  // namespace vl

#pragma once
// One analysis of a clip under one parameter set: motion curve, luma keyframes, the guards that
// make frames unusable, moment picking and the filters against the target moment length.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "curve/curve.h"
#include "curve/pick_types.h"
#include "base/result.h"

namespace vl {

struct AnalysisFrame;
struct EngineOptions;
struct EngineRunContext;
class Writer;

struct ClipGuardResult {
  ClipAnalysis analysis;
  std::vector<MomentEntry> moments;  // primary first among equals, sorted by start frame
};

// Analyses one clip. The luma slot carries the keyframe rows between calls for one clip; with
// `firstCall` the run context's pending lines are printed (and emptied) along the way.
Result<ClipGuardResult> apply_clip_guards(const EngineOptions& options, EngineRunContext& ctx, Writer& out,
                                          const std::vector<AnalysisFrame>& frames, double analysisWidth,
                                          const std::string& sourcePath, double sourceFps,
                                          double durationSeconds, const std::string& cacheDir,
                                          std::optional<std::vector<LumaKeyframe>>& lumaSlot, bool firstCall);

// The single guards, on a curve whose `level` they raise and a guard mask of the level's length.

// A lasting change of light at a keyframe marks the frames around it.
void light_change_guard(MotionCurve& curve, std::vector<uint8_t>& mask, const std::vector<LumaKeyframe>& rows,
                        double fps);
// A false start or an out-and-back move in the first 8 s: marks the head of the clip or gives
// the return leg. The out-and-back line goes to `pendingLines`.
std::optional<std::pair<int64_t, int64_t>> head_guard(MotionCurve& curve, std::vector<uint8_t>& mask,
                                                      double fps, double floor,
                                                      std::vector<std::string>& pendingLines);
// The last two seconds before the clip's end count progressively less steady.
void end_taper(MotionCurve& curve, std::vector<uint8_t>& mask, double fps, double durationSeconds);

// Drops (or, keeping short ones, grades "low") non-primary moments shorter than the target,
// then drops those without room to grow to it. Needs target > 0 and two moments.
void filter_short_moments(std::vector<MomentEntry>& entries, double fps, double target, double durationSeconds,
                          bool keepShort, double edgeInsetSeconds);

}  // namespace vl

#pragma once
// Moment picking: the primary moment of a clip and, on request, its further moments.
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "curve/pick_types.h"

namespace vl {

// What picking takes from the engine run context: the analysis frame rate and the
// duplicate check by frame hash (distance between window A [as, ae) and window B [bs, be)
// of the clip at path; +infinity when a frame could not be hashed).
struct PickEnv {
  double fps = 25.0;
  std::function<double(const std::string& path, int64_t as, int64_t ae, int64_t bs, int64_t be)>
      duplicate_distance;
};

// Picks the clip's primary moment (with its further moments in `extras` when more than
// one is asked for). May write the pick summary into the analysis.
PickedMoment pick_moments(const PickEnv& env, ClipAnalysis& analysis, const PickParams& params,
                          MomentCount count);

struct EngineRunContext;

// The same for the engine: the analysis rate from the run context, and the duplicate check
// decodes frames with the context's analysis program.
PickedMoment pick_moments(EngineRunContext& ctx, ClipAnalysis& analysis, const PickParams& params,
                          MomentCount count);

// Picking parameters from the engine options (or a preset applied to a copy of them), with
// all four switches set.
PickParams pick_params_from(const EngineOptions& options);

// The quiet bar: max(floor, min(p25(level) * barFactor, barmax)).
double pick_bar(const std::vector<double>& level, const PickParams& params);

// Runs of frames at or under the bar (strict mode), bridging spikes of up to gapF frames.
std::vector<CandidateWindow> quiet_runs(const std::vector<double>& level, double bar, int64_t gapF);
// Runs of frames under the coherent ceiling that are quiet or move coherently.
std::vector<CandidateWindow> coherent_runs(const MotionCurve& curve, double bar, double barmax);

struct LumaSummary {
  double average = 0, high = 0, maximum = 0, low = 0, minimum = 0;
};
std::optional<LumaSummary> luma_summary(double fps, const std::vector<LumaKeyframe>& rows,
                                        int64_t startFrame, int64_t frameCount);

struct DirectionSummary {
  std::array<double, 4> direction{};
  double motion = 0;
};
std::optional<DirectionSummary> direction_summary(const MotionCurve& curve, double fps, int64_t startFrame,
                                                  int64_t frameCount);

}  // namespace vl

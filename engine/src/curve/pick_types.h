#pragma once
// Records that pass between the clip guards, moment picking, window scoring and the
// per-clip pipeline. Plain data; every frame index counts analysed frames of one clip and
// every frame range is half-open [startFrame, endFrame).
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "curve/curve.h"    // MotionCurve
#include "setup/options.h"  // MomentCount (--moments)

namespace vl {

// One keyframe of the source: presentation time (s), YAVG, YHIGH, YMAX, YLOW, YMIN.
using LumaKeyframe = std::vector<std::optional<double>>;

// One stretch of frames found by the run searches.
struct CandidateWindow {
  int64_t number = 0;      // position in the list it was found in
  int64_t startFrame = 0;
  int64_t frameCount = 0;  // at least 1
  int64_t endFrame() const { return startFrame + frameCount; }
};

// A window of the pick summary in seconds (2 decimals) with its mean level (3 decimals).
struct SummaryWindow {
  double inSeconds = 0;
  double outSeconds = 0;
  double meanLevel = 0;
};

struct PickSummary {
  std::vector<SummaryWindow> strictWindows;    // quiet runs with frameCount >= shortF
  std::vector<SummaryWindow> coherentWindows;  // coherent runs with frameCount >= minF
  double bar = 0;                              // 3 decimals
  int64_t shortRuns = 0;                       // quiet runs shorter than shortF
  std::optional<SummaryWindow> chosen;         // the chosen window, when one was chosen
  std::optional<std::string> mode;             // "strict" or "coherent"
};

// Result of one pan search next to a hold.
struct PanSpan {
  int64_t found = 0;
  int64_t startFrame = 0;
  int64_t endFrame = 0;
  int64_t frameCount = 0;
  double strength = 0;
};

struct HoldDetail {
  PanSpan before;
  PanSpan after;
  std::vector<std::string> reasons;
  double panStrength = 0;
  double holdMotion = 0;
  double holdVariation = 0;
  double contrast = 0;
  double coverage = 0;
};

struct PickedMoment {
  int64_t kind = 0;  // 0 scored window, 1 fallback, 2 hold
  std::shared_ptr<HoldDetail> detail;                  // kind 2 only
  std::optional<std::vector<PickedMoment>> extras;     // primary of a several-moment pick
  uint8_t turnKind = 2;                                // 2 none, 0 turn, 1 reversal
  double turnSeconds = 0;
  std::string grade = "ok";                            // "ok", "review" or "low"
  int64_t startFrame = 0;
  int64_t endFrame = 0;                                // exclusive
  double score = 0;
  double bar = 0;
  uint8_t floorRelaxed = 0;
  uint8_t confident = 0;

  int64_t frameCount() const { return endFrame - startFrame; }
};

// A moment as the clip guards hand it on: the moment and whether it is the primary one.
struct MomentEntry {
  PickedMoment moment;
  uint8_t primary = 0;
};

struct ClipAnalysis {
  std::optional<std::pair<int64_t, int64_t>> return_leg;  // (start, end exclusive)
  MotionCurve curve;
  std::vector<uint8_t> guard_mask;
  std::vector<LumaKeyframe> luma_rows;
  std::optional<std::string> source_path;
  std::optional<PickSummary> pick_summary;
};

struct PickParams {
  double minWindowSeconds = 3.0;
  double gapSeconds = 0.3;
  double barFactor = 1.6;
  double floor = 1.0;
  double barmax = 2.5;
  double maxscore = 4.0;
  double dirweight = 1.0;
  uint8_t keepWeakMoments = 0;
  uint8_t outAndBackSplit = 1;  // first switch: out-and-back split of window scoring
  uint8_t tailGiveBack = 1;     // second switch: give-back of the tail trim
  uint8_t lateMarker = 1;       // third switch: late-marker case of the turn check
  uint8_t writeSummary = 1;     // fourth switch: pick_moments writes the PickSummary
};

}  // namespace vl

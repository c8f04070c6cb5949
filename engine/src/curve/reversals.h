#pragma once
// Working state of one motion-curve pass, and its reversal and burst stages.
#include <array>
#include <cstdint>
#include <vector>

#include "curve/curve.h"
#include "measure/measure.h"

namespace vl {

// A sign change of one smoothed component that was recorded rather than penalised.
struct ReversalRecord {
  uint64_t component = 0;
  int64_t frame = 0;
  double peak = 0;  // largest share of the component shortly after the reversal
};

// The series one curve pass shares between its stages. `curve` holds the frame-indexed
// outputs as they are built (level, held, baseLevel, meanMotion, consistency, steady,
// outAndBack); `S` the smoothed components before scaling.
struct CurvePass {
  const CurveSettings* settings = nullptr;
  const std::vector<AnalysisFrame>* frames = nullptr;  // the working records W
  double fps = 25;
  double scale = 1;
  double penalty = 3;  // 3 x direction weight
  int64_t N = 0;
  int64_t M = 1;
  std::array<std::vector<double>, 4> S;
  MotionCurve curve;
  std::vector<ReversalRecord> reversals;
  std::vector<int64_t> lateOnsets;

  // Math.round(t x fps) as a frame count.
  int64_t r(double seconds) const;
  // Sets level[i] to Math.max(level[i], v).
  void raise(int64_t i, double v);
  // Raises every frame of [a, b] (inclusive, cut to the level's length).
  void raise_range(int64_t a, int64_t b, double v);
  // Mean motion P and consistency R at i (NaN outside).
  double P(int64_t i) const;
  double R(int64_t i) const;
  double base(int64_t i) const;
  bool steady_at(int64_t i) const;
};

// Caps the level of steady frames with a low base level at base level + 0.35.
void steady_cap_stage(CurvePass& pass);
// Raises runs of strong but inconsistent motion to the penalty level.
void sustained_inconsistency_stage(CurvePass& pass);
// Sign changes of each smoothed component: penalised or recorded (with out-and-back events).
void reversal_stage(CurvePass& pass);
// Sudden jumps of the mean motion: cleared when they become a clean move, else penalised.
void burst_stage(CurvePass& pass);

}  // namespace vl

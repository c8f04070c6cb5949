#pragma once
// Window scoring: refines a candidate window's edges, scores it by its mean level and may
// lower its grade from "ok" to "review".
#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "curve/pick_types.h"

namespace vl {

// The inputs every scoring call of one clip shares.
struct ScoringContext {
  const ClipAnalysis* analysis = nullptr;
  PickParams params;
  double bar = 0;
  double fps = 25.0;

  const MotionCurve& curve() const { return analysis->curve; }
  int64_t r(double seconds) const;  // round(seconds * fps) frames
};

// The window being refined: [start, end).
struct ScoreWindow {
  int64_t start = 0;
  int64_t end = 0;
};

using Vec4 = std::array<double, 4>;
using Vec3 = std::array<double, 3>;

struct Drift {
  Vec3 u{};             // unit vector of the summed first three components
  double strength = 0;  // length of the sums divided by the span
};

PickedMoment score_windows(const ScoringContext& sc, int64_t startFrame, int64_t frameCount,
                           const std::string& grade, uint8_t flagged, uint8_t coherent);

// Length of the four-component vector at frame f (NaN outside the lists or at a fractional f).
double frame_vector_length(const MotionCurve& curve, double f);
// Unit mean direction of the frames from a while f < min(b, end); none with fewer than 3
// frames or a zero sum.
std::optional<Vec4> mean_direction(const MotionCurve& curve, double a, double b, int64_t end);
// Drift of the first three components over [f, min(f + h, end)).
std::optional<Drift> drift(const MotionCurve& curve, int64_t f, int64_t h, int64_t end);

// The mean level over [start, end) (slice mean).
double window_score(const ScoringContext& sc, const ScoreWindow& w);

}  // namespace vl

#pragma once
// Whether the camera motion around one analysed frame is a smooth, steady push along the zoom axis.
#include <cstdint>
#include <optional>
#include <vector>

namespace vl {

enum class SteadyMode { Entry, Continuation };

// The five averages over the frames around f (NaN when the test does not run) and the verdict.
struct SteadyFrameResult {
  double base;
  double motion;
  double consistency;
  double zoomShare;
  double zoomAgreement;
  bool pass = false;
};

// The per-frame lists the test reads (not owned; they outlive the call).
struct SteadyFrameSeries {
  const std::vector<float>& baseLevel;
  const std::vector<double>& meanMotion;
  const std::vector<double>& consistency;
  const std::vector<double>& horizontal;
  const std::vector<double>& vertical;
  const std::vector<double>& zoom;
  const std::vector<double>& rotation;
};

// Averages over [max(f − t, 0), min(f + t + 1, base levels)) with t the half-width, or
// round(0.55 × fps) frames when none is given; scale multiplies the four components.
SteadyFrameResult steady_frame_test(const SteadyFrameSeries& series, double fps, double scale, int64_t f,
                                    std::optional<int64_t> half_width, SteadyMode mode);

// The thresholds of a mode applied to the averages (a NaN base passes the base test).
bool steady_frame_passes(const SteadyFrameResult& averages, SteadyMode mode);

}  // namespace vl

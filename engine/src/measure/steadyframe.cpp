// The steady-frame test: averages of base level, motion, consistency and the zoom share of
// motion around a frame, compared with the thresholds of entry or continuation.
#include "measure/steadyframe.h"

#include <cmath>
#include <limits>

#include "base/jsarr.h"

namespace vl {

// A NaN in any average other than base fails its test, because comparisons with NaN are false.
bool steady_frame_passes(const SteadyFrameResult& a, SteadyMode mode) {
  const bool base_ok = !(a.base > 1.2);  // a NaN base passes
  if (mode == SteadyMode::Entry)
    return a.motion >= 1.5 && a.consistency >= 0.9 && a.zoomShare >= 0.7 && base_ok && a.zoomAgreement >= 0.9;
  // Continuation has looser limits than entry and does not look at zoomAgreement.
  return a.motion >= 0.5 && a.consistency >= 0.7 && base_ok && a.zoomShare >= 0.45;
}

SteadyFrameResult steady_frame_test(const SteadyFrameSeries& s, double fps, double scale, int64_t f,
                                    std::optional<int64_t> half_width, SteadyMode mode) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  SteadyFrameResult r{nan, nan, nan, nan, nan, false};
  const int64_t levels = static_cast<int64_t>(s.baseLevel.size());
  if (levels == 0) return r;

  // At 24 fps, 13.2 rounds to 13, so the window spans up to 27 frames and needs at least 11.
  const int64_t t = half_width ? *half_width : round_frames(0.55 * fps);
  const int64_t start = f - t > 0 ? f - t : 0;
  const int64_t end = f + t + 1 < levels ? f + t + 1 : levels;
  // Clipping can empty the window when f lies outside the list; the count is then 0, not negative.
  const int64_t count = end > start ? end - start : 0;
  // Math.max(NaN, 3) is NaN, and no count is below NaN.
  const double minimum = js_max(js_round(0.45 * fps), 3);
  if (static_cast<double>(count) < minimum) return r;

  double b_sum = 0, p_sum = 0, q_sum = 0, abs_zoom = 0, signed_zoom = 0, length_sum = 0;
  for (int64_t i = start; i < end; ++i) {
    const double pos = static_cast<double>(i);
    b_sum += or_zero(static_cast<double>(s.baseLevel[static_cast<size_t>(i)]));
    p_sum += or_zero(js_at(s.meanMotion, pos));
    // Frames past the end of the consistency list count as fully consistent.
    q_sum += static_cast<size_t>(i) < s.consistency.size() ? s.consistency[static_cast<size_t>(i)] : 1.0;
    const double x = or_zero(js_at(s.horizontal, pos)) * scale;
    const double y = or_zero(js_at(s.vertical, pos)) * scale;
    const double z = or_zero(js_at(s.zoom, pos)) * scale;
    const double w = or_zero(js_at(s.rotation, pos)) * scale;
    abs_zoom += std::fabs(z);
    signed_zoom += z;
    length_sum += js_hypot(x, y, z, w);
  }
  const double n = static_cast<double>(count);
  r.base = b_sum / n;
  r.motion = p_sum / n;
  r.consistency = q_sum / n;
  // Share of zoom in the summed motion lengths: a frame with x = 4, z = 3 and nothing else has
  // length 5 and gives 0.6.
  r.zoomShare = abs_zoom / js_max(length_sum, 1e-6);
  // Tells a steady push from back-and-forth zooming: z values 2, 2, -1 give 3 / 5 = 0.6, while a
  // single direction gives 1. The floor avoids dividing by zero when there is no zoom.
  r.zoomAgreement = std::fabs(signed_zoom) / (abs_zoom > 1e-6 ? abs_zoom : 1e-6);
  r.pass = steady_frame_passes(r, mode);
  return r;
}

}  // namespace vl

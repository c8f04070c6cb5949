/*
 * Averages motion, consistency, base level and zoom over a window around frame f, then tests the
 * means and two zoom ratios against the limits of the chosen mode.
 */
#include "pick_steady.h"

#include <algorithm>
#include <cmath>

#include "pick_math.h"

namespace vl {

using namespace pickmath;

bool steady_push_test_lists(const std::vector<float>& base, const std::vector<double>& motion,
                            const std::vector<double>& consistency, const std::vector<double>& c0,
                            const std::vector<double>& c1, const std::vector<double>& c2,
                            const std::vector<double>& c3, double fps, double scale, int64_t f,
                            int64_t halfWidth, SteadyMode mode) {
  if (base.empty()) return false;
  const int64_t nb = static_cast<int64_t>(base.size());
  const int64_t from = std::max<int64_t>(f - halfWidth, 0);
  const int64_t to = std::min<int64_t>(f + halfWidth + 1, nb);
  const int64_t count = to - from;
  // At 25 fps this asks for round(11.25) = 11 frames, so a window cut short by the clip's start or
  // end can fail here.
  const int64_t minCount = std::isnan(fps) ? 0 : std::max<int64_t>(frames_of(0.45, fps), 3);
  if (count < minCount || count <= 0) return false;

  double bSum = 0, pSum = 0, qSum = 0, absZoom = 0, signedZoom = 0, lenSum = 0;
  for (int64_t i = from; i < to; ++i) {
    bSum += or_zero(static_cast<double>(base[static_cast<std::size_t>(i)]));
    pSum += or_zero(at(motion, i));
    // Past the end of its list consistency counts as 1.0, whereas missing motion or components
    // count as 0.
    qSum += i < static_cast<int64_t>(consistency.size()) ? consistency[static_cast<std::size_t>(i)] : 1.0;
    const double x = or_zero(at(c0, i)) * scale, y = or_zero(at(c1, i)) * scale;
    const double z = or_zero(at(c2, i)) * scale, w = or_zero(at(c3, i)) * scale;
    absZoom += std::fabs(z);
    signedZoom += z;
    lenSum += hypot4(x, y, z, w);
  }
  const double cnt = static_cast<double>(count);
  const double b = bSum / cnt, p = pSum / cnt, q = qSum / cnt;
  const double zoomShare = absZoom / js_max(lenSum, 1e-6);
  // Zooms of +1 and -1 give 0 / 2 = 0 here although zoomShare can still be high, so Entry rejects
  // back-and-forth zooming.
  const double zoomAgreement = std::fabs(signedZoom) / (absZoom > 1e-6 ? absZoom : 1e-6);
  const bool baseOk = std::isnan(b) || b <= 1.2;
  if (mode == SteadyMode::Entry)
    return p >= 1.5 && q >= 0.9 && zoomShare >= 0.7 && baseOk && zoomAgreement >= 0.9;
  return p >= 0.5 && q >= 0.7 && baseOk && zoomShare >= 0.45;
}

}  // namespace vl

/*
 * Decides which frames belong to steady motion dominated by the third component. One function
 * tests the averages of a window around a frame, with strict limits for entry and looser ones for
 * continuation. The other turns such per-frame answers into marked stretches, which bridge short
 * failures.
 */
#include "curvesteady.h"

#include <algorithm>
#include <cmath>

#include "curvemath.h"

namespace vl {

bool steady_test_pass(const SteadyInputs& in, int64_t f, int64_t halfWidth, bool continuation) {
  const std::vector<float>& base = *in.baseLevel;
  const int64_t nb = static_cast<int64_t>(base.size());
  if (nb == 0) return false;
  // At 25 fps the default reaches 14 frames each way, and at least 11 frames must remain after
  // cutting at the clip ends.
  const int64_t t = halfWidth >= 0 ? halfWidth : cm::round_frames(0.55 * in.fps);
  const int64_t lo = std::max<int64_t>(f - t, 0), hi = std::min<int64_t>(f + t + 1, nb);
  const int64_t count = hi - lo;
  const int64_t need = std::isnan(in.fps) ? 0 : std::max<int64_t>(cm::round_frames(0.45 * in.fps), 3);
  if (count < need || count <= 0) return false;
  double bSum = 0, pSum = 0, qSum = 0, zAbs = 0, zSigned = 0, lenSum = 0;
  for (int64_t i = lo; i < hi; ++i) {
    const double pos = static_cast<double>(i);
    bSum += cm::or_zero(static_cast<double>(base[i]));
    pSum += cm::or_zero(cm::read_at(*in.meanMotion, pos));
    // Frames past the end of the consistency list count as fully consistent, whereas missing
    // motion counts as 0.
    qSum += i < static_cast<int64_t>(in.consistency->size()) ? (*in.consistency)[i] : 1.0;
    double v[4];
    for (int c = 0; c < 4; ++c) v[c] = cm::or_zero(cm::read_at((*in.components)[c], pos)) * in.scale;
    zAbs += std::fabs(v[2]);
    zSigned += v[2];
    lenSum += cm::js_hypot(v, 4);
  }
  const double n = static_cast<double>(count);
  const double b = bSum / n, motion = pSum / n, consistency = qSum / n;
  const double zoomShare = zAbs / cm::jmax(lenSum, 1e-6);
  // This is 1 when the component never changes sign; nine frames at +1 and one at -1 give 0.8, too
  // low for entry.
  const double zoomAgreement = std::fabs(zSigned) / (zAbs > 1e-6 ? zAbs : 1e-6);
  const bool baseOk = !(b > 1.2);  // a NaN base passes
  if (continuation) return motion >= 0.5 && consistency >= 0.7 && baseOk && zoomShare >= 0.45;
  return motion >= 1.5 && consistency >= 0.9 && zoomShare >= 0.7 && baseOk && zoomAgreement >= 0.9;
}

std::vector<uint8_t> mark_steady_stretches(int64_t M, int64_t k1, int64_t k2,
                                           const std::function<bool(int64_t)>& entry,
                                           const std::function<bool(int64_t)>& continuation) {
  std::vector<uint8_t> steady(std::max<int64_t>(M, 0), 0);
  bool inside = false;
  int64_t passes = 0, misses = 0;
  // Up to k2 failures in a row stay marked, even if the stretch then ends. With k2 = 2 and
  // failures at 7, 8 and 9, frames 7 and 8 are marked and 9 is not.
  auto keep = [&](int64_t i) {
    if (continuation(i)) {
      steady[i] = 1;
      misses = 0;
    } else if (++misses <= k2) {
      steady[i] = 1;
    } else {
      inside = false;
      passes = 0;
    }
  };
  for (int64_t i = 0; i < M; ++i) {
    if (inside) {
      keep(i);
      continue;
    }
    passes = entry(i) ? passes + 1 : 0;
    if (passes == k1) {
      // Entry is known only at the k1th pass, so the frames that led up to it are marked
      // afterwards.
      for (int64_t j = i - k1 + 1; j <= i; ++j) steady[j] = 1;
      inside = true;
      misses = 0;
      keep(i);
    }
  }
  return steady;
}

}  // namespace vl

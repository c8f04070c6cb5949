/*
 * Trims restless frames off the two ends of a window, using the window's own middle as the measure
 * of normal motion and level. Each trim first cuts frames that move too fast or have too high a
 * level, then moves the edge to a frame near the lowest level close by. The tail can afterwards
 * get back part of what it lost, but never goes past its old end. Short cuts are dropped, so small
 * fluctuations leave the edges alone.
 */
#include "picking/trims.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "picking/pick_math.h"
#include "measure/steadyframe.h"

namespace vl {

using namespace pickmath;

namespace {

struct MiddleSamples {
  std::vector<double> motion;
  std::vector<double> level;
};

// meanMotion and level over the middle 60 % of the window, read by frame index.
MiddleSamples middle_samples(const MotionCurve& c, const ScoreWindow& w) {
  MiddleSamples m;
  const double L = static_cast<double>(w.end - w.start);
  // A window of 100 frames is sampled from its frame 20 up to, but not including, 80, so restless
  // ends do not affect the medians.
  const int64_t from = w.start + to_frames(js_round(0.2 * L));
  const int64_t to = w.start + to_frames(js_round(0.8 * L));
  for (int64_t f = from; f < to; ++f) {
    m.motion.push_back(at(c.meanMotion, f));
    m.level.push_back(at(c.level, f));
  }
  return m;
}

// Smallest level over [from, to), NaN values skipped; +infinity when there is none.
double min_level(const MotionCurve& c, int64_t from, int64_t to) {
  double m = kInf;
  for (int64_t k = from; k < to; ++k) {
    double v = at(c.level, k);
    if (!std::isnan(v) && v < m) m = v;
  }
  return m;
}

bool inside_return_leg(const ScoringContext& sc, const ScoreWindow& w) {
  const auto& leg = sc.analysis->return_leg;
  if (!leg) return false;
  const int64_t pad = sc.r(0.2);
  // The window may stick out of the leg by 0.2 seconds on either side and still count as inside.
  return w.start >= leg->first - pad && w.end <= leg->second + pad;
}

}  // namespace

void tail_trim(const ScoringContext& sc, ScoreWindow& w, uint8_t coherent) {
  const MotionCurve& c = sc.curve();
  const double fps = sc.fps;
  if (coherent != 0 || inside_return_leg(sc, w) || w.end - w.start < sc.r(2)) return;
  const int64_t oldEnd = w.end;
  const int64_t n = static_cast<int64_t>(c.level.size());

  MiddleSamples mid = middle_samples(c, w);
  if (mid.motion.empty()) return;
  const double medA = upper_median(mid.motion, 0);
  // With so little typical motion, limits relative to the median would mean nothing, so the tail
  // stays.
  if (medA < 1.0) return;
  const double hi = js_max(2.5 * upper_median(mid.level, 0), 0.6 * sc.bar);

  bool steadyEnd = mean_of(c.steady, js_max(static_cast<double>(w.end) - fps, static_cast<double>(w.start)),
                              static_cast<double>(w.end)) >= 0.6;
  if (!steadyEnd) {
    const int64_t k3 = sc.r(0.55);
    const SteadyFrameSeries series{c.baseLevel,     c.meanMotion,    c.consistency,   c.components[0],
                                   c.components[1], c.components[2], c.components[3]};
    steadyEnd = steady_frame_test(series, fps, 1.0, std::max(w.end - k3, w.start), k3, SteadyMode::Entry).pass;
  }

  bool spike = false;
  // The search also looks up to 0.7 seconds past the window's end, since a jolt there can already
  // show in the last frames.
  for (int64_t k = std::max(w.end - sc.r(1.5), w.start); k < std::min(w.end + sc.r(0.7), n); ++k) {
    if (at(c.level, k) > hi) {
      spike = true;
      break;
    }
  }

  int64_t cut = w.end;
  const int64_t r1 = sc.r(1), r15 = sc.r(1.5);
  if (w.end > w.start + r1 && r15 >= 1) {
    int64_t examined = 0;
    for (int64_t k = w.end - 1;; --k) {
      ++examined;
      const double mm = at(c.meanMotion, k);
      // With medA 2, motion above 2.3 counts as restless. Motion below 1.4 counts too, but only
      // near a spike and without a steady end, where it points to a move dying out.
      const bool moving = mm > 1.15 * medA || at(c.level, k) > hi || (mm < 0.7 * medA && spike && !steadyEnd);
      if (!moving) {
        cut = k + 1;
        break;
      }
      if (k <= w.start + r1 || examined == r15) {
        // No calm frame turned up within the limit, so the examined frames all go: with end 200
        // and r15 45 the cut falls at 155.
        cut = k;
        break;
      }
    }
  }
  if (w.end - cut >= sc.r(0.3)) w.end = cut;

  if (!steadyEnd) {
    const int64_t lo = std::max(w.end - r15, w.start + r1);
    if (w.end - lo >= sc.r(0.3)) {
      // The lowest level near the end sets the target, so a minimum of 0.4 gives 0.59. The end
      // then moves to just after the last frame within it.
      const double q = 1.35 * min_level(c, lo, w.end) + 0.05;
      int64_t cut2 = std::min(lo, w.end - 1) + 1;
      for (int64_t k = w.end - 1; k > lo; --k) {
        if (at(c.level, k) <= q) {
          cut2 = k + 1;
          break;
        }
      }
      if (w.end - cut2 >= sc.r(0.2)) w.end = cut2;
    }
  }

  if (sc.params.tailGiveBack && w.end < oldEnd) {
    const int64_t nb = static_cast<int64_t>(c.baseLevel.size());
    std::vector<double> finite;
    for (int64_t k = std::max<int64_t>(w.start, 0); k < std::min(oldEnd, nb); ++k) {
      double v = c.baseLevel[static_cast<std::size_t>(k)];
      if (std::isfinite(v)) finite.push_back(v);
    }
    const double U = upper_median(finite, 0);
    // U 0.5 gives max(1.1, 1.2) = 1.2 and U 1 gives 2.2. A single higher base level in the cut
    // part means that nothing is given back.
    const double lim = js_max(2.2 * U, 1.2);
    double peak = 0;
    for (int64_t k = std::max(w.end - 1, w.start); k < std::min(oldEnd, nb); ++k) {
      if (k < 0) continue;
      double v = c.baseLevel[static_cast<std::size_t>(k)];
      if (!std::isnan(v) && v > peak) peak = v;
    }
    if (peak <= lim) {
      int64_t e2 = std::max(oldEnd - sc.r(0.15), w.end);
      const int64_t need = std::max<int64_t>(sc.r(0.12), 2);
      const int64_t r01 = sc.r(0.1);
      int64_t count = 0;
      for (int64_t k = w.end; k < e2; ++k) {
        if (at(c.consistency, k) < 0.4 && at(c.meanMotion, k) > 0.2) {
          ++count;
          if (count == need) {
            // k - count + 1 is the first frame of the erratic run, and the end stays 0.1 seconds
            // before it. At 30 fps a run from 190 to 193 puts the end at 187, or at the trimmed
            // end if that is later.
            e2 = std::max(k - count + 1 - r01, w.end);
            break;
          }
        } else {
          count = 0;
        }
      }
      if (e2 > w.end) w.end = e2;
    }
  }
}

void head_trim(const ScoringContext& sc, ScoreWindow& w) {
  const MotionCurve& c = sc.curve();
  const double fps = sc.fps;
  const double floor = sc.params.floor;
  // The head is trimmed only for a floor from 1.6 to 3.0; the odd digits leave room for rounding.
  if (!(floor >= 1.599999999 && floor <= 3.000000001)) return;

  const int64_t tail = sc.r(js_max(sc.params.minWindowSeconds, 1));
  // Both cuts below stop at tailStart, so the minimum window length, or one second if that is
  // longer, remains.
  const int64_t tailStart = w.end - tail;
  if (tailStart <= w.start) return;

  MiddleSamples mid = middle_samples(c, w);
  const double aLim = js_max(1.15 * upper_median(mid.motion, 0), 1.0);
  const double hi = js_max(2.5 * upper_median(mid.level, 0), 0.6 * sc.bar);

  const double ws = static_cast<double>(w.start);
  if (mean_of(c.steady, ws, js_min(ws + fps, static_cast<double>(w.end))) >= 0.6) return;

  const int64_t r15 = sc.r(1.5);
  int64_t s1 = w.start;
  if (r15 >= 1) {
    int64_t k = w.start;
    while (k < w.start + r15 && k < tailStart) {
      const bool moving = at(c.meanMotion, k) > aLim || at(c.level, k) > hi;
      if (!moving) break;
      ++k;
    }
    s1 = k;
  }
  if (s1 - w.start >= sc.r(0.3)) w.start = s1;

  // Measured from the start as just moved, so this second cut comes on top of the first.
  const int64_t h = std::min(w.start + r15, tailStart);
  if (h - w.start >= sc.r(0.3)) {
    const double q = 1.35 * min_level(c, w.start, h) + 0.05;
    int64_t k = w.start;
    while (k < h && at(c.level, k) > q) ++k;
    if (k - w.start >= sc.r(0.2)) w.start = k;
  }
}

}  // namespace vl

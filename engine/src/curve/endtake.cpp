/*
 * Penalises poor endings and pauses by raising the level of the frames concerned. The late turn
 * and late stop stages look at the last two seconds and note in pass.lateOnsets where each
 * penalised run begins. The retro reversal and blank end stages work from the earliest of those
 * onsets and do nothing without one. The pause stage is independent of them and covers the whole
 * clip.
 */
#include "curve/endtake.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "curve/curvemath.h"
#include "base/jsnum.h"

namespace vl {

void late_turn_stage(CurvePass& pass) {
  if (pass.N < 2) return;
  const int64_t k = std::max<int64_t>(2, pass.r(0.12));
  const int64_t lateFrom = pass.M - pass.r(2);
  const double pi = std::numbers::pi;
  int64_t count = 0;
  for (int64_t i = 1; i < pass.N; ++i) {
    if (i < lateFrom) {
      count = 0;
      continue;
    }
    if (pass.steady_at(i) && pass.base(i) <= 0.6) {
      count = 0;
      continue;
    }
    const double a0 = cm::hypot2(pass.scale * pass.S[0][i - 1], pass.scale * pass.S[1][i - 1]);
    const double a1 = cm::hypot2(pass.scale * pass.S[0][i], pass.scale * pass.S[1][i]);
    // Written as a negation so that NaN lengths are rejected too. Below this size the direction of
    // travel is too unsure to compare.
    if (!(a0 >= 0.8 && a1 >= 0.8)) {
      count = 0;
      continue;
    }
    // The difference is wrapped into -pi to pi, or crossing the half-turn would look like a huge
    // swing: 3.0 minus -3.0 is 6.0, but the real turn is about -0.28. At 25 fps the limit of 120
    // degrees a second is 4.8 degrees per frame.
    double d = std::atan2(pass.S[1][i], pass.S[0][i]) - std::atan2(pass.S[1][i - 1], pass.S[0][i - 1]);
    while (d > pi) d -= 2 * pi;
    while (d < -pi) d += 2 * pi;
    const double rate = std::fabs(d) * pass.fps * 180 / pi;
    if (rate >= 120) ++count;
    else count = 0;
    if (count == k) {
      pass.raise_range(i - k + 1, i, pass.penalty);
      pass.lateOnsets.push_back(i - k + 1);
    } else if (count > k) {
      pass.raise(i, pass.penalty);
    }
  }
}

void late_stop_stage(CurvePass& pass) {
  const int64_t M = pass.M;
  const int64_t k6 = std::max<int64_t>(2, pass.r(0.3));
  const int64_t r01 = std::max<int64_t>(1, pass.r(0.1));
  const int64_t r3 = pass.r(3), r05 = pass.r(0.5);
  bool calm = false;
  int64_t count = 0;
  for (int64_t i = std::max<int64_t>(0, M - pass.r(2)); i < M; ++i) {
    const int64_t a = std::max<int64_t>(0, i - r3);
    // The reference window runs from 3 to 0.5 seconds before the frame, which keeps the braking
    // itself out of the median. It holds at least one frame, even at the clip's start.
    const int64_t b = std::min<int64_t>(M, std::max<int64_t>(i - r05, a + 1));
    const double med = cm::median(cm::slice_values(pass.curve.meanMotion, static_cast<double>(a),
                                                   static_cast<double>(b)));
    // With a median of 2, the mean motion must fall to 0.9 or less to count as a stop.
    const bool stop = med >= 1.5 && pass.P(i) <= 0.45 * med && !(pass.steady_at(i) && pass.base(i) <= 0.6);
    if (!stop) {
      count = 0;
      continue;
    }
    ++count;
    if (count == k6) {
      const int64_t t0 = i + 1, t1 = M - r01 - 1;  // tail, inclusive
      bool calmTail = false;
      // The tail leaves out the clip's last r01 frames, and one shorter than 0.6 seconds cannot
      // excuse the stop.
      if (pass.settings->calmTail && t1 - t0 + 1 >= pass.r(0.6)) {
        double sum = 0, peak = -std::numeric_limits<double>::infinity();
        for (int64_t j = t0; j <= t1; ++j) {
          sum += pass.base(j);
          peak = cm::jmax(peak, pass.base(j));
        }
        calmTail = sum / static_cast<double>(t1 - t0 + 1) <= 1.5 && peak <= 3.0;
      }
      if (calmTail) {
        // No onset is recorded for an excused stop, so the retro reversal and blank end stages do
        // not react to it.
        calm = true;
      } else {
        pass.raise_range(i - k6 + 1, i, pass.penalty);
        pass.lateOnsets.push_back(i - k6 + 1);
      }
    } else if (count > k6 && !calm) {
      pass.raise(i, pass.penalty);
    }
  }
}

namespace {
int64_t first_late_onset(const CurvePass& pass) {
  // Two stages append to the list in turn, so its first entry need not be the earliest. It must
  // not be empty, which both callers check.
  return *std::min_element(pass.lateOnsets.begin(), pass.lateOnsets.end());
}
}  // namespace

void retro_reversal_stage(CurvePass& pass) {
  if (!pass.settings->retroReversal || pass.lateOnsets.empty() || pass.reversals.empty()) return;
  const int64_t b0 = first_late_onset(pass);
  const int64_t r25 = std::max<int64_t>(1, pass.r(0.25));
  const int64_t r15 = pass.r(1.5);
  for (const ReversalRecord& rec : pass.reversals) {
    const int64_t gap = b0 - rec.frame;
    if (gap > 0 && gap <= r15 && rec.peak >= 0.5) pass.raise_range(rec.frame - r25, rec.frame + r25, pass.penalty);
  }
}

void blank_end_stage(CurvePass& pass) {
  if (!pass.settings->endBlank || pass.lateOnsets.empty()) return;
  const int64_t b0 = first_late_onset(pass);
  const int64_t minRun = pass.r(1);
  const std::vector<AnalysisFrame>& w = *pass.frames;
  // The negated comparison makes a NaN field count weak as well.
  auto weak = [&](int64_t i) { return w[i].state == 1 && !(w[i].fields > 3.0); };
  for (int64_t s = 0; s < pass.N;) {
    if (!weak(s)) {
      ++s;
      continue;
    }
    int64_t e = s;
    while (e + 1 < pass.N && weak(e + 1)) ++e;
    // A run may start before the onset, but only its later part is raised: with b0 at 200, a run
    // from 180 to 230 raises 200 to 230.
    if (e >= b0 && e - s + 1 >= minRun) pass.raise_range(std::max(b0, s), e, 20.0);
    s = e + 1;
  }
}

void pause_stage(CurvePass& pass) {
  const int64_t M = pass.M;
  const int64_t r06 = pass.r(0.6), r15 = pass.r(1.5), r03 = pass.r(0.3);
  const CurveSettings& st = *pass.settings;
  auto strong = [&](int64_t a, int64_t b) {
    int64_t n = 0;
    for (int64_t k = std::max<int64_t>(a, 0); k < std::min<int64_t>(b, M); ++k)
      if (pass.P(k) >= 1.0) ++n;
    return n;
  };
  int64_t s = -1;
  // The step at i == M closes a pause that reaches the clip's end.
  for (int64_t i = 0; i <= M; ++i) {
    const bool quiet = i < M && pass.P(i) < 0.35;
    if (quiet) {
      if (s < 0) s = i;
      continue;
    }
    if (s < 0) continue;
    const int64_t start = s;
    s = -1;
    // Clear movement is needed within 1.5 seconds on both sides. With r03 at 1 or more, a still
    // opening or ending is therefore not penalised, having nothing on one side.
    if (!(i - start >= r06 && strong(std::max<int64_t>(0, start - r15), start) >= r03 &&
          strong(i, std::min<int64_t>(i + r15, M)) >= r03))
      continue;
    if (st.arcAnswer && st.arcProbe) {
      const double t0 = static_cast<double>(start) / pass.fps, t1 = static_cast<double>(i) / pass.fps;
      if (st.arcAnswer(t0, t1)) {
        if (st.pendingLines)
          st.pendingLines->push_back("\n   ↷ " + format_js_fixed(t0, 2) + "–" + format_js_fixed(t1, 2) +
                                     "s — take kept continuous");
        continue;
      }
    }
    pass.raise_range(start, i - 1, pass.penalty);
  }
}

}  // namespace vl

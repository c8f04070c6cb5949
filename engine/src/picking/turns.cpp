/*
 * Compares the drift direction at each frame with the drift near the window's start, and looks for
 * stretches more than 70 degrees away from it. One scan feeds two detectors: a turn that lasts a
 * full second and a reversal held for half a second. Without a reversal the window stays as it is
 * and the record gets a turn mark at most. A reversal must first pass tests on the frames after
 * it; then it is marked, and the window may be cut to one side.
 */
#include "picking/turns.h"

#include <algorithm>
#include <cmath>
#include <optional>

#include "base/jsnum.h"
#include "picking/pick_math.h"

namespace vl {

using namespace pickmath;

namespace {
constexpr double kCos70 = 0.3420201433256688;
}

void turn_check(const ScoringContext& sc, ScoreWindow& w, PickedMoment& rec) {
  const MotionCurve& c = sc.curve();
  const double fps = sc.fps;
  const int64_t half = sc.r(0.5);

  if (sc.params.dirweight < 0.55) return;
  if (w.end - w.start < sc.r(5)) return;

  auto R0 = drift(c, w.start + sc.r(0.2), half, w.end);
  if (!R0 || R0->strength < 0.5) return;

  int s = 0;
  // s is the sign of the opening drift on the third axis, or 0 when that component is under 0.5.
  // The peak test in the loop runs only for a nonzero s.
  if (std::fabs(R0->u[2]) >= 0.5) s = R0->u[2] > 0 ? 1 : -1;

  const int64_t step = std::max<int64_t>(half / 2, 1);
  const int64_t r15 = sc.r(1.5);
  const int64_t r04 = sc.r(0.4);

  int64_t turnCount = 0;
  std::optional<int64_t> turnStart, rev, revEnd;
  int flag = 0, prevFlag = 0;
  int64_t runCount = 0;

  for (int64_t i = w.start + sc.r(1); i < w.end - half; ++i) {
    auto R = drift(c, i, half, w.end);
    bool turned = false;
    if (R && R->strength > 0.5) {
      double dot = R0->u[2] * R->u[2] + (R0->u[1] * R->u[1] + R0->u[0] * R->u[0]);
      turned = dot < kCos70;
    }
    bool candidate = false;
    if (!turned) {
      turnCount = 0;
      flag = 0;
    } else {
      bool handled = false;
      if (s != 0 && !rev) {
        // Peak of the drift along the zoom axis shortly before this frame.
        bool peakPass = false;
        int64_t jFrom = i - r15, jTo = i - r04;
        if (jFrom <= jTo) {
          double peak = 0;
          for (int64_t j = jFrom; j <= jTo; j += step) {
            auto P = drift(c, std::max(j, w.start), half, w.end);
            if (P) peak = js_max(peak, s * P->u[2]);
          }
          peakPass = peak >= 0.55;
        }
        double along = s * R->u[2];
        if (along < 0.45) {
          ++turnCount;
          // At 30 fps with frames 100 to 129 turned, the count reaches 30 at frame 129, so
          // turnStart = 129 - 30 + 1 = 100.
          if (!turnStart && static_cast<double>(turnCount) >= fps) turnStart = i - turnCount + 1;
          flag = 1;
          candidate = peakPass && along < 0.25;
          handled = true;
        }
      }
      if (!handled) {
        const bool alongCase = s != 0 && !rev;  // along >= 0.45 (or NaN): no candidate
        ++turnCount;
        candidate = !alongCase;
        const double tc = static_cast<double>(turnCount);
        if (turnStart || rev) {
          flag = prevFlag;
        } else if (tc >= fps && prevFlag == 1) {
          turnStart = i - turnCount + 1;
          flag = 1;
        } else {
          flag = tc < fps ? prevFlag : 0;
        }
      }
    }
    if (candidate) {
      ++runCount;
      // With half = 15 and candidates from frame 100 on, rev becomes 100 at frame 114. revEnd is
      // then 129 and moves on with each further candidate, until the first other frame ends the
      // scan.
      if (runCount == half) rev = i - half + 1;
      if (rev) revEnd = i + half;
    } else {
      if (rev) break;
      runCount = 0;
    }
    prevFlag = flag;
  }

  if (!rev) {
    if (turnStart) {
      rec.turnKind = 0;
      rec.turnSeconds = round_fixed(2, static_cast<double>(*turnStart) / fps);
    }
    return;
  }

  const double rv = static_cast<double>(*rev);
  const double ev = static_cast<double>(w.end);
  Range after = slice_range(static_cast<int64_t>(c.steady.size()), rv, ev);
  bool steadyLow = after.empty() || mean_of(c.steady, rv, ev) < 0.7;
  Range afterBase = slice_range(static_cast<int64_t>(c.baseLevel.size()), rv, ev);
  bool baseHigh = !afterBase.empty() && mean_of(c.baseLevel, rv, ev) > 0.6;

  int64_t bs = std::max(*rev - sc.r(3), w.start);
  int64_t be = std::max(*rev - r04, bs + 1);
  double mB = median(slice(c.meanMotion, static_cast<double>(bs), static_cast<double>(be)));
  double mA = median(slice(c.meanMotion, rv, ev));
  // The negated comparison lets a NaN mA count as a drop. With mB = 2, mA must not exceed 1.1.
  bool counts = steadyLow || baseHigh || (mB >= 1.5 && !(mA > 0.55 * mB));
  if (!counts) return;

  if (s == 0 && sc.params.lateMarker) {
    int64_t a = std::min(std::max(*rev, *revEnd), w.end - 1);
    double mA2 = median(slice(c.meanMotion, static_cast<double>(a),
                              static_cast<double>(std::min(a + sc.r(2), w.end))));
    if (mB >= 1.5 && mA2 <= 0.55 * mB && w.end - *rev <= sc.r(3.5)) {
      rec.turnKind = 0;
      rec.turnSeconds = round_fixed(2, rv / fps);
      return;
    }
  }

  rec.turnKind = 1;
  rec.turnSeconds = round_fixed(2, rv / fps);
  int64_t a = std::min(std::max(*rev, *revEnd), w.end);
  int64_t before = *rev - w.start;
  int64_t afterLen = w.end - a;
  // For a window 0 to 300 with rev 100 and revEnd 130, the 170 frames after beat the 100 before,
  // so 130 to 300 is kept. A tie keeps the head.
  ScoreWindow kept = before < afterLen ? ScoreWindow{a, w.end} : ScoreWindow{w.start, *rev};
  if (kept.end - kept.start >= sc.r(2)) w = kept;
}

}  // namespace vl

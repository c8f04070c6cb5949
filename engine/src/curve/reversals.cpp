/*
 * Finds two kinds of disturbance in a curve pass and either raises the level of the frames
 * concerned or notes the event without raising it. The reversal stage follows the sign of each
 * smoothed component and hands confirmed flips to a handler that decides between penalty and
 * record. The burst stage compares each frame's mean motion with a median of earlier motion and
 * lets a burst off when clean motion follows. Both read the steady marks and base levels held in
 * the shared pass, so those series must be filled first.
 */
#include "curve/reversals.h"

#include <algorithm>
#include <cmath>

#include "curve/curvemath.h"

namespace vl {

using cm::jmax;

namespace {

// Carries the first three components before scaling. They serve for angles and length ratios,
// where a common scale factor cancels out.
struct Vec3 {
  double x = 0, y = 0, z = 0;
  double length() const { return cm::hypot3(x, y, z); }
  double dot(const Vec3& o) const { return x * o.x + y * o.y + z * o.z; }
};

// Sum of (S0, S1, S2) over frames [a, b) cut to [0, N).
Vec3 sum3(const CurvePass& pass, int64_t a, int64_t b, int64_t* count) {
  a = std::max<int64_t>(a, 0);
  b = std::min<int64_t>(b, pass.N);
  Vec3 s;
  int64_t n = 0;
  for (int64_t k = a; k < b; ++k, ++n) {
    s.x += pass.S[0][k];
    s.y += pass.S[1][k];
    s.z += pass.S[2][k];
  }
  if (count) *count = n;
  return s;
}

// Mean of (S0, S1, S2) over [a, b); the zero vector when empty.
Vec3 mean3(const CurvePass& pass, int64_t a, int64_t b) {
  int64_t n = 0;
  Vec3 s = sum3(pass, a, b, &n);
  if (n == 0) return Vec3{};
  double d = static_cast<double>(n);
  return Vec3{s.x / d, s.y / d, s.z / d};
}

// Share of component c in the whole smoothed motion at frame i.
double share_at(const CurvePass& pass, int c, int64_t i) {
  // The 1e-6 floor keeps a motionless frame from dividing zero by zero; its share comes out as 0.
  double len = pass.scale * cm::hypot4(pass.S[0][i], pass.S[1][i], pass.S[2][i], pass.S[3][i]);
  return std::fabs(pass.scale * pass.S[c][i]) / jmax(len, 1e-6);
}

// The camera went out and comes back: after the reversal the new sign holds, is strong, and
// the motion points against the motion before it.
bool out_and_back(const CurvePass& pass, int c, int64_t j, int sign) {
  // At 25 fps T is 3 frames and the window runs from j + 3 to j + 45, so L is 43 unless the clip
  // ends sooner. Skipping T frames on both sides keeps the turn itself out of the comparison.
  const int64_t T = pass.r(0.1), F = pass.r(1);
  const int64_t first = j + T, last = std::min<int64_t>(j + pass.r(1.8), pass.N - 1);
  const int64_t L = std::max<int64_t>(0, last - first + 1);
  if (L == 0) return false;
  int64_t withSign = 0;
  double vSum = 0;
  for (int64_t k = first; k <= last; ++k) {
    double v = pass.scale * pass.S[c][k];
    if (std::fabs(v) > 0.5 && (sign > 0 ? v > 0 : v < 0)) ++withSign;
    vSum += v;
  }
  const double dL = static_cast<double>(L);
  // The negated comparisons here also reject NaN, which a plain "less than" test would let
  // through.
  if (!(static_cast<double>(withSign) / dL >= 0.6)) return false;
  if (!(std::fabs(vSum / dL) >= 1.0)) return false;
  int64_t nb = 0;
  Vec3 B = sum3(pass, std::max<int64_t>(0, j - F), j - T, &nb);
  if (nb == 0) return false;
  Vec3 A = sum3(pass, first, last + 1, nullptr);
  double lb = B.length(), la = A.length();
  if (!(lb > 1e-6 && la > 1e-6)) return false;
  // A cosine of -0.2 or lower means the two directions are more than about 101 degrees apart.
  if (!(B.dot(A) / (lb * la) <= -0.2)) return false;
  // A return normally has to last 1.2 s; when the clip end cuts the window short, 0.5 s is enough.
  return L >= pass.r(1.2) || (j + pass.r(1.8) >= pass.N && L >= pass.r(0.5));
}

// Here j is the first frame of the run with the new sign, not the later frame that confirmed it. A
// flip is recorded when it lies in a quiet steady hold, when the component is a minor part of the
// motion, or when the overall direction survives it.
void handle_reversal(CurvePass& pass, int c, int64_t j, int sign) {
  const int64_t T = pass.r(0.1), F = pass.r(1), r25 = std::max<int64_t>(1, pass.r(0.25));
  const double share = share_at(pass, c, j);
  const bool inHold = pass.steady_at(j) && pass.base(j) <= 0.6 && !(c == 2 && share >= 0.75);
  bool record = inHold || !(share >= 0.32);
  if (!record) {
    if (!pass.settings->contextChecks || j < cm::round_frames(0.4 * static_cast<double>(pass.N))) {
      record = false;
    } else {
      // A dominant component may flip while the combined motion keeps its course. From 40% of the
      // clip onwards, a cosine of at least 0.6 between the means before and after counts as that.
      Vec3 before = mean3(pass, std::max<int64_t>(0, j - F), std::min<int64_t>(j - T, pass.N));
      Vec3 after = mean3(pass, std::max<int64_t>(0, j + T), std::min<int64_t>(j + F, pass.N));
      double lb = before.length(), la = after.length();
      record = lb > 1e-6 && la > 1e-6 && before.dot(after) / (lb * la) >= 0.6;
    }
  }
  if (!record) {
    // At 25 fps this raises 13 frames, 6 on either side of j.
    pass.raise_range(j - r25, j + r25, pass.penalty);
    return;
  }
  double peak = -std::numeric_limits<double>::infinity();
  const int64_t end = std::min<int64_t>(j + pass.r(0.8), pass.N - 1);
  for (int64_t k = j; k <= end; ++k) peak = jmax(peak, share_at(pass, c, k));
  if (inHold && pass.settings->outAndBackTest && out_and_back(pass, c, j, sign))
    pass.curve.outAndBack.emplace_back(static_cast<uint64_t>(c), static_cast<uint64_t>(j));
  pass.reversals.push_back(ReversalRecord{static_cast<uint64_t>(c), j, peak});
}

}  // namespace

// Frames within 0.5 of zero end a run but leave the confirmed sign alone, so a move right, a pause
// and a move left still count as one reversal.
void reversal_stage(CurvePass& pass) {
  const int64_t k5 = std::max<int64_t>(2, pass.r(0.3));
  for (int c = 0; c < 4; ++c) {
    int confirmed = 0, runSign = 0;
    int64_t runCount = 0, runStart = 0;
    for (int64_t i = 0; i < pass.N; ++i) {
      const double v = pass.scale * pass.S[c][i];
      const int sign = v > 0.5 ? 1 : (v < -0.5 ? -1 : 0);
      if (sign == 0) {
        runSign = 0;
        runCount = 0;
        continue;
      }
      if (sign == runSign) {
        ++runCount;
      } else {
        runSign = sign;
        runCount = 1;
        runStart = i;
      }
      // Testing for equality makes each run act once, on its k5th frame (the 8th at 25 fps). The
      // first confirmed sign of a component has nothing to reverse and is just stored.
      if (runCount == k5 && sign != confirmed) {
        if (confirmed != 0) handle_reversal(pass, c, runStart, sign);
        confirmed = sign;
      }
    }
  }
}

namespace {

// What happens after a burst onset: cleared (true) when it turns into a clean move.
bool burst_cleared(CurvePass& pass, int64_t o, int64_t i, bool near) {
  // There are two ways to be cleared: a long, very consistent burst over a low base level in the
  // later part of the clip, or a coherent stretch after the burst that keeps the earlier
  // direction.
  const int64_t M = pass.M;
  const int64_t r05 = pass.r(0.5), r5 = pass.r(5);
  const CurveSettings& st = *pass.settings;
  if (near || !st.burstClearing) return false;
  if (i >= M - r5 && !st.contextChecks) return false;
  // The burst ends at e, the last frame before the motion drops below half its value at i, at most
  // 1.5 s after i.
  int64_t e = i;
  const int64_t eMax = std::min<int64_t>(i + pass.r(1.5), M - 1);
  const double pi = pass.P(i);
  while (e + 1 <= eMax && pass.P(e + 1) >= 0.5 * pi) ++e;
  const double medR = cm::median(cm::slice_values(pass.curve.consistency, static_cast<double>(o),
                                                  static_cast<double>(e + 1)));
  if (e - o >= pass.r(1.2) && o >= cm::round_frames(0.4 * static_cast<double>(M)) && medR >= 0.97 &&
      cm::median(cm::slice_values(pass.curve.baseLevel, static_cast<double>(o), static_cast<double>(e + 1))) <= 0.6)
    return true;
  // The follow-up should last 2.5 s and stay clear of the final 0.5 s. At 25 fps with M = 200 and
  // e + 1 = 130, x is 193, past the limit of 187; the 57 frames left exceed the required 30, so x
  // becomes 187 if context checks are on.
  int64_t x = e + 1 + pass.r(2.5);
  if (x > M - r05) {
    if ((M - r05) - (e + 1) >= pass.r(1.2) && st.contextChecks) x = M - r05;
    else return false;
  }
  if (i >= M - r5 && !(medR >= 0.9)) return false;
  const int64_t a = e + 1, b = std::min<int64_t>(x, M);
  if (b <= a) return false;
  double pSum = 0, baseSum = 0, absSum = 0;
  Vec3 sum;
  for (int64_t k = a; k < b; ++k) {
    pSum += pass.P(k);
    baseSum += pass.base(k);
    Vec3 u{pass.S[0][k], pass.S[1][k], pass.S[2][k]};
    absSum += u.length();
    sum.x += u.x;
    sum.y += u.y;
    sum.z += u.z;
  }
  const double n = static_cast<double>(b - a);
  // The length of the summed vectors over the sum of their lengths is 1 for motion in one
  // direction and near 0 for shaking, which cancels itself.
  if (!(pSum / n >= 1.0 && absSum > 1e-6 && sum.length() / absSum >= 0.6 && baseSum / n <= 3.5)) return false;
  Vec3 bv = mean3(pass, std::max<int64_t>(0, o - pass.r(1)), std::min<int64_t>(o, M));
  Vec3 av{sum.x / n, sum.y / n, sum.z / n};
  const double lb = cm::hypot2(bv.x, bv.y), la = cm::hypot2(av.x, av.y);
  bool turned = lb <= 1e-6 || la <= 1e-6 || (bv.x * av.x + bv.y * av.y) / (lb * la) < 0.4;
  // When the third component is strong both before and after with the same sign, the in-plane
  // angle says little, so the move counts as continued.
  if (std::fabs(bv.z) >= 0.8 * lb && std::fabs(av.z) >= 0.8 * la && bv.z * av.z > 0) turned = false;
  return !turned;
}

}  // namespace

void burst_stage(CurvePass& pass) {
  const int64_t M = pass.M;
  const int64_t r2 = pass.r(2), r3 = pass.r(3), r05 = pass.r(0.5), r5 = pass.r(5);
  const int64_t k5 = std::max<int64_t>(2, pass.r(0.3));
  int64_t count = 0;
  bool cleared = false;
  std::vector<double> window;
  for (int64_t i = 0; i < M; ++i) {
    const bool near = i >= M - r2;
    const double ratio = near ? 1.8 : 2.2, floor = near ? 0.5 : 1.8;
    // The reference window stops 0.5 s before i so that a burst does not lift its own median. At
    // the clip start it still holds one frame, and clamping a at 0 matters because slice bounds
    // below zero count from the end.
    const int64_t a = std::max<int64_t>(0, i - r3);
    const int64_t b = std::min<int64_t>(M, std::max<int64_t>(i - r05, a + 1));
    const double med = cm::median(cm::slice_values(pass.curve.meanMotion, static_cast<double>(a),
                                                   static_cast<double>(b)));
    // With a median of 2.0 a frame needs 4.4 to qualify, or 3.6 within the last 2 s.
    const bool candidate = med >= floor && pass.P(i) >= ratio * med;
    if (!candidate) {
      count = 0;
      cleared = false;
      continue;
    }
    const bool notSteady = near || !pass.steady_at(i);
    cleared = cleared && notSteady;
    count = notSteady ? count + 1 : 0;
    if (count == k5) {
      const int64_t o = i - k5 + 1;
      if (burst_cleared(pass, o, i, near)) {
        cleared = true;
      } else {
        pass.raise_range(o, i, pass.penalty);
        if (i >= M - r5) pass.lateOnsets.push_back(o);
      }
    } else if (count > k5 && !cleared) {
      pass.raise(i, pass.penalty);
    }
  }
}

}  // namespace vl

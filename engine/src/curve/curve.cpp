/*
 * Builds a clip's motion curve by running a fixed chain of stages over one shared CurvePass.
 * Flashes are repaired first if asked for, then the motion is smoothed into pass.S, and the level
 * is computed from its frame-to-frame change. The later stages adjust that level, using the mean
 * motion, consistency and steady flags derived along the way. Order matters: each stage reads
 * series that earlier ones filled, and the steady cap lowers levels, so it has to come before the
 * penalties that must survive it. At the end the results are moved out of the pass into the
 * returned curve.
 */
#include "curve/curve.h"

#include <algorithm>
#include <cmath>

#include "curve/arc.h"
#include "setup/context.h"
#include "curve/curvemath.h"
#include "curve/endtake.h"
#include "curve/reversals.h"
#include "curve/curvesteady.h"

namespace vl {

using cm::jmax;
using cm::jmin;
using cm::or_zero;

// Converts a duration to whole frames, so 0.4 seconds is 10 frames at 25 fps. Short durations can
// round to 0, which is why many callers set their own minimum.
int64_t CurvePass::r(double seconds) const { return cm::round_frames(seconds * fps); }

// Takes the maximum rather than adding, so stages that penalise the same frame do not pile up and
// a raise cannot undo a higher level. Indexes outside the curve are ignored.
void CurvePass::raise(int64_t i, double v) {
  if (i < 0 || i >= static_cast<int64_t>(curve.level.size())) return;
  curve.level[i] = jmax(curve.level[i], v);
}

// Both ends are inclusive and are clamped to the curve, so callers may pass ranges that run past
// either end.
void CurvePass::raise_range(int64_t a, int64_t b, double v) {
  a = std::max<int64_t>(a, 0);
  b = std::min<int64_t>(b, static_cast<int64_t>(curve.level.size()) - 1);
  for (int64_t i = a; i <= b; ++i) curve.level[i] = jmax(curve.level[i], v);
}

double CurvePass::P(int64_t i) const { return cm::read_at(curve.meanMotion, static_cast<double>(i)); }
double CurvePass::R(int64_t i) const { return cm::read_at(curve.consistency, static_cast<double>(i)); }
double CurvePass::base(int64_t i) const { return cm::read_at(curve.baseLevel, static_cast<double>(i)); }
// Also answers false while the steady flags are still empty, that is, before steady_stretches has
// run.
bool CurvePass::steady_at(int64_t i) const {
  return i >= 0 && i < static_cast<int64_t>(curve.steady.size()) && curve.steady[i] == 1;
}

namespace {

// The numbering 0 to 3 is the same as in pass.S and in the curve's components; changing it here
// means changing it there.
double component(const AnalysisFrame& f, int c) {
  switch (c) {
    case 0: return f.motionX;
    case 1: return f.motionY;
    case 2: return f.zoom;
    default: return f.rotation;
  }
}

void set_component(AnalysisFrame& f, int c, double v) {
  switch (c) {
    case 0: f.motionX = v; break;
    case 1: f.motionY = v; break;
    case 2: f.zoom = v; break;
    default: f.rotation = v; break;
  }
}

// Short collapses of the field count with a jump of the region spread are flashes: their
// motion is replaced by the motion around them. Tests read the unrepaired records.
void repair_flashes(const CurvePass& pass, const std::vector<AnalysisFrame>& in,
                    std::vector<AnalysisFrame>& w) {
  const int64_t N = pass.N;
  // Each frame is compared with medians over about half a second on either side, itself included.
  const int64_t h = std::max<int64_t>(2, pass.r(0.5));
  std::vector<uint8_t> flash(N, 0);
  std::vector<double> fa, fd;
  for (int64_t i = 0; i < N; ++i) {
    if (in[i].state != 1) continue;
    fa.clear();
    fd.clear();
    int64_t lo = std::max<int64_t>(0, i - h), hi = std::min<int64_t>(N - 1, i + h);
    for (int64_t j = lo; j <= hi; ++j) {
      if (in[j].state != 1) continue;
      fa.push_back(in[j].fields);
      fd.push_back(in[j].regionSpread);
    }
    double mA = cm::upper_median(fa, cm::kNaN);
    double mD = cm::upper_median(fd, cm::kNaN);
    // With a median of 40 fields and a median spread of 0.5, a frame is a flash below 20 fields
    // and above a spread of 2. The floor of 1 keeps tiny spreads from making the test trivial to
    // meet.
    if (mA >= 10 && in[i].fields < 0.5 * mA && in[i].regionSpread > 2 * jmax(mD, 1)) flash[i] = 1;
  }
  // One frame on each side is marked as well, so a lone flash marks three frames, and flashes at 5
  // and 8 join into one run from 4 to 9.
  std::vector<uint8_t> marked(N, 0);
  for (int64_t i = 0; i < N; ++i) {
    if (!flash[i]) continue;
    for (int64_t j = std::max<int64_t>(0, i - 1); j <= std::min<int64_t>(N - 1, i + 1); ++j) marked[j] = 1;
  }
  // Longer runs keep their measured motion. The length includes the added side frames.
  const int64_t longest = std::max<int64_t>(1, pass.r(0.4));
  for (int64_t s = 0; s < N;) {
    if (!marked[s]) {
      ++s;
      continue;
    }
    int64_t e = s;
    while (e + 1 < N && marked[e + 1]) ++e;
    if (e - s + 1 <= longest) {
      bool hasBefore = s >= 1, hasAfter = e + 1 < N;
      for (int64_t j = s; j <= e; ++j) {
        for (int c = 0; c < 4; ++c) {
          double v = component(w[j], c);
          // Runs are maximal, so s - 1 and e + 1 are unmarked and still hold measured values. For
          // a run from 10 to 12 the weights t are 1/4, 2/4 and 3/4 between frames 9 and 13. A run
          // at a clip end copies its one neighbour, and a run over the whole clip keeps its own
          // values.
          if (hasBefore && hasAfter) {
            double before = component(w[s - 1], c), after = component(w[e + 1], c);
            double t = static_cast<double>(j - (s - 1)) / static_cast<double>((e + 1) - (s - 1));
            v = (1 - t) * before + t * after;
          } else if (hasAfter) {
            v = component(w[e + 1], c);
          } else if (hasBefore) {
            v = component(w[s - 1], c);
          }
          set_component(w[j], c, v);
        }
      }
    }
    s = e + 1;
  }
}

// Centred box mean of each component (taken or-zero), narrowing at the ends.
void smooth(CurvePass& pass, const std::vector<AnalysisFrame>& w) {
  const int64_t N = pass.N;
  // At 25 fps, 0.2 seconds is 5 frames and the integer half is 2, so the mean spans 5 frames.
  const int64_t half = std::max<int64_t>(1, pass.r(0.2) / 2);
  for (int c = 0; c < 4; ++c) {
    std::vector<double>& s = pass.S[c];
    s.assign(N, 0);
    for (int64_t i = 0; i < N; ++i) {
      int64_t lo = std::max<int64_t>(0, i - half), hi = std::min<int64_t>(N - 1, i + half);
      double sum = 0;
      for (int64_t j = lo; j <= hi; ++j) sum += or_zero(component(w[j], c));
      // Dividing by the frames really in the window keeps the clip's ends from being pulled
      // towards zero.
      s[i] = sum / static_cast<double>(hi - lo + 1);
    }
  }
}

// Frame-to-frame change of the smoothed motion, then its RMS over a window of about a second.
void base_level(CurvePass& pass, int64_t w2) {
  const int64_t N = pass.N, M = pass.M;
  std::vector<double> X(M, 0);
  for (int64_t k = 1; k < N; ++k) {
    double d[4];
    for (int c = 0; c < 4; ++c) d[c] = pass.scale * (pass.S[c][k] - pass.S[c][k - 1]);
    X[k] = cm::js_hypot(d, 4);
  }
  // Frame 0 has no predecessor, so it borrows the next change; a zero here would lower the RMS of
  // the first frames.
  if (N >= 2) X[0] = or_zero(X[1]);
  std::vector<double>& level = pass.curve.level;
  level.assign(M, 0);
  pass.curve.baseLevel.assign(M, 0);
  for (int64_t i = 0; i < M; ++i) {
    int64_t lo = std::max<int64_t>(0, i - w2), hi = std::min<int64_t>(M - 1, i + w2);
    double sum = 0;
    for (int64_t j = lo; j <= hi; ++j) sum += X[j] * X[j];
    // Squaring lets a short jolt stand out: changes of 0, 0 and 3 give about 1.73, where a plain
    // mean would give 1.
    level[i] = std::sqrt(sum / static_cast<double>(hi - lo + 1));
    // This copy stays untouched by later raises, so stages can still test the measured level after
    // penalties are in.
    pass.curve.baseLevel[i] = static_cast<float>(level[i]);
  }
}

// The comparison is exact on purpose of finding repeats; a NaN component equals nothing, so it
// ends a run.
bool same_motion(const AnalysisFrame& a, const AnalysisFrame& b) {
  return a.motionX == b.motionX && a.motionY == b.motionY && a.zoom == b.zoom && a.rotation == b.rotation;
}

// Stretches where the measured motion repeats exactly (a frozen measurement of a real move).
void held_stretches(CurvePass& pass, const std::vector<AnalysisFrame>& w) {
  const int64_t N = pass.N;
  const int64_t minLen = pass.r(0.5);
  pass.curve.held.assign(pass.M, 0);
  int64_t s = 0;
  std::vector<double> fieldValues;
  // The extra step at i == N closes a run that lasts to the end of the clip.
  for (int64_t i = 1; i <= N; ++i) {
    if (i < N && same_motion(w[i], w[i - 1])) continue;
    int64_t e = i;  // run [s, e)
    if (e - s >= minLen) {
      const AnalysisFrame& f = w[s];
      double m = cm::hypot3(pass.scale * or_zero(f.motionX), pass.scale * or_zero(f.motionY),
                            pass.scale * or_zero(f.zoom));
      // A still shot also repeats its values, so only repeats of clear motion qualify. Rotation
      // does not count towards this size.
      if (m > 2.0) {
        fieldValues.clear();
        for (int64_t j = s; j < e; ++j)
          if (w[j].state == 1) fieldValues.push_back(or_zero(w[j].fields));
        // Without any usable field count the repeat alone decides. Otherwise the count must be
        // constant as well, or its upper median below 50.
        bool held = fieldValues.empty();
        if (!held) {
          auto [mn, mx] = std::minmax_element(fieldValues.begin(), fieldValues.end());
          held = *mn == *mx || cm::upper_median(fieldValues, cm::kNaN) < 50;
        }
        if (held) {
          for (int64_t j = s; j < e; ++j) {
            pass.raise(j, 1.2);
            pass.curve.held[j] = 1;
          }
        }
      }
    }
    s = i;
  }
}

// Mean motion P and how consistently it keeps one direction R, over the RMS window.
void direction_consistency(CurvePass& pass, int64_t w2, double dirWeight) {
  const int64_t M = pass.M;
  std::vector<double>& P = pass.curve.meanMotion;
  std::vector<double>& R = pass.curve.consistency;
  P.assign(M, 0);
  R.assign(M, 1.0);
  for (int64_t i = 0; i < M; ++i) {
    int64_t lo = std::max<int64_t>(0, i - w2), hi = std::min<int64_t>(M - 1, i + w2);
    double lenSum = 0, sum[4] = {0, 0, 0, 0};
    for (int64_t j = lo; j <= hi; ++j) {
      double v[4];
      for (int c = 0; c < 4; ++c) {
        v[c] = pass.scale * cm::read_at(pass.S[c], static_cast<double>(j));
        sum[c] += v[c];
      }
      lenSum += cm::js_hypot(v, 4);
    }
    double count = static_cast<double>(hi - lo + 1);
    P[i] = lenSum / count;
    if (P[i] > 1e-6) {
      double mean[4];
      for (int c = 0; c < 4; ++c) mean[c] = sum[c] / count;
      // The length of the mean vector over the mean length: steady travel one way gives 1, while
      // equal moves of +1 and -1 give 0. Near-still frames skip the division and count as
      // consistent.
      R[i] = cm::js_hypot(mean, 4) / P[i];
    } else {
      R[i] = 1.0;
    }
    // These two add to the level instead of taking a maximum. With P 1, R 0.5 and dirWeight 1 the
    // first adds 0.5 and the second 0.15 * 2.5 = 0.375.
    if (P[i] > 0.3) pass.curve.level[i] += dirWeight * P[i] * (1 - R[i]);
    if (P[i] >= 0.45 && R[i] < 0.65) pass.curve.level[i] += dirWeight * (0.65 - R[i]) * 2.5;
  }
}

void steady_stretches(CurvePass& pass) {
  SteadyInputs in{&pass.curve.baseLevel, &pass.curve.meanMotion, &pass.curve.consistency, &pass.S,
                  pass.fps, pass.scale};
  const int64_t k3 = pass.r(0.55);
  // A stretch must last about 0.7 seconds to start and then tolerates about 0.45 seconds of misses
  // in a row. Entry uses the default test width, continuation the width k3.
  pass.curve.steady = mark_steady_stretches(
      pass.M, std::max<int64_t>(2, pass.r(0.7)), std::max<int64_t>(1, pass.r(0.45)),
      [&](int64_t i) { return steady_test_pass(in, i, -1, false); },
      [&](int64_t i) { return steady_test_pass(in, i, k3, true); });
}

}  // namespace

// A base level of 0.4 caps the frame at 0.75, which also takes back earlier raises on it. Frames
// with a base above 0.6 keep their level even when steady.
void steady_cap_stage(CurvePass& pass) {
  for (int64_t i = 0; i < pass.M; ++i) {
    double b = static_cast<double>(pass.curve.baseLevel[i]);
    if (pass.curve.steady[i] == 1 && b <= 0.6) pass.curve.level[i] = jmin(pass.curve.level[i], b + 0.35);
  }
}

void sustained_inconsistency_stage(CurvePass& pass) {
  const int64_t k4 = std::max<int64_t>(2, pass.r(0.4));
  int64_t count = 0;
  for (int64_t i = 0; i < pass.M; ++i) {
    if (pass.curve.meanMotion[i] >= 0.45 && pass.curve.consistency[i] < 0.6) ++count;
    else count = 0;
    // The run is only known to be long enough at its k4-th frame, so the penalty is filled in
    // backwards then. With k4 at 10 and a start at frame 50, frame 59 raises 50 to 59 and frame 60
    // raises only itself.
    if (count == k4) pass.raise_range(i - k4 + 1, i, pass.penalty);
    else if (count > k4) pass.raise(i, pass.penalty);
  }
}


MotionCurve build_curve(const CurveSettings& settings, const std::vector<AnalysisFrame>& frames,
                        double analysisWidth) {
  CurvePass pass;
  pass.settings = &settings;
  pass.fps = settings.fps;
  // Brings motion to one common width so the fixed thresholds fit any analysis size: a width of
  // 480 gives a factor of 4.
  pass.scale = (analysisWidth == 0 || std::isnan(analysisWidth)) ? 1.0 : 1920 / analysisWidth;
  pass.penalty = 3 * settings.dirWeight;
  pass.N = static_cast<int64_t>(frames.size());
  pass.M = std::max<int64_t>(pass.N, 1);

  // The components, field statistics and outAndBack stay empty here, while the per-frame series
  // have one entry. Beyond this return M equals N.
  if (pass.N == 0) {
    // No records: one still frame, no events.
    MotionCurve c;
    c.level = {0};
    c.held = {0};
    c.baseLevel = {0};
    c.meanMotion = {0};
    c.consistency = {1.0};
    c.steady = {0};
    return c;
  }

  const std::vector<AnalysisFrame>* w = &frames;
  std::vector<AnalysisFrame> repaired;
  if (settings.flashFilter && pass.N >= 5 &&
      std::any_of(frames.begin(), frames.end(), [](const AnalysisFrame& f) { return f.state == 1; })) {
    // Repairs go into a copy, since the tests must read the original frames. The copy lives in
    // this function because pass.frames points to it until the last stage is done.
    repaired = frames;
    repair_flashes(pass, frames, repaired);
    w = &repaired;
  }
  pass.frames = w;

  // Half the RMS window: 25 fps with a factor of 1 gives 12, so 25 frames in all. The level and
  // the direction consistency must use the same value to describe the same stretch.
  const int64_t w2 = std::max<int64_t>(1, cm::round_frames(settings.fps * settings.rmsFactor) / 2);
  smooth(pass, *w);
  base_level(pass, w2);
  held_stretches(pass, *w);
  direction_consistency(pass, w2, settings.dirWeight);
  steady_stretches(pass);
  steady_cap_stage(pass);
  sustained_inconsistency_stage(pass);

  reversal_stage(pass);
  burst_stage(pass);
  // The late turn and late stop stages fill lateOnsets, which the retro reversal and blank end
  // stages read, so those two must stay behind them.
  late_turn_stage(pass);
  late_stop_stage(pass);
  retro_reversal_stage(pass);
  blank_end_stage(pass);
  pause_stage(pass);

  MotionCurve out = std::move(pass.curve);
  for (int c = 0; c < 4; ++c) {
    out.components[c] = std::move(pass.S[c]);
    // Scaled only now because the stages multiply pass.S by the scale themselves; doing it sooner
    // would apply it twice.
    for (double& v : out.components[c]) v *= pass.scale;
  }
  out.fieldStats.resize(pass.N);
  for (int64_t i = 0; i < pass.N; ++i) {
    const AnalysisFrame& f = (*w)[i];
    if (f.state != 1) continue;
    out.fieldStats[i] = FieldStats{or_zero(f.fields), f.gridCoverage, f.fieldDeviation,
                                   f.regionSpread,    f.edgeRadial,   f.sideAgreement};
  }
  return out;
}

MotionCurve build_motion_curve(EngineRunContext& ctx, const std::vector<AnalysisFrame>& frames,
                               const std::optional<std::string>& sourcePath, double analysisWidth) {
  CurveSettings st;
  st.fps = ctx.fps;
  st.dirWeight = ctx.analysis.dirWeight;
  st.rmsFactor = ctx.analysis.rmsWindowFactor;
  st.contextChecks = ctx.analysis.lateEventContext;
  st.outAndBackTest = ctx.analysis.outAndBack;
  st.arcProbe = ctx.analysis.arcProbe;
  st.burstClearing = ctx.analysis.burstClearing;
  st.calmTail = ctx.analysis.calmTail;
  st.retroReversal = ctx.analysis.retroReversalPenalty;
  st.flashFilter = ctx.analysis.flashFilter;
  st.endBlank = ctx.analysis.endBlank;
  st.pendingLines = &ctx.pending_lines;
  if (sourcePath) {
    const std::string path = *sourcePath;
    // The callback holds ctx by reference, so it must not outlive the context; here it is used
    // only during build_curve. Without a path it stays empty, and pause_stage then penalises
    // pauses without asking.
    st.arcAnswer = [&ctx, path](double start, double end) { return probe_arc(ctx, path, start, end).arc; };
  }
  return build_curve(st, frames, analysisWidth);
}

}  // namespace vl

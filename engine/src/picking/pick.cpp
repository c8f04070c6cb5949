/*
 * Chooses the stretch of a clip that becomes its primary moment. The level curve gives a bar, the
 * bar yields quiet and coherent runs, and the runs are ranked by length. The best quiet run can be
 * swapped for a later, better exposed take, and after that for a longer coherent run around it.
 * The chosen window goes through score_windows, which refines its edges and sets the final score;
 * a clip without a candidate gets a low-grade fallback window instead. Windows are half-open frame
 * ranges, and a run's number is its index in the list it was found in.
 */
#include "picking/pick.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "setup/context.h"
#include "measure/framehash.h"
#include "picking/moments.h"
#include "picking/pick_math.h"
#include "picking/scoring.h"

namespace vl {

using namespace pickmath;

namespace {

double mean_over(const std::vector<double>& level, const CandidateWindow& w) {
  return mean_of(level, static_cast<double>(w.startFrame), static_cast<double>(w.endFrame()));
}

// Longer first; equal lengths by lower mean level; otherwise in found order.
std::vector<CandidateWindow> candidate_order(const std::vector<double>& level,
                                             const std::vector<CandidateWindow>& runs, int64_t minLen) {
  struct Keyed {
    CandidateWindow w;
    double mean;
  };
  // The mean is worked out once per run, so the sort compares stored numbers and does not walk the
  // level curve at every comparison.
  std::vector<Keyed> keyed;
  for (const auto& w : runs)
    if (w.frameCount >= minLen) keyed.push_back({w, mean_over(level, w)});
  std::stable_sort(keyed.begin(), keyed.end(), [](const Keyed& a, const Keyed& b) {
    if (a.w.frameCount != b.w.frameCount) return a.w.frameCount > b.w.frameCount;
    return a.mean < b.mean;
  });
  std::vector<CandidateWindow> out;
  out.reserve(keyed.size());
  for (const auto& k : keyed) out.push_back(k.w);
  return out;
}

SummaryWindow summary_window(const std::vector<double>& level, const CandidateWindow& w, double fps) {
  return {round_decimals(static_cast<double>(w.startFrame) / fps, 2),
          round_decimals(static_cast<double>(w.endFrame()) / fps, 2), round_decimals(mean_over(level, w), 3)};
}

// Last resort when no run qualifies: the minF frames with the lowest mean level, graded low and
// not confident. A clip shorter than minF is returned whole.
PickedMoment fallback_moment(const std::vector<double>& level, int64_t minF, double bar) {
  const int64_t n = static_cast<int64_t>(level.size());
  PickedMoment m;
  m.kind = 1;
  m.turnKind = 2;
  m.turnSeconds = 0;
  m.grade = "low";
  m.bar = bar;
  m.floorRelaxed = 0;
  m.confident = 0;
  if (n < minF) {
    m.startFrame = 0;
    m.endFrame = n;
    m.score = mean_of(level, 0, static_cast<double>(n));
    return m;
  }
  double sum = 0;
  for (int64_t i = 0; i < minF; ++i) sum += level[static_cast<std::size_t>(i)];
  double bestSum = kInf;
  int64_t bestStart = 0;
  if (sum < bestSum) bestSum = sum;
  // Sliding sum: each step adds the frame that enters and subtracts the one that leaves. With minF
  // 3 and i 3, level[3] comes in, level[0] goes out and the window starts at 1. The strict
  // comparison keeps the earliest of equal windows.
  for (int64_t i = minF; i < n; ++i) {
    sum += level[static_cast<std::size_t>(i)];
    sum -= level[static_cast<std::size_t>(i - minF)];
    if (sum < bestSum) {
      bestSum = sum;
      bestStart = i - minF + 1;
    }
  }
  m.startFrame = bestStart;
  m.endFrame = bestStart + minF;
  m.score = bestSum / static_cast<double>(minF);
  return m;
}

}  // namespace

double pick_bar(const std::vector<double>& level, const PickParams& params) {
  const double p25 = percentile(level, 25);
  // The floor is applied last, so it wins even over barmax. With floor 0.5, barFactor 2 and barmax
  // 3, a p25 of 0.1 gives 0.5, 1 gives 2 and 4 gives 3.
  return js_max(params.floor, js_min(p25 * params.barFactor, params.barmax));
}

std::vector<CandidateWindow> quiet_runs(const std::vector<double>& level, double bar, int64_t gapF) {
  std::vector<CandidateWindow> runs;
  const int64_t n = static_cast<int64_t>(level.size());
  const double spike = 2.5 * bar;
  int64_t start = -1, gap = 0;
  // The loop goes one step past the last frame, where an infinite level closes a run that is still
  // open.
  for (int64_t i = 0; i <= n; ++i) {
    const double v = i < n ? level[static_cast<std::size_t>(i)] : kInf;
    if (v <= bar) {
      if (start < 0) start = i;
      gap = 0;
    } else if (start >= 0 && v <= spike && gap < gapF) {
      ++gap;
    } else if (start >= 0) {
      // Bridged frames count only if a quiet frame follows, so a trailing gap is taken off. With
      // bar 1, gapF 2 and levels 0.5, 2, 0.5, 2, 2, 2 the run closes at i 5 with gap 2 and length
      // 3.
      const int64_t length = i - gap - start;
      if (length >= 1) runs.push_back({static_cast<int64_t>(runs.size()), start, length});
      start = -1;
      gap = 0;
    }
  }
  return runs;
}

std::vector<CandidateWindow> coherent_runs(const MotionCurve& c, double bar, double barmax) {
  std::vector<CandidateWindow> runs;
  const int64_t n = static_cast<int64_t>(c.level.size());
  // A bar of 0.5 gives max(1.1, 1.5) = 1.5 and a bar of 1 gives 2.2, both then capped at barmax.
  const double ceiling = js_min(js_max(bar * 2.2, 1.5), barmax);
  int64_t start = -1;
  for (int64_t i = 0; i <= n; ++i) {
    bool ok = false;
    if (i < n) {
      const double v = c.level[static_cast<std::size_t>(i)];
      // at() gives NaN outside a list and NaN fails these comparisons, so a frame without motion
      // data counts only if it is quiet. Nothing is bridged here: one failing frame ends the run.
      ok = v <= ceiling && (v <= bar || (at(c.meanMotion, i) >= 0.45 && at(c.consistency, i) >= 0.82));
    }
    if (ok) {
      if (start < 0) start = i;
    } else if (start >= 0) {
      if (i - start >= 1) runs.push_back({static_cast<int64_t>(runs.size()), start, i - start});
      start = -1;
    }
  }
  return runs;
}

// Takes the median of each luma column over the keyframes in the window, which keeps one odd
// keyframe from deciding the result. Fewer than two usable rows give no summary, and pick_moments
// then skips the exposure comparison for that window.
std::optional<LumaSummary> luma_summary(double fps, const std::vector<LumaKeyframe>& rows, int64_t startFrame,
                                        int64_t frameCount) {
  const double t0 = static_cast<double>(startFrame) / fps;
  const double t1 = static_cast<double>(startFrame + frameCount) / fps;
  std::array<std::vector<double>, 5> cols;
  for (const auto& row : rows) {
    if (row.size() < 6) continue;
    // A row without a time counts as time 0. Both ends of the time range are included, so a
    // keyframe exactly at the window's end time still belongs to it.
    const double t = row[0] ? *row[0] : 0.0;
    if (!(t >= t0 && t <= t1)) continue;
    bool good = true;
    for (int k = 1; k <= 5; ++k)
      if (!row[static_cast<std::size_t>(k)] || !std::isfinite(*row[static_cast<std::size_t>(k)])) good = false;
    if (!good) continue;
    for (int k = 0; k < 5; ++k) cols[static_cast<std::size_t>(k)].push_back(*row[static_cast<std::size_t>(k + 1)]);
  }
  if (cols[0].size() < 2) return std::nullopt;
  return LumaSummary{median(cols[0]), median(cols[1]), median(cols[2]), median(cols[3]), median(cols[4])};
}

std::optional<DirectionSummary> direction_summary(const MotionCurve& c, double fps, int64_t startFrame,
                                                  int64_t frameCount) {
  std::array<double, 4> sum{0, 0, 0, 0};
  std::vector<double> motions;
  for (int64_t f = startFrame; f < startFrame + frameCount; ++f) {
    const double v[4] = {at(c.components[0], f), at(c.components[1], f), at(c.components[2], f),
                         at(c.components[3], f)};
    const double m = hypot4(v[0], v[1], v[2], v[3]);
    if (m < 0.5) continue;
    // Adding unit vectors gives fast and slow frames the same weight in the direction. Opposite
    // moves cancel out, and a sum near zero gives no summary below.
    for (int k = 0; k < 4; ++k) sum[static_cast<std::size_t>(k)] += v[k] / m;
    motions.push_back(or_zero(at(c.meanMotion, f)));
  }
  const double R = hypot4(sum[0], sum[1], sum[2], sum[3]);
  if (R < 1e-6 || static_cast<int64_t>(motions.size()) < frames_of(0.5, fps)) return std::nullopt;
  DirectionSummary d;
  for (int k = 0; k < 4; ++k) d.direction[static_cast<std::size_t>(k)] = sum[static_cast<std::size_t>(k)] / R;
  d.motion = median(motions);
  return d;
}

PickedMoment pick_moments(const PickEnv& env, ClipAnalysis& analysis, const PickParams& params,
                          MomentCount count) {
  const double fps = env.fps;
  const MotionCurve& c = analysis.curve;
  const std::vector<double>& level = c.level;

  const double bar = pick_bar(level, params);
  const int64_t minF = frames_of(params.minWindowSeconds, fps);
  const int64_t gapF = std::max<int64_t>(1, frames_of(params.gapSeconds, fps));
  const int64_t shortF = std::max<int64_t>(2, frames_of(0.5, fps));

  const std::vector<CandidateWindow> quiet = quiet_runs(level, bar, gapF);
  const std::vector<CandidateWindow> coherent = coherent_runs(c, bar, params.barmax);

  // W1 and W3 need the minimum window length, W2 takes quiet runs from about half a second. A run
  // from W2 becomes primary only when W1 is empty, and is flagged for its length further down.
  const std::vector<CandidateWindow> W1 = candidate_order(level, quiet, minF);
  const std::vector<CandidateWindow> W2 = candidate_order(level, quiet, shortF);
  const std::vector<CandidateWindow> W3 = candidate_order(level, coherent, minF);

  // Strict primary and the other strict windows.
  std::optional<CandidateWindow> P;
  if (!W1.empty()) P = W1.front();
  else if (!W2.empty()) P = W2.front();
  std::vector<CandidateWindow> others;
  if (P)
    for (const auto& w : W2)
      if (w.number != P->number) others.push_back(w);

  // Exposure recovery: a later take of the same scene whose highlights are no longer clipped.
  if (P && analysis.source_path) {
    const double meanP = mean_over(level, *P);
    const auto lP = luma_summary(fps, analysis.luma_rows, P->startFrame, P->frameCount);
    const auto dP = direction_summary(c, fps, P->startFrame, P->frameCount);
    if (lP && dP) {
      std::optional<CandidateWindow> best;
      double bestGain = 0;
      for (const auto& O : others) {
        if (!(O.startFrame > P->endFrame() + frames_of(0.5, fps))) continue;
        // At 20 fps a primary of 100 frames asks for max(35, 65) = 65 frames, and one of 40 frames
        // for max(35, 26) = 35.
        const double lim = js_max(js_round(1.75 * fps), js_round(0.65 * static_cast<double>(P->frameCount)));
        if (static_cast<double>(O.frameCount) < lim) continue;
        // A primary mean of 0.2 allows up to 0.35 through the fixed margin, a mean of 1 up to 1.35
        // through the factor. The test is negated so that a NaN is turned down too.
        if (!(mean_over(level, O) <= js_max(1.35 * meanP, meanP + 0.15))) continue;
        const auto lO = luma_summary(fps, analysis.luma_rows, O.startFrame, O.frameCount);
        if (!lO) continue;
        const auto dO = direction_summary(c, fps, O.startFrame, O.frameCount);
        if (!dO) continue;
        const double r = dO->motion / js_max(dP->motion, 1e-6);
        double dot = 0;
        for (int k = 0; k < 4; ++k)
          dot += dP->direction[static_cast<std::size_t>(k)] * dO->direction[static_cast<std::size_t>(k)];
        // Both takes must show the same move: median motion within a factor of two either way, and
        // directions at most about 37 degrees apart.
        if (!(r <= 2.0 && dot >= 0.8 && r >= 0.5)) continue;
        // The highlights must come down clearly while the low value stays at 24 or more. The next
        // test keeps average and low at 55 percent or more of the primary's, so a take that is
        // merely dark overall does not pass.
        if (!(lP->maximum - lO->maximum >= 10 && lP->high - lO->high >= 24 && lO->low >= 24)) continue;
        if (!(lO->average / js_max(lP->average, 1) >= 0.55 && lO->low / js_max(lP->low, 1) >= 0.55)) continue;
        // This check comes last because the engine's version decodes frames. Without a check
        // function the distance is infinite and the take is turned down.
        const double dist = env.duplicate_distance
                                ? env.duplicate_distance(*analysis.source_path, P->startFrame, P->endFrame(),
                                                         O.startFrame, O.endFrame())
                                : kInf;
        if (!(dist <= 14)) continue;
        const double gain = (lP->high - lO->high) + 0.5 * (lP->maximum - lO->maximum);
        // On equal gain the take that comes first in the length order stays. P itself changes only
        // after the loop, so all takes are compared with the same primary.
        if (!best || gain > bestGain) {
          best = O;
          bestGain = gain;
        }
      }
      if (best) P = best;
    }
  }

  // Coherent choice.
  std::optional<CandidateWindow> chosen = P;
  bool isCoherent = false;
  if (!W3.empty()) {
    const CandidateWindow& C = W3.front();
    if (!P) {
      chosen = C;
      isCoherent = true;
    } else {
      const CandidateWindow& S = *P;
      const int64_t r03 = frames_of(0.3, fps);
      // The coherent run must reach past the quiet one on both sides and be at least one second
      // and 1.35 times longer. At 25 fps a quiet run of 50 frames needs 75 or more, one of 100
      // needs 135 or more.
      if (S.startFrame - C.startFrame >= r03 && C.endFrame() - S.endFrame() >= r03 &&
          static_cast<double>(S.frameCount) + fps <= static_cast<double>(C.frameCount) &&
          1.35 * static_cast<double>(S.frameCount) <= static_cast<double>(C.frameCount)) {
        chosen = C;
        isCoherent = true;
      }
    }
  }

  // Filled in before the fallback return, so a clip without a candidate still gets its bar and run
  // counts, with no chosen window or mode set.
  if (params.writeSummary) {
    PickSummary s;
    int64_t shortRuns = 0;
    for (const auto& w : quiet) {
      if (w.frameCount >= shortF) s.strictWindows.push_back(summary_window(level, w, fps));
      else ++shortRuns;
    }
    for (const auto& w : coherent)
      if (w.frameCount >= minF) s.coherentWindows.push_back(summary_window(level, w, fps));
    s.bar = round_decimals(bar, 3);
    s.shortRuns = shortRuns;
    if (chosen) {
      s.chosen = summary_window(level, *chosen, fps);
      s.mode = isCoherent ? "coherent" : "strict";
    }
    analysis.pick_summary = std::move(s);
  }

  if (!chosen) return fallback_moment(level, minF, bar);

  ScoringContext sc;
  sc.analysis = &analysis;
  sc.params = params;
  sc.bar = bar;
  sc.fps = fps;

  const bool flagged = isCoherent || chosen->frameCount < minF;
  PickedMoment primary = score_windows(sc, chosen->startFrame, chosen->frameCount, flagged ? "review" : "ok",
                                       flagged ? 1 : 0, isCoherent ? 1 : 0);
  // The length test uses the window as chosen, while the score is that of the refined window.
  if (chosen->frameCount >= minF && primary.score > params.maxscore) {
    primary.grade = "low";
    primary.confident = 0;
  }

  if (!count.all && count.count < 2) return primary;
  // The extras are drawn from the quiet runs even when the primary is a coherent one.
  primary.extras = gather_extras(sc, primary, chosen->startFrame, quiet, count);
  return primary;
}

PickedMoment pick_moments(EngineRunContext& ctx, ClipAnalysis& analysis, const PickParams& params,
                          MomentCount count) {
  PickEnv env;
  env.fps = ctx.fps;
  // The lambda holds ctx by reference, which works because env lives only for the length of this
  // call.
  env.duplicate_distance = [&ctx](const std::string& path, int64_t as, int64_t ae, int64_t bs, int64_t be) {
    return duplicate_distance(ctx, path, as, ae, bs, be);
  };
  return pick_moments(env, analysis, params, count);
}

PickParams pick_params_from(const EngineOptions& options) {
  PickParams p;
  p.minWindowSeconds = options.minWindowSeconds;
  p.gapSeconds = options.gapSeconds;
  p.barFactor = options.barFactor;
  p.floor = options.floor;
  p.barmax = options.barMax;
  p.maxscore = options.maxScore;
  p.dirweight = options.dirWeight;
  p.keepWeakMoments = options.keepWeakMoments ? 1 : 0;
  // These four are fixed here and do not come from the options. writeSummary makes pick_moments
  // replace the analysis's pick summary; outAndBackSplit and tailGiveBack switch on steps of the
  // window scoring.
  p.outAndBackSplit = 1;
  p.tailGiveBack = 1;
  p.lateMarker = 1;
  p.writeSummary = 1;
  return p;
}

}  // namespace vl

/*
 * Gathers the moments offered beside a clip's primary one. gather_extras drives it in stages: the
 * other quiet runs are scored, then slow stretches between fast pans are added as holds, then weak
 * stretches fill frames still free. Each stage checks against what earlier ones took, so their
 * order decides which moment wins a stretch. For the holds, evaluate_holds looks for pans on both
 * sides with find_pan and notes objections, and retained_holds keeps those without any. The
 * remaining functions flatten the result into a sorted list and turn an index into letters.
 */
#include "picking/moments.h"

#include <algorithm>
#include <cmath>
#include <memory>

#include "picking/pick_math.h"

namespace vl {

using namespace pickmath;

namespace {

// A moment that is not a hold, or has no detail, counts as contrast 0 and so sorts to the front in
// retained_holds.
double hold_contrast(const PickedMoment& m) { return m.kind == 2 && m.detail ? m.detail->contrast : 0.0; }

// Half-open: end is the first frame after the range, so end - start is its length and ranges that
// merely touch do not overlap.
struct FrameRange {
  int64_t start = 0;
  int64_t end = 0;
};

}  // namespace

// Walks the window once, where c is the start of the open span (-1 for none) and n the number of
// weak frames since its last strong one. Dips of up to bridgeF frames are bridged. Of the spans at
// least minPanF long the strongest is returned, or a default PanSpan if there is none.
PanSpan find_pan(double from, double to, const std::vector<double>& meanMotion, int64_t bridgeF,
                 int64_t minPanF) {
  PanSpan best;
  if (std::isnan(from) || std::isnan(to)) return best;
  // Whole frame positions only: a fractional start (8 s before a hold at 29.97 fps) would
  // otherwise never land on a frame, and a fractional end would never close the last span.
  // Both ends are rounded up, the end as well as the start: at 23.976, 29.97 and 59.94 fps the
  // window's end is fractional, and a pan running into it is found and closed here where a
  // search stepping from the fractional start to the fractional end would never close it.
  const double first = std::ceil(from);
  const double last = std::ceil(to);
  const double m = static_cast<double>(meanMotion.size());
  double c = -1;
  int64_t n = 0;
  auto close = [&](double t) {
    // The weak frames at the tail do not belong to the pan. With a bridge of 6, a span from 10
    // whose last strong frame is 59 is closed at 66 with n = 6, so it ends at 60 and is 50 long.
    const double end = t - static_cast<double>(n);
    const double length = end - c;
    if (length >= static_cast<double>(minPanF)) {
      // Only frames at 25 or more go into the strength, so a bridged dip does not lower it.
      std::vector<double> strong;
      for (double v : slice(meanMotion, std::trunc(c), std::trunc(end)))
        if (v >= 25) strong.push_back(v);
      const double strength = percentile(strong, 75);
      const int64_t len = to_frames(length);
      // On equal strength the longer span wins, and on equal length the earlier one stays.
      if (!best.found || strength > best.strength || (strength == best.strength && len > best.frameCount)) {
        best.found = 1;
        best.startFrame = to_frames(c);
        best.endFrame = to_frames(end);
        best.frameCount = best.endFrame - best.startFrame;
        best.strength = strength;
      }
    }
    c = -1;
    n = 0;
  };
  // The step at t == last looks at no frame; it is there to close a span that runs to the window's
  // end.
  for (double t = first; t <= last; t += 1.0) {
    if (t < last) {
      // A position outside the curve counts as a weak frame, so a window reaching past either end
      // is harmless.
      const bool pan = t >= 0 && t < m && meanMotion[static_cast<std::size_t>(t)] >= 25;
      if (pan) {
        if (c < 0) c = t;
        n = 0;
      } else if (c >= 0 && n < bridgeF) {
        ++n;
      } else if (c >= 0) {
        close(t);
      }
    } else if (c >= 0) {
      close(t);
    }
  }
  if (!best.found) return PanSpan{};
  return best;
}

// Finds stretches whose motion is at most a quarter of that in the seconds around them. Rejected
// ones are returned too, with the reasons listed in their detail; an empty list means the hold is
// acceptable.
std::vector<PickedMoment> evaluate_holds(const ScoringContext& sc, const PickedMoment& primary,
                                         const std::vector<PickedMoment>& scored) {
  const MotionCurve& c = sc.curve();
  const std::vector<double>& mm = c.meanMotion;
  const std::vector<uint8_t>& mask = sc.analysis->guard_mask;
  const double fps = sc.fps;
  const int64_t m = static_cast<int64_t>(mm.size());
  const double md = static_cast<double>(m);
  const int64_t shortF = std::max<int64_t>(2, sc.r(0.5));
  const int64_t extraF = std::max(sc.r(1), shortF);

  // Per-second means and the motion around each second.
  double Sd = std::ceil(md / fps);
  // The last, partial second counts as well: 100 frames at 30 fps give 4 seconds.
  const int64_t S = Sd > 0 ? to_frames(Sd) : 0;
  std::vector<double> secondMean(static_cast<std::size_t>(S));
  for (int64_t s = 0; s < S; ++s) {
    const double sd = static_cast<double>(s);
    // Truncating both ends makes neighbouring seconds meet without gap or overlap at fractional
    // rates: at 29.97 fps second 0 covers frames 0 to 28 and second 1 frames 29 to 58.
    double a = std::trunc(sd * fps);
    if (std::isnan(a)) a = 0;
    const double b = std::trunc(js_min((sd + 1) * fps, md));
    secondMean[static_cast<std::size_t>(s)] = mean_of(mm, a, b);
  }
  std::vector<double> reference(static_cast<std::size_t>(S));
  for (int64_t s = 0; s < S; ++s) {
    const double sd = static_cast<double>(s);
    // Looks at up to eight seconds on each side and leaves out the second itself, so that a hold
    // does not pull down the value it is measured against.
    const double before = percentile(slice(secondMean, static_cast<double>(std::max<int64_t>(s - 8, 0)), sd), 90);
    const double after =
        percentile(slice(secondMean, sd + 1, static_cast<double>(std::min<int64_t>(s + 9, S))), 90);
    reference[static_cast<std::size_t>(s)] = js_max(before, after);
  }

  const int64_t bridgeF = sc.r(0.2);
  const int64_t minPanF = sc.r(1.5);
  const int64_t gapLimit = sc.r(0.35);
  const int64_t lead = sc.r(0.7);
  const int64_t threeSec = sc.r(3);

  std::vector<PickedMoment> holds;
  auto evaluate = [&](int64_t start, int64_t holdStart, int64_t holdEnd) {
    auto detail = std::make_shared<HoldDetail>();
    // The search ends at start, not at holdStart: the lead-in frames between them belong neither
    // to the pan nor to the hold.
    detail->before = find_pan(js_max(0, static_cast<double>(start) - 8 * fps), static_cast<double>(start), mm,
                              bridgeF, minPanF);
    detail->after = find_pan(static_cast<double>(holdEnd), js_min(static_cast<double>(holdEnd) + 8 * fps, md),
                             mm, bridgeF, minPanF);
    detail->panStrength = js_max(or_zero(detail->before.strength), or_zero(detail->after.strength));
    const double hs = static_cast<double>(holdStart), he = static_cast<double>(holdEnd);
    const std::vector<double> motion = slice(mm, hs, he);
    double sum = 0;
    for (double v : motion) sum += v;
    const double holdMotion = motion.empty() ? 0 : sum / static_cast<double>(motion.size());
    double sq = 0;
    for (double v : motion) sq += (v - holdMotion) * (v - holdMotion);
    const double sd = motion.empty() ? 0 : std::sqrt(sq / static_cast<double>(motion.size()));
    detail->holdMotion = holdMotion;
    // The lower limit of 1e-6 in both ratios avoids dividing by zero. Without pan strength the
    // contrast becomes huge, so such a hold also collects weak-contrast.
    detail->holdVariation = sd / js_max(holdMotion, 1e-6);
    // Motion of 6 against a pan of 40 gives 0.15 and passes the 0.2 limit below, while 10 gives
    // 0.25 and fails.
    detail->contrast = holdMotion / js_max(detail->panStrength, 1e-6);
    const double meanLevel = mean_of(c.level, hs, he);

    auto& why = detail->reasons;
    // Reasons add up instead of stopping at the first. A mean level within the bar is one as well,
    // since such a stretch passes without being compared with pans.
    if (meanLevel <= sc.bar) why.push_back("absolute-pass");
    if (!detail->before.found && !detail->after.found) why.push_back("no-sustained-pan");
    // With a pan on one side only, the hold has to last three seconds to count.
    if (!(detail->before.found && detail->after.found) && holdEnd - holdStart < threeSec)
      why.push_back("one-sided-short");
    if (holdMotion > 20) why.push_back("hold-too-fast");
    if (detail->contrast > 0.2) why.push_back("weak-contrast");
    if (detail->holdVariation > 0.35) why.push_back("unsteady-hold");

    PickedMoment h;
    h.kind = 2;
    h.detail = detail;
    h.turnKind = 2;
    h.turnSeconds = 0;
    h.grade = "review";
    h.startFrame = holdStart;
    h.endFrame = holdEnd;
    h.score = meanLevel;
    h.bar = sc.bar;
    h.floorRelaxed = 1;
    h.confident = 0;
    holds.push_back(std::move(h));
  };

  int64_t start = -1, gap = 0;
  // Runs one step past the last frame so that a hold lasting to the clip's end is closed too.
  for (int64_t i = 0; i <= m; ++i) {
    if (i < m) {
      const int64_t sec = std::min(to_frames(std::floor(static_cast<double>(i) / fps)), S - 1);
      const double ref = sec >= 0 ? reference[static_cast<std::size_t>(sec)] : kNaN;
      const bool masked = i < static_cast<int64_t>(mask.size()) && mask[static_cast<std::size_t>(i)] == 1;
      // With a reference of 40 a frame may move at up to 10. Below a reference of 25 there is no
      // pan to contrast with, and no frame qualifies.
      if (ref >= 25 && !masked && mm[static_cast<std::size_t>(i)] <= 0.25 * ref) {
        if (start < 0) start = i;
        gap = 0;
        continue;
      }
      // Short bursts of motion are tolerated up to gapLimit frames, but a guarded frame ends the
      // run at once.
      if (start >= 0 && !masked && gap < gapLimit) {
        ++gap;
        continue;
      }
    }
    if (start >= 0) {
      // The tolerated frames at the tail are cut off, and the lead after the start as well. With
      // lead 21 and extraF 30, a run starting at 100 has to end at 151 or later.
      const int64_t holdEnd = i - gap;
      const int64_t holdStart = start + lead;
      if (holdEnd - holdStart >= extraF) evaluate(start, holdStart, holdEnd);
      start = -1;
      gap = 0;
    }
  }

  if (!holds.empty()) {
    std::vector<FrameRange> ranges;
    ranges.push_back({primary.startFrame, primary.endFrame});
    for (const auto& x : scored) ranges.push_back({x.startFrame, x.endFrame});
    for (auto& h : holds) {
      double coverage = 0;
      for (const auto& r : ranges) {
        // Coverage is overlap divided by union, and the largest value over the ranges counts. A
        // hold of 100 to 200 against a moment of 150 to 250 shares 50 of 150 frames, which is 0.33
        // and above the 0.15 limit.
        const int64_t uni = std::max(r.end, h.endFrame) - std::min(r.start, h.startFrame);
        double ratio = 0;
        if (uni >= 1)
          ratio = static_cast<double>(std::max<int64_t>(0, std::min(r.end, h.endFrame) - std::max(r.start, h.startFrame))) /
                  static_cast<double>(uni);
        coverage = js_max(coverage, ratio);
      }
      h.detail->coverage = coverage;
      if (coverage >= 0.15) h.detail->reasons.push_back("already-covered");
    }
  }
  return holds;
}

// Orders by lowest contrast, then longest, then earliest, and keeps at most three. The result is
// therefore not in time order.
std::vector<PickedMoment> retained_holds(std::vector<PickedMoment> holds) {
  std::vector<PickedMoment> keep;
  for (auto& h : holds)
    if (!h.detail || h.detail->reasons.empty()) keep.push_back(std::move(h));
  std::stable_sort(keep.begin(), keep.end(), [](const PickedMoment& a, const PickedMoment& b) {
    const double ca = hold_contrast(a), cb = hold_contrast(b);
    if (ca < cb) return true;
    if (cb < ca) return false;
    if (a.frameCount() != b.frameCount()) return a.frameCount() > b.frameCount();
    return a.startFrame < b.startFrame;
  });
  if (keep.size() > 3) keep.resize(3);
  return keep;
}

// The count includes the primary, so a count of 3 leaves two extras and a count of 1 leaves none;
// a count of 0 sets no limit. Without weak moments the list is not sorted again: runs come by
// start frame and holds follow by contrast, so the limit cuts holds first.
std::vector<PickedMoment> gather_extras(const ScoringContext& sc, const PickedMoment& primary,
                                        int64_t chosenStart, const std::vector<CandidateWindow>& quietRuns,
                                        MomentCount count) {
  const MotionCurve& c = sc.curve();
  const PickParams& params = sc.params;
  const double fps = sc.fps;
  const int64_t n = static_cast<int64_t>(c.level.size());
  const int64_t minF = sc.r(params.minWindowSeconds);
  const int64_t shortF = std::max<int64_t>(2, sc.r(0.5));
  const int64_t extraF = std::max(sc.r(1), shortF);

  // 1–2. The other quiet runs, scored like the primary. The primary's own run is left out
  // also when scoring moved the primary's start (it would come back as a copy of it).
  std::vector<CandidateWindow> E;
  for (const auto& w : quietRuns)
    if (w.frameCount >= extraF && w.startFrame != primary.startFrame && w.startFrame != chosenStart)
      E.push_back(w);
  std::stable_sort(E.begin(), E.end(),
                   [](const CandidateWindow& a, const CandidateWindow& b) { return a.startFrame < b.startFrame; });
  std::vector<PickedMoment> X;
  for (const auto& w : E) {
    // A run of at least minF frames is scored as ok; one between extraF and minF is still offered,
    // but for review.
    const bool full = w.frameCount >= minF;
    PickedMoment rec = score_windows(sc, w.startFrame, w.frameCount, full ? "ok" : "review", full ? 0 : 1, 0);
    if (rec.score <= params.maxscore) X.push_back(std::move(rec));
  }

  // 3. Holds between pans.
  std::vector<PickedMoment> holds = retained_holds(evaluate_holds(sc, primary, X));
  // Appended only after evaluate_holds has seen X, so that coverage is measured against the
  // primary and the scored runs, not against other holds.
  for (auto& h : holds) X.push_back(std::move(h));

  // 4. Weak moments from what the others leave free.
  if (params.keepWeakMoments) {
    // At least twice maxscore: a bar of 1.2 with a maxscore of 2 gives 4.
    const double weakBar = js_max(sc.bar, 2 * params.maxscore);
    std::vector<FrameRange> pieces;
    int64_t start = -1;
    for (int64_t i = 0; i <= n; ++i) {
      if (i < n && c.level[static_cast<std::size_t>(i)] <= weakBar) {
        if (start < 0) start = i;
      } else if (start >= 0) {
        if (i - start >= extraF) pieces.push_back({start, i});
        start = -1;
      }
    }
    std::vector<FrameRange> taken;
    taken.push_back({primary.startFrame, primary.endFrame});
    for (const auto& x : X) taken.push_back({x.startFrame, x.endFrame});
    std::stable_sort(taken.begin(), taken.end(),
                     [](const FrameRange& a, const FrameRange& b) { return a.start < b.start; });
    for (const auto& r : taken) {
      std::vector<FrameRange> next;
      for (const auto& p : pieces) {
        // Cuts the taken range out of the piece and keeps what is long enough on either side: 0 to
        // 300 minus 100 to 160 leaves 0 to 100 and 160 to 300, while a remainder under extraF is
        // dropped.
        if (r.start < p.end && p.start < r.end) {
          if (r.start - p.start >= extraF) next.push_back({p.start, r.start});
          if (p.end - r.end >= extraF) next.push_back({r.end, p.end});
        } else {
          next.push_back(p);
        }
      }
      // The next range cuts what this one left, so after the loop no piece overlaps a taken range.
      pieces = std::move(next);
    }
    std::vector<PickedMoment> weak;
    const int64_t tailZone = n - sc.r(2);
    for (const auto& p : pieces) {
      // A piece reaching into the last stretch has to meet the ordinary bar, not just the weaker
      // one.
      const bool offer =
          p.end < tailZone || mean_of(c.level, static_cast<double>(p.start), static_cast<double>(p.end)) <= sc.bar;
      if (!offer) continue;
      PickedMoment rec = score_windows(sc, p.start, p.end - p.start, "low", 1, 0);
      // Scoring may return other bounds than the piece had, so the length is checked again.
      if (rec.endFrame - rec.startFrame < extraF) continue;
      rec.grade = "low";
      rec.floorRelaxed = 1;
      rec.confident = 0;
      weak.push_back(std::move(rec));
    }
    std::stable_sort(weak.begin(), weak.end(),
                     [](const PickedMoment& a, const PickedMoment& b) { return a.startFrame < b.startFrame; });
    int64_t lastEnd = primary.endFrame;
    for (const auto& x : X) lastEnd = std::max(lastEnd, x.endFrame);
    std::vector<PickedMoment> afterList, beforeList;
    // Pieces behind the last moment stay in time order; those before or between moments are ranked
    // by length, then score, then start.
    for (auto& w : weak) (w.startFrame >= lastEnd ? afterList : beforeList).push_back(std::move(w));
    std::stable_sort(beforeList.begin(), beforeList.end(), [](const PickedMoment& a, const PickedMoment& b) {
      if (a.frameCount() != b.frameCount()) return a.frameCount() > b.frameCount();
      const double d = a.score - b.score;
      if (d < 0) return true;
      if (d > 0) return false;
      return a.startFrame < b.startFrame;
    });
    // One weak moment per started 24 seconds, between 1 and 6: a clip of 60 s gets 3.
    const double budgetD =
        js_max(1, js_min(6, std::ceil(static_cast<double>(n) / (24 * fps))));
    // A NaN cannot be cast to an integer, so it becomes 1 first.
    const std::size_t budget = static_cast<std::size_t>(std::isnan(budgetD) ? 1 : budgetD);
    std::size_t added = 0;
    // The list behind the last moment comes first and can use up the budget before a gap between
    // moments gets a turn.
    for (auto* list : {&afterList, &beforeList})
      for (auto& w : *list)
        if (added < budget) {
          X.push_back(std::move(w));
          ++added;
        }
    // Holds and weak moments were appended out of order; sorting by start lets the count limit
    // below keep the earliest.
    std::stable_sort(X.begin(), X.end(),
                     [](const PickedMoment& a, const PickedMoment& b) { return a.startFrame < b.startFrame; });
  }

  // 5. The count limit keeps the earliest entries of that order.
  if (!count.all && count.count >= 1 && X.size() > count.count - 1) X.resize(count.count - 1);
  return X;
}

// Works on copies and leaves the primary as it was. The hold detail is shared between original and
// copy, not duplicated. The primary goes in first, so the stable sort keeps it ahead of an extra
// with the same start.
std::vector<MomentEntry> moment_entries(const PickedMoment& primary) {
  // Copies every field but `extras`.
  auto entry = [](const PickedMoment& m, uint8_t flag) {
    MomentEntry e;
    e.moment.kind = m.kind;
    e.moment.detail = m.detail;
    e.moment.turnKind = m.turnKind;
    e.moment.turnSeconds = m.turnSeconds;
    e.moment.grade = m.grade;
    e.moment.startFrame = m.startFrame;
    e.moment.endFrame = m.endFrame;
    e.moment.score = m.score;
    e.moment.bar = m.bar;
    e.moment.floorRelaxed = m.floorRelaxed;
    e.moment.confident = m.confident;
    e.primary = flag;
    return e;
  };
  std::vector<MomentEntry> out;
  out.push_back(entry(primary, 1));
  if (primary.extras)
    for (const auto& x : *primary.extras) out.push_back(entry(x, 0));
  std::stable_sort(out.begin(), out.end(), [](const MomentEntry& a, const MomentEntry& b) {
    return a.moment.startFrame < b.moment.startFrame;
  });
  return out;
}

// Counts like spreadsheet columns: 0 is A, 25 is Z, 26 is AA, 701 is ZZ and 702 is AAA.
std::string moment_label(uint64_t k) {
  std::string s;
  for (;;) {
    s.insert(s.begin(), static_cast<char>('A' + k % 26));
    if (k < 26) break;
    // The extra minus one is needed because A is also the first leading letter, not a zero. For 27
    // the remainder 1 gives B, then 27 / 26 - 1 = 0 gives A in front: AB.
    k = k / 26 - 1;
  }
  return s;
}

}  // namespace vl

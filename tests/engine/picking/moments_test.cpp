#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "picking/moments.h"
#include "picking/pick.h"
#include "support/pick_fixtures.h"

using vltest::fill;
using vltest::flat_clip;
using vltest::scoring_for;

namespace {

bool has_reason(const vl::PickedMoment& h, const std::string& code) {
  const auto& r = h.detail->reasons;
  return std::find(r.begin(), r.end(), code) != r.end();
}

// A 30 s clip at `fps` panning fast (meanMotion 40) with a hold (meanMotion 4) over
// [holdFrom, holdTo) and a quiet primary-to-be at the end. Levels 3.0 (above the bar 2.5).
vl::ClipAnalysis hold_clip(double fps, size_t holdFrom, size_t holdTo) {
  const size_t n = static_cast<size_t>(30 * fps);
  auto a = flat_clip(n, 3.0);
  fill(a.curve.meanMotion, 0, n, 40.0);
  for (size_t i = holdFrom; i < holdTo; ++i) a.curve.meanMotion[i] = (i % 2 == 0) ? 3.2 : 4.8;
  return a;
}

vl::PickedMoment far_primary(int64_t start = 700, int64_t end = 740) {
  vl::PickedMoment p;
  p.startFrame = start;
  p.endFrame = end;
  return p;
}

}  // namespace

TEST(MomentsPanSearch, BridgesShortDipsAndDropsTrailingOnes) {
  std::vector<double> mm(100, 0.0);
  fill(mm, 10, 30, 40);
  fill(mm, 30, 35, 10);  // a dip of 5 frames (bridgeF 5): not split
  fill(mm, 35, 60, 30);
  auto p = vl::find_pan(0, 100, mm, 5, 38);
  ASSERT_EQ(p.found, 1);
  EXPECT_EQ(p.startFrame, 10);
  EXPECT_EQ(p.endFrame, 60);  // the 5 bridged frames after 60 are not counted
  EXPECT_EQ(p.frameCount, 50);
  EXPECT_EQ(p.strength, 40);  // 75th percentile of the 45 values >= 25

  fill(mm, 30, 36, 10);  // a dip of 6 frames splits: two spans of 20 and 24, both too short
  EXPECT_EQ(vl::find_pan(0, 100, mm, 5, 38).found, 0);
  EXPECT_EQ(vl::find_pan(0, 100, mm, 5, 20).startFrame, 10);  // equal strength? 40 > 30: first

  // A span still open at `to` closes there.
  std::vector<double> all(100, 30.0);
  auto q = vl::find_pan(20, 60, all, 5, 38);
  EXPECT_EQ(q.startFrame, 20);
  EXPECT_EQ(q.endFrame, 60);
}

TEST(MomentsPanSearch, FractionalBoundsStartAndCloseOnWholeFrames) {
  std::vector<double> all(300, 30.0);
  // 8 s before a hold at 29.97 fps starts 239.76 frames early: the search starts at frame 11.
  auto before = vl::find_pan(250 - 8 * 29.97, 250, all, 6, 45);
  ASSERT_EQ(before.found, 1);
  EXPECT_EQ(before.startFrame, 11);
  EXPECT_EQ(before.endFrame, 250);
  // A fractional end still closes the span that runs into it (frames up to 50 are < 50.5).
  auto after = vl::find_pan(0, 50.5, all, 6, 45);
  ASSERT_EQ(after.found, 1);
  EXPECT_EQ(after.endFrame, 51);
}

TEST(MomentsHolds, HoldBetweenTwoPansIsOffered) {
  auto a = hold_clip(25, 250, 350);
  auto sc = scoring_for(a, 25, 2.5);
  auto holds = vl::evaluate_holds(sc, far_primary(), {});
  ASSERT_EQ(holds.size(), 1u);
  const auto& h = holds[0];
  EXPECT_EQ(h.kind, 2);
  EXPECT_EQ(h.startFrame, 268);  // 0.7 s after the motion dropped
  EXPECT_EQ(h.endFrame, 350);
  EXPECT_EQ(h.grade, "review");
  EXPECT_EQ(h.floorRelaxed, 1);
  EXPECT_EQ(h.confident, 0);
  EXPECT_DOUBLE_EQ(h.score, 3.0);
  EXPECT_TRUE(h.detail->reasons.empty());
  EXPECT_EQ(h.detail->before.found, 1);
  EXPECT_EQ(h.detail->before.startFrame, 50);
  EXPECT_EQ(h.detail->after.found, 1);
  EXPECT_DOUBLE_EQ(h.detail->panStrength, 40);
  EXPECT_DOUBLE_EQ(h.detail->holdMotion, 4);
  EXPECT_NEAR(h.detail->holdVariation, 0.2, 1e-12);
  EXPECT_DOUBLE_EQ(h.detail->contrast, 0.1);
  EXPECT_EQ(vl::retained_holds(holds).size(), 1u);
}

TEST(MomentsHolds, ReasonCodes) {
  struct Case {
    const char* name;
    size_t holdTo;      // hold frames from 250
    double afterLevel;  // meanMotion after the hold (40 = pan)
    double level;       // level over the clip
    double holdValue;   // meanMotion inside the hold (alternating +-20 %)
    std::vector<std::string> reasons;
  } cases[] = {
      {"one side, under 3 s", 320, 15, 3.0, 4, {"one-sided-short"}},
      {"one side, 3 s or more", 350, 15, 3.0, 4, {}},
      {"absolute pass", 350, 40, 1.0, 4, {"absolute-pass"}},
      {"weak contrast", 350, 40, 3.0, 9, {"weak-contrast"}},
  };
  for (const auto& c : cases) {
    auto a = hold_clip(25, 250, c.holdTo);
    fill(a.curve.meanMotion, c.holdTo, 750, c.afterLevel);
    fill(a.curve.level, 0, 750, c.level);
    for (size_t i = 250; i < c.holdTo; ++i) a.curve.meanMotion[i] = (i % 2 == 0) ? 0.8 * c.holdValue : 1.2 * c.holdValue;
    auto sc = scoring_for(a, 25, 2.5);
    auto holds = vl::evaluate_holds(sc, far_primary(), {});
    ASSERT_EQ(holds.size(), 1u) << c.name;
    EXPECT_EQ(holds[0].detail->reasons, c.reasons) << c.name;
  }
}

TEST(MomentsHolds, UnsteadyAndNoPanHolds) {
  // Without any motion around it there is no hold at all.
  auto still = flat_clip(750, 3.0);
  auto sc0 = scoring_for(still, 25, 2.5);
  EXPECT_TRUE(vl::evaluate_holds(sc0, far_primary(), {}).empty());

  auto a = hold_clip(25, 250, 350);
  for (size_t i = 250; i < 350; ++i) a.curve.meanMotion[i] = (i % 2 == 0) ? 1.0 : 7.0;  // variation 0.75
  auto sc = scoring_for(a, 25, 2.5);
  auto holds = vl::evaluate_holds(sc, far_primary(), {});
  ASSERT_EQ(holds.size(), 1u);
  EXPECT_TRUE(has_reason(holds[0], "unsteady-hold"));
  EXPECT_TRUE(vl::retained_holds(holds).empty());
}

TEST(MomentsHolds, CoverageAgainstChosenMoments) {
  struct Case { int64_t ps, pe; bool covered; double coverage; } cases[] = {
      {0, 750, true, 82.0 / 750},        // 82 inside 750: 0.109 -> not covered
      {250, 350, true, 82.0 / 100},      // mostly the same frames
      {268, 300, true, 32.0 / 82},
      {600, 700, false, 0},
  };
  for (auto c : cases) {
    auto a = hold_clip(25, 250, 350);
    auto sc = scoring_for(a, 25, 2.5);
    auto holds = vl::evaluate_holds(sc, far_primary(c.ps, c.pe), {});
    ASSERT_EQ(holds.size(), 1u);
    EXPECT_DOUBLE_EQ(holds[0].detail->coverage, c.coverage) << c.ps;
    EXPECT_EQ(has_reason(holds[0], "already-covered"), c.coverage >= 0.15) << c.ps;
  }
}

TEST(MomentsHolds, GuardMaskEndsAHoldAtOnce) {
  auto a = hold_clip(25, 250, 350);
  a.guard_mask[320] = 1;
  auto sc = scoring_for(a, 25, 2.5);
  auto holds = vl::evaluate_holds(sc, far_primary(), {});
  ASSERT_GE(holds.size(), 1u);
  EXPECT_EQ(holds[0].startFrame, 268);
  EXPECT_EQ(holds[0].endFrame, 320);
}

TEST(MomentsHolds, PanBeforeALateHoldIsFoundAtNtscRates) {
  // 29.97 fps, hold 12 s in: the search before it starts 239.76 frames early (fractional).
  auto a = hold_clip(29.97, 360, 480);
  auto sc = scoring_for(a, 29.97, 2.5);
  auto holds = vl::evaluate_holds(sc, far_primary(800, 850), {});
  ASSERT_EQ(holds.size(), 1u);
  const auto& d = *holds[0].detail;
  EXPECT_EQ(d.before.found, 1);
  EXPECT_EQ(d.before.startFrame, 121);  // ceil(360 - 239.76)
  EXPECT_EQ(d.before.endFrame, 360);
  EXPECT_EQ(d.after.found, 1);
  EXPECT_EQ(d.after.endFrame, 720);  // closes at ceil(480 + 239.76)
  EXPECT_TRUE(d.reasons.empty());
}

TEST(MomentsHolds, FiveGoodHoldsKeepTheThreeLowestContrasts) {
  std::vector<vl::PickedMoment> holds;
  struct H { double contrast; int64_t start, len; } hs[] = {
      {0.10, 100, 50}, {0.05, 300, 50}, {0.10, 200, 60}, {0.15, 400, 50}, {0.10, 50, 50}};
  for (auto h : hs) {
    vl::PickedMoment m;
    m.kind = 2;
    m.detail = std::make_shared<vl::HoldDetail>();
    m.detail->contrast = h.contrast;
    m.startFrame = h.start;
    m.endFrame = h.start + h.len;
    holds.push_back(m);
  }
  auto kept = vl::retained_holds(holds);
  ASSERT_EQ(kept.size(), 3u);
  EXPECT_EQ(kept[0].startFrame, 300);
  EXPECT_EQ(kept[1].startFrame, 200);  // longer first among equal contrast
  EXPECT_EQ(kept[2].startFrame, 50);   // then the earlier
}

namespace {
// Three quiet runs of 4 s each (100 frames) at 25 fps; the one at 400 is the calmest.
vl::ClipAnalysis three_runs_clip() {
  auto a = flat_clip(600, 9.0);
  fill(a.curve.level, 50, 150, 0.6);
  fill(a.curve.level, 250, 350, 0.5);
  fill(a.curve.level, 400, 500, 0.3);
  return a;
}
vl::PickEnv env25() {
  vl::PickEnv e;
  e.fps = 25;
  return e;
}
}  // namespace

TEST(MomentsSeveral, OtherQuietRunsFollowInStartOrder) {
  struct Case { vl::MomentCount count; std::vector<int64_t> starts; } cases[] = {
      {vl::MomentCount{true, 0}, {50, 250}},
      {vl::MomentCount{false, 3}, {50, 250}},
      {vl::MomentCount{false, 2}, {50}},
  };
  for (const auto& c : cases) {
    auto a = three_runs_clip();
    vl::PickParams p;
    p.maxscore = 100;
    auto m = vl::pick_moments(env25(), a, p, c.count);
    EXPECT_EQ(m.startFrame, 400);
    ASSERT_TRUE(m.extras.has_value());
    std::vector<int64_t> starts;
    for (const auto& x : *m.extras) {
      starts.push_back(x.startFrame);
      EXPECT_EQ(x.grade, "ok");
      EXPECT_EQ(x.confident, 1);
      EXPECT_EQ(x.floorRelaxed, 0);
    }
    EXPECT_EQ(starts, c.starts);
  }
}

TEST(MomentsSeveral, PrimaryTrimmedAtItsHeadDoesNotComeBackAsAFurtherMoment) {
  auto a = three_runs_clip();
  // The calmest run [400, 500) starts with 20 still frames before a sideways move: its false
  // start is trimmed, the primary becomes [420, 500).
  fill(a.curve.components[0], 420, 500, 1.0);
  vl::PickParams p;
  p.maxscore = 100;
  auto m = vl::pick_moments(env25(), a, p, vl::MomentCount{true, 0});
  EXPECT_EQ(m.startFrame, 420);
  ASSERT_TRUE(m.extras);
  std::vector<int64_t> starts;
  for (const auto& x : *m.extras) starts.push_back(x.startFrame);
  EXPECT_EQ(starts, (std::vector<int64_t>{50, 250}));
}

TEST(MomentsSeveral, RunAboveMaxscoreIsDroppedNotDemoted) {
  auto a = three_runs_clip();
  vl::PickParams p;
  p.maxscore = 0.55;  // the run at 50 scores 0.6
  auto m = vl::pick_moments(env25(), a, p, vl::MomentCount{true, 0});
  ASSERT_TRUE(m.extras);
  ASSERT_EQ(m.extras->size(), 1u);
  EXPECT_EQ((*m.extras)[0].startFrame, 250);
}

TEST(MomentsSeveral, ShortFurtherRunIsReviewAndFlagged) {
  auto a = three_runs_clip();
  fill(a.curve.level, 100, 150, 9.0);  // the first run is now 50 frames (under minF)
  vl::PickParams p;
  p.maxscore = 100;
  auto m = vl::pick_moments(env25(), a, p, vl::MomentCount{true, 0});
  ASSERT_TRUE(m.extras);
  ASSERT_EQ(m.extras->size(), 2u);
  EXPECT_EQ((*m.extras)[0].grade, "review");
  EXPECT_EQ((*m.extras)[0].floorRelaxed, 1);
  EXPECT_EQ((*m.extras)[0].confident, 0);
}

TEST(MomentsSeveral, HoldsFollowTheQuietRuns) {
  auto a = hold_clip(25, 250, 350);
  fill(a.curve.level, 600, 700, 0.5);  // the primary
  auto m = vl::pick_moments(env25(), a, vl::PickParams{}, vl::MomentCount{true, 0});
  EXPECT_EQ(m.startFrame, 600);
  ASSERT_TRUE(m.extras);
  ASSERT_EQ(m.extras->size(), 1u);
  EXPECT_EQ((*m.extras)[0].kind, 2);
  EXPECT_EQ((*m.extras)[0].startFrame, 268);
}

namespace {
// A clip of `seconds` at 25 fps: a quiet primary at the start, then weak stretches of 50
// frames (level 3) separated by 10 frames of level 20.
vl::ClipAnalysis weak_clip(int seconds) {
  const size_t n = static_cast<size_t>(seconds * 25);
  auto a = flat_clip(n, 20.0);
  fill(a.curve.level, 0, 100, 0.5);
  for (size_t s = 110; s + 50 <= n; s += 60) fill(a.curve.level, s, s + 50, 3.0);
  return a;
}
size_t count_weak(const vl::PickedMoment& m) {
  size_t k = 0;
  for (const auto& x : *m.extras) k += x.grade == "low";
  return k;
}
}  // namespace

TEST(MomentsWeak, BudgetIsOnePerStartedTwentyFourSeconds) {
  struct Case { int seconds; size_t budget; } cases[] = {{30, 2}, {200, 6}, {20, 1}};
  for (auto c : cases) {
    auto a = weak_clip(c.seconds);
    vl::PickParams p;
    p.keepWeakMoments = 1;
    auto m = vl::pick_moments(env25(), a, p, vl::MomentCount{true, 0});
    ASSERT_TRUE(m.extras);
    EXPECT_EQ(count_weak(m), c.budget) << c.seconds;
    for (const auto& x : *m.extras) {
      EXPECT_EQ(x.floorRelaxed, 1);
      EXPECT_EQ(x.confident, 0);
    }
    EXPECT_TRUE(std::is_sorted(m.extras->begin(), m.extras->end(),
                               [](const auto& x, const auto& y) { return x.startFrame < y.startFrame; }));
  }
  auto off = weak_clip(30);
  auto m = vl::pick_moments(env25(), off, vl::PickParams{}, vl::MomentCount{true, 0});
  EXPECT_TRUE(m.extras->empty());
}

TEST(MomentsWeak, PiecesAroundThePrimaryAndAtTheClipEnd) {
  // One weak run over the whole clip (level 3) with a quiet primary in its middle.
  auto a = flat_clip(750, 3.0);
  fill(a.curve.level, 300, 400, 0.5);
  vl::PickParams p;
  p.keepWeakMoments = 1;
  auto m = vl::pick_moments(env25(), a, p, vl::MomentCount{true, 0});
  ASSERT_TRUE(m.extras);
  // The piece after the primary ends at the clip end with a mean level above the bar: skipped.
  ASSERT_EQ(m.extras->size(), 1u);
  EXPECT_EQ((*m.extras)[0].startFrame, 0);
  EXPECT_EQ((*m.extras)[0].grade, "low");

  // A weak moment after the last chosen moment is preferred over a longer one before it
  // (20 s: budget 1).
  auto b = flat_clip(500, 3.0);
  fill(b.curve.level, 200, 300, 0.5);
  fill(b.curve.level, 440, 500, 20.0);
  auto m2 = vl::pick_moments(env25(), b, p, vl::MomentCount{true, 0});
  ASSERT_EQ(m2.extras->size(), 1u);
  EXPECT_EQ((*m2.extras)[0].startFrame, 300);
  EXPECT_EQ((*m2.extras)[0].endFrame, 440);
}

TEST(MomentsList, EntriesAndLabels) {
  vl::PickedMoment p;
  p.startFrame = 300;
  p.endFrame = 400;
  p.extras.emplace();
  vl::PickedMoment x1, x2;
  x1.startFrame = 500;
  x2.startFrame = 100;
  p.extras->push_back(x1);
  p.extras->push_back(x2);
  auto entries = vl::moment_entries(p);
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].moment.startFrame, 100);
  EXPECT_EQ(entries[1].moment.startFrame, 300);
  int primaries = 0;
  for (const auto& e : entries) {
    primaries += e.primary;
    EXPECT_FALSE(e.moment.extras.has_value());
  }
  EXPECT_EQ(primaries, 1);
  EXPECT_EQ(entries[1].primary, 1);

  struct L { uint64_t k; const char* s; } labels[] = {
      {0, "A"}, {1, "B"}, {25, "Z"}, {26, "AA"}, {27, "AB"}, {51, "AZ"}, {52, "BA"}, {701, "ZZ"}, {702, "AAA"}};
  for (auto l : labels) EXPECT_EQ(vl::moment_label(l.k), l.s) << l.k;
}

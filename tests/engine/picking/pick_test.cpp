#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "picking/pick.h"
#include "support/pick_fixtures.h"

using vltest::fill;
using vltest::flat_clip;

namespace {

vl::PickEnv env25_pick() {
  vl::PickEnv e;
  e.fps = 25;
  return e;
}

vl::PickedMoment pick(vl::ClipAnalysis& a, vl::MomentCount count = vl::MomentCount{false, 1},
                      vl::PickParams params = {}) {
  return vl::pick_moments(env25_pick(), a, params, count);
}

}  // namespace

TEST(PickBar, FlatLevelGivesOneQuietRunOverTheClip) {
  struct Case { double v, bar; } cases[] = {{0.5, 1.0}, {0.8, 1.28}, {1.5, 2.4}, {2.0, 2.5}, {4.0, 2.5}};
  for (auto c : cases) {
    auto a = flat_clip(200, c.v);
    vl::PickParams p;
    EXPECT_DOUBLE_EQ(vl::pick_bar(a.curve.level, p), c.bar) << c.v;
    auto runs = vl::quiet_runs(a.curve.level, c.bar, 8);
    if (c.v <= c.bar) {
      ASSERT_EQ(runs.size(), 1u) << c.v;
      EXPECT_EQ(runs[0].startFrame, 0);
      EXPECT_EQ(runs[0].frameCount, 200);
    } else {
      EXPECT_TRUE(runs.empty()) << c.v;
    }
  }
  // A NaN bar gives no runs at all.
  auto a = flat_clip(50, 0.5);
  EXPECT_TRUE(vl::quiet_runs(a.curve.level, std::nan(""), 8).empty());
}

TEST(PickRuns, SpikesUpToGapFramesAreBridged) {
  struct Case {
    size_t spikeLen;
    double spikeValue;
    size_t runs;
    int64_t firstLen;
  } cases[] = {
      {8, 2.0, 1, 200},   // gapF = round(7.5) = 8 frames at <= 2.5 x bar: bridged
      {9, 2.0, 2, 100},   // one more frame ends the run
      {3, 2.6, 2, 100},   // above 2.5 x bar: never bridged
  };
  for (auto c : cases) {
    auto a = flat_clip(200, 0.5);
    fill(a.curve.level, 100, 100 + c.spikeLen, c.spikeValue);
    auto runs = vl::quiet_runs(a.curve.level, 1.0, 8);
    ASSERT_EQ(runs.size(), c.runs) << c.spikeLen;
    EXPECT_EQ(runs[0].frameCount, c.firstLen) << c.spikeLen;
    for (size_t i = 0; i < runs.size(); ++i) EXPECT_EQ(runs[i].number, static_cast<int64_t>(i));
  }
  // Bridged frames at the end of a run are not counted in it.
  auto a = flat_clip(120, 0.5);
  fill(a.curve.level, 100, 120, 2.0);
  auto runs = vl::quiet_runs(a.curve.level, 1.0, 8);
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].frameCount, 100);
}

TEST(PickPrimary, EqualLengthsPreferTheLowerMeanThenTheEarlier) {
  struct Case { double first, second; int64_t start; } cases[] = {{0.6, 0.4, 200}, {0.4, 0.6, 0}, {0.5, 0.5, 0}};
  for (auto c : cases) {
    auto a = flat_clip(300, 9.0);
    fill(a.curve.level, 0, 100, c.first);
    fill(a.curve.level, 200, 300, c.second);
    vl::PickParams p;
    p.floor = 1.0;
    auto m = pick(a, vl::MomentCount{false, 1}, p);
    EXPECT_EQ(m.startFrame, c.start) << c.first << "/" << c.second;
    EXPECT_EQ(m.grade, "ok");
    EXPECT_EQ(m.kind, 0);
    EXPECT_FALSE(m.extras.has_value());
  }
}

TEST(PickPrimary, ShortStrictWindowIsReviewAndNeverLow) {
  auto a = flat_clip(200, 9.0);
  fill(a.curve.level, 50, 100, 0.9);  // 50 frames: shorter than minF (75), at least shortF
  vl::PickParams p;
  p.maxscore = 0.1;  // its score is above maxscore
  auto m = pick(a, vl::MomentCount{false, 1}, p);
  EXPECT_EQ(m.startFrame, 50);
  EXPECT_EQ(m.endFrame, 100);
  EXPECT_EQ(m.grade, "review");
  EXPECT_EQ(m.floorRelaxed, 1);
  EXPECT_EQ(m.confident, 0);
}

TEST(PickPrimary, FullWindowAboveMaxscoreIsLow) {
  auto a = flat_clip(200, 0.9);
  vl::PickParams p;
  p.maxscore = 0.5;
  auto m = pick(a, vl::MomentCount{false, 1}, p);
  EXPECT_EQ(m.grade, "low");
  EXPECT_EQ(m.confident, 0);
  EXPECT_EQ(m.kind, 0);
}

TEST(PickFallback, NoWindowGivesOneLowMoment) {
  // Shorter than minF, no quiet run of shortF frames: the whole clip.
  auto a = flat_clip(40, 9.0);
  a.curve.level[10] = 0.1;
  vl::PickParams p;
  p.floor = 0.2;
  p.barmax = 0.2;
  auto m = pick(a, vl::MomentCount{true, 0}, p);
  EXPECT_EQ(m.kind, 1);
  EXPECT_EQ(m.grade, "low");
  EXPECT_EQ(m.startFrame, 0);
  EXPECT_EQ(m.endFrame, 40);
  EXPECT_DOUBLE_EQ(m.score, (39 * 9.0 + 0.1) / 40);
  EXPECT_FALSE(m.extras.has_value());  // returned alone, also with --moments all
  EXPECT_EQ(m.turnKind, 2);

  // An empty level list: frames [0, 0) with score 0.
  auto empty = flat_clip(0);
  auto e = pick(empty);
  EXPECT_EQ(e.kind, 1);
  EXPECT_EQ(e.startFrame, 0);
  EXPECT_EQ(e.endFrame, 0);
  EXPECT_EQ(e.score, 0);
}

TEST(PickFallback, LongClipTakesTheCalmestMinFWindow) {
  auto a = flat_clip(300, 9.0);
  fill(a.curve.level, 150, 300, 8.0);
  fill(a.curve.level, 100, 175, 7.0);  // the calmest 75 frames start at 100
  vl::PickParams p;
  p.floor = 0.1;
  p.barmax = 0.1;
  auto m = pick(a, vl::MomentCount{false, 1}, p);
  EXPECT_EQ(m.kind, 1);
  EXPECT_EQ(m.startFrame, 100);
  EXPECT_EQ(m.endFrame, 175);
  EXPECT_DOUBLE_EQ(m.score, 7.0);
  EXPECT_DOUBLE_EQ(m.bar, 0.1);

  // No finite sum anywhere: the window at frame 0 with an infinite score.
  auto inf = flat_clip(100, std::numeric_limits<double>::infinity());
  auto mi = pick(inf, vl::MomentCount{false, 1}, p);
  EXPECT_EQ(mi.startFrame, 0);
  EXPECT_EQ(mi.endFrame, 75);
  EXPECT_EQ(mi.score, std::numeric_limits<double>::infinity());
}

TEST(PickCoherent, ReplacesTheStrictWindowOnlyWhenMuchLonger) {
  struct Case { size_t cohFrom, cohTo; bool coherent; } cases[] = {
      // strict [100, 200) 100 frames; coherent from 92 to 227 is 1.35x (135) and ends 27 later.
      {92, 227, true},
      // 1.3x long (130 frames, 92..222) and 0.3 s on both sides: not enough.
      {92, 222, false},
      // starts too late (only 5 frames earlier).
      {95, 240, false},
  };
  for (auto c : cases) {
    auto a = flat_clip(300, 9.0);
    // Coherent motion around a quiet core: level 1.5 (under the 2.2 ceiling, above the bar 1.0).
    fill(a.curve.level, c.cohFrom, c.cohTo, 1.5);
    fill(a.curve.meanMotion, c.cohFrom, c.cohTo, 1.0);
    fill(a.curve.level, 100, 200, 0.5);
    auto m = pick(a);
    ASSERT_TRUE(a.pick_summary.has_value());
    ASSERT_TRUE(a.pick_summary->mode.has_value());
    EXPECT_EQ(*a.pick_summary->mode, c.coherent ? "coherent" : "strict") << c.cohTo;
    if (c.coherent) {
      EXPECT_EQ(m.grade, "review");
      EXPECT_EQ(m.floorRelaxed, 1);
    } else {
      EXPECT_EQ(m.startFrame, 100);
      EXPECT_EQ(m.grade, "ok");
    }
  }
}

TEST(PickSummary, RecordsWindowsBarAndChoice) {
  auto a = flat_clip(400, 9.0);
  fill(a.curve.level, 10, 20, 0.5);     // 10 frames: shorter than shortF (13)
  fill(a.curve.level, 50, 70, 0.5);     // 20 frames
  fill(a.curve.level, 100, 201, 0.25);  // 101 frames
  auto m = pick(a);
  ASSERT_TRUE(a.pick_summary);
  const auto& s = *a.pick_summary;
  EXPECT_EQ(s.shortRuns, 1);
  ASSERT_EQ(s.strictWindows.size(), 2u);
  EXPECT_DOUBLE_EQ(s.strictWindows[0].inSeconds, 2.0);
  EXPECT_DOUBLE_EQ(s.strictWindows[0].outSeconds, 2.8);
  EXPECT_DOUBLE_EQ(s.strictWindows[1].outSeconds, 8.04);
  EXPECT_DOUBLE_EQ(s.strictWindows[1].meanLevel, 0.25);
  EXPECT_DOUBLE_EQ(s.bar, 1.0);  // p25 is 0.25: the floor holds
  ASSERT_TRUE(s.chosen);
  EXPECT_DOUBLE_EQ(s.chosen->inSeconds, 4.0);
  EXPECT_EQ(*s.mode, "strict");
  EXPECT_EQ(m.startFrame, 100);

  // Without the fourth switch nothing is written.
  auto b = flat_clip(100, 0.5);
  vl::PickParams p;
  p.writeSummary = 0;
  pick(b, vl::MomentCount{false, 1}, p);
  EXPECT_FALSE(b.pick_summary.has_value());
}

namespace {
// Two takes moving the same way; the second with highlights no longer clipped.
vl::ClipAnalysis exposure_clip() {
  auto a = flat_clip(400, 9.0);
  fill(a.curve.level, 0, 110, 0.5);
  fill(a.curve.level, 150, 250, 0.5);
  fill(a.curve.components[0], 0, 400, 1.0);
  fill(a.curve.meanMotion, 0, 400, 1.0);
  a.source_path = "/clips/take.mov";
  auto row = [](double t, double avg, double high, double max, double low, double min) {
    return vl::LumaKeyframe{t, avg, high, max, low, min};
  };
  a.luma_rows = {row(1, 120, 200, 255, 40, 5), row(3, 120, 200, 255, 40, 5),
                 row(7, 110, 170, 240, 40, 5), row(9, 110, 170, 240, 40, 5)};
  return a;
}
}  // namespace

TEST(PickExposure, LaterTakeWithRecoveredHighlightsReplacesThePrimary) {
  struct Case { bool path; double distance; int64_t start; } cases[] = {
      {true, 3, 150}, {true, 14, 150}, {true, 15, 0}, {false, 3, 0},
      {true, std::numeric_limits<double>::infinity(), 0}};
  for (auto c : cases) {
    auto a = exposure_clip();
    if (!c.path) a.source_path.reset();
    vl::PickEnv e = env25_pick();
    int calls = 0;
    e.duplicate_distance = [&](const std::string& path, int64_t as, int64_t ae, int64_t bs, int64_t be) {
      ++calls;
      EXPECT_EQ(path, "/clips/take.mov");
      EXPECT_EQ(as, 0);
      EXPECT_EQ(ae, 110);
      EXPECT_EQ(bs, 150);
      EXPECT_EQ(be, 250);
      return c.distance;
    };
    vl::PickParams p;
    auto m = vl::pick_moments(e, a, p, vl::MomentCount{false, 1});
    EXPECT_EQ(m.startFrame, c.start) << c.distance << " path " << c.path;
    EXPECT_EQ(calls, c.path ? 1 : 0);
  }
}

TEST(PickExposure, SummariesNeedTwoGoodRowsAndEnoughMotion) {
  auto a = exposure_clip();
  auto l = vl::luma_summary(25, a.luma_rows, 0, 100);  // rows at 1 s and 3 s (both ends inclusive)
  ASSERT_TRUE(l);
  EXPECT_EQ(l->high, 200);
  EXPECT_FALSE(vl::luma_summary(25, a.luma_rows, 0, 50));  // only the row at 1 s
  a.luma_rows[1][3] = std::nullopt;
  EXPECT_FALSE(vl::luma_summary(25, a.luma_rows, 0, 100));
  auto d = vl::direction_summary(a.curve, 25, 0, 100);
  ASSERT_TRUE(d);
  EXPECT_DOUBLE_EQ(d->direction[0], 1.0);
  EXPECT_DOUBLE_EQ(d->motion, 1.0);
  EXPECT_FALSE(vl::direction_summary(a.curve, 25, 0, 12));  // fewer than 13 frames counted
  auto still = flat_clip(100);
  EXPECT_FALSE(vl::direction_summary(still.curve, 25, 0, 100));
}

#include "setup/context.h"

TEST(PickEngine, RunContextSuppliesRateAndDuplicateCheck) {
  vl::EngineRunContext ctx;
  ctx.fps = 30;  // minF = 90
  auto a = flat_clip(80, 0.5);
  vl::EngineOptions options;
  auto p = vl::pick_params_from(options);
  auto m = vl::pick_moments(ctx, a, p, vl::MomentCount{false, 1});
  EXPECT_EQ(m.grade, "review");  // 80 frames < minF at 30 fps
  EXPECT_EQ(m.endFrame, 80);

  // A clip that cannot be decoded gives no frame hashes: the later take never replaces.
  auto e = exposure_clip();
  e.source_path = "/nonexistent/velloran-test/take.mov";
  ctx.fps = 25;
  auto m2 = vl::pick_moments(ctx, e, p, vl::MomentCount{false, 1});
  EXPECT_EQ(m2.startFrame, 0);
}

TEST(PickEngine, ParamsFromOptions) {
  vl::EngineOptions o;
  o.floor = 2.0;
  o.barMax = 3.0;
  o.maxScore = 6;
  o.dirWeight = 0.5;
  o.keepWeakMoments = true;
  auto p = vl::pick_params_from(o);
  EXPECT_EQ(p.minWindowSeconds, 3.0);
  EXPECT_EQ(p.gapSeconds, 0.3);
  EXPECT_EQ(p.barFactor, 1.6);
  EXPECT_EQ(p.floor, 2.0);
  EXPECT_EQ(p.barmax, 3.0);
  EXPECT_EQ(p.maxscore, 6);
  EXPECT_EQ(p.dirweight, 0.5);
  EXPECT_EQ(p.keepWeakMoments, 1);
  EXPECT_EQ(p.outAndBackSplit + p.tailGiveBack + p.lateMarker + p.writeSummary, 4);
}

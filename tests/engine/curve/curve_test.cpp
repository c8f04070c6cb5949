#include "curve/curve.h"

#include <gtest/gtest.h>

#include <cmath>

#include "setup/context.h"
#include "curve/curvesteady.h"
#include "measure/measure.h"
#include "curve/reversals.h"
#include "support/curve_pass.h"

namespace vl {
namespace {

AnalysisFrame frame(double x, double y = 0, double z = 0, double rot = 0) {
  AnalysisFrame f;
  f.motionX = x;
  f.motionY = y;
  f.zoom = z;
  f.rotation = rot;
  return f;
}

AnalysisFrame stats_frame(double x, double fields, double regionSpread = 1) {
  AnalysisFrame f = frame(x);
  f.state = 1;
  f.fields = fields;
  f.regionSpread = regionSpread;
  return f;
}

CurveSettings settings_at(double fps, double dirWeight = 1.0) {
  CurveSettings s;
  s.fps = fps;
  s.dirWeight = dirWeight;
  return s;
}

TEST(MotionCurve, EmptyAndSingleFrame) {
  CurveSettings st = settings_at(25);
  MotionCurve empty = build_curve(st, {}, 1280);
  EXPECT_EQ(empty.level, std::vector<double>{0});
  EXPECT_EQ(empty.consistency, std::vector<double>{1.0});
  EXPECT_EQ(empty.meanMotion, std::vector<double>{0});
  EXPECT_TRUE(empty.components[0].empty());
  EXPECT_TRUE(empty.fieldStats.empty());

  // One frame: no frame-to-frame change; P is the scaled length of its own motion.
  MotionCurve one = build_curve(st, {frame(3, 4)}, 960);
  ASSERT_EQ(one.level.size(), 1u);
  EXPECT_EQ(one.level[0], 0);
  EXPECT_DOUBLE_EQ(one.meanMotion[0], 10);
  EXPECT_EQ(one.consistency[0], 1.0);
  EXPECT_EQ(one.components[0], std::vector<double>{6});
  EXPECT_EQ(one.components[1], std::vector<double>{8});
  ASSERT_EQ(one.fieldStats.size(), 1u);
  EXPECT_EQ(one.fieldStats[0].fields, 0);
}

TEST(MotionCurve, SmoothingIsACentredBoxThatNarrowsAtTheEnds) {
  // Half-width: 2 frames at 25 and 24 fps, 3 at 30 fps.
  struct Case {
    double fps;
    int half;
  } cases[] = {{25, 2}, {30, 3}, {24, 2}};
  for (const Case& c : cases) {
    std::vector<AnalysisFrame> frames(20, frame(0));
    frames[10].motionX = 7;
    frames[0].motionY = 6;
    CurveSettings st = settings_at(c.fps);
    MotionCurve m = build_curve(st, frames, 1920);
    const double box = 2 * c.half + 1;
    for (int i = 0; i < 20; ++i) {
      double want = std::abs(i - 10) <= c.half ? 7 / box : 0;
      EXPECT_DOUBLE_EQ(m.components[0][i], want) << c.fps << " frame " << i;
    }
    // At frame 0 the box holds half + 1 frames.
    EXPECT_DOUBLE_EQ(m.components[1][0], 6.0 / (c.half + 1)) << c.fps;
  }
}

TEST(MotionCurve, FieldStatsCopyStatisticsFramesOnly) {
  AnalysisFrame a = stats_frame(0, std::nan(""), 2);
  a.gridCoverage = 0.5;
  a.sideAgreement = 1;
  AnalysisFrame b = frame(0);
  b.fields = 40;  // no statistics: all zero
  CurveSettings st = settings_at(25);
  MotionCurve m = build_curve(st, {a, b}, 1280);
  ASSERT_EQ(m.fieldStats.size(), 2u);
  EXPECT_EQ(m.fieldStats[0].fields, 0);  // NaN taken or-zero
  EXPECT_EQ(m.fieldStats[0].gridCoverage, 0.5);
  EXPECT_EQ(m.fieldStats[0].regionSpread, 2);
  EXPECT_EQ(m.fieldStats[0].sideAgreement, 1);
  EXPECT_EQ(m.fieldStats[1].fields, 0);
}

// A clip with flat motion 1.0 and a flash of `len` frames starting at `at` in which the
// measurement collapses (few fields, wild region spread) and the motion jumps.
std::vector<AnalysisFrame> flash_clip(int n, int at, int len) {
  std::vector<AnalysisFrame> frames;
  for (int i = 0; i < n; ++i) frames.push_back(stats_frame(0.1 * i, 100, 1));
  for (int i = at; i < at + len; ++i) {
    frames[i].fields = 10;
    frames[i].regionSpread = 10;
    frames[i].motionX = 50;
  }
  return frames;
}

TEST(MotionCurve, FlashRepair) {
  // At 25 fps the flash marks widen by one frame on each side and runs of at most 10 frames
  // are repaired: 8 flash frames (10 marked) are, 9 flash frames (11 marked) are not.
  struct Case {
    int at, len;
    bool repaired;
  } cases[] = {{20, 8, true}, {20, 9, false}, {0, 4, true}};
  std::vector<AnalysisFrame> clean;
  for (int i = 0; i < 60; ++i) clean.push_back(stats_frame(0.1 * i, 100, 1));
  for (const Case& c : cases) {
    std::vector<AnalysisFrame> frames = flash_clip(60, c.at, c.len);
    std::vector<AnalysisFrame> before = frames;
    CurveSettings st = settings_at(25);
    st.flashFilter = true;
    MotionCurve m = build_curve(st, frames, 1920);
    EXPECT_EQ(frames[c.at].motionX, 50);  // the caller's records are untouched
    // Expected smoothed motion: the ramp restored inside a run that has frames on both
    // sides; a run touching frame 0 takes the value after it.
    std::vector<AnalysisFrame> want = c.repaired ? clean : before;
    if (c.repaired && c.at == 0)
      for (int i = 0; i <= c.at + c.len; ++i) want[i].motionX = 0.1 * (c.at + c.len + 1);
    MotionCurve w = build_curve(settings_at(25), want, 1920);
    for (int i = 0; i < 60; ++i)
      EXPECT_NEAR(m.components[0][i], w.components[0][i], 1e-9) << c.at << "+" << c.len << " frame " << i;
    // The field statistics are not repaired.
    EXPECT_EQ(m.fieldStats[c.at + 1].fields, 10);
  }
}

TEST(MotionCurve, FlashFilterOffUsesRecordsUnchanged) {
  std::vector<AnalysisFrame> frames = flash_clip(60, 20, 8);
  MotionCurve off = build_curve(settings_at(25), frames, 1920);
  EXPECT_DOUBLE_EQ(off.components[0][24], 50);
}

// 40 frames: still, then `len` identical frames moving by `x` with the given field counts
// (no statistics when empty), then still again.
std::vector<AnalysisFrame> held_clip(int len, double x, const std::vector<double>& fields) {
  std::vector<AnalysisFrame> frames;
  for (int i = 0; i < 10; ++i) frames.push_back(frame(0.01 * i));
  for (int i = 0; i < len; ++i) {
    AnalysisFrame f = frame(x);
    if (!fields.empty()) {
      f.state = 1;
      f.fields = fields[i % fields.size()];
    }
    frames.push_back(f);
  }
  for (int i = 0; i < 20; ++i) frames.push_back(frame(-0.01 * i));
  return frames;
}

TEST(MotionCurve, HeldStretches) {
  struct Case {
    const char* what;
    int len;
    double x;
    std::vector<double> fields;
    double width;
    bool held;
  } cases[] = {
      {"frozen move, no statistics", 13, 5, {}, 1920, true},
      {"twelve frames are too short", 12, 5, {}, 1920, false},
      {"all fields equal", 13, 5, {100}, 1920, true},
      {"upper median 45 is below 50", 13, 5, {30, 40, 45, 80, 45, 45, 45, 45, 45, 45, 45, 45, 45}, 1920, true},
      {"upper median 60", 13, 5, {30, 40, 60, 80, 60, 60, 60, 60, 60, 60, 60, 60, 60}, 1920, false},
      {"small motion", 13, 2, {}, 1920, false},
      {"small motion made large by scale", 13, 1.5, {}, 1280, true},
  };
  for (const Case& c : cases) {
    CurveSettings st = settings_at(25);
    MotionCurve m = build_curve(st, held_clip(c.len, c.x, c.fields), c.width);
    for (int i = 0; i < static_cast<int>(m.held.size()); ++i) {
      bool inRun = i >= 10 && i < 10 + c.len;
      EXPECT_EQ(m.held[i], c.held && inRun ? 1 : 0) << c.what << " frame " << i;
      if (c.held && inRun) {
        EXPECT_GE(m.level[i], 1.2) << c.what;
      }
    }
  }
}

TEST(MotionCurve, DirectionWeightZeroLeavesBaseLevel) {
  // Motion that keeps changing direction: with weight 1 the consistency terms raise the
  // level above the base level; with weight 0 the level is the base level.
  std::vector<AnalysisFrame> frames;
  for (int i = 0; i < 80; ++i) frames.push_back(frame(((i / 3) % 2 ? 1 : -1) * 1.5, ((i / 5) % 2 ? 1 : -1) * 1.0));
  MotionCurve zero = build_curve(settings_at(25, 0), frames, 1920);
  MotionCurve one = build_curve(settings_at(25, 1), frames, 1920);
  bool raised = false;
  for (size_t i = 0; i < zero.level.size(); ++i) {
    EXPECT_FLOAT_EQ(static_cast<float>(zero.level[i]), zero.baseLevel[i]) << i;
    ASSERT_EQ(zero.held[i], 0);
    if (one.level[i] > static_cast<double>(one.baseLevel[i]) + 0.1) raised = true;
  }
  EXPECT_TRUE(raised);
}

TEST(MotionCurve, BaseLevelIsRmsOfFrameChanges) {
  // A single step of 2 pixels between frames 20 and 21 (smoothed over 5 frames at 25 fps):
  // every frame change is 0.4 on the five frames it spreads over.
  std::vector<AnalysisFrame> frames;
  for (int i = 0; i < 60; ++i) frames.push_back(frame(i <= 20 ? 0 : 2));
  MotionCurve m = build_curve(settings_at(25, 0), frames, 1920);
  // Frame 40 sees frames 28..52 of the change series: no change there.
  EXPECT_EQ(m.baseLevel[40], 0);
  // Frame 21 sees all five changes of 0.4 among 25 frames.
  EXPECT_FLOAT_EQ(m.baseLevel[21], static_cast<float>(std::sqrt(5 * 0.16 / 25)));
}

TEST(MotionCurve, EngineEntryTakesItsSettingsFromTheRunContext) {
  // A pause between two moves at 25 fps: with no source path there is no arc probe and the
  // pause is raised to the penalty level (3 x direction weight); nothing is queued.
  std::vector<AnalysisFrame> frames;
  for (int i = 0; i < 200; ++i) frames.push_back(frame(i >= 60 && i < 120 ? 0 : 4));
  for (double weight : {1.0, 2.0}) {
    EngineRunContext ctx;
    ctx.fps = 25;
    ctx.analysis.dirWeight = weight;
    MotionCurve m = build_motion_curve(ctx, frames, std::nullopt, 1920);
    MotionCurve want = build_curve(settings_at(25, weight), frames, 1920);
    EXPECT_EQ(m.level, want.level);
    EXPECT_GE(m.level[90], 3 * weight);
    EXPECT_TRUE(ctx.pending_lines.empty());
  }
}

TEST(SteadyStretches, EntryAndTrailingMisses) {
  // k1 = 3, k2 = 2: a stretch starts after three passing entry tests and survives two misses.
  auto run = [](const std::string& entry, const std::string& cont) {
    auto e = [&](int64_t i) { return entry[i] == '1'; };
    auto c = [&](int64_t i) { return cont[i] == '1'; };
    std::vector<uint8_t> m = mark_steady_stretches(static_cast<int64_t>(entry.size()), 3, 2, e, c);
    std::string s;
    for (uint8_t v : m) s += v ? '1' : '0';
    return s;
  };
  struct Case {
    const char* entry;
    const char* cont;
    const char* want;
  } cases[] = {
      {"0110111000000", "0000011110000", "0000111111100"},  // two trailing misses stay marked
      {"1101100000000", "1111111111111", "0000000000000"},  // never three entries in a row
      {"1110000111000", "0000000000000", "1111000111100"},  // last entry frame misses once
      {"1110000000000", "1100000011110", "1111000000000"},  // restart needs fresh entries
  };
  for (const Case& c : cases) EXPECT_EQ(run(c.entry, c.cont), c.want) << c.entry << " / " << c.cont;
}

TEST(SteadyStretches, ZoomPushIsSteadyAndCapped) {
  // A steady push along the zoom axis: steady on every frame once entered; the level of a
  // steady frame with a low base level is capped at base + 0.35.
  std::vector<AnalysisFrame> frames;
  for (int i = 0; i < 100; ++i) frames.push_back(frame(0, 0, 2.0));
  MotionCurve m = build_curve(settings_at(25), frames, 1920);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(m.steady[i], 1) << i;
  // Sideways motion of the same size is not a zoom push.
  std::vector<AnalysisFrame> pan;
  for (int i = 0; i < 100; ++i) pan.push_back(frame(2.0));
  MotionCurve p = build_curve(settings_at(25), pan, 1920);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(p.steady[i], 0) << i;
}

using vltest::PassFixture;
using vltest::span;

TEST(SustainedInconsistency, RaisesRunsOfTenAt25fps) {
  for (int len : {9, 10, 14}) {
    PassFixture f(60);
    for (int i = 20; i < 20 + len; ++i) {
      f.pass.curve.meanMotion[i] = 0.5;
      f.pass.curve.consistency[i] = 0.5;
    }
    sustained_inconsistency_stage(f.pass);
    EXPECT_EQ(f.at_level(3), len >= 10 ? span(20, 20 + len - 1) : std::vector<int>{}) << len;
  }
  // Direction weight 0: the penalty level is 0 and changes nothing.
  PassFixture z(60, 25, 0);
  for (int i = 20; i < 40; ++i) {
    z.pass.curve.meanMotion[i] = 0.5;
    z.pass.curve.consistency[i] = 0.5;
    z.pass.curve.level[i] = 0.7;
  }
  sustained_inconsistency_stage(z.pass);
  EXPECT_EQ(z.at_level(0.7), span(20, 39));
}

TEST(DerivedCounts, HeldLengthAndInconsistencyRunAcrossRates) {
  // Held stretches need r(0.5) frames, sustained inconsistency k4 = max(2, r(0.4)) frames.
  struct Case {
    double fps;
    int held, k4;
  } cases[] = {{25, 13, 10}, {30, 15, 12}, {24, 12, 10}};
  for (const Case& c : cases) {
    for (int len : {c.held - 1, c.held}) {
      MotionCurve m = build_curve(settings_at(c.fps), held_clip(len, 5, {}), 1920);
      EXPECT_EQ(m.held[10], len == c.held ? 1 : 0) << c.fps << " held " << len;
    }
    for (int len : {c.k4 - 1, c.k4}) {
      PassFixture f(60, c.fps);
      for (int i = 20; i < 20 + len; ++i) {
        f.pass.curve.meanMotion[i] = 0.5;
        f.pass.curve.consistency[i] = 0.5;
      }
      sustained_inconsistency_stage(f.pass);
      EXPECT_EQ(f.at_level(3).size(), len == c.k4 ? static_cast<size_t>(len) : 0u) << c.fps << " k4 " << len;
    }
  }
}

TEST(SteadyCap, CapsOnlyLowBaseSteadyFrames) {
  PassFixture f(4);
  f.pass.curve.level = {5, 5, 5, std::nan("")};
  f.pass.curve.baseLevel = {0.5f, 0.7f, 0.5f, 0.5f};
  f.pass.curve.steady = {1, 1, 0, 1};
  steady_cap_stage(f.pass);
  EXPECT_DOUBLE_EQ(f.pass.curve.level[0], static_cast<double>(0.5f) + 0.35);
  EXPECT_EQ(f.pass.curve.level[1], 5);
  EXPECT_EQ(f.pass.curve.level[2], 5);
  EXPECT_TRUE(std::isnan(f.pass.curve.level[3]));  // NaN stays NaN
}

}  // namespace
}  // namespace vl

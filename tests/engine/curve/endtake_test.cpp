/*
 * Runs the stages that raise the curve level for late turns, abrupt stops, reversals before them,
 * blank ends and pauses, one stage at a time on a hand-filled PassFixture at 25 fps. A test writes
 * the motion, base levels or field counts a stage reads, calls it, and asks at_level which frames
 * ended at the penalty level: 3, or 20 for a blank end. The stages are linked through
 * pass.lateOnsets: the turn and stop stages add to it, while the reversal and blank-end stages
 * read it. Those two therefore need the onsets in place first, and their tests set them by hand.
 */
#include "curve/endtake.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "support/curve_pass.h"

namespace vl {
namespace {

using vltest::PassFixture;
using vltest::span;

// A plane motion of length 2 whose direction turns by `degrees` on each of the frames
// t, t + 1, t + 2 and is constant otherwise.
void turn(PassFixture& f, int t, double degrees) {
  // The angle adds up and is never reset, so after frame t + 2 the motion keeps its new direction.
  // A reset would create a second turn back.
  double angle = 0;
  for (int i = 0; i < f.pass.N; ++i) {
    if (i >= t && i < t + 3) angle += degrees * std::numbers::pi / 180;
    f.pass.S[0][i] = 2 * std::cos(angle);
    f.pass.S[1][i] = 2 * std::sin(angle);
  }
}

// The degrees are per frame, so 5 * 25 = 125 deg/s and 4.6 * 25 = 115 deg/s bracket the limit from
// both sides. Frame 170 of 200 is 1.2 s before the end, frame 100 is 4 s before it.
TEST(LateTurns, FastTurnInTheLastTwoSeconds) {
  struct Case {
    const char* what;
    int t;
    double degrees;
    bool steady;
    bool raised;
  } cases[] = {
      {"125 deg/s late", 170, 5, false, true},
      {"same turn earlier", 100, 5, false, false},
      {"115 deg/s late", 170, 4.6, false, false},
      {"inside a steady stretch", 170, 5, true, false},
  };
  for (const Case& c : cases) {
    PassFixture f(200);
    turn(f, c.t, c.degrees);
    if (c.steady) std::fill(f.pass.curve.steady.begin(), f.pass.curve.steady.end(), 1);
    late_turn_stage(f.pass);
    EXPECT_EQ(f.at_level(3), c.raised ? span(c.t, c.t + 2) : std::vector<int>{}) << c.what;
    EXPECT_EQ(f.pass.lateOnsets, c.raised ? std::vector<int64_t>{c.t} : std::vector<int64_t>{}) << c.what;
  }
}

TEST(LateTurns, SlowPlaneMotionIsNoTurn) {
  PassFixture f(200);
  // 10 degrees per frame is 250 deg/s, well above the rate that counts as a turn, so only the
  // short motion length can prevent the penalty.
  turn(f, 170, 10);
  for (int i = 0; i < 200; ++i) {
    f.pass.S[0][i] *= 0.35;  // length 0.7 < 0.8
    f.pass.S[1][i] *= 0.35;
  }
  late_turn_stage(f.pass);
  EXPECT_TRUE(f.at_level(3).empty());
}

// 186 frames: mean motion 4 that drops to 0.5 at frame 160; the last frames' base levels.
void braking(PassFixture& f, double tailPeak) {
  f.fill(f.pass.curve.meanMotion, 0, 160, 4);
  f.fill(f.pass.curve.meanMotion, 160, 186, 0.5);
  // Tail 168..182: 2 frames of 2.5 (or tailPeak), 10 of 1.0, 3 of 0 (mean 1.0).
  f.fill(f.pass.curve.baseLevel, 168, 170, 2.5);
  // A tailPeak of 2.5 leaves the fill above as it was. With 3.5 the tail mean only moves from 15 /
  // 15 to 16 / 15, so what mainly changes is the peak.
  f.pass.curve.baseLevel[169] = static_cast<float>(tailPeak);
  f.fill(f.pass.curve.baseLevel, 170, 180, 1.0);
}

TEST(LateStops, CalmTailIsNotPenalised) {
  PassFixture f(186);
  braking(f, 2.5);
  late_stop_stage(f.pass);
  EXPECT_TRUE(f.at_level(3).empty());
  // A forgiven stop must leave no onset either, because the reversal and blank-end stages would
  // act on it.
  EXPECT_TRUE(f.pass.lateOnsets.empty());
}

TEST(LateStops, AbruptStopIsPenalised) {
  struct Case {
    const char* what;
    double peak;
    bool calmSwitch;
  } cases[] = {{"tail peak 3.5", 3.5, true}, {"calm-tail check off", 2.5, false}};
  // The second case is the very clip that CalmTailIsNotPenalised accepts, so the switch alone
  // makes the difference.
  for (const Case& c : cases) {
    PassFixture f(186);
    braking(f, c.peak);
    f.st.calmTail = c.calmSwitch;
    late_stop_stage(f.pass);
    // The 8 stop frames up to 167, then every further stop frame on its own.
    EXPECT_EQ(f.at_level(3), span(160, 185)) << c.what;
    EXPECT_EQ(f.pass.lateOnsets, std::vector<int64_t>{160}) << c.what;
  }
}

TEST(RetroReversal, StrongReversalsShortlyBeforeTheFirstLateOnset) {
  PassFixture f(200);
  // Deliberately out of order: the earliest onset counts, not the first in the list.
  f.pass.lateOnsets = {180, 160};  // b0 = 160
  // The second value is the frame and the third the peak. Only the first entry is both strong and
  // close enough before 160, and it raises six frames on either side of 130. A NaN peak does not
  // count as strong.
  f.pass.reversals = {
      {0, 130, 0.6},  // 30 frames before: raised 124..136
      {1, 100, 0.9},  // 60 frames before: too early
      {2, 150, 0.4},  // weak peak
      {0, 165, 0.9},  // after b0
      {3, 160, 0.9},  // at b0
      {1, 122, std::nan("")},
  };
  retro_reversal_stage(f.pass);
  EXPECT_EQ(f.at_level(3), span(124, 136));

  PassFixture off(200);
  off.st.retroReversal = false;
  off.pass.lateOnsets = {160};
  off.pass.reversals = {{0, 130, 0.6}};
  retro_reversal_stage(off.pass);
  EXPECT_TRUE(off.at_level(3).empty());

  PassFixture none(200);
  none.pass.reversals = {{0, 130, 0.6}};
  retro_reversal_stage(none.pass);
  EXPECT_TRUE(none.at_level(3).empty());
}

// A weak run needs 25 frames, one second, and the raise starts at the later of the run's start and
// the earliest onset: weak from 160 with onset 170 raises 170..199, weak from 175 raises 175..199.
TEST(BlankEnd, WeakFieldsAfterALateOnset) {
  struct Case {
    const char* what;
    int weakFrom, weakTo;  // [from, to)
    bool endBlank;
    bool onset;
    std::vector<int> raised;
  } cases[] = {
      {"weak from 160, onset 170", 160, 200, true, true, span(170, 199)},
      {"24 weak frames are too few", 176, 200, true, true, {}},
      {"25 weak frames", 175, 200, true, true, span(175, 199)},
      {"weak run before the onset", 100, 140, true, true, {}},
      {"switch off", 160, 200, false, true, {}},
      {"no late onset", 160, 200, true, false, {}},
  };
  for (const Case& c : cases) {
    PassFixture f(200);
    f.st.endBlank = c.endBlank;
    for (int i = 0; i < 200; ++i) {
      f.frames[i].state = 1;
      // Every third weak frame holds NaN, which has to count as weak too; otherwise no run would
      // be longer than two frames.
      f.frames[i].fields = i >= c.weakFrom && i < c.weakTo ? (i % 3 == 0 ? std::nan("") : 3.0) : 40;
    }
    if (c.onset) f.pass.lateOnsets = {185, 170};
    blank_end_stage(f.pass);
    EXPECT_EQ(f.at_level(20), c.raised) << c.what;
  }
}

TEST(BlankEnd, FramesWithoutStatisticsAreNotWeak) {
  PassFixture f(200);
  f.st.endBlank = true;
  f.pass.lateOnsets = {170};
  // A count of 0 would be weak if state were 1. State 0 means nothing was measured, so the stage
  // must not read it as a blank picture.
  for (int i = 0; i < 200; ++i) f.frames[i].fields = 0;  // state 0 everywhere
  blank_end_stage(f.pass);
  EXPECT_TRUE(f.at_level(20).empty());
}

// Mean motion 2 with a quiet stretch [a, b) of 0.1.
void quiet(PassFixture& f, int a, int b) {
  f.fill(f.pass.curve.meanMotion, 0, static_cast<int>(f.pass.M), 2);
  // Must follow the fill with 2, which covers the whole curve and would wipe out the quiet
  // stretch.
  f.fill(f.pass.curve.meanMotion, a, b, 0.1);
}

TEST(Pauses, PauseBetweenMovesIsPenalisedWithoutAnArc) {
  PassFixture f(200);
  quiet(f, 50, 75);
  pause_stage(f.pass);  // no source path
  EXPECT_EQ(f.at_level(3), span(50, 74));
}

TEST(Pauses, ContinuousArcKeepsTheTake) {
  PassFixture f(200);
  quiet(f, 50, 75);
  std::vector<std::pair<double, double>> asked;
  std::vector<std::string> lines;
  f.st.arcAnswer = [&](double a, double b) {
    asked.emplace_back(a, b);
    return true;
  };
  f.st.pendingLines = &lines;
  pause_stage(f.pass);
  EXPECT_TRUE(f.at_level(3).empty());
  // Frames 50..74 are asked about as 50 / 25 = 2.0 s to 75 / 25 = 3.0 s; the end is the first
  // frame after the pause.
  EXPECT_EQ(asked, (std::vector<std::pair<double, double>>{{2.0, 3.0}}));
  EXPECT_EQ(lines, std::vector<std::string>{"\n   ↷ 2.00–3.00s — take kept continuous"});

  // The arc-probe switch off, or an answer of no: penalised.
  PassFixture g(200);
  quiet(g, 50, 75);
  // The answer would be yes, so a penalty here shows that the switch being off overrules it.
  g.st.arcAnswer = [](double, double) { return true; };
  g.st.arcProbe = false;
  pause_stage(g.pass);
  EXPECT_EQ(g.at_level(3), span(50, 74));
  PassFixture h(200);
  quiet(h, 50, 75);
  h.st.arcAnswer = [](double, double) { return false; };
  pause_stage(h.pass);
  EXPECT_EQ(h.at_level(3), span(50, 74));
}

TEST(Pauses, WhatIsNoPause) {
  struct Case {
    const char* what;
    int a, b;
    int strongFrom;  // mean motion >= 1 only from this frame on
  } cases[] = {
      {"14 quiet frames are too few", 50, 64, 0},
      {"quiet run reaching the clip end", 180, 200, 0},
      {"quiet run at the clip start", 0, 30, 0},
      {"only 7 strong frames before", 50, 75, 43},
  };
  for (const Case& c : cases) {
    PassFixture f(200);
    quiet(f, c.a, c.b);
    // Has to come after quiet(), which rewrites the whole curve. With strongFrom 43 only frames
    // 43..49 stay strong before the pause; with 0 the range is empty and nothing changes.
    f.fill(f.pass.curve.meanMotion, 0, c.strongFrom, 0.5);
    pause_stage(f.pass);
    EXPECT_TRUE(f.at_level(3).empty()) << c.what;
  }
}

}  // namespace
}  // namespace vl

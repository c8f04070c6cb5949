#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "picking/scoring.h"
#include "support/pick_fixtures.h"
#include "picking/trims.h"
#include "picking/turns.h"

using vltest::fill;
using vltest::flat_clip;
using vltest::scoring_for;

// ---- Stage 1: direction and false start -------------------------------------------------

TEST(ScoringFalseStart, WindowWithoutMotionKeepsItsEdges) {
  auto a = flat_clip(300);
  auto sc = scoring_for(a);
  auto m = vl::score_windows(sc, 0, 300, "ok", 0, 0);
  EXPECT_EQ(m.startFrame, 0);
  EXPECT_EQ(m.endFrame, 300);
  EXPECT_EQ(m.grade, "ok");
  EXPECT_EQ(m.confident, 1);
  EXPECT_EQ(m.kind, 0);
  EXPECT_EQ(m.turnKind, 2);
  EXPECT_DOUBLE_EQ(m.score, 0.5);
}

TEST(ScoringFalseStart, TrimsTheLeadInBeforeSustainedMotion) {
  struct Case {
    int frames, motionFrom;
    const char* grade;
    int64_t start;
    const char* outGrade;
    int relaxed, confident;
  } cases[] = {
      // 300 frames, motion from 20: trimmed, 280 frames left (>= 75), stays ok.
      {300, 20, "ok", 20, "ok", 0, 1},
      // 100 frames, motion from 40: 60 frames left (< 75): ok becomes review.
      {100, 40, "ok", 40, "review", 1, 0},
      // the same graded review keeps its grade.
      {100, 40, "review", 40, "review", 0, 0},
      // motion from frame 5: not more than 5 frames after the start, kept.
      {100, 5, "ok", 0, "ok", 0, 1},
      // motion from 80 leaves 20 < 25 frames: kept.
      {100, 80, "ok", 0, "ok", 0, 1},
      // 49 frames: stage skipped.
      {49, 20, "ok", 0, "ok", 0, 1},
  };
  for (const auto& c : cases) {
    auto a = flat_clip(static_cast<size_t>(c.frames));
    fill(a.curve.components[0], static_cast<size_t>(c.motionFrom), static_cast<size_t>(c.frames), 1.0);
    auto sc = scoring_for(a);
    sc.params.dirweight = 0;  // keep the turn check out of it
    auto m = vl::score_windows(sc, 0, c.frames, c.grade, 0, 0);
    SCOPED_TRACE(std::to_string(c.frames) + "/" + std::to_string(c.motionFrom));
    EXPECT_EQ(m.startFrame, c.start);
    EXPECT_EQ(m.grade, c.outGrade);
    EXPECT_EQ(m.floorRelaxed, c.relaxed);
    EXPECT_EQ(m.confident, c.confident);
  }
}

// ---- Stage 5: out-and-back split ----------------------------------------------------------

TEST(ScoringOutAndBack, PointsInsideTheWindowSplitIt) {
  struct Case {
    std::vector<uint64_t> frames;
    int64_t start, end;
  } cases[] = {
      {{10}, 0, 200},         // e = start + 10 is not inside (must exceed start + 13)
      {{100}, 0, 94},         // before = 94, after = 94: keeps the part before
      {{60}, 66, 200},        // after longer: starts after the point
      {{195}, 0, 200},        // 195 is not below end - 5: not inside
      {{190}, 0, 184},        // before 184, after 4: the part before
      {{50, 150}, 56, 144},   // pieces 44, 94, 44: the middle one
      {{40, 160}, 46, 154},   // pieces 34, 114, 34
      {{20, 50}, 56, 200},    // several: longest piece [56, 200)
  };
  for (const auto& c : cases) {
    auto a = flat_clip(200);
    for (auto f : c.frames) a.curve.outAndBack.push_back({0, f});
    auto sc = scoring_for(a);
    auto m = vl::score_windows(sc, 0, 200, "ok", 0, 0);
    EXPECT_EQ(m.startFrame, c.start) << c.frames[0];
    EXPECT_EQ(m.endFrame, c.end) << c.frames[0];
  }
}

TEST(ScoringOutAndBack, SwitchOffLeavesTheWindow) {
  auto a = flat_clip(200);
  a.curve.outAndBack.push_back({1, 100});
  auto sc = scoring_for(a);
  sc.params.outAndBackSplit = 0;
  auto m = vl::score_windows(sc, 0, 200, "ok", 0, 0);
  EXPECT_EQ(m.endFrame, 200);
}

TEST(ScoringOutAndBack, EqualPiecesGoToTheLaterOne) {
  auto a = flat_clip(300);
  // Points at 100 and 200: pieces [0,94) 94, [106,194) 88, [206,300) 94 -> the later 94.
  a.curve.outAndBack = {{0, 200}, {0, 100}};
  auto sc = scoring_for(a);
  auto m = vl::score_windows(sc, 0, 300, "ok", 0, 0);
  EXPECT_EQ(m.startFrame, 206);
  EXPECT_EQ(m.endFrame, 300);
}

// ---- Stage 6: held check ------------------------------------------------------------------

TEST(ScoringHeld, MostlyHeldWindowIsOnlyReview) {
  struct Case { int held; const char* grade; const char* out; int confident; } cases[] = {
      {26, "ok", "review", 0}, {25, "ok", "ok", 1}, {90, "low", "low", 0}, {90, "review", "review", 0}};
  for (const auto& c : cases) {
    auto a = flat_clip(100);
    for (int i = 0; i < c.held; ++i) a.curve.held[static_cast<size_t>(i)] = 1;
    auto sc = scoring_for(a);
    auto m = vl::score_windows(sc, 0, 100, c.grade, 0, 0);
    EXPECT_EQ(m.grade, c.out) << c.held;
    EXPECT_EQ(m.confident, c.confident) << c.held;
  }
}

TEST(ScoringScore, WindowPastTheEndScoresZero) {
  auto a = flat_clip(50, 2.0);
  auto sc = scoring_for(a);
  auto m = vl::score_windows(sc, 60, 10, "review", 1, 0);
  EXPECT_EQ(m.score, 0);
  EXPECT_EQ(m.floorRelaxed, 1);
  EXPECT_EQ(m.bar, 1.0);
}

// ---- Stage 2: turn and reversal check -----------------------------------------------------

namespace {
// 300 frames at 25 fps: the camera drifts right, then left from `flip` on (until `stop`).
vl::ClipAnalysis reversal_clip(size_t flip, size_t stop = 300) {
  auto a = flat_clip(300);
  fill(a.curve.components[0], 0, flip, 1.0);
  fill(a.curve.components[0], flip, stop, -1.0);
  return a;
}
}  // namespace

TEST(ScoringTurns, ReversalKeepsTheLongerSide) {
  struct Case {
    size_t flip, stop;
    double dirweight;
    uint8_t kind;
    double seconds;
    int64_t start, end;
  } cases[] = {
      // Reverses at 150, runs to the end: reversal found at 147, the part before is kept.
      {150, 300, 1.0, 1, 5.88, 0, 147},
      // dirweight 0.5 skips the stage; 0.55 runs it.
      {150, 300, 0.5, 2, 0, 0, 300},
      {150, 300, 0.55, 1, 5.88, 0, 147},
      // Reverses at 40 and stops at 90: the reversal (37) ends with the run (revEnd 96), the
      // longer part after it is kept.
      {40, 90, 1.0, 1, 1.48, 96, 300},
  };
  for (const auto& c : cases) {
    auto a = reversal_clip(c.flip, c.stop);
    auto sc = scoring_for(a);
    sc.params.dirweight = c.dirweight;
    vl::ScoreWindow w{0, 300};
    vl::PickedMoment rec;
    vl::turn_check(sc, w, rec);
    SCOPED_TRACE(std::to_string(c.flip) + " dw " + std::to_string(c.dirweight));
    EXPECT_EQ(rec.turnKind, c.kind);
    EXPECT_DOUBLE_EQ(rec.turnSeconds, c.seconds);
    EXPECT_EQ(w.start, c.start);
    EXPECT_EQ(w.end, c.end);
  }
}

TEST(ScoringTurns, ShortKeptPartOnlyMarks) {
  // Reversal near the start (frame 37): the part before is 37 frames < 50, the part after
  // runs to the end of the candidate run, which reaches the window end: kept part too short.
  auto a = reversal_clip(40);
  auto sc = scoring_for(a);
  vl::ScoreWindow w{0, 125};
  vl::PickedMoment rec;
  vl::turn_check(sc, w, rec);
  EXPECT_EQ(rec.turnKind, 1);
  EXPECT_EQ(w.start, 0);
  EXPECT_EQ(w.end, 125);
}

TEST(ScoringTurns, ShortWindowsAndStillCamerasAreSkipped) {
  auto a = reversal_clip(60);
  auto sc = scoring_for(a);
  vl::ScoreWindow w{0, 124};  // needs 125 frames
  vl::PickedMoment rec;
  vl::turn_check(sc, w, rec);
  EXPECT_EQ(rec.turnKind, 2);
  auto still = flat_clip(300);
  auto sc2 = scoring_for(still);
  vl::ScoreWindow w2{0, 300};
  vl::turn_check(sc2, w2, rec);
  EXPECT_EQ(rec.turnKind, 2);
  EXPECT_EQ(w2.end, 300);
}

TEST(ScoringTurns, SteadyStretchAfterAReversalDoesNotCount) {
  auto a = reversal_clip(150);
  // After the reversal the camera is inside a steady stretch with a low base level and
  // the motion before was small: the reversal does not count.
  for (size_t i = 140; i < 300; ++i) a.curve.steady[i] = 1;
  auto sc = scoring_for(a);
  vl::ScoreWindow w{0, 300};
  vl::PickedMoment rec;
  vl::turn_check(sc, w, rec);
  EXPECT_EQ(rec.turnKind, 2);
  EXPECT_EQ(w.end, 300);
}

TEST(ScoringTurns, LateReversalAfterBrakingIsOnlyMarked) {
  // s = 0, motion before the reversal strong (meanMotion 3), after it 1 (<= 0.55 x 3) and the
  // reversal within the last 3.5 s: the late marker sets a turn without cutting.
  auto a = reversal_clip(220);
  fill(a.curve.meanMotion, 0, 220, 3.0);
  fill(a.curve.meanMotion, 220, 300, 1.0);
  auto sc = scoring_for(a);
  vl::ScoreWindow w{0, 300};
  vl::PickedMoment rec;
  vl::turn_check(sc, w, rec);
  EXPECT_EQ(rec.turnKind, 0);
  EXPECT_DOUBLE_EQ(rec.turnSeconds, 8.68);  // frame 217
  EXPECT_EQ(w.end, 300);
  sc.params.lateMarker = 0;
  vl::ScoreWindow w2{0, 300};
  vl::PickedMoment rec2;
  vl::turn_check(sc, w2, rec2);
  EXPECT_EQ(rec2.turnKind, 1);
  EXPECT_EQ(w2.end, 217);
}

// ---- Stages 3 and 4: tail and head trims --------------------------------------------------

namespace {
// 100 frames of steady panning (meanMotion 2) whose last 20 frames rise to level 5.
vl::ClipAnalysis rising_tail_clip() {
  auto a = flat_clip(100);
  fill(a.curve.meanMotion, 0, 100, 2.0);
  fill(a.curve.level, 80, 100, 5.0);
  return a;
}
}  // namespace

TEST(ScoringTailTrim, CutsTheRiseAndGivesBackWhenItWasNoRealRise) {
  struct Case {
    const char* name;
    uint8_t giveBack;
    float tailBase;
    uint8_t coherent;
    double middleMotion;
    int64_t end;
  } cases[] = {
      {"give-back to oldEnd - 4", 1, 0.0f, 0, 2.0, 96},
      {"no give-back switch", 0, 0.0f, 0, 2.0, 80},
      {"real rise in the base level", 1, 3.0f, 0, 2.0, 80},
      {"coherent window", 1, 0.0f, 1, 2.0, 100},
      {"nearly still camera", 1, 0.0f, 0, 0.9, 100},
  };
  for (const auto& c : cases) {
    auto a = rising_tail_clip();
    fill(a.curve.meanMotion, 0, 100, c.middleMotion);
    for (size_t i = 80; i < 100; ++i) a.curve.baseLevel[i] = c.tailBase;
    auto sc = scoring_for(a);
    sc.params.tailGiveBack = c.giveBack;
    vl::ScoreWindow w{0, 100};
    vl::tail_trim(sc, w, c.coherent);
    EXPECT_EQ(w.end, c.end) << c.name;
    EXPECT_EQ(w.start, 0) << c.name;
  }
}

TEST(ScoringTailTrim, GiveBackStopsBeforeAnIncoherentRun) {
  auto a = rising_tail_clip();
  // Frames 88..90 move without a direction: the give-back stops 3 frames before them.
  fill(a.curve.consistency, 88, 91, 0.2);
  auto sc = scoring_for(a);
  vl::ScoreWindow w{0, 100};
  vl::tail_trim(sc, w, 0);
  EXPECT_EQ(w.end, 85);
}

TEST(ScoringTailTrim, ReturnLegWindowIsNotTrimmed) {
  auto a = rising_tail_clip();
  a.return_leg = std::make_pair<int64_t, int64_t>(5, 97);  // window inside (5 - 5, 97 + 5)
  auto sc = scoring_for(a);
  vl::ScoreWindow w{0, 100};
  vl::tail_trim(sc, w, 0);
  EXPECT_EQ(w.end, 100);
}

TEST(ScoringHeadTrim, RunsOnlyForMidRangeFloors) {
  struct Case { double floor; int64_t start; } cases[] = {{1.6, 20}, {2.5, 20}, {3.0, 20}, {1.0, 0}, {3.5, 0}};
  for (const auto& c : cases) {
    auto a = flat_clip(200);
    fill(a.curve.meanMotion, 0, 200, 2.0);
    fill(a.curve.level, 0, 20, 5.0);
    auto sc = scoring_for(a);
    sc.params.floor = c.floor;
    vl::ScoreWindow w{0, 200};
    vl::head_trim(sc, w);
    EXPECT_EQ(w.start, c.start) << c.floor;
  }
}

TEST(ScoringHeadTrim, KeepsSteadyOrShortHeads) {
  auto a = flat_clip(200);
  fill(a.curve.meanMotion, 0, 200, 2.0);
  fill(a.curve.level, 0, 20, 5.0);
  auto sc = scoring_for(a);
  sc.params.floor = 2.0;
  // A window of minF frames has no room before its tail.
  vl::ScoreWindow shortWin{0, 75};
  vl::head_trim(sc, shortWin);
  EXPECT_EQ(shortWin.start, 0);
  // 60 % of the first second steady: the head is kept.
  for (size_t i = 0; i < 15; ++i) a.curve.steady[i] = 1;
  vl::ScoreWindow w{0, 200};
  vl::head_trim(sc, w);
  EXPECT_EQ(w.start, 0);
}

TEST(ScoringHeadTrim, SecondCutSkipsFramesAboveTheLocalFloor) {
  auto a = flat_clip(200);
  fill(a.curve.meanMotion, 0, 200, 2.0);
  // Frames 0..9 just under `hi` (1.25) but well above the quiet level: the second cut takes them.
  fill(a.curve.level, 0, 10, 1.2);
  auto sc = scoring_for(a);
  sc.params.floor = 2.0;
  vl::ScoreWindow w{0, 200};
  vl::head_trim(sc, w);
  EXPECT_EQ(w.start, 10);
}

TEST(ScoringTurns, ZoomPushThatTurnsAwayIsMarkedAsATurn) {
  // A push-in (zoom) for 4 s, then a move mostly sideways (along the zoom axis 0.3): turned
  // frames that are no reversal candidates; the turn starts at frame 100 (4.00 s).
  auto a = flat_clip(300);
  fill(a.curve.components[2], 0, 100, 1.0);
  fill(a.curve.components[2], 100, 300, 0.3);
  fill(a.curve.components[0], 100, 300, 0.954);
  auto sc = scoring_for(a);
  vl::ScoreWindow w{0, 300};
  vl::PickedMoment rec;
  vl::turn_check(sc, w, rec);
  EXPECT_EQ(rec.turnKind, 0);
  EXPECT_DOUBLE_EQ(rec.turnSeconds, 4.0);
  EXPECT_EQ(w.start, 0);
  EXPECT_EQ(w.end, 300);
}

TEST(ScoringTurns, ZoomPushThatTurnsFullyIsAReversal) {
  auto a = flat_clip(300);
  fill(a.curve.components[2], 0, 100, 1.0);
  fill(a.curve.components[0], 100, 300, 1.0);
  auto sc = scoring_for(a);
  vl::ScoreWindow w{0, 300};
  vl::PickedMoment rec;
  vl::turn_check(sc, w, rec);
  EXPECT_EQ(rec.turnKind, 1);
  EXPECT_DOUBLE_EQ(rec.turnSeconds, 3.92);  // frame 98
  EXPECT_EQ(w.end, 98);
}

TEST(ScoringTailTrim, SteadyEndDropsTheSlowdownCondition) {
  // The camera slows down in the last 10 frames of the window and a spike follows after it.
  for (bool steady : {false, true}) {
    auto a = flat_clip(150);
    fill(a.curve.meanMotion, 0, 90, 2.0);
    fill(a.curve.meanMotion, 90, 150, 0.5);
    fill(a.curve.level, 105, 110, 5.0);
    if (steady)
      for (size_t i = 75; i < 100; ++i) a.curve.steady[i] = 1;
    auto sc = scoring_for(a);
    sc.params.tailGiveBack = 0;
    vl::ScoreWindow w{0, 100};
    vl::tail_trim(sc, w, 0);
    EXPECT_EQ(w.end, steady ? 100 : 90) << steady;
  }
}

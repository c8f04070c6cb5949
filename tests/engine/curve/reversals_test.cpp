#include "curve/reversals.h"

#include <gtest/gtest.h>

#include <cmath>

#include "support/curve_pass.h"

namespace vl {
namespace {

using vltest::PassFixture;
using vltest::span;

TEST(Reversals, AlternatingValuesNeverConfirmASign) {
  PassFixture f(200);
  for (int i = 0; i < 200; ++i) f.pass.S[0][i] = i % 2 ? 0.6 : -0.6;
  reversal_stage(f.pass);
  EXPECT_TRUE(f.pass.reversals.empty());
  EXPECT_EQ(f.at_level(0).size(), 200u);
}

TEST(Reversals, GapKeepsTheConfirmedSign) {
  // +1 for 10 frames, a gap, +1 again (nothing new), then -1: a reversal at the first frame
  // of the negative run. Strong and before 40 % of the clip: penalised over 13 frames.
  PassFixture f(200);
  f.fill(f.pass.S[0], 10, 20, 1);
  f.fill(f.pass.S[0], 25, 35, 1);
  f.fill(f.pass.S[0], 35, 55, -1);
  reversal_stage(f.pass);
  EXPECT_EQ(f.at_level(3), span(29, 41));
  EXPECT_TRUE(f.pass.reversals.empty());
}

TEST(Reversals, ShortRunOfTheOtherSignIsNoReversal) {
  // Seven frames are one short of the 8 that confirm a sign at 25 fps.
  PassFixture f(200);
  f.fill(f.pass.S[0], 10, 30, 1);
  f.fill(f.pass.S[0], 30, 37, -1);
  reversal_stage(f.pass);
  EXPECT_EQ(f.at_level(0).size(), 200u);
  EXPECT_TRUE(f.pass.reversals.empty());
}

TEST(Reversals, StrongReversalsAreJudgedByPositionAndDirection) {
  // x swings from +1 to -1 at frame j while y keeps moving by 2.5: the share of x is 0.37.
  struct Case {
    const char* what;
    int j;
    bool contextChecks;
    double y;
    bool recorded;
  } cases[] = {
      {"after 40 %, direction kept", 130, true, 2.5, true},
      {"before 40 %: no direction comparison", 50, true, 2.5, false},
      {"context checks off", 130, false, 2.5, false},
      {"after 40 %, direction turned", 130, true, 0, false},
  };
  for (const Case& c : cases) {
    PassFixture f(200);
    f.st.contextChecks = c.contextChecks;
    f.fill(f.pass.S[0], c.j - 30, c.j, 1);
    f.fill(f.pass.S[0], c.j, c.j + 40, -1);
    f.fill(f.pass.S[1], 0, 200, c.y);
    reversal_stage(f.pass);
    if (c.recorded) {
      ASSERT_EQ(f.pass.reversals.size(), 1u) << c.what;
      EXPECT_EQ(f.pass.reversals[0].component, 0u);
      EXPECT_EQ(f.pass.reversals[0].frame, c.j);
      EXPECT_DOUBLE_EQ(f.pass.reversals[0].peak, 1 / std::hypot(1, 2.5));
      EXPECT_EQ(f.at_level(0).size(), 200u) << c.what;
    } else {
      EXPECT_TRUE(f.pass.reversals.empty()) << c.what;
      EXPECT_EQ(f.at_level(3), span(c.j - 6, c.j + 6)) << c.what;
    }
  }
}

TEST(Reversals, WeakReversalIsRecordedWithItsPeak) {
  // Share 1/5 at the reversal, rising to 3/5 when x grows within 0.8 s.
  PassFixture f(200);
  f.fill(f.pass.S[0], 20, 50, 1);
  f.fill(f.pass.S[0], 50, 60, -1);
  f.fill(f.pass.S[0], 60, 90, -3);
  for (int i = 0; i < 200; ++i) f.pass.S[1][i] = std::sqrt(25 - f.pass.S[0][i] * f.pass.S[0][i]);
  f.fill(f.pass.S[1], 60, 90, 4);
  reversal_stage(f.pass);
  ASSERT_EQ(f.pass.reversals.size(), 1u);
  EXPECT_EQ(f.pass.reversals[0].frame, 50);
  EXPECT_DOUBLE_EQ(f.pass.reversals[0].peak, 0.6);
  EXPECT_EQ(f.at_level(0).size(), 200u);
}

TEST(Reversals, ZoomInsideSteadyStretch) {
  // A zoom reversal inside a steady stretch: in hold (recorded) when the zoom is not the
  // dominant motion; judged like one outside (penalised here) when its share is >= 0.75.
  struct Case {
    double x;
    bool recorded;
  } cases[] = {{2.0, true}, {0.0, false}};
  for (const Case& c : cases) {
    PassFixture f(200);
    f.fill(f.pass.S[2], 100, 130, 1);
    f.fill(f.pass.S[2], 130, 170, -1);
    f.fill(f.pass.S[0], 0, 200, c.x);
    std::fill(f.pass.curve.steady.begin(), f.pass.curve.steady.end(), 1);
    reversal_stage(f.pass);
    EXPECT_EQ(f.pass.reversals.size(), c.recorded ? 1u : 0u) << c.x;
    EXPECT_EQ(f.at_level(3), c.recorded ? std::vector<int>{} : span(124, 136)) << c.x;
  }
}

TEST(Reversals, OutAndBackInsideSteadyStretch) {
  struct Case {
    const char* what;
    int j, outFrom;
    bool test;
    bool outAndBack;
  } cases[] = {
      {"long return", 130, 100, true, true},
      {"switch off", 130, 100, false, false},
      {"return cut by the clip end, 17 frames", 183, 150, true, true},
      {"return cut by the clip end, 11 frames", 189, 150, true, false},
  };
  for (const Case& c : cases) {
    PassFixture f(200);
    f.st.outAndBackTest = c.test;
    f.fill(f.pass.S[0], c.outFrom, c.j, 1);
    f.fill(f.pass.S[0], c.j, 200, -1.5);
    std::fill(f.pass.curve.steady.begin(), f.pass.curve.steady.end(), 1);
    reversal_stage(f.pass);
    ASSERT_EQ(f.pass.reversals.size(), 1u) << c.what;
    std::vector<std::pair<uint64_t, uint64_t>> want;
    if (c.outAndBack) want.emplace_back(0, c.j);
    EXPECT_EQ(f.pass.curve.outAndBack, want) << c.what;
  }
}

// Mean motion 2.0 that jumps to 5.0 at frame `from` (to the end).
void jump(PassFixture& f, int from) {
  f.fill(f.pass.curve.meanMotion, 0, from, 2.0);
  f.fill(f.pass.curve.meanMotion, from, static_cast<int>(f.pass.M), 5.0);
}

TEST(Bursts, CleanSustainedPanIsCleared) {
  PassFixture f(200);
  jump(f, 100);
  burst_stage(f.pass);
  EXPECT_EQ(f.at_level(0).size(), 200u);
  EXPECT_TRUE(f.pass.lateOnsets.empty());
}

TEST(Bursts, FollowWindowCutByClipEndIsPenalised) {
  // Onset 140 found at 147, inconsistent (no clean pan); the follow window would pass the
  // end with less than 1.2 s left: penalised, a late onset, and later candidates raised one
  // by one until the recent median catches up.
  PassFixture f(200);
  jump(f, 140);
  f.fill(f.pass.curve.consistency, 0, 200, 0.5);
  burst_stage(f.pass);
  EXPECT_EQ(f.at_level(3), span(140, 183));
  EXPECT_EQ(f.pass.lateOnsets, std::vector<int64_t>{140});
}

TEST(Bursts, PushInKeepingItsZoomSignIsCleared) {
  // The plane direction turns (x from +0.1 to -0.1) but the zoom dominates both sides with
  // one sign: cleared. With the zoom sign turned as well: penalised.
  struct Case {
    double zoomAfter;
    bool cleared;
  } cases[] = {{3, true}, {-3, false}};
  for (const Case& c : cases) {
    PassFixture f(300);
    jump(f, 60);
    f.fill(f.pass.S[2], 0, 60, 1);
    f.fill(f.pass.S[2], 60, 300, c.zoomAfter);
    f.fill(f.pass.S[0], 0, 60, 0.1);
    f.fill(f.pass.S[0], 60, 300, -0.1);
    burst_stage(f.pass);
    EXPECT_EQ(f.at_level(3), c.cleared ? std::vector<int>{} : span(60, 103)) << c.zoomAfter;
    EXPECT_TRUE(f.pass.lateOnsets.empty());
  }
}

TEST(Bursts, SwitchOffOrNearTheEndPenalises) {
  PassFixture f(200);
  jump(f, 100);
  f.st.burstClearing = false;
  burst_stage(f.pass);
  EXPECT_EQ(f.at_level(3), span(100, 143));

  // Onset in the last two seconds: penalised even when it would be clean.
  PassFixture g(200);
  jump(g, 160);
  burst_stage(g.pass);
  EXPECT_EQ(g.pass.lateOnsets, std::vector<int64_t>{160});
  EXPECT_EQ(g.at_level(3).front(), 160);
}

TEST(Bursts, SteadyCandidatesResetTheCount) {
  PassFixture f(200);
  jump(f, 100);
  f.st.burstClearing = false;
  for (int i = 100; i < 200; i += 5) f.pass.curve.steady[i] = 1;  // never 8 in a row
  burst_stage(f.pass);
  EXPECT_TRUE(f.at_level(3).empty());
}

}  // namespace
}  // namespace vl

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "measure/steadyframe.h"

namespace vl {
namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();

// A clip of n frames pushing steadily along the zoom axis: the entry thresholds pass.
struct Push {
  explicit Push(size_t n)
      : base(n, 0.5f), motion(n, 2.0), consistency(n, 0.95), horizontal(n, 0.1), vertical(n, 0.0),
        zoom(n, 1.0), rotation(n, 0.0) {}
  SteadyFrameSeries series() const {
    return {base, motion, consistency, horizontal, vertical, zoom, rotation};
  }
  std::vector<float> base;
  std::vector<double> motion, consistency, horizontal, vertical, zoom, rotation;
};

TEST(SteadyFrame, RangeAt25FpsIsFifteenFramesEachSide) {
  Push p(200);
  for (size_t i = 0; i < p.base.size(); ++i) p.base[i] = static_cast<float>(i) / 100.0f;
  // Range f−14 … f+14: the mean of the frame numbers is f.
  auto mid = steady_frame_test(p.series(), 25, 1, 100, std::nullopt, SteadyMode::Entry);
  EXPECT_NEAR(mid.base, 1.0, 1e-6);
  // Near frame 0 the range starts at 0: frames 0 … 17.
  auto near_start = steady_frame_test(p.series(), 25, 1, 3, std::nullopt, SteadyMode::Entry);
  EXPECT_NEAR(near_start.base, 0.085, 1e-6);
  // A given half-width replaces round(0.55 × fps).
  auto narrow = steady_frame_test(p.series(), 25, 1, 100, 5, SteadyMode::Entry);
  EXPECT_NEAR(narrow.base, 1.0, 1e-6);
  // At the end the range stops at the last frame: 194 … 199, six frames; 25 fps needs
  // eleven, 10 fps five.
  EXPECT_TRUE(std::isnan(steady_frame_test(p.series(), 25, 1, 199, 5, SteadyMode::Entry).base));
  auto at_end = steady_frame_test(p.series(), 10, 1, 199, 5, SteadyMode::Entry);
  EXPECT_NEAR(at_end.base, 1.965, 1e-6);
}

TEST(SteadyFrame, NeedsElevenFramesAt25Fps) {
  Push ten(10), eleven(11);
  auto short_run = steady_frame_test(ten.series(), 25, 1, 0, std::nullopt, SteadyMode::Entry);
  EXPECT_FALSE(short_run.pass);
  EXPECT_TRUE(std::isnan(short_run.motion));
  auto enough = steady_frame_test(eleven.series(), 25, 1, 0, std::nullopt, SteadyMode::Entry);
  EXPECT_TRUE(enough.pass);
  EXPECT_DOUBLE_EQ(enough.motion, 2.0);
  // At least three frames whatever the rate.
  Push two(2);
  EXPECT_FALSE(steady_frame_test(two.series(), 1, 1, 0, 5, SteadyMode::Continuation).pass);
}

TEST(SteadyFrame, EmptyBaseLevelsDoNotRun) {
  Push p(0);
  p.motion.assign(30, 2.0);
  auto r = steady_frame_test(p.series(), 25, 1, 5, std::nullopt, SteadyMode::Entry);
  EXPECT_FALSE(r.pass);
  for (double v : {r.base, r.motion, r.consistency, r.zoomShare, r.zoomAgreement}) EXPECT_TRUE(std::isnan(v));
}

TEST(SteadyFrame, AveragesAndMissingValues) {
  Push p(11);
  p.motion.resize(5);                 // past the end: NaN, taken as 0
  p.motion[0] = kNaN;                 // NaN counts as 0
  p.consistency.resize(6);            // past the end: 1.0
  p.zoom[0] = kNaN;
  p.horizontal.assign(11, 0.0);
  p.zoom.assign(11, 3.0);
  p.zoom[1] = -1.0;
  p.vertical[2] = 4.0;
  auto r = steady_frame_test(p.series(), 25, 2, 5, std::nullopt, SteadyMode::Continuation);
  EXPECT_DOUBLE_EQ(r.base, 0.5);
  EXPECT_DOUBLE_EQ(r.motion, 4 * 2.0 / 11);
  EXPECT_DOUBLE_EQ(r.consistency, (6 * 0.95 + 5 * 1.0) / 11);
  // Scaled zooms: nine of 6, one of −2, one of 6 with a vertical of 8 (length 10).
  const double abs_zoom = 10 * 6.0 + 2.0;
  const double length = 9 * 6.0 + 2.0 + 10.0;
  EXPECT_DOUBLE_EQ(r.zoomShare, abs_zoom / length);
  EXPECT_DOUBLE_EQ(r.zoomAgreement, (10 * 6.0 - 2.0) / abs_zoom);
}

TEST(SteadyFrame, ZoomShareAndAgreementGuards) {
  Push still(20);
  still.zoom.assign(20, 0.0);
  still.horizontal.assign(20, 0.0);
  auto r = steady_frame_test(still.series(), 25, 1, 10, std::nullopt, SteadyMode::Entry);
  EXPECT_EQ(r.zoomShare, 0);  // 0 / 1e-6
  EXPECT_EQ(r.zoomAgreement, 0);
  EXPECT_FALSE(r.pass);

  Push inf(20);
  inf.zoom[3] = std::numeric_limits<double>::infinity();
  inf.vertical[4] = kNaN;  // NaN components count as 0
  auto w = steady_frame_test(inf.series(), 25, 1, 10, std::nullopt, SteadyMode::Entry);
  EXPECT_TRUE(std::isnan(w.zoomShare));  // infinity / infinity
  EXPECT_FALSE(w.pass);
}

TEST(SteadyFrame, Thresholds) {
  const SteadyFrameResult entry{1.2, 1.5, 0.9, 0.7, 0.9, false};
  EXPECT_TRUE(steady_frame_passes(entry, SteadyMode::Entry));
  struct Case {
    SteadyFrameResult a;
    bool entry, continuation;
  } cases[] = {
      {{1.2, 1.5, 0.9, 0.7, 0.9}, true, true},
      {{1.21, 1.5, 0.9, 0.7, 0.9}, false, false},
      {{kNaN, 1.5, 0.9, 0.7, 0.9}, true, true},  // a NaN base passes
      {{1.0, 1.49, 0.9, 0.7, 0.9}, false, true},
      {{1.0, 1.5, 0.89, 0.7, 0.9}, false, true},
      {{1.0, 1.5, 0.9, 0.69, 0.9}, false, true},
      {{1.0, 1.5, 0.9, 0.7, 0.89}, false, true},
      {{1.0, 0.5, 0.7, 0.45, 0.0}, false, true},
      {{1.0, 0.49, 0.7, 0.45, 1}, false, false},
      {{1.0, 0.5, 0.69, 0.45, 1}, false, false},
      {{1.0, 0.5, 0.7, 0.44, 1}, false, false},
      {{1.0, kNaN, 1, 1, 1}, false, false},
      {{1.0, 2, 1, kNaN, 1}, false, false},
      {{1.0, 2, 1, 1, kNaN}, false, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(steady_frame_passes(c.a, SteadyMode::Entry), c.entry)
        << c.a.base << " " << c.a.motion << " " << c.a.consistency << " " << c.a.zoomShare;
    EXPECT_EQ(steady_frame_passes(c.a, SteadyMode::Continuation), c.continuation)
        << c.a.base << " " << c.a.motion << " " << c.a.consistency << " " << c.a.zoomShare;
  }
}

TEST(SteadyFrame, NaNFrameRateRunsOnTheFrameAlone) {
  Push p(5);
  auto r = steady_frame_test(p.series(), kNaN, 1, 2, std::nullopt, SteadyMode::Continuation);
  EXPECT_DOUBLE_EQ(r.motion, 2.0);  // range [2, 3), no minimum
  EXPECT_TRUE(r.pass);
}

}  // namespace
}  // namespace vl

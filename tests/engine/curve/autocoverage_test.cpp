// Moments turned into second windows and the seconds a set of windows covers.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "curve/coverage.h"
#include "setup/options.h"
#include "curve/pick_types.h"

namespace {

// Builds one entry from start and end frames counted at the analysis rate. The tests divide both
// by that rate: frames 10 and 35 at 10 fps are 1.0 s and 3.5 s.
vl::MomentEntry entry(int64_t start, int64_t end, std::string grade = "ok", uint8_t primary = 0) {
  vl::MomentEntry e;
  e.moment.startFrame = start;
  e.moment.endFrame = end;
  e.moment.grade = std::move(grade);
  e.primary = primary;
  return e;
}

// Sets the minimum window length in source seconds. An explicit 0 turns widening off, which
// differs from leaving the option unset: then a default target applies, as
// DefaultTargetFollowsTheTimelineLength shows.
vl::EngineOptions target_opts(double target) {
  vl::EngineOptions o;
  o.momentMinSrc = target;
  return o;
}

struct WindowCase {
  const char* name;
  double target;
  double duration;
  std::vector<std::pair<int64_t, int64_t>> frames;  // at 10 fps
  size_t index;                                      // the entry checked
  double start, end;
};

// With a target of 2 s, frames 30..40 are 3.0..4.0 s, so growing around the middle 3.5 gives
// 2.5..4.5. If a next moment starts at 4.2, the window slides left to 2.2..4.2 and keeps its
// length. Between neighbours at 2.5 and 4.0 there is only 1.5 s of room, so the 0.6 s moment keeps
// its own edges.
TEST(AutoCoverage, WindowsAreInsetAndWidenedInsideTheirRoom) {
  const std::vector<WindowCase> cases = {
      {"2.5 s moment loses 0.2 s at each end", 0, 10, {{10, 35}}, 0, 1.2, 3.3},
      {"0.8 s moment stays whole", 0, 10, {{10, 18}}, 0, 1.0, 1.8},
      {"inset end stops at the clip end", 0, 3.2, {{10, 35}}, 0, 1.2, 3.2},
      {"moment at frame 0", 0, 10, {{0, 30}}, 0, 0.2, 2.8},
      {"widened equally", 2, 10, {{30, 40}}, 0, 2.5, 4.5},
      {"shifted right of the previous end", 2, 10, {{0, 20}, {21, 31}}, 1, 2.0, 4.0},
      {"shifted right of 0", 2, 10, {{0, 10}}, 0, 0.0, 2.0},
      {"shifted left of the clip end", 2, 9.2, {{80, 90}}, 0, 7.2, 9.2},
      {"shifted left of the next start", 2, 20, {{30, 40}, {42, 100}}, 0, 2.2, 4.2},
      {"gap between neighbours below target: not widened", 2, 20, {{0, 25}, {27, 33}, {40, 100}}, 1,
       2.7, 3.3},
      {"long enough already", 2, 20, {{30, 60}}, 0, 3.2, 5.8},
      {"two decimals as toFixed gives them", 0, 10, {{1, 31}}, 0, 0.3, 2.9},
  };
  for (const auto& c : cases) {
    std::vector<vl::MomentEntry> entries;
    for (auto [s, e] : c.frames) entries.push_back(entry(s, e));
    auto w = vl::windows_to_seconds(target_opts(c.target), entries, false, 10, c.duration, 10);
    // One window comes back per entry, in a vector c.index may address, so a wrong size has to
    // stop the test here.
    ASSERT_EQ(w.size(), entries.size()) << c.name;
    EXPECT_DOUBLE_EQ(w[c.index].start, c.start) << c.name;
    EXPECT_DOUBLE_EQ(w[c.index].end, c.end) << c.name;
  }
}

TEST(AutoCoverage, WindowsKeepTheTwoDecimalValue) {
  // 1/3 s + 0.2 s = 0.5333... becomes exactly the number 0.53.
  std::vector<vl::MomentEntry> entries = {entry(10, 91)};
  auto w = vl::windows_to_seconds(target_opts(0), entries, false, 30, 10, 30);
  // Compared exactly, because EXPECT_DOUBLE_EQ would let a value a few rounding steps away from
  // 0.53 pass. The end is 91 / 30 - 0.2 = 2.8333..., cut to 2.83.
  EXPECT_EQ(w[0].start, 0.53);
  EXPECT_EQ(w[0].end, 2.83);
}

TEST(AutoCoverage, DefaultTargetFollowsTheTimelineLength) {
  // Without --moment-min-src the target is 2 s on the timeline: 2 * 50 / 25 = 4 s of source
  // when the source runs at 25 fps and the analysis at 50.
  vl::EngineOptions o;
  // The 1 s moment has its middle at 10.5 s, so a 4 s target reaches 2 s to either side:
  // 8.5..12.5.
  std::vector<vl::MomentEntry> entries = {entry(500, 550)};  // 10 s .. 11 s at 50 fps
  auto w = vl::windows_to_seconds(o, entries, false, 25, 30, 50);
  EXPECT_DOUBLE_EQ(w[0].start, 8.5);
  EXPECT_DOUBLE_EQ(w[0].end, 12.5);
}

// Three moments of 3 s lose 0.2 s at both ends and leave 2.6 s apiece. Unforced, "ok" and "review"
// count as usable, 5.2 s, and "low" holds the other 2.6 s. Forced, the three together give 7.8 s.
TEST(AutoCoverage, LowFlagFollowsGradeUnlessForcedToReview) {
  std::vector<vl::MomentEntry> entries = {entry(0, 30, "ok"), entry(40, 70, "low"),
                                          entry(80, 110, "review")};
  auto w = vl::windows_to_seconds(target_opts(0), entries, false, 10, 20, 10);
  EXPECT_EQ(w[0].low, 0);
  EXPECT_EQ(w[1].low, 1);
  EXPECT_EQ(w[2].low, 0);
  auto forced = vl::windows_to_seconds(target_opts(0), entries, true, 10, 20, 10);
  for (const auto& x : forced) EXPECT_EQ(x.low, 0);
  // Forced: the low moment counts as usable coverage.
  EXPECT_DOUBLE_EQ(vl::covered_seconds(forced), 7.8);
  EXPECT_DOUBLE_EQ(vl::covered_seconds(w), 5.2);
  EXPECT_DOUBLE_EQ(vl::covered_seconds_where(w, 1), 2.6);
}

// The covered time is the length of the union, so shared seconds count once: 1..3 and 2..5 give 4
// s, not 5. In the unsorted case 2.5..2.7 lies inside 1..5 and adds nothing, and 6..7 adds 1 s.
TEST(AutoCoverage, UnionOfWindows) {
  struct Case {
    const char* name;
    std::vector<vl::SecondsWindow> windows;
    double usable, low;
  };
  const std::vector<Case> cases = {
      {"touching windows merge", {{1, 3, 0}, {3, 4, 0}}, 3, -0.0},
      {"overlapping windows merge", {{1, 3, 0}, {2, 5, 0}}, 4, -0.0},
      {"unsorted and nested", {{6, 7, 0}, {2, 5, 0}, {1, 3, 0}, {2.5, 2.7, 0}}, 5, -0.0},
      {"low and usable counted apart", {{0, 4, 1}, {1, 2, 0}, {3, 6, 1}}, 1, 6},
      {"same start, shorter first", {{1, 2, 0}, {1, 4, 0}}, 3, -0.0},
  };
  for (const auto& c : cases) {
    EXPECT_DOUBLE_EQ(vl::covered_seconds(c.windows), c.usable) << c.name;
    // Flag 0 selects the usable windows, so this must agree with covered_seconds on the same list.
    EXPECT_DOUBLE_EQ(vl::covered_seconds_where(c.windows, 0), c.usable) << c.name;
    EXPECT_DOUBLE_EQ(vl::covered_seconds_where(c.windows, 1), c.low) << c.name;
  }
}

TEST(AutoCoverage, EmptyListCoversNegativeZero) {
  double none = vl::covered_seconds({});
  EXPECT_EQ(none, 0);
  // The comparison with 0 above holds for both signs of zero; only the sign bit tells -0.0 from
  // 0.0.
  EXPECT_TRUE(std::signbit(none));
  double no_low = vl::covered_seconds_where({{1, 2, 0}}, 1);
  EXPECT_TRUE(std::signbit(no_low));
}

// One NaN edge must show in the total instead of being dropped, even with valid windows on both
// sides of it in the list.
TEST(AutoCoverage, NaNWindowMakesTheSumNaN) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  std::vector<vl::SecondsWindow> w = {{1, 2, 0}, {nan, 3, 0}, {0, 1.5, 0}};
  EXPECT_TRUE(std::isnan(vl::covered_seconds(w)));
}

}  // namespace

/*
 * Checks numeric helpers that follow JavaScript rules for rounding, NaN, signed zeros and array
 * slices, where the C++ library would often answer differently. Expected values are mostly
 * compared exactly, since a small difference could move a frame boundary.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "pick_math.h"

using namespace vl::pickmath;

namespace {
const double NaN = std::numeric_limits<double>::quiet_NaN();
const double Inf = std::numeric_limits<double>::infinity();
}  // namespace

TEST(PickMath, RoundHalvesTowardPositiveInfinity) {
  // Adding 0.5 and taking the floor would fail for 0.49999999999999994, because the sum itself
  // rounds up to 1.
  struct Case { double in, out; } cases[] = {
      {12.5, 13}, {-0.5, 0}, {-2.5, -2}, {2.5, 3}, {0.49999999999999994, 0}, {7.5, 8}, {-7.5, -7}};
  for (auto c : cases) EXPECT_EQ(js_round(c.in), c.out) << c.in;
  EXPECT_TRUE(std::isnan(js_round(NaN)));
  EXPECT_EQ(frames_of(0.3, 25), 8);      // 7.5 rounds up
  EXPECT_EQ(frames_of(0.5, 29.97), 15);  // 14.985
  EXPECT_EQ(frames_of(NaN, 25), 0);
}

TEST(PickMath, MinMaxSpreadNaNAndOrderSignedZeros) {
  EXPECT_TRUE(std::isnan(js_max(1, NaN)));
  EXPECT_TRUE(std::isnan(js_min(NaN, 1)));
  // The sign bit is checked because -0.0 and 0.0 compare equal.
  EXPECT_TRUE(std::signbit(js_min(0.0, -0.0)));
  EXPECT_FALSE(std::signbit(js_max(-0.0, 0.0)));
  EXPECT_EQ(or_zero(NaN), 0);
  EXPECT_EQ(or_zero(-3), -3);
}

TEST(PickMath, PercentileAndMedian) {
  EXPECT_EQ(percentile({}, 25), 0);
  EXPECT_EQ(percentile({5}, 73), 5);
  // Values are sorted first and the index is rounded down: 25% of 4 is index 1, which holds 2. At
  // 100% the index would be 4 and is held at the last element.
  EXPECT_EQ(percentile({4, 3, 2, 1}, 25), 2);
  EXPECT_EQ(percentile({1, 2, 3, 4}, 100), 4);
  EXPECT_EQ(percentile({1, 2, 3, 4}, -10), 1);
  EXPECT_TRUE(std::isnan(percentile({1, 2}, NaN)));
  EXPECT_EQ(percentile({1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, 25), 3);
  EXPECT_TRUE(std::isnan(median({})));
  EXPECT_EQ(median({3, 1, 2}), 2);
  EXPECT_EQ(median({4, 1, 3, 2}), 2.5);
  EXPECT_EQ(upper_median({4, 1, 3, 2}, -1), 3);
  EXPECT_EQ(upper_median({}, 0), 0);
}

TEST(PickMath, SliceBoundsFollowArraySlice) {
  // Negative bounds count from the end, so -3 of 10 is 7. Fractions are cut off, NaN counts as 0,
  // and an end before the start gives an empty range.
  struct Case { double s, e; int64_t b, end; } cases[] = {
      {-3, 20, 7, 10}, {4, 2, 4, 4}, {2.9, 5.9, 2, 5}, {NaN, 3, 0, 3}, {-20, -15, 0, 0}, {0, Inf, 0, 10}};
  for (auto c : cases) {
    Range r = slice_range(10, c.s, c.e);
    EXPECT_EQ(r.begin, c.b) << c.s << "," << c.e;
    EXPECT_EQ(r.end, c.end) << c.s << "," << c.e;
  }
  std::vector<double> v{1, 2, 3, 4};
  EXPECT_EQ(slice_mean(v, 3, 2), 0);
  EXPECT_EQ(slice_mean(v, 2, 100), 3.5);
  EXPECT_TRUE(std::isnan(at_real(v, 2.5)));
  EXPECT_TRUE(std::isnan(at_real(v, -1)));
  EXPECT_TRUE(std::isnan(at_real(v, 4)));
  EXPECT_EQ(at_real(v, 3), 4);
}

TEST(PickMath, HypotRules) {
  EXPECT_EQ(hypot4(3, 4, 0, 0), 5);
  // Infinity wins over NaN here, whatever the other arguments are.
  EXPECT_EQ(hypot4(NaN, Inf, 0, 0), Inf);
  EXPECT_TRUE(std::isnan(hypot4(NaN, 1, 0, 0)));
  EXPECT_EQ(hypot3(0, 0, 0), 0);
  // Squaring 1e200 directly would overflow to infinity, so the values have to be scaled first.
  EXPECT_EQ(hypot3(1e200, 1e200, 0), std::sqrt(2.0) * 1e200);
  EXPECT_EQ(round_decimals(1.005, 2), 1);  // 100.49999999999999 rounds down
  EXPECT_EQ(round_decimals(2.345, 1), 2.3);
}

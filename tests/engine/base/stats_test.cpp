/*
 * Checks list statistics and number helpers that follow JavaScript rules where C++ differs: NaN,
 * signed zeros, infinities, fractional indexes and halves. Sorting comes first because percentiles
 * and medians depend on order, then slicing and indexing, then rounding, hypot, min and max.
 * Because -0 == 0 and NaN equals nothing, many checks use signbit and isnan instead of a
 * comparison.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "base/jsarr.h"
#include "base/stats.h"

namespace vl {
namespace {

const double kNotANumber = std::numeric_limits<double>::quiet_NaN();
const double kInfinity = std::numeric_limits<double>::infinity();

// The index is p / 100 times the length, rounded down and held within the list. For four items,
// 74.9 gives 2.996, so index 2 and the value 3; 100 gives 4, which is held at 3. An empty list
// gives 0 even when p is NaN, but a filled list with a NaN p gives NaN.
TEST(Percentile, PositionWithoutInterpolation) {
  const std::vector<double> four = {4, 1, 3, 2};
  struct Case {
    std::vector<double> list;
    double p;
    double want;
  } cases[] = {
      {{}, 50, 0},
      {{}, kNotANumber, 0},
      {{5}, 0, 5},
      {{5}, 37.5, 5},
      {{5}, 100, 5},
      {four, 25, 2},
      {four, 100, 4},
      {four, 250, 4},
      {four, -10, 1},
      {four, 0, 1},
      {four, 74.9, 3},
      {{10, 9, 8, 7, 6, 5, 4, 3, 2, 1}, 25, 3},
      {{1, 2, 3}, kInfinity, 3},
      {{1, 2, 3}, -kInfinity, 1},
  };
  for (const auto& c : cases) EXPECT_EQ(percentile(c.list, c.p), c.want) << c.p;
  EXPECT_TRUE(std::isnan(percentile(four, kNotANumber)));
  EXPECT_EQ(four, (std::vector<double>{4, 1, 3, 2}));  // the caller's list is untouched
}

TEST(Median, OddEvenEmpty) {
  EXPECT_TRUE(std::isnan(median({})));
  EXPECT_EQ(median({3, 1, 2}), 2);
  EXPECT_EQ(median({4, 1, 3, 2}), 2.5);
  EXPECT_EQ(median({7}), 7);
  // With an even count this takes the higher middle item, 3, where median averages 2 and 3. The
  // second argument is the answer for an empty list.
  EXPECT_EQ(upper_median({4, 1, 3, 2}, -1), 3);
  EXPECT_EQ(upper_median({}, -1), -1);
}

TEST(SortedCopy, AscendingForShortAndLongLists) {
  std::vector<double> longer;
  // 37 and 101 share no factor, so this visits each of 0 to 100 once in mixed order, giving -50.5
  // to 49.5.
  for (int i = 0; i < 101; ++i) longer.push_back((i * 37) % 101 - 50.5);
  std::vector<double> sorted = sorted_copy(longer);
  ASSERT_EQ(sorted.size(), longer.size());
  for (size_t i = 1; i < sorted.size(); ++i) EXPECT_LE(sorted[i - 1], sorted[i]);
  EXPECT_EQ(sorted.front(), -50.5);
  EXPECT_EQ(sorted.back(), 49.5);
  // Stability shows with zeros of both signs: they compare equal and keep their order.
  std::vector<double> zeros = {0.0, -0.0, 1, -0.0, 0.0};
  std::vector<double> z = sorted_copy(zeros);
  EXPECT_FALSE(std::signbit(z[0]));
  EXPECT_TRUE(std::signbit(z[1]));
  EXPECT_TRUE(std::signbit(z[2]));
  EXPECT_FALSE(std::signbit(z[3]));
  // Repeats the stability check on a longer list, where the signs must still alternate after
  // sorting.
  std::vector<double> long_zeros;
  for (int i = 0; i < 40; ++i) long_zeros.push_back(i % 2 ? -0.0 : 0.0);
  std::vector<double> lz = sorted_copy(long_zeros);
  for (int i = 0; i < 40; ++i) EXPECT_EQ(std::signbit(lz[i]), i % 2 == 1) << i;
}

// Bounds are cut towards zero, negative ones count from the end, and both are then held within 0
// to 10. So -2.5 becomes -2 and then 8, and NaN becomes 0. An end before the start gives a count
// of 0 but keeps the start.
TEST(JsSlice, BoundsLikeArraySlice) {
  struct Case {
    double start, end;
    int64_t want_start, want_count;
  } cases[] = {
      {-3, 20, 7, 3}, {4, 2, 4, 0},   {2.9, 5.9, 2, 3}, {kNotANumber, 3, 0, 3}, {0, kNotANumber, 0, 0},
      {-20, 2, 0, 2}, {-2.5, 10, 8, 2}, {12, 15, 10, 0}, {-kInfinity, kInfinity, 0, 10}, {3, -1, 3, 6},
  };
  for (const auto& c : cases) {
    SliceRange r = js_slice_range(10, c.start, c.end);
    EXPECT_EQ(r.start, c.want_start) << c.start << ".." << c.end;
    EXPECT_EQ(r.count, c.want_count) << c.start << ".." << c.end;
  }
  std::vector<double> list = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
  EXPECT_EQ(js_slice(list, -3, 20), (std::vector<double>{7, 8, 9}));
  EXPECT_TRUE(js_slice(list, 4, 2).empty());
}

TEST(SliceMean, PartThatExistsAndZeroWhenEmpty) {
  std::vector<double> list = {1, 2, 3, 4};
  // Divides by the items that exist, not by the width asked for: (3 + 4) / 2 = 3.5.
  EXPECT_EQ(slice_mean(list, 2, 10), 3.5);
  EXPECT_EQ(slice_mean(list, 5, 9), 0);
  EXPECT_EQ(slice_mean(list, 3, 1), 0);
  EXPECT_EQ(slice_mean(std::vector<double>{}, 0, 1), 0);
  EXPECT_EQ(slice_mean(std::vector<float>{0.5f, 1.5f}, 0, 2), 1.0);
  // Summed first to last: 1e16 + 1 + 1 loses both ones in that order.
  EXPECT_EQ(slice_mean(std::vector<double>{1e16, 1, 1}, 0, 3), 1e16 / 3);
}

// An index must be whole and inside the list; anything else reads as NaN instead of touching
// memory outside it. -0.0 counts as index 0.
TEST(JsAt, ReadsOrNaN) {
  std::vector<double> list = {10, 20, 30};
  EXPECT_EQ(js_at(list, 1), 20);
  EXPECT_EQ(js_at(list, -0.0), 10);
  for (double bad : {2.5, -1.0, 3.0, kNotANumber, kInfinity}) EXPECT_TRUE(std::isnan(js_at(list, bad))) << bad;
  EXPECT_EQ(js_at(std::vector<float>{0.25f}, 0), 0.25);
  EXPECT_TRUE(std::isnan(js_at(std::vector<float>{0.25f}, 1)));
}

// Simply taking floor(x + 0.5) would fail here: 0.49999999999999994 + 0.5 rounds to 1, and at
// 4503599627370497, above 2^52, adding 0.5 lands on the next even number.
TEST(JsRound, HalvesUpward) {
  struct Case {
    double x, want;
  } cases[] = {
      {12.5, 13}, {-0.5, 0}, {0.49999999999999994, 0}, {2.5, 3}, {-2.5, -2}, {-2.6, -3},
      {4503599627370497.0, 4503599627370497.0}, {-4503599627370497.0, -4503599627370497.0}, {1e300, 1e300},
  };
  for (const auto& c : cases) EXPECT_EQ(js_round(c.x), c.want) << c.x;
  EXPECT_TRUE(std::signbit(js_round(-0.5)));
  EXPECT_TRUE(std::signbit(js_round(-0.0)));
  EXPECT_TRUE(std::isnan(js_round(kNotANumber)));
  EXPECT_EQ(round_frames(0.55 * 25), 14);
  EXPECT_EQ(round_frames(0.45 * 25), 11);
  EXPECT_EQ(round_frames(kNotANumber), 0);
  EXPECT_EQ(round_frames(-2.5), -2);
  // Infinities stop at the integer limits, since converting an out-of-range double to an integer
  // is undefined in C++.
  EXPECT_EQ(round_frames(kInfinity), std::numeric_limits<int64_t>::max());
  EXPECT_EQ(round_frames(-kInfinity), std::numeric_limits<int64_t>::min());
}

// An infinite argument wins even beside a NaN. Squaring 1e200 directly would leave the range of a
// double, and squaring 3e-200 would give 0, so such sizes need scaling.
TEST(JsHypot, InfinityBeatsNaN) {
  EXPECT_EQ(js_hypot(3, 4, 0, 0), 5);
  EXPECT_EQ(js_hypot(kNotANumber, kInfinity, 0, 0), kInfinity);
  EXPECT_EQ(js_hypot(kNotANumber, 0, -kInfinity), kInfinity);
  EXPECT_TRUE(std::isnan(js_hypot(kNotANumber, 1, 0, 0)));
  EXPECT_EQ(js_hypot(0, -0.0, 0, 0), 0);
  EXPECT_EQ(js_hypot(1e200, 1e200, 0), 1.414213562373095e200);    // no overflow
  EXPECT_EQ(js_hypot(3e-200, 4e-200, 0), 5e-200);                  // no underflow
  EXPECT_EQ(js_hypot(1, 2, 3, 4), 5.477225575051661);
}

// Both argument orders are tried because a plain comparison is false for NaN and sees the two
// zeros as equal, which would make the result depend on position.
TEST(JsMinMax, NaNAndSignedZero) {
  EXPECT_TRUE(std::isnan(js_max(kNotANumber, 1)));
  EXPECT_TRUE(std::isnan(js_max(1, kNotANumber)));
  EXPECT_TRUE(std::isnan(js_min(kNotANumber, 1)));
  EXPECT_TRUE(std::isnan(js_min(1, kNotANumber)));
  EXPECT_EQ(js_max(2, 3), 3);
  EXPECT_EQ(js_min(2, 3), 2);
  EXPECT_FALSE(std::signbit(js_max(-0.0, 0.0)));
  EXPECT_FALSE(std::signbit(js_max(0.0, -0.0)));
  EXPECT_TRUE(std::signbit(js_min(0.0, -0.0)));
  EXPECT_TRUE(std::signbit(js_min(-0.0, 0.0)));
}

TEST(OrZero, NaNAndZeroCountAsZero) {
  EXPECT_EQ(or_zero(kNotANumber), 0);
  EXPECT_FALSE(std::signbit(or_zero(-0.0)));
  EXPECT_EQ(or_zero(-3), -3);
  EXPECT_EQ(or_zero(kInfinity), kInfinity);
}

}  // namespace
}  // namespace vl

/*
 * Pins down the rounding, NaN and out-of-range behaviour of the frame arithmetic helpers.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "picking/pick_math.h"

using namespace vl::pickmath;

TEST(PickMath, FrameCountsFromSeconds) {
  EXPECT_EQ(frames_of(0.3, 25), 8);      // 7.5 rounds up
  EXPECT_EQ(frames_of(0.5, 29.97), 15);  // 14.985
  EXPECT_EQ(frames_of(8, 29.97), 240);   // 239.76
  // NaN becomes frame 0 in both conversions.
  EXPECT_EQ(frames_of(std::nan(""), 25), 0);
  EXPECT_EQ(to_frames(std::nan("")), 0);
  EXPECT_EQ(to_frames(-3), -3);
}

TEST(PickMath, MeansAndReadsOverByteMasks) {
  std::vector<uint8_t> mask{1, 0, 1, 1};
  EXPECT_EQ(mean_of(mask, 1, 4), 2.0 / 3.0);
  EXPECT_EQ(mean_of(mask, 3, 2), 0);
  // Start -2 counts from the end: entries 2 and 3 average 1, whereas clamping to 0 would give 3/4.
  EXPECT_EQ(mean_of(mask, -2, 100), 1);
  EXPECT_TRUE(std::isnan(at(mask, int64_t{4})));
  EXPECT_TRUE(std::isnan(at(mask, int64_t{-1})));
  // Bounds truncate to 2 and 5, and the end stops at the size, 4.
  EXPECT_EQ(slice(mask, 2.9, 5.9), (std::vector<double>{1, 1}));
}

TEST(PickMath, RoundDecimalsUsesMathRound) {
  EXPECT_EQ(round_decimals(1.005, 2), 1);  // 100.49999999999999 rounds down
  EXPECT_EQ(round_decimals(0.125, 2), 0.13);
  // -12.5 goes to -12: halves round towards positive infinity.
  EXPECT_EQ(round_decimals(-0.125, 2), -0.12);
}

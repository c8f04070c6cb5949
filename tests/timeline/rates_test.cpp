// Snapping measured rates, reading conform settings and naming rational rates.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "timeline/rates.h"

namespace {

// Checks the arithmetic that turns measured or typed frame rates into exact fractions and moves
// frame counts between rates. Snapping always yields a usable rate, with an empty label when no
// standard one is near, whereas reading a conform setting refuses what it does not recognise. The
// remaining tests cover fraction names, kind numbers, ratios and rounding.
struct SnapCase {
  double fps;
  const char* label;
  int64_t num;
  int64_t den;
  int64_t timebase;
  bool ntsc;
};

TEST(TimelineRates, SnapFrameRateTable) {
  const int64_t kMax = std::numeric_limits<int64_t>::max();
  // 23.98 is within about 0.004 of 24000/1001 and snaps, but 24.03 and 59.97 are 0.03 from the
  // nearest standard rate and only round to a whole number, unlabelled. Zero, negative and NaN
  // input become 1/1, and a huge value is held at the largest int64.
  const SnapCase cases[] = {
      {24000.0 / 1001.0, "23.976", 24000, 1001, 24, true},
      {23.98, "23.976", 24000, 1001, 24, true},
      {23.99, "24", 24, 1, 24, false},
      {24.03, "", 24, 1, 24, false},
      {29.99, "30", 30, 1, 30, false},
      {59.97, "", 60, 1, 60, false},
      {12.5, "", 13, 1, 13, false},
      {0, "", 1, 1, 1, false},
      {-1, "", 1, 1, 1, false},
      {std::nan(""), "", 1, 1, 1, false},
      {1e30, "", kMax, 1, kMax, false},
  };
  for (const auto& c : cases) {
    vl::StandardRate r = vl::snap_frame_rate(c.fps);
    EXPECT_EQ(r.label, c.label) << c.fps;
    EXPECT_EQ(r.num, c.num) << c.fps;
    EXPECT_EQ(r.den, c.den) << c.fps;
    EXPECT_EQ(r.timebase, c.timebase) << c.fps;
    EXPECT_EQ(r.ntsc, c.ntsc) << c.fps;
  }
}

TEST(TimelineRates, ConformFpsNameAcceptsNamesAndNearNumbers) {
  struct Case {
    const char* text;
    const char* label;  // nullptr: refused
  };
  // The tolerance is tighter than for snapping: 59.94006 passes, but 23.98 is refused although the
  // table above snaps it. Hexadecimal text is refused even though 0x19 equals 25.
  const Case cases[] = {
      {"23.976", "23.976"}, {"24000/1001", "23.976"}, {" 25 ", "25"},     {"30.0", "30"},
      {"60000/1001", "59.94"}, {"59.94006", "59.94"}, {"\t29.97\u00a0", "29.97"},
      {"23.98", nullptr},   {"29.976", nullptr},      {"auto", nullptr},  {"NaN", nullptr},
      {"inf", nullptr},     {"", nullptr},            {"59.9", nullptr},  {"0x19", nullptr},
  };
  for (const auto& c : cases) {
    auto r = vl::conform_fps_name(c.text);
    if (c.label == nullptr) {
      EXPECT_FALSE(r.has_value()) << c.text;
    } else {
      // The assertion leaves the test before the next line could read an empty result.
      ASSERT_TRUE(r.has_value()) << c.text;
      EXPECT_EQ(r->label, c.label) << c.text;
    }
  }
  // Unicode white space is trimmed (a no-break space is white space).
  auto nbsp = vl::conform_fps_name("\xC2\xA0" "29.97\t");
  ASSERT_TRUE(nbsp.has_value());
  EXPECT_EQ(nbsp->num, 30000);
}

TEST(TimelineRates, RationalNamesAndKinds) {
  EXPECT_EQ(vl::standard_rate_rational_name(30000, 1001), "30000/1001");
  EXPECT_EQ(vl::standard_rate_rational_name(30, 1), "30");
  // Only the exact standard fraction is named. 30000/1000 equals 30 and 48/2 equals 24, but
  // neither is reduced first.
  EXPECT_EQ(vl::standard_rate_rational_name(30000, 1000), "");
  EXPECT_EQ(vl::standard_rate_rational_name(48, 2), "");
  EXPECT_EQ(vl::standard_rate_kind(25, 1), 2);
  EXPECT_EQ(vl::standard_rate_kind(60000, 1001), 10);
  // Kind 0 means not a standard rate, whether the fraction is unreduced or, like 48, not in the
  // set.
  EXPECT_EQ(vl::standard_rate_kind(50, 2), 0);
  EXPECT_EQ(vl::standard_rate_kind(48, 1), 0);
}

TEST(TimelineRates, ExactRatioCeilAndFloor) {
  vl::StandardRate q = vl::snap_frame_rate(24000.0 / 1001.0);
  vl::StandardRate s = vl::snap_frame_rate(60000.0 / 1001.0);
  // The 1001s cancel, leaving 2/5. Eleven frames give 4.4, so 5 and 4; ten give exactly 4, which
  // must not be rounded up.
  vl::RateRatio k(q, s);  // 0.4
  EXPECT_EQ(k.ceil_times(11), 5);
  EXPECT_EQ(k.floor_times(11), 4);
  EXPECT_EQ(k.ceil_times(10), 4);
  EXPECT_EQ(k.floor_times(10), 4);
  // Equality goes by value: 48/2 matches 24/1 whatever the label or stored terms.
  EXPECT_TRUE(vl::rates_equal(vl::StandardRate{"", 48, 2, 24, false}, vl::snap_frame_rate(24)));
  EXPECT_FALSE(vl::rates_close(vl::snap_frame_rate(30000.0 / 1001.0), vl::snap_frame_rate(30)));
  EXPECT_EQ(vl::frames_at(2.5 / 25.0, vl::snap_frame_rate(25)), 3);  // halves away from zero
}

}  // namespace

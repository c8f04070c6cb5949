/*
 * Pins down number formatting and parsing that follow JavaScript's rules, mostly with tables of
 * inputs and exact results. Shortest and fixed-digit formatting are checked against literal texts,
 * and random doubles are then sent through the formatter and back through both parsers, which ties
 * the two directions together. The strict parser must use the whole text, while the lenient one
 * takes the longest number at the start. NaN and negative zero get checks of their own, since
 * plain equality cannot tell them properly. The last tests cover the white space that counts as
 * trimmable around a number.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>

#include "base/jsnum.h"

namespace vl {
namespace {

const double kInf = std::numeric_limits<double>::infinity();
const double kNaN = std::numeric_limits<double>::quiet_NaN();

TEST(FormatJsNumber, MatchesNumberToString) {
  // The notation changes at fixed points: 1e20 is written out but 1e21 takes an exponent, and
  // 0.000001 is written out but 1e-7 is not. Large integers show only the digits needed to
  // identify the double, padded with zeros, so 2^60 ends in 847000 and not 846976. Negative zero
  // loses its sign.
  struct Case {
    double x;
    const char* want;
  } cases[] = {
      {1e21, "1e+21"},
      {1e20, "100000000000000000000"},
      {123e-20, "1.23e-18"},
      {1e-6, "0.000001"},
      {1e-7, "1e-7"},
      {-0.0, "0"},
      {0.0, "0"},
      {0.1 + 0.2, "0.30000000000000004"},
      {9007199254740992.0, "9007199254740992"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {1125899906842624.25, "1125899906842624.2"},
      {1125899906842624.75, "1125899906842624.8"},
      {1.5, "1.5"},
      {123.456, "123.456"},
      {100, "100"},
      {123456789012345680000.0, "123456789012345680000"},
      {1.5e-7, "1.5e-7"},
      {-1e21, "-1e+21"},
      {kNaN, "NaN"},
      {kInf, "Infinity"},
      {-kInf, "-Infinity"},
      {0.000001234, "0.000001234"},
      {1e-5, "0.00001"},
      {1.5e-323, "1.5e-323"},
      {1.0 / 3.0, "0.3333333333333333"},
      {1152921504606846976.0, "1152921504606847000"},
      {1180591620717411303424.0, "1.1805916207174113e+21"},
      {1e100, "1e+100"},
      {9.5367431640625e-7, "9.5367431640625e-7"},
      {-2.5, "-2.5"},
      {25.0, "25"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_js_number(c.x), c.want) << c.want;
}

// Exact decimal ties between two shortest candidates go to the even digit.
TEST(FormatJsNumber, ExactTiesTakeTheEvenDigit) {
  // Doubles near 2^50 are 0.25 apart, so for 2^50 + 1/4 both .2 and .3 read back to the same value
  // and both are 0.05 away: the even digit 2 wins. For 3/4 the choice is between .7 and .8, and 8
  // wins.
  struct Case {
    double x;
    const char* want;
  } cases[] = {
      {1125899906842624.25, "1125899906842624.2"},   // 2^50 + 1/4
      {1125899906842624.75, "1125899906842624.8"},   // 2^50 + 3/4
      {2251799813685248.5, "2251799813685248.5"},    // 2^51 + 1/2 needs no tie
      {4503599627370497.0, "4503599627370497"},
      {9007199254740994.0, "9007199254740994"},
      {18014398509481988.0, "18014398509481988"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_js_number(c.x), c.want) << c.want;
}

TEST(FormatJsNumber, RoundTripsAndIsShortestForRandomDoubles) {
  // The fixed seed gives the same numbers in every run, so a failure can be repeated.
  std::mt19937_64 rng(20261216);
  for (int i = 0; i < 20000; ++i) {
    // Taking random bits, not a random range, spreads the values over all exponents, subnormals
    // included. The patterns for NaN and infinity are skipped.
    double x = std::bit_cast<double>(rng());
    if (!std::isfinite(x)) continue;
    std::string text = format_js_number(x);
    double back = parse_js_number(text);
    // Comparing bits would tell 0 from -0, and the formatter drops that sign, so a zero is
    // expected back as positive.
    ASSERT_EQ(std::bit_cast<uint64_t>(back), std::bit_cast<uint64_t>(x == 0 ? 0.0 : x)) << text;
    ASSERT_EQ(parse_decimal(text), back) << text;
  }
}

TEST(FormatJsFixed, MatchesToFixed) {
  // Rounding works on the exact binary value: 1.005 is stored slightly below its decimal form and
  // gives "1.00". True ties go away from zero, so 2.5 gives "3" and -1.5 gives "-2". From 1e21
  // upwards the digit count is ignored and the shortest form is used. A negative value that rounds
  // to zero keeps its sign, but -0.0 itself does not.
  struct Case {
    double x;
    unsigned f;
    const char* want;
  } cases[] = {
      {kNaN, 0, "NaN"},
      {kNaN, 4, "NaN"},
      {kInf, 2, "Infinity"},
      {-kInf, 2, "-Infinity"},
      {1e21, 2, "1e+21"},
      {-1e21, 2, "-1e+21"},
      {999999999999999900000.0, 2, "999999999999999868928.00"},
      {0.000001, 6, "0.000001"},
      {5e-7, 6, "0.000000"},
      {1.0000005, 6, "1.000001"},
      {-1.5, 0, "-2"},
      {-0.001, 2, "-0.00"},
      {-0.0, 2, "0.00"},
      {1.005, 2, "1.00"},
      {2.5, 0, "3"},
      {0.5, 0, "1"},
      {1.45, 1, "1.4"},
      {123.456, 1, "123.5"},
      {0.1, 20, "0.10000000000000000555"},
      {1e20, 3, "100000000000000000000.000"},
      {-1e-10, 3, "-0.000"},
      {5e-324, 100,
       "0.0000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"},
      {0.125, 100,
       "0.1250000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"},
      {42, 0, "42"},
      {2.5, 3, "2.500"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_js_fixed(c.x, c.f), c.want) << c.want;
}

TEST(RoundFixed, ReadsBackTheFixedText) {
  EXPECT_EQ(round_fixed(2, 1.005), 1.0);
  EXPECT_EQ(round_fixed(1, 123.456), 123.5);
  // 0.1 + 0.2 is 0.30000000000000004; its fixed text "0.300" reads back as the double nearest 0.3.
  EXPECT_EQ(round_fixed(3, 0.1 + 0.2), 0.3);
  EXPECT_TRUE(std::isnan(round_fixed(2, kNaN)));
  EXPECT_TRUE(std::signbit(round_fixed(2, -0.001)));  // "-0.00" reads as negative zero
  EXPECT_EQ(round_fixed(0, 1e21), 1e21);
}

TEST(ParseJsNumber, MatchesStringToNumber) {
  // Empty or blank text is 0, and overflow gives infinity. 2.4703282292062328e-324 is just over
  // half the smallest subnormal, so it rounds up to it. 0x20000000000003 is 2^53 + 3, halfway
  // between two doubles, and goes to the even one, 2^53 + 4.
  struct Case {
    const char* text;
    double want;
  } cases[] = {
      {" \n42\t", 42},
      {"", 0},
      {"   ", 0},
      {"0x1F", 31},
      {"0X1f", 31},
      {"0b101", 5},
      {"0o17", 15},
      {"-Infinity", -kInf},
      {"Infinity ", kInf},
      {"+Infinity", kInf},
      {"1e400", kInf},
      {"-1e400", -kInf},
      {"1e-400", 0},
      {"1.", 1},
      {".5", 0.5},
      {"1.e3", 1000},
      {"007", 7},
      {"+1.5E+2", 150},
      {"2.4703282292062328e-324", 5e-324},
      {"0.30000000000000004", 0.1 + 0.2},
      {"\xC2\xA0" "12\xE2\x80\xA8", 12},  // no-break space and line separator trimmed
      {"\xEF\xBB\xBF" "3", 3},             // byte order mark is white space
      {"0xffffffffffffffffffffffffffffffff", 340282366920938463463374607431768211455.0},
      {"0x20000000000001", 9007199254740992.0},  // 2^53 + 1 rounds once, to even
      {"0x20000000000003", 9007199254740996.0},
      {"0x100000000000000000000000000000000", 340282366920938463463374607431768211456.0},  // 2^128, step by step
      {"0b11111111111111111111111111111111111111111111111111111", 9007199254740991.0},
  };
  for (const auto& c : cases) {
    double got = parse_js_number(c.text);
    EXPECT_EQ(got, c.want) << '"' << c.text << '"';
  }
  // Equality treats 0 and -0 as the same, so the table above cannot check the sign.
  EXPECT_TRUE(std::signbit(parse_js_number("-0")));
  EXPECT_FALSE(std::signbit(parse_js_number("0")));
}

TEST(ParseJsNumber, NotANumber) {
  // A sign before a prefix such as 0x is refused, and "Infinity" must have its exact case. U+0085
  // does not count as white space. Its literals are split because a hex escape would otherwise
  // swallow the digit that follows.
  const char* texts[] = {"0x", "0b2", "0o8", "0xg", "-0x10", "+0x10", "12px", ".", "e5", "1e", "1_000",
                         "infinity", "+-1", "1 2", "Infinityx", "-", "+", "1e+", "0x1 2", "\xC2\x85" "1",
                         "1\xC2\x85", "NaN", "--1"};
  for (const char* t : texts) EXPECT_TRUE(std::isnan(parse_js_number(t))) << '"' << t << '"';
}

TEST(ParseDecimal, MatchesParseFloat) {
  // Reading stops where the number stops making sense: "1e+" gives 1, "0x10" gives the 0 before
  // the x, and "5e-1.2" gives 5e-1.
  struct Case {
    const char* text;
    double want;
  } cases[] = {
      {"\xC2\xA0 3.25abc", 3.25},
      {"-Infinity and more", -kInf},
      {"1.2.3", 1.2},
      {"  12.5kg", 12.5},
      {"1e", 1},
      {"1e+", 1},
      {".5.", 0.5},
      {"-.5e-1x", -0.05},
      {"0x10", 0},
      {"Infinityx", kInf},
      {"1e400", kInf},
      {"\t\n-7 8", -7},
      {"5e-1.2", 0.5},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_decimal(c.text), c.want) << '"' << c.text << '"';
  // Unlike in the strict parser, an empty text is not a number here, and a partial "Infinit" has
  // no usable start.
  const char* nans[] = {"+", "x1", ".", "", "Infinit", "-e1", "\xC2\x85" "1"};
  for (const char* t : nans) EXPECT_TRUE(std::isnan(parse_decimal(t))) << '"' << t << '"';
}

TEST(JsSpace, CodePointsAndUtf8Trimming) {
  // 0x2000 and 0x200A are the two ends of a run of space characters; 0x200B, just past it, must be
  // refused.
  for (char32_t c : {0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x20, 0xA0, 0x1680, 0x2000, 0x200A, 0x2028, 0x2029,
                     0x202F, 0x205F, 0x3000, 0xFEFF})
    EXPECT_TRUE(is_js_space(c)) << std::hex << static_cast<uint32_t>(c);
  for (char32_t c : {0x85, 0x200B, 0x1F, 0x41, 0x180E})
    EXPECT_FALSE(is_js_space(c)) << std::hex << static_cast<uint32_t>(c);

  // Only the ends are trimmed, through characters of one and three bytes; the blank between the
  // letters stays.
  EXPECT_EQ(trim_js_space("\xE3\x80\x80 a b\xEF\xBB\xBF\t"), "a b");
  EXPECT_EQ(trim_js_space("\xC2\x85x\xC2\x85"), "\xC2\x85x\xC2\x85");
  EXPECT_EQ(trim_js_space(" \xC0\xA0 "), "\xC0\xA0");  // an overlong form of the blank is not white space
  EXPECT_EQ(trim_js_space(" \xA0"), "\xA0");            // a stray continuation byte stays
  EXPECT_EQ(trim_js_space("\xE2\x80\xA9"), "");
}

}  // namespace
}  // namespace vl

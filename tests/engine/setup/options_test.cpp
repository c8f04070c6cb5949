/*
 * Pins down how a command-line argument list turns into an EngineOptions value, along with the
 * frame rate table, preset names, flag lookup and timeline target. Parser tests go through
 * parse_ok or parse_error, which record a failure when the outcome is the opposite one and still
 * return a value, so later checks keep running. Most tests are tables that pair an argument text
 * with the expected field or message. Messages are compared in full, so rewording one in the
 * parser breaks these tests. Several cases record where bad input is an error and where it
 * silently becomes a default.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "setup/options.h"

namespace vl {
namespace {

using Args = std::vector<std::string>;

// On a parse failure the caller gets default options, so later field checks may fail as well; the
// recorded r.error() is the real cause. ASSERT macros need a void function, hence EXPECT and an
// explicit fallback.
EngineOptions parse_ok(const Args& args) {
  auto r = parse_engine_options(args);
  EXPECT_TRUE(r.ok()) << r.error();
  return r.ok() ? r.value() : EngineOptions{};
}

// If parsing unexpectedly succeeds, the empty result also fails the caller's comparison with the
// expected message.
std::string parse_error(const Args& args) {
  auto r = parse_engine_options(args);
  EXPECT_FALSE(r.ok());
  return r.ok() ? "" : r.error();
}

// Written out by hand instead of calling frame_rate_list_text(), so a changed order or text in the
// table shows up here and in the error messages.
const std::string kRates = "23.976, 24, 25, 29.97, 30, 50, 59.94, 60";

TEST(FrameRateTable, EightRatesInSearchOrder) {
  const auto& rates = standard_frame_rates();
  // ASSERT stops the test here, because the indexes below reach 7 and would run past a shorter
  // table.
  ASSERT_EQ(rates.size(), 8u);
  EXPECT_EQ(frame_rate_list_text(), kRates);
  EXPECT_EQ(rates[0], (FrameRate{"23.976", "24000/1001", 24000, 1001, 24, true}));
  EXPECT_EQ(rates[3], (FrameRate{"29.97", "30000/1001", 30000, 1001, 30, true}));
  EXPECT_EQ(rates[6], (FrameRate{"59.94", "60000/1001", 60000, 1001, 60, true}));
  EXPECT_EQ(rates[7], (FrameRate{"60", "60", 60, 1, 60, false}));
}

TEST(FrameRateTable, RateTextsMatchExactlyOrWithin002) {
  struct Case {
    std::optional<std::string> text;
    RateParse state;
    std::string rate;
  } cases[] = {
      {std::nullopt, RateParse::Absent, ""},
      {"25", RateParse::Valid, "25"},
      {"24000/1001", RateParse::Valid, "23.976"},
      {"30000/1001", RateParse::Valid, "29.97"},
      {"60000/1001", RateParse::Valid, "59.94"},
      {"23.976", RateParse::Valid, "23.976"},
      {"23.99", RateParse::Valid, "23.976"},  // first rate in table order within 0.02
      {"23.98", RateParse::Valid, "23.976"},
      {"29.970", RateParse::Valid, "29.97"},
      {" 25.0\n", RateParse::Valid, "25"},
      {"24.01", RateParse::Valid, "24"},
      {"24.03", RateParse::Invalid, ""},
      {"48", RateParse::Invalid, ""},
      {"25.03", RateParse::Invalid, ""},
      {"Infinity", RateParse::Invalid, ""},
      {"NaN", RateParse::Invalid, ""},
      {"25fps", RateParse::Invalid, ""},
      {"", RateParse::Invalid, ""},  // reads as 0
      {"0x19", RateParse::Valid, "25"},  // ECMAScript Number() reads hexadecimal
  };
  for (const auto& c : cases) {
    auto p = parse_frame_rate(c.text);
    EXPECT_EQ(p.state, c.state) << c.text.value_or("<absent>");
    // The rate is compared only for Valid rows; those rows also hold a text, which makes *c.text
    // legal here.
    if (c.state == RateParse::Valid) {
      EXPECT_EQ(p.rate.text, c.rate) << *c.text;
    }
  }
}

// A single input and no options, so each value below is a default. Changing a default in the
// parser has to be matched here.
TEST(EngineOptionsParse, Defaults) {
  EngineOptions o = parse_ok({"clip.mov"});
  EXPECT_EQ(o.inputs, Args{"clip.mov"});
  EXPECT_FALSE(o.outDir.has_value());
  EXPECT_EQ(o.report, "report.csv");
  EXPECT_EQ(o.analysisWidth, 1280);
  EXPECT_EQ(o.conformRate.text, "25");
  EXPECT_TRUE(o.conformIs25);
  EXPECT_FALSE(o.analysisRate.has_value());
  EXPECT_FALSE(o.moments.all);
  EXPECT_EQ(o.moments.count, 1u);
  EXPECT_FALSE(o.pick.has_value());
  EXPECT_EQ(o.speed, "fast");
  EXPECT_EQ(o.speedFactor, 1.0);
  EXPECT_EQ(o.playStride, 1);
  EXPECT_EQ(o.maxScore, 4);
  EXPECT_EQ(o.floor, 1.0);
  EXPECT_EQ(o.barMax, 2.5);
  EXPECT_EQ(o.dirWeight, 1.0);
  EXPECT_EQ(o.momentMin, 2);
  EXPECT_FALSE(o.momentMinSrc.has_value());
  EXPECT_EQ(o.stabilize, "off");
  EXPECT_EQ(o.minWindowSeconds, 3.0);
  EXPECT_EQ(o.gapSeconds, 0.3);
  EXPECT_EQ(o.barFactor, 1.6);
  EXPECT_EQ(o.edgeInsetSeconds, 0.2);
  EXPECT_EQ(o.tailCapSeconds, 0.0);
  EXPECT_FALSE(o.cachesOff);
  EXPECT_FALSE(o.qcOff);
}

// Option words are case-sensitive ("EaseIn" and "Fast" fail), and the width is matched as text,
// since "1280.0" fails although it equals 1280. An unreadable --fps is reported even beside a
// valid --conform-fps; the disagreement message needs two readable rates. None of the cases has an
// input file, so option errors don't depend on one.
TEST(EngineOptionsParse, ErrorMessages) {
  struct Case {
    Args args;
    std::string message;
  } cases[] = {
      {{"--analysis-width", "1440"}, "--analysis-width must be 1280 or 1920"},
      {{"--analysis-width", "1280.0"}, "--analysis-width must be 1280 or 1920"},
      {{"--conform-fps", "48"}, "--conform-fps must be one of: " + kRates},
      {{"--fps", "24.03"}, "--fps must name one of the supported conform rates: " + kRates},
      {{"--conform-fps", "25", "--fps", "nope"}, "--fps must name one of the supported conform rates: " + kRates},
      {{"--conform-fps", "25", "--fps", "30"},
       "--conform-fps and legacy --fps disagree; specify only one conform target"},
      {{"--analysis-fps", "12"}, "--analysis-fps must be one of: " + kRates},
      {{"--color-tag", "rec2020"}, "--color-tag supports: rec709"},
      {{"--ramp", "EaseIn"}, "--ramp must be one of: easein, easeout, middle, easeinout, all"},
      {{"--speed", "Fast"}, "--speed must be slow, medium or fast"},
      {{"--bar", "16.01"}, "--bar must be a bar length between 0.5 and 16 seconds"},
      {{"--bar", "0.4"}, "--bar must be a bar length between 0.5 and 16 seconds"},
      {{"--bar", "long"}, "--bar must be a bar length between 0.5 and 16 seconds"},
      {{"--play-stride", "33"}, "--play-stride must be between 1 and 32"},
      {{"--play-stride", "0.5"}, "--play-stride must be between 1 and 32"},
      {{"--auto", " , ,"}, "--auto takes a comma list of: smooth, moderate, action, shaky"},
      {{"--auto", "smooth,wobbly"}, "--auto takes a comma list of: smooth, moderate, action, shaky"},
  };
  // The failure text prints two arguments, so each case needs at least an option and its value.
  for (const auto& c : cases) EXPECT_EQ(parse_error(c.args), c.message) << c.args[0] << " " << c.args[1];
}

TEST(EngineOptionsParse, FirstFailingCheckWins) {
  // The width is checked before the rates.
  EXPECT_EQ(parse_error({"--conform-fps", "48", "--analysis-width", "1"}),
            "--analysis-width must be 1280 or 1920");
  // Checks run in a fixed order, not in argument order: --speed comes first on this command line,
  // but the bad --ramp is reported.
  EXPECT_EQ(parse_error({"--speed", "warp", "--ramp", "bogus"}),
            "--ramp must be one of: easein, easeout, middle, easeinout, all");
}

// Rates are compared after lookup in the table, so "25" agrees with "25.0" and "30000/1001" with
// "29.97". An analysis rate equal to the conform rate is dropped: 25 against the default 25 leaves
// it unset, while 50 is kept.
TEST(EngineOptionsParse, ConformAndAnalysisRates) {
  struct Case {
    Args args;
    std::string conform;
    std::optional<std::string> analysis;
  } cases[] = {
      {{"--conform-fps", "25", "--fps", "25.0"}, "25", std::nullopt},
      {{"--fps", "30000/1001", "--conform-fps", "29.97"}, "29.97", std::nullopt},
      {{"--fps", "24.01"}, "24", std::nullopt},
      {{"--conform-fps", "59.94"}, "59.94", std::nullopt},
      {{"--analysis-fps", "25"}, "25", std::nullopt},
      {{"--analysis-fps", "50"}, "25", "50"},
      {{"--conform-fps", "24", "--analysis-fps", "24.0"}, "24", std::nullopt},
  };
  for (const auto& c : cases) {
    EngineOptions o = parse_ok(c.args);
    EXPECT_EQ(o.conformRate.text, c.conform) << c.args[0];
    EXPECT_EQ(o.conformIs25, c.conform == "25");
    // Reduces the optional rate to its optional text, so an absent rate and a wrong rate are both
    // caught by one comparison.
    EXPECT_EQ(o.analysisRate ? std::optional<std::string>(o.analysisRate->text) : std::nullopt, c.analysis);
  }
}

// Only arguments starting with two dashes are treated as options, so "-v", "-" and even an empty
// string count as inputs. A switch such as --qc is skipped without taking the argument after it.
TEST(EngineOptionsParse, PositionalInputsSkipOptionValues) {
  struct Case {
    Args args;
    Args inputs;
  } cases[] = {
      {{"a.mov", "--out", "b.mov", "c.mov"}, {"a.mov", "c.mov"}},
      {{"--report", "--json", "x"}, {"x"}},       // a value that begins with "--" is consumed
      {{"--unknown", "x", "-", ""}, {"x", "-", ""}},  // unknown options are skipped alone
      {{"--out"}, {}},                            // the last argument consumes nothing
      {{"-v", "--qc", "/p/clip.MOV"}, {"-v", "/p/clip.MOV"}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_ok(c.args).inputs, c.inputs);
  // With no value after it, --out leaves outDir unset and does not turn into an input either.
  EngineOptions last = parse_ok({"a", "--out"});
  EXPECT_FALSE(last.outDir.has_value());
  EXPECT_EQ(last.inputs, Args{"a"});
}

TEST(EngineOptionsParse, FirstOccurrenceWinsAndSwitchesAnywhere) {
  // --moment-label takes "--qc" as its value, which is reduced to the letters "QC". The switch
  // lookup scans the whole list regardless, so the same argument also turns qc on.
  EngineOptions o = parse_ok({"--out", "one", "--out", "two", "--moment-label", "--qc"});
  EXPECT_EQ(o.outDir, "one");
  EXPECT_EQ(o.momentLabel, "QC");
  EXPECT_TRUE(o.qc);
}

// Bad counts are corrected, not rejected. Only lower-case "all" selects everything; "ALL" has no
// leading number and becomes 1. The integer prefix is used, so 2.7 gives 2 and "+4x" gives 4, and
// results below 1 are raised to 1.
TEST(EngineOptionsParse, Moments) {
  struct Case {
    std::string text;
    MomentCount want;
  } cases[] = {
      {"all", {true, 1}},
      {"ALL", {false, 1}},
      {"0", {false, 1}},
      {"-3", {false, 1}},
      {"2.7", {false, 2}},
      {"  +4x", {false, 4}},
      {"\xC2\xA0" "5", {false, 5}},  // leading no-break space is ECMAScript white space
      {"", {false, 1}},
      {"18446744073709551615", {false, 18446744073709551615ull}},
      // A digit run beyond 2^64 saturates instead of wrapping around.
      {"18446744073709551616", {false, 18446744073709551615ull}},
      {"99999999999999999999999999", {false, 18446744073709551615ull}},
  };
  for (const auto& c : cases) {
    MomentCount m = parse_ok({"--moments", c.text}).moments;
    EXPECT_EQ(m.all, c.want.all) << c.text;
    // With all set, the count is left unchecked.
    if (!c.want.all) {
      EXPECT_EQ(m.count, c.want.count) << c.text;
    }
  }
}

// An unusable range leaves pick unset without an error. The end must be finite and greater than
// the start, so "3,3" and "5,3" are dropped. An empty start reads as 0, and a third number is
// ignored.
TEST(EngineOptionsParse, Pick) {
  struct Case {
    std::string text;
    std::optional<std::pair<double, double>> want;
  } cases[] = {
      {"1.5,4", std::make_pair(1.5, 4.0)},
      {",4", std::make_pair(0.0, 4.0)},
      {"5,3", std::nullopt},
      {"5", std::nullopt},
      {"3,3", std::nullopt},
      {"1,Infinity", std::nullopt},
      {"1,4,9", std::make_pair(1.0, 4.0)},
      {"a,4", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_ok({"--pick", c.text}).pick, c.want) << c.text;
}

// Names are trimmed, empty ones skipped and the given order kept. A list of nothing but commas is
// accepted as no ramps, whereas --auto rejects the same text.
TEST(EngineOptionsParse, RampKinds) {
  struct Case {
    std::string text;
    Args want;
  } cases[] = {
      {"all", {"easein", "easeout", "middle", "easeinout"}},
      {"easein,,middle", {"easein", "middle"}},
      {" easeout , easein ", {"easeout", "easein"}},
      {" , ,", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_ok({"--ramp", c.text}).ramps, c.want) << c.text;
}

TEST(EngineOptionsParse, NumbersAndRanges) {
  EXPECT_EQ(parse_ok({"--bar", "16"}).bar, 16.0);
  EXPECT_EQ(parse_ok({"--bar", "0.5s"}).bar, 0.5);  // parseFloat reads the prefix
  // Zero and unreadable text fall back to 1, while 0.5 is an error in the message table above.
  // Fractions within the range, such as 2.5, are kept.
  EXPECT_EQ(parse_ok({"--play-stride", "0"}).playStride, 1);
  EXPECT_EQ(parse_ok({"--play-stride", "x"}).playStride, 1);
  EXPECT_EQ(parse_ok({"--play-stride", "2.5"}).playStride, 2.5);
  struct MinCase {
    std::string text;
    double want;
  } mins[] = {{"9", 5}, {"0.1", 0.5}, {"-1", 2}, {"abc", 2}, {"3", 3}};
  for (const auto& c : mins) EXPECT_EQ(parse_ok({"--moment-min", c.text}).momentMin, c.want) << c.text;
  // The source-based minimum is capped at 30. A negative value leaves it unset, which matters
  // because timeline_target gives different results with and without it.
  EXPECT_EQ(parse_ok({"--moment-min-src", "45"}).momentMinSrc, 30.0);
  EXPECT_EQ(parse_ok({"--moment-min-src", "1.5"}).momentMinSrc, 1.5);
  EXPECT_FALSE(parse_ok({"--moment-min-src", "-1"}).momentMinSrc.has_value());
  EngineOptions o = parse_ok({"--maxscore", "x", "--floor", "0.7", "--barmax", "3", "--dirweight", "0"});
  EXPECT_TRUE(std::isnan(o.maxScore));  // no range check: NaN passes through
  EXPECT_EQ(o.floor, 0.7);
  EXPECT_EQ(o.barMax, 3);
  // Zero is a real value here and is not replaced by the default 1.0.
  EXPECT_EQ(o.dirWeight, 0);
  EngineOptions s = parse_ok({"--speed", "slow"});
  EXPECT_EQ(s.speedFactor, 2.0);
  EXPECT_EQ(parse_ok({"--speed", "medium"}).speedFactor, 1.5);
}

TEST(EngineOptionsParse, TextOptions) {
  // Both slash styles separate parts, and empty, "." and ".." parts are removed, so the result
  // stays relative.
  EXPECT_EQ(parse_ok({"--relative-dir", "../A/./B\\C/"}).relativeDir, "A/B/C");
  EXPECT_EQ(parse_ok({"--relative-dir", "/abs/x"}).relativeDir, "abs/x");
  // Exactly 64 hexadecimal digits are accepted and lower-cased. A text one digit short, or with a
  // "g" in it, gives an empty fingerprint and no error.
  std::string upper(64, 'A');
  EXPECT_EQ(parse_ok({"--full-fingerprint-sha256", upper}).fullFingerprintSha256, std::string(64, 'a'));
  EXPECT_EQ(parse_ok({"--full-fingerprint-sha256", std::string(63, 'a')}).fullFingerprintSha256, "");
  EXPECT_EQ(parse_ok({"--full-fingerprint-sha256", std::string(63, 'a').append("g")}).fullFingerprintSha256, "");
  // Only ASCII letters survive, in upper case and at most two of them: "a-7c" becomes "AC", "xyz"
  // becomes "XY", and the two bytes of an accented letter are dropped.
  struct LabelCase {
    std::string text;
    std::string want;
  } labels[] = {{"b", "B"}, {"a-7c", "AC"}, {"12", ""}, {"xyz", "XY"}, {"\xC3\xA9q", "Q"}};
  for (const auto& c : labels) EXPECT_EQ(parse_ok({"--moment-label", c.text}).momentLabel, c.want);
  EXPECT_TRUE(parse_ok({"--color-tag", "rec709"}).colorTagRec709);
}

// The numbers are the parse_preset indexes, sorted and without repeats: "shaky, smooth,SMOOTH"
// reads as 3, 0, 0 and is stored as 0, 3. Unlike --ramp, letter case does not matter.
TEST(EngineOptionsParse, AutoPresetsAreDistinctAndAscending) {
  EXPECT_EQ(parse_ok({"--auto", "shaky, smooth,SMOOTH"}).autoPresets, (std::vector<uint8_t>{0, 3}));
  // Unicode white space (here an ideographic space) is trimmed from each name.
  EXPECT_EQ(parse_ok({"--auto", "\xE3\x80\x80" "action\xE3\x80\x80,moderate"}).autoPresets,
            (std::vector<uint8_t>{1, 2}));
  EXPECT_TRUE(parse_ok({"x"}).autoPresets.empty());
}

TEST(EngineOptionsParse, SwitchesAndStabilise) {
  EngineOptions o = parse_ok({"--keep-weak-moments", "--no-false-start", "--flash-filter", "--keep-short",
                              "--end-blank", "--drone", "--no-extras", "--ramp-as-is", "--dry-run", "--json",
                              "--skip-ptc", "--qc", "--trims-only", "--ramps-only", "--source-codec",
                              "--reverse", "--stabilize-auto"});
  // All switches share one expectation, so a failure does not tell which one was missed. A new
  // switch must be added both to the arguments and to this chain.
  EXPECT_TRUE(o.keepWeakMoments && o.noFalseStart && o.flashFilter && o.keepShort && o.endBlank && o.drone &&
              o.noExtras && o.rampAsIs && o.dryRun && o.json && o.skipPtc && o.qc && o.trimsOnly &&
              o.rampsOnly && o.sourceCodec && o.reverse);
  EXPECT_EQ(o.stabilize, "auto");
  // When both forms are present the result is "all". The previous check shows that
  // --stabilize-auto alone is not mistaken for --stabilize.
  EXPECT_EQ(parse_ok({"--stabilize-auto", "--stabilize"}).stabilize, "all");
  EXPECT_FALSE(parse_ok({"--JSON"}).json);
}

// Subfolders are kept, but leading slashes and ".." parts are removed. A ".." is dropped, not
// resolved: "a\..\b.csv" gives "a/b.csv", not "b.csv". If nothing remains, the default name is
// used.
TEST(EngineOptionsParse, ReportNameStaysBelowTheDataFolder) {
  struct Case {
    std::string text;
    std::string want;
  } cases[] = {
      {"run-7.csv", "run-7.csv"},
      {"sub/r.csv", "sub/r.csv"},
      {"/tmp/r.csv", "tmp/r.csv"},
      {"../../etc/r.csv", "etc/r.csv"},
      {"..", "report.csv"},
      {"a\\..\\b.csv", "a/b.csv"},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_ok({"--report", c.text}).report, c.want) << c.text;
}

// parse_preset does not trim, so "shaky " fails here although --auto accepts names with white
// space around them.
TEST(PresetNames, CaseInsensitiveWholeText) {
  EXPECT_EQ(parse_preset("smooth"), 0);
  EXPECT_EQ(parse_preset("MODERATE"), 1);
  EXPECT_EQ(parse_preset("Action"), 2);
  EXPECT_EQ(parse_preset("shaky"), 3);
  EXPECT_FALSE(parse_preset("shaky ").has_value());
  EXPECT_FALSE(parse_preset("").has_value());
}

// find_flag_value takes the name without its dashes, has_flag takes it with them. The first --ramp
// decides, even though its value looks like another option.
TEST(FlagHelpers, FindValueAndHasFlag) {
  Args args = {"--ramp", "--json", "x", "--ramp", "easein"};
  EXPECT_EQ(find_flag_value(args, "ramp"), "--json");
  EXPECT_TRUE(has_flag(args, "--json"));  // also where another option consumes it
  EXPECT_FALSE(find_flag_value(args, "out").has_value());
  EXPECT_EQ(parse_number_option({"--x", " 12.5kg"}, "x", "1"), 12.5);
  // The fallback is passed as text and comes back as a number.
  EXPECT_EQ(parse_number_option({}, "x", "1.0"), 1.0);
}

// The minimum is meant in timeline seconds: 2 s at 25 fps is 50 frames, which a 50 fps source
// covers in 2 * 25 / 50 = 1 s.
TEST(TimelineTarget, SourceSecondsOrTimelineSeconds) {
  EngineOptions o = parse_ok({"--moment-min", "2"});
  auto t = timeline_target(o, 50, 25);
  EXPECT_EQ(t.seconds, 1.0);
  EXPECT_EQ(t.label, "= 2.0s on the timeline");
  // A source rate of 0 leaves the seconds unscaled instead of dividing by zero.
  EXPECT_EQ(timeline_target(o, 0, 25).seconds, 2.0);
  // A minimum given in source seconds is used as it stands, whatever the two rates are.
  EngineOptions src = parse_ok({"--moment-min-src", "4"});
  auto s = timeline_target(src, 50, 25);
  EXPECT_EQ(s.seconds, 4.0);
  EXPECT_EQ(s.label, "of source");
}

}  // namespace
}  // namespace vl

// Drone flight segments, calm extras, window subtraction and moments from windows.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "picking/auto.h"
#include "setup/options.h"
#include "support/pick_fixtures.h"
#include "curve/pick_types.h"

namespace {

constexpr double kFps = 10;

vl::MomentEntry entry(int64_t start, int64_t end, std::string grade = "ok", uint8_t primary = 0,
                      double bar = 1.0) {
  vl::MomentEntry e;
  e.moment.startFrame = start;
  e.moment.endFrame = end;
  e.moment.grade = std::move(grade);
  e.moment.confident = e.moment.grade == "ok" ? 1 : 0;
  e.moment.score = 0.7;
  e.moment.bar = bar;
  e.primary = primary;
  return e;
}

std::vector<std::pair<int64_t, int64_t>> ranges(const std::vector<vl::MomentEntry>& entries) {
  std::vector<std::pair<int64_t, int64_t>> out;
  for (const auto& e : entries) out.emplace_back(e.moment.startFrame, e.moment.endFrame);
  return out;
}

std::vector<int> primaries(const std::vector<vl::MomentEntry>& entries) {
  std::vector<int> out;
  for (const auto& e : entries) out.push_back(e.primary);
  return out;
}

// Options as an accepted Auto preset leaves them; no widening toward a target unless asked.
vl::EngineOptions opts(double target = 0) {
  vl::EngineOptions o;
  o.momentMinSrc = target;
  return o;
}

// ---- subtract_windows and moment_from_window -------------------------------------------------

TEST(AutoWindows, SubtractWindows) {
  using S = std::vector<vl::SecondsSpan>;
  struct Case {
    const char* name;
    S pieces, cuts;
    double margin;
    S expected;
  };
  const std::vector<Case> cases = {
      {"both sides remain", {{0, 10}}, {{4, 6}}, 2, {{0, 4}, {6, 10}}},
      {"remainders must exceed the margin", {{0, 10}}, {{4, 6}}, 4, {}},
      {"only the right part", {{0, 10}}, {{1, 3}}, 2, {{3, 10}}},
      {"touching cut does not overlap", {{0, 10}}, {{10, 12}}, 0, {{0, 10}}},
      {"cuts applied in order", {{0, 10}}, {{2, 3}, {5, 6}}, 0, {{0, 2}, {3, 5}, {6, 10}}},
      {"cut covering the piece", {{2, 4}}, {{0, 10}}, 0, {}},
      {"pieces that miss the cut stay", {{0, 1}, {5, 9}, {20, 30}}, {{4, 8}}, 0.5,
       {{0, 1}, {8, 9}, {20, 30}}},
  };
  for (const auto& c : cases) EXPECT_EQ(vl::subtract_windows(c.pieces, c.cuts, c.margin), c.expected) << c.name;
}

TEST(AutoWindows, MomentFromWindowWidensByTheInsetAndDropsExtras) {
  vl::PickedMoment t = entry(0, 10, "ok", 1).moment;
  t.extras = std::vector<vl::PickedMoment>{entry(50, 60).moment};
  t.kind = 2;
  t.detail = std::make_shared<vl::HoldDetail>();
  vl::PickedMoment m = vl::moment_from_window(t, 1.25, 3.0, 0.2, kFps);
  EXPECT_EQ(m.startFrame, 11);  // 10.5 rounds up
  EXPECT_EQ(m.endFrame, 32);
  EXPECT_FALSE(m.extras.has_value());
  EXPECT_EQ(m.kind, 2);
  EXPECT_EQ(m.detail, t.detail);
  EXPECT_EQ(m.grade, "ok");
  // -0.5 frames round to 0 (Math.round).
  EXPECT_EQ(vl::moment_from_window(t, 0.25, 1, 0.5, 2).startFrame, 0);
}

// ---- drone split ---------------------------------------------------------------------------------

// A clip of n frames at 10 fps whose camera moves at 2.0 except over the given frame ranges.
vl::ClipAnalysis flight_clip(size_t n, std::vector<std::pair<size_t, size_t>> still) {
  vl::ClipAnalysis a = vltest::flat_clip(n);
  a.curve.meanMotion.assign(n, 2.0);
  for (auto [s, e] : still) vltest::fill(a.curve.meanMotion, s, e, 0.0);
  return a;
}

vl::EngineOptions drone_opts() {
  vl::EngineOptions o = opts(2.0);
  o.drone = true;
  return o;
}

TEST(AutoDrone, SteadyFlightStaysOneMoment) {
  vl::ClipAnalysis a = flight_clip(150, {});
  std::vector<vl::MomentEntry> entries = {entry(10, 110, "ok", 1)};
  auto added = vl::choose_auto(drone_opts(), a, entries, 1, kFps, kFps, 15);
  EXPECT_TRUE(added.empty());
  EXPECT_EQ(ranges(entries), (std::vector<std::pair<int64_t, int64_t>>{{10, 110}}));
  EXPECT_EQ(primaries(entries), std::vector<int>{1});
}

TEST(AutoDrone, PauseSplitsTheMomentAndTheLongerFlightKeepsPrimary) {
  // Moving on [0, 63) and [70, 150); the window (1.2, 11.0) holds flights of 5.0 s and 4.0 s.
  vl::ClipAnalysis a = flight_clip(150, {{63, 70}});
  std::vector<vl::MomentEntry> entries = {entry(10, 112, "ok", 1)};
  entries[0].moment.extras = std::vector<vl::PickedMoment>{};
  auto added = vl::choose_auto(drone_opts(), a, entries, 2, kFps, kFps, 15);
  EXPECT_TRUE(added.empty());
  EXPECT_EQ(ranges(entries), (std::vector<std::pair<int64_t, int64_t>>{{10, 64}, {68, 112}}));
  EXPECT_EQ(primaries(entries), (std::vector<int>{1, 0}));
  for (const auto& e : entries) {
    EXPECT_FALSE(e.moment.extras.has_value());
    EXPECT_EQ(e.moment.grade, "ok");
  }
}

TEST(AutoDrone, LaterLongerFlightTakesPrimaryAndListIsSorted) {
  // Flights (1.2, 4.9) [3.7 s] and (6.0, 11.0) [5.0 s]; a low moment before them stays as it is.
  vl::ClipAnalysis a = flight_clip(150, {{50, 60}});
  std::vector<vl::MomentEntry> entries = {entry(0, 8, "low"), entry(10, 112, "ok", 1)};
  entries.push_back(entry(130, 140, "low"));
  vl::choose_auto(drone_opts(), a, entries, 1, kFps, kFps, 15);
  EXPECT_EQ(ranges(entries),
            (std::vector<std::pair<int64_t, int64_t>>{{0, 8}, {10, 51}, {58, 112}, {130, 140}}));
  EXPECT_EQ(primaries(entries), (std::vector<int>{0, 0, 1, 0}));
}

TEST(AutoDrone, LastOfEqualLongestFlightsKeepsPrimary) {
  // Flights (1.0, 4.9) and (6.0, 9.9), both 3.9 s.
  vl::ClipAnalysis a = flight_clip(150, {{50, 60}});
  std::vector<vl::MomentEntry> entries = {entry(8, 101, "ok", 1)};
  vl::choose_auto(drone_opts(), a, entries, 1, kFps, kFps, 15);
  EXPECT_EQ(ranges(entries), (std::vector<std::pair<int64_t, int64_t>>{{8, 51}, {58, 101}}));
  EXPECT_EQ(primaries(entries), (std::vector<int>{0, 1}));
}

TEST(AutoDrone, ShortFlightsAreDropped) {
  // Flights in (2.0, 8.0): 1.9 s then 3.0 s; only the second becomes the moment.
  vl::ClipAnalysis a = flight_clip(100, {{40, 50}});
  std::vector<vl::MomentEntry> entries = {entry(18, 82, "ok", 1)};
  vl::choose_auto(drone_opts(), a, entries, 1, kFps, kFps, 10);
  EXPECT_EQ(ranges(entries), (std::vector<std::pair<int64_t, int64_t>>{{48, 82}}));
  EXPECT_EQ(primaries(entries), std::vector<int>{1});
}

TEST(AutoDrone, NoQualifyingFlightKeepsTheMomentWhole) {
  // Flights in (3.0, 7.0): 0.9 s and 2.0 s, both too short.
  vl::ClipAnalysis a = flight_clip(100, {{40, 50}});
  std::vector<vl::MomentEntry> entries = {entry(28, 72, "ok", 1)};
  vl::choose_auto(drone_opts(), a, entries, 1, kFps, kFps, 10);
  EXPECT_EQ(ranges(entries), (std::vector<std::pair<int64_t, int64_t>>{{28, 72}}));
}

TEST(AutoDrone, NothingToSplit) {
  struct Case {
    const char* name;
    vl::ClipAnalysis clip;
    double fps;
  };
  vl::ClipAnalysis calm = flight_clip(150, {});
  calm.curve.meanMotion.assign(150, 0.25);  // upper quartile below 0.3
  std::vector<Case> cases = {
      {"camera never moves enough", calm, kFps},
      {"fewer than three frames", flight_clip(2, {}), kFps},
  };
  for (auto& c : cases) {
    std::vector<vl::MomentEntry> entries = {entry(10, 112, "ok", 1)};
    vl::choose_auto(drone_opts(), c.clip, entries, 1, c.fps, kFps, 15);
    EXPECT_EQ(ranges(entries), (std::vector<std::pair<int64_t, int64_t>>{{10, 112}})) << c.name;
  }
  // Without --drone the same clip is not split.
  vl::ClipAnalysis a = flight_clip(150, {{63, 70}});
  std::vector<vl::MomentEntry> entries = {entry(10, 112, "ok", 1)};
  vl::choose_auto(opts(2.0), a, entries, 1, kFps, kFps, 15);
  EXPECT_EQ(entries.size(), 1u);
}

// ---- calm extras ---------------------------------------------------------------------------------

// A 20 s clip at 10 fps with base level 0.2 (calm under a bar of 1.0) except over `busy`.
vl::ClipAnalysis calm_clip(std::vector<std::pair<size_t, size_t>> busy = {}, float level = 3.0f) {
  vl::ClipAnalysis a = vltest::flat_clip(200);
  a.curve.baseLevel.assign(200, 0.2f);
  for (auto [s, e] : busy)
    for (size_t i = s; i < e; ++i) a.curve.baseLevel[i] = level;
  a.pick_summary = vl::PickSummary{};
  a.pick_summary->bar = 1.0;
  return a;
}

vl::EngineOptions all_opts() {
  vl::EngineOptions o = opts(0);
  o.moments = vl::MomentCount::All();
  return o;
}

TEST(AutoExtras, CalmStretchBesideAUsableMomentBecomesAReviewExtra) {
  vl::ClipAnalysis a = calm_clip();
  // Usable window (1.2, 5.8): the calm stretch (0, 19.9) keeps only its right part.
  std::vector<vl::MomentEntry> entries = {entry(10, 60, "ok", 1, 1.5)};
  entries[0].moment.turnKind = 0;
  entries[0].moment.turnSeconds = 2.5;
  entries[0].moment.floorRelaxed = 1;
  auto added = vl::choose_auto(all_opts(), a, entries, 0, kFps, kFps, 20);
  ASSERT_EQ(added, (std::vector<vl::FrameSpan>{{56, 201}}));
  ASSERT_EQ(ranges(entries), (std::vector<std::pair<int64_t, int64_t>>{{10, 60}, {56, 201}}));
  const vl::PickedMoment& x = entries[1].moment;
  EXPECT_EQ(entries[1].primary, 0);
  EXPECT_EQ(x.grade, "review");
  EXPECT_EQ(x.score, 0);
  EXPECT_EQ(x.confident, 0);
  EXPECT_EQ(x.floorRelaxed, 0);
  EXPECT_EQ(x.kind, 0);
  EXPECT_EQ(x.detail, nullptr);
  EXPECT_EQ(x.turnKind, 2);
  EXPECT_EQ(x.turnSeconds, 0);
  EXPECT_EQ(x.bar, 1.5);  // from the template (the primary)
  EXPECT_EQ(entries[0].moment.grade, "ok");
}

TEST(AutoExtras, CalmPartsWithinTwoSecondsOfAUsableMomentAreDropped) {
  // Usable windows (0.2, 2.0) and (16.2, 18.3) leave the calm stretch (0, 19.9) with only its
  // middle part (2.0, 16.2); the 1.8 s near the start and 1.6 s at the end do not count.
  vl::ClipAnalysis a = calm_clip();
  std::vector<vl::MomentEntry> entries = {entry(0, 22, "ok", 1), entry(160, 185, "review")};
  auto added = vl::choose_auto(all_opts(), a, entries, 1, kFps, kFps, 20);
  EXPECT_EQ(added, (std::vector<vl::FrameSpan>{{18, 164}}));
  EXPECT_EQ(ranges(entries),
            (std::vector<std::pair<int64_t, int64_t>>{{0, 22}, {18, 164}, {160, 185}}));
}

TEST(AutoExtras, CalmPartExactlyTwoSecondsBeyondIsDropped) {
  // Usable window (15.2, 17.9): the calm stretch (0, 19.9) keeps (0, 15.2); its right part is
  // exactly 2 s long and does not reach more than 2 s beyond the moment.
  vl::ClipAnalysis a = calm_clip();
  std::vector<vl::MomentEntry> entries = {entry(150, 181, "ok", 1)};
  auto added = vl::choose_auto(all_opts(), a, entries, 0, kFps, kFps, 20);
  EXPECT_EQ(added, (std::vector<vl::FrameSpan>{{-2, 154}}));
}

TEST(AutoExtras, LowMomentKeepsItsPartsOutsideTheExtra) {
  // Calm over frames [0, 141] (windows of 20 frames with at most two busy ones); with the usable
  // window (1.2, 5.8) the candidate is (5.8, 14.1).
  vl::ClipAnalysis a = calm_clip({{140, 200}});
  std::vector<vl::MomentEntry> entries = {entry(10, 60, "ok", 1), entry(120, 170, "low"),
                                          entry(130, 146, "low"), entry(20, 30, "low", 0)};
  // Low (12.2, 16.8) keeps (14.1, 16.8); low (13.2, 14.4) keeps only 0.3 s and disappears;
  // low (2.2, 2.8) lies outside the extra and is rebuilt from its own window.
  auto added = vl::choose_auto(all_opts(), a, entries, 0, kFps, kFps, 20);
  EXPECT_EQ(added, (std::vector<vl::FrameSpan>{{56, 143}}));
  EXPECT_EQ(ranges(entries), (std::vector<std::pair<int64_t, int64_t>>{
                                 {10, 60}, {20, 30}, {56, 143}, {139, 170}}));
  EXPECT_EQ(entries[3].moment.grade, "low");
  EXPECT_EQ(entries[3].primary, 0);
}

TEST(AutoExtras, PrimaryLowMomentIsNotTrimmed) {
  vl::ClipAnalysis a = calm_clip();
  std::vector<vl::MomentEntry> entries = {entry(40, 90, "low", 1)};
  auto added = vl::choose_auto(all_opts(), a, entries, 0, kFps, kFps, 20);
  // No usable window: the whole calm stretch (0, 19.9) is the extra; the low primary stays.
  EXPECT_EQ(added, (std::vector<vl::FrameSpan>{{-2, 201}}));
  EXPECT_EQ(ranges(entries), (std::vector<std::pair<int64_t, int64_t>>{{-2, 201}, {40, 90}}));
  EXPECT_EQ(primaries(entries), (std::vector<int>{0, 1}));
}

TEST(AutoExtras, NoExtrasWhenConditionsFail) {
  struct Case {
    const char* name;
    vl::EngineOptions options;
    uint8_t preset;
    bool summary;
  };
  vl::EngineOptions count3 = opts(0);
  count3.moments = vl::MomentCount::Count(3);
  vl::EngineOptions no_extras = all_opts();
  no_extras.noExtras = true;
  vl::EngineOptions drone = all_opts();
  drone.drone = true;
  const std::vector<Case> cases = {
      {"--moments 3", count3, 0, true},
      {"--no-extras", no_extras, 0, true},
      {"--drone", drone, 0, true},
      {"action preset", all_opts(), 2, true},
      {"shaky preset", all_opts(), 3, true},
      {"no pick summary", all_opts(), 1, false},
  };
  for (const auto& c : cases) {
    vl::ClipAnalysis a = calm_clip();
    if (!c.summary) a.pick_summary.reset();
    std::vector<vl::MomentEntry> entries = {entry(10, 60, "ok", 1), entry(120, 170, "low")};
    auto added = vl::choose_auto(c.options, a, entries, c.preset, kFps, kFps, 20);
    EXPECT_TRUE(added.empty()) << c.name;
    EXPECT_EQ(ranges(entries), (std::vector<std::pair<int64_t, int64_t>>{{10, 60}, {120, 170}}))
        << c.name;
  }
  // No moments at all: nothing is added.
  vl::ClipAnalysis a = calm_clip();
  std::vector<vl::MomentEntry> none;
  EXPECT_TRUE(vl::choose_auto(all_opts(), a, none, 0, kFps, kFps, 20).empty());
  EXPECT_TRUE(none.empty());
}

TEST(AutoExtras, NoCandidateLeavesTheMomentsAlone) {
  struct Case {
    const char* name;
    vl::ClipAnalysis clip;
    double fps;
  };
  // Exactly one calm 2 s window, frames [80, 100): the piece (8.0, 9.9) is 1.9 s long.
  vl::ClipAnalysis short_calm = calm_clip({{0, 80}, {100, 200}}, 30.0f);
  vl::ClipAnalysis one_frame = calm_clip();
  one_frame.curve.baseLevel.assign(1, 0.2f);
  vl::ClipAnalysis high_bar_zero = calm_clip();
  high_bar_zero.pick_summary->bar = -1;  // nothing is ever calm
  std::vector<Case> cases = {
      {"calm stretch shorter than 2 s", short_calm, kFps},
      {"fewer than two base levels", one_frame, kFps},
      {"no frame rate", calm_clip(), 0},
      {"frame time rounds to 0", calm_clip(), 1000},
      {"nothing under half the bar", high_bar_zero, kFps},
  };
  for (auto& c : cases) {
    std::vector<vl::MomentEntry> entries = {entry(10, 60, "ok", 1), entry(120, 170, "low")};
    auto added = vl::choose_auto(all_opts(), c.clip, entries, 0, c.fps, kFps, 20);
    EXPECT_TRUE(added.empty()) << c.name;
    EXPECT_EQ(ranges(entries), (std::vector<std::pair<int64_t, int64_t>>{{10, 60}, {120, 170}}))
        << c.name;
  }
}

}  // namespace

// The Auto preset choice: preset table, probe level, starting preset and stepping up.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "picking/autopreset.h"
#include "setup/context.h"
#include "measure/measure.h"
#include "setup/options.h"
#include "base/result.h"
#include "base/writer.h"

namespace {

// Each row's index is also its position in the preset table. The user's 9 differs from every
// floor, barMax and dirWeight in the rows, and from every maxScore but action's, so a value that
// was not replaced shows up.
TEST(AutoPreset, PresetOptionsTakeTheRow) {
  struct Row {
    uint8_t index;
    const char* name;
    double floor, barmax, maxscore, dirweight;
    bool guards;
  };
  const std::vector<Row> rows = {
      {0, "smooth", 1.0, 2.5, 4.0, 1.0, false},
      {1, "moderate", 1.6, 3.5, 6.0, 0.0, true},
      {2, "action", 2.5, 5.0, 9.0, 0.0, true},
      {3, "shaky", 3.5, 7.0, 12.0, 0.0, true},
  };
  vl::EngineOptions user;
  user.autoPresets = {0, 1, 2, 3};
  user.floor = 9;
  user.barMax = 9;
  user.maxScore = 9;
  user.dirWeight = 9;
  // The user's switches are replaced by the row's value, whichever way they were set.
  user.noFalseStart = true;
  user.flashFilter = false;
  user.keepShort = true;
  user.endBlank = false;
  user.moments = vl::MomentCount::All();
  for (const auto& r : rows) {
    // Every row starts again from the same `user`, so nothing carries over from the row before.
    vl::EngineOptions o = vl::auto_preset_options(user, r.index);
    EXPECT_EQ(vl::auto_preset_table()[r.index].name, r.name);
    EXPECT_EQ(o.floor, r.floor) << r.name;
    EXPECT_EQ(o.barMax, r.barmax) << r.name;
    EXPECT_EQ(o.maxScore, r.maxscore) << r.name;
    EXPECT_EQ(o.dirWeight, r.dirweight) << r.name;
    EXPECT_EQ(o.noFalseStart, r.guards) << r.name;
    EXPECT_EQ(o.flashFilter, r.guards) << r.name;
    EXPECT_EQ(o.keepShort, r.guards) << r.name;
    EXPECT_EQ(o.endBlank, r.guards) << r.name;
    EXPECT_TRUE(o.autoPresets.empty()) << r.name;
    // The user left this unset, so the preset fills in 2.0; the assertion guards the dereference
    // that follows.
    ASSERT_TRUE(o.momentMinSrc.has_value());
    EXPECT_EQ(*o.momentMinSrc, 2.0) << r.name;
    EXPECT_TRUE(o.moments.all) << r.name;  // everything else as the user gave it
  }
  // A length the user did set wins over the 2.0 filled in otherwise.
  user.momentMinSrc = 3.5;
  EXPECT_EQ(*vl::auto_preset_options(user, 2).momentMinSrc, 3.5);
}

// The expected values are those of the moderate row in the table above, with all four switches on.
TEST(AutoPreset, ProbeOptions) {
  vl::EngineOptions user;
  vl::EngineOptions o = vl::auto_probe_options(user);
  EXPECT_EQ(o.maxScore, 6.0);
  EXPECT_EQ(o.floor, 1.6);
  EXPECT_EQ(o.barMax, 3.5);
  EXPECT_EQ(o.dirWeight, 0.0);
  EXPECT_TRUE(o.noFalseStart && o.flashFilter && o.keepShort && o.endBlank);
}

// The level comes from the value at index floor(0.8 n) of the sorted curve, rounded to two
// decimals. For the five unsorted values the index is 4, which picks 12 and gives level 3. The
// cases put the steps to levels 1 and 2 at 1.52 and 3 after rounding; 1.52f is stored slightly
// below 1.52, so it reaches level 1 only because of the rounding.
TEST(AutoPreset, ProbeLevel) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    const char* name;
    std::vector<float> base;
    int level;
  };
  // Ten values give index 8: with nine zeros that is still a zero, while with eight zeros, as in
  // the next list, it is the first 3.
  std::vector<float> nine_low_one_high(9, 0.0f);
  nine_low_one_high.push_back(3.0f);
  std::vector<float> eight_low_two_high(8, 0.0f);
  eight_low_two_high.insert(eight_low_two_high.end(), {3.0f, 3.0f});
  const std::vector<Case> cases = {
      {"empty curve", {}, 3},
      {"single value", {1.6f}, 1},
      {"single NaN counts as 0", {nan}, 0},
      {"1.52 in single precision rounds to 1.52", {1.52f}, 1},
      {"just under 1.515", {1.51f}, 0},
      {"2.994 rounds to 2.99", {2.994f}, 1},
      {"2.996 rounds to 3", {2.996f}, 2},
      {"ten and above", {10.0f}, 3},
      {"two values take the larger", {0.0f, 10.0f}, 3},
      {"index floor(0.8 n) of ten: ninth smallest", nine_low_one_high, 0},
      {"two high of ten reach index 8", eight_low_two_high, 2},
      {"unsorted input", {12.0f, 0.5f, 2.0f, 0.1f, 4.0f}, 3},
      {"NaN values count as 0", {nan, nan, nan, nan, 2.0f}, 1},
  };
  for (const auto& c : cases) EXPECT_EQ(vl::auto_probe_level(c.base), c.level) << c.name;
}

// The allowed preset nearest to the level wins, the smaller one on a tie. If that is smooth and
// the list also holds action or shaky, the start moves to the next allowed preset unless `drone`
// is set. For {0, 2} at level 1 both lie 1 away, so the tie gives 0 and the bump then gives 2; {0,
// 1} at level 0 has no such preset and stays at 0.
TEST(AutoPreset, StartingPreset) {
  struct Case {
    const char* name;
    std::vector<uint8_t> allowed;
    int level;
    bool drone;
    uint8_t start;
  };
  const std::vector<Case> cases = {
      {"level 0, smooth and moderate", {0, 1}, 0, false, 0},
      {"level 0, smooth and action: bumped", {0, 2}, 0, false, 2},
      {"level 0, smooth and shaky: bumped", {0, 3}, 0, false, 3},
      {"level 0, smooth and action with --drone", {0, 2}, 0, true, 0},
      {"bumped to the smallest other allowed", {0, 1, 3}, 0, false, 1},
      {"moderate and shaky at level 1", {1, 3}, 1, false, 1},
      {"tie goes to the smaller, then the bump", {0, 2}, 1, false, 2},
      {"tie goes to the smaller (drone)", {0, 2}, 1, true, 0},
      {"empty probe: nearest to 3", {0, 1}, 3, false, 1},
      {"empty probe, all allowed", {0, 1, 2, 3}, 3, false, 3},
      {"only smooth", {0}, 3, false, 0},
      {"nearest above", {2, 3}, 0, false, 2},
  };
  for (const auto& c : cases)
    EXPECT_EQ(vl::auto_start_preset(c.allowed, c.level, c.drone), c.start) << c.name;
}

// The result is the smallest allowed preset strictly above the current one, or nothing at the end
// of the list. The current preset need not be in the list itself: from 1, {0, 2} gives 2.
TEST(AutoPreset, NextPreset) {
  EXPECT_EQ(vl::auto_next_preset({1, 3}, 1), std::optional<uint8_t>(3));
  EXPECT_EQ(vl::auto_next_preset({1, 3}, 3), std::nullopt);
  EXPECT_EQ(vl::auto_next_preset({0, 1, 2, 3}, 0), std::optional<uint8_t>(1));
  EXPECT_EQ(vl::auto_next_preset({0, 2}, 1), std::optional<uint8_t>(2));
}

// Each entry is a start, an end and a mark that is 1 for a low moment. The low total must be
// strictly larger to reject a run: 5 against 2 does, 5 against 5 does not. A NaN length makes that
// comparison false.
TEST(AutoPreset, LowOutweighsUsable) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  EXPECT_TRUE(vl::auto_low_outweighs({{0, 5, 1}, {5, 7, 0}}));
  EXPECT_FALSE(vl::auto_low_outweighs({{0, 5, 1}, {5, 10, 0}}));  // equal: accept
  EXPECT_FALSE(vl::auto_low_outweighs({}));
  EXPECT_TRUE(vl::auto_low_outweighs({{0, 1, 1}}));
  EXPECT_FALSE(vl::auto_low_outweighs({{nan, 5, 1}, {5, 7, 0}}));  // NaN accepts
}

// ---- the procedure, with a stand-in clip-guard run ----------------------------------------------

// 250 analysed frames whose camera jitters with the given amplitude (analysis pixels); the probe
// curve of amplitude 0 gives level 0, of 4 level 1, of 8 level 2, of 40 level 3.
std::vector<vl::AnalysisFrame> jitter_frames(double amp) {
  // 250 frames are 10 s at 25 fps, matching the duration that `run_choice` sets. Everything but
  // the motion is the same in each frame, so the amplitude alone decides the probe level.
  std::vector<vl::AnalysisFrame> fr(250);
  for (size_t i = 0; i < fr.size(); ++i) {
    vl::AnalysisFrame& f = fr[i];
    f.state = 1;
    f.fields = 40;
    f.gridCoverage = 0.8;
    f.motionX = amp * std::sin(static_cast<double>(i) * 1.7);
    f.motionY = amp * std::cos(static_cast<double>(i) * 2.3);
  }
  return fr;
}

vl::MomentEntry preset_entry(int64_t start, int64_t end, const char* grade, uint8_t primary) {
  vl::MomentEntry e;
  e.moment.startFrame = start;
  e.moment.endFrame = end;
  e.moment.grade = grade;
  e.primary = primary;
  return e;
}

// A clip-guard stand-in: records the presets it was called with; presets in `poor` give a result
// whose low moments cover more than its usable one.
struct FakeGuards {
  std::vector<uint8_t> poor;
  std::vector<double> floors;
  // The options of every call in order, including a call that then fails; `run_choice` turns them
  // back into preset numbers.
  std::vector<vl::EngineOptions> seen;
  // Must point to the context of the choice before the callable is used, since it is dereferenced
  // without a check.
  vl::EngineRunContext* ctx = nullptr;
  // When set, every run returns this error, but only after it has queued its lines.
  std::optional<std::string> fail;

  // The callable captures `this`, so the object must outlive it and must not be moved in between.
  vl::ClipGuardRun run() {
    return [this](const vl::EngineOptions& o) -> vl::Result<vl::ClipGuardResult> {
      seen.push_back(o);
      // The options carry no preset number, so it is recovered from the floor. The four floors,
      // 1.0, 1.6, 2.5 and 3.5, are distinct, and an exact comparison works because the value is
      // taken over unchanged from the table.
      uint8_t preset = 0;
      for (uint8_t p = 0; p < 4; ++p)
        if (vl::auto_preset_table()[p].floor == o.floor) preset = p;
      // Both lists are appended to, as a real run would do, so that the choice has something to
      // cut back when it rejects this run.
      ctx->pending_lines.push_back("line of " + std::string(vl::auto_preset_table()[preset].name));
      ctx->pending_log.push_back("log of " + std::string(vl::auto_preset_table()[preset].name));
      if (fail) return vl::err(*fail);
      vl::ClipGuardResult out;
      out.analysis.curve.level.assign(250, 1.0);
      bool bad = std::find(poor.begin(), poor.end(), preset) != poor.end();
      // 25 fps, 10 s: usable (1.2, 3.8) = 2.6 s; low (4.2, 9.8) = 5.6 s when poor, else 0.6 s.
      out.moments.push_back(preset_entry(25, 100, "ok", 1));
      // In frames, the low moment spans 150 against 75 usable ones in a poor run, which forces a
      // step up, and only 20 against 75 otherwise, which is accepted.
      out.moments.push_back(bad ? preset_entry(100, 250, "low", 0) : preset_entry(200, 220, "low", 0));
      out.moments.back().moment.floorRelaxed = preset;  // tells the accepted run apart
      return out;
    };
  }
};

// `runs` lists the presets tried, in order; the two pending lists are copies of the context's
// state after the choice has returned.
struct ProcedureResult {
  vl::Result<vl::AcceptedAutoPreset> choice;
  std::vector<uint8_t> runs;
  std::string printed;
  std::vector<std::string> pending_log;
  std::vector<std::string> pending_lines;
};

// Runs the whole choice once with `FakeGuards` in place of the real clip-guard run and a curve
// made from `amp`. Only presets in `poor` give a result that calls for stepping up.
ProcedureResult run_choice(std::vector<uint8_t> allowed, double amp, std::vector<uint8_t> poor,
                           bool drone = false, bool force_review = false,
                           std::optional<std::string> fail = std::nullopt,
                           vl::MomentCount moments = vl::MomentCount::Count(1)) {
  vl::EngineOptions o;
  o.autoPresets = std::move(allowed);
  o.drone = drone;
  o.moments = moments;
  vl::EngineRunContext ctx;
  ctx.fps = 25;
  // Both lists start non-empty, so a choice that cleared them entirely, instead of cutting back to
  // where a run began, would be noticed.
  ctx.pending_lines = {"queued before"};
  ctx.pending_log = {"logged before"};
  FakeGuards g;
  g.poor = std::move(poor);
  g.ctx = &ctx;
  g.fail = std::move(fail);
  std::vector<vl::AnalysisFrame> frames;
  if (amp >= 0) frames = jitter_frames(amp);  // a negative amplitude: no frames at all
  vl::AutoClipInput clip;
  // The clip only points to the frames, so they must stay alive and unchanged until the choice
  // returns.
  clip.records = &frames;
  clip.analysisWidth = 1280;
  clip.sourceFps = 25;
  clip.duration = 10;
  clip.forceReview = force_review;
  vl::StringWriter out;
  // Members in a braced list are initialized from left to right, so the choice has finished before
  // the printed text and the pending lists are copied. Reordering the members would break this.
  ProcedureResult r{vl::choose_auto_preset(o, ctx, out, clip, g.run()), {}, out.text,
                    ctx.pending_log, ctx.pending_lines};
  for (const auto& seen : g.seen)
    for (uint8_t p = 0; p < 4; ++p)
      if (vl::auto_preset_table()[p].floor == seen.floor) r.runs.push_back(p);
  return r;
}

// The last entry of `runs` is the accepted preset, and `stepped` is true just where more than one
// run was needed. With all four presets allowed at amplitude 0, the start is bumped from 0 to 1;
// each run is poor, so 2 and 3 follow, and 3 is accepted because nothing is left above it.
TEST(AutoPresetChoice, Scenarios) {
  struct Case {
    const char* name;
    std::vector<uint8_t> allowed;
    double amp;
    std::vector<uint8_t> poor;
    bool drone;
    std::vector<uint8_t> runs;
    const char* accepted;
    bool stepped;
  };
  const std::vector<Case> cases = {
      {"level 0, smooth and moderate: smooth accepted", {0, 1}, 0, {}, false, {0}, "smooth", false},
      {"level 0, smooth and moderate: steps up on low coverage", {0, 1}, 0, {0}, false, {0, 1},
       "moderate", true},
      {"level 0, smooth and action: starts at action", {0, 2}, 0, {}, false, {2}, "action", false},
      {"level 0, smooth and action, --drone: starts at smooth", {0, 2}, 0, {}, true, {0}, "smooth",
       false},
      {"--drone steps up to action", {0, 2}, 0, {0}, true, {0, 2}, "action", true},
      {"moderate and shaky at level 1: straight to shaky", {1, 3}, 4, {1}, false, {1, 3}, "shaky",
       true},
      {"level 2 starts at action", {0, 1, 2, 3}, 8, {}, false, {2}, "action", false},
      {"level 3 starts at shaky", {0, 1, 2, 3}, 40, {}, false, {3}, "shaky", false},
      // The curve of no frames still has one base level, 0 (the empty series of the level rule
      // cannot come from the curve pass).
      {"no frames: level 0", {0, 1}, -1, {}, false, {0}, "smooth", false},
      {"last allowed accepted whatever its coverage", {0, 1, 2, 3}, 0, {0, 1, 2, 3}, false,
       {1, 2, 3}, "shaky", true},
      {"single preset: no step up", {1}, 0, {1}, false, {1}, "moderate", false},
  };
  for (const auto& c : cases) {
    ProcedureResult r = run_choice(c.allowed, c.amp, c.poor, c.drone);
    ASSERT_TRUE(r.choice.ok()) << c.name;
    EXPECT_EQ(r.runs, c.runs) << c.name;
    EXPECT_EQ(r.choice->name, c.accepted) << c.name;
    EXPECT_EQ(r.choice->steppedUp, c.stepped) << c.name;
    EXPECT_EQ(r.choice->preset, c.runs.back()) << c.name;
    // The accepted run's result and options are handed on.
    EXPECT_EQ(r.choice->options.floor, vl::auto_preset_table()[c.runs.back()].floor) << c.name;
    ASSERT_EQ(r.choice->moments.size(), 2u) << c.name;
    EXPECT_EQ(r.choice->moments[1].moment.floorRelaxed, c.runs.back()) << c.name;
  }
}

TEST(AutoPresetChoice, ModerateAndShakyInEitherOrder) {
  for (const char* list : {"moderate,shaky", "shaky,moderate"}) {
    auto parsed = vl::parse_engine_options({"--engine-child", "--auto", list, "clip.mp4"});
    ASSERT_TRUE(parsed.ok()) << parsed.error();
    // The parser hands on the list in ascending order however it was typed, and the choice then
    // gives the same runs for both spellings.
    ASSERT_EQ(parsed.value().autoPresets, (std::vector<uint8_t>{1, 3})) << list;
    ProcedureResult r = run_choice(parsed.value().autoPresets, 4, {1});
    ASSERT_TRUE(r.choice.ok());
    EXPECT_EQ(r.runs, (std::vector<uint8_t>{1, 3})) << list;
    EXPECT_EQ(r.choice->name, "shaky");
  }
}

TEST(AutoPresetChoice, PrintsOnlyTheAcceptedRunsLines) {
  // Amplitude 0 gives level 0, and with action allowed the start is bumped to moderate. That run
  // is poor, so its lines are dropped and action is accepted; smooth never runs.
  ProcedureResult r = run_choice({0, 1, 2}, 0, {0, 1});
  ASSERT_TRUE(r.choice.ok());
  EXPECT_EQ(r.choice->name, "action");
  // Lines queued before the choice and by the accepted run are printed; the second list is cut
  // back the same way but stays for the pipeline.
  EXPECT_EQ(r.printed, "queued before\nline of action\n");
  EXPECT_TRUE(r.pending_lines.empty());
  EXPECT_EQ(r.pending_log, (std::vector<std::string>{"logged before", "log of action"}));
}

TEST(AutoPresetChoice, RunErrorFailsTheChoice) {
  // Smooth is also marked poor, yet moderate is not tried: an error ends the choice at once and is
  // passed on unchanged. Nothing is printed, not even the line queued beforehand.
  ProcedureResult r = run_choice({0, 1}, 0, {0}, false, false, std::string("spawn failed: vl-analysis"));
  ASSERT_FALSE(r.choice.ok());
  EXPECT_EQ(r.choice.error(), "spawn failed: vl-analysis");
  EXPECT_EQ(r.runs, std::vector<uint8_t>{0});
  EXPECT_EQ(r.printed, "");
}

TEST(AutoPresetChoice, ForceReviewCountsLowAsUsable) {
  // Forced to review, the low moments count as usable: no step up.
  ProcedureResult r = run_choice({0, 1}, 0, {0}, false, true);
  ASSERT_TRUE(r.choice.ok());
  EXPECT_EQ(r.runs, std::vector<uint8_t>{0});
  EXPECT_FALSE(r.choice->steppedUp);
}

TEST(AutoPresetChoice, CalmExtrasUnlessForcedToReview) {
  // The stand-in's analysis has no summary, so give the extras step a clip through a preset
  // whose run returns a calm summary.
  vl::EngineOptions o;
  // With a single allowed preset there is no stepping up, so the forced review is the only thing
  // that differs between the two passes.
  o.autoPresets = {0};
  o.moments = vl::MomentCount::All();
  for (bool force : {false, true}) {
    vl::EngineRunContext ctx;
    ctx.fps = 10;
    std::vector<vl::AnalysisFrame> frames = jitter_frames(0);
    vl::AutoClipInput clip{&frames, 1280, 10, 20, force};
    vl::StringWriter out;
    auto run = [](const vl::EngineOptions&) -> vl::Result<vl::ClipGuardResult> {
      vl::ClipGuardResult r;
      // 200 values are 20 s at 10 fps, the clip's duration. Their base level of 0.2 lies well
      // under the bar of 1.0 set below, which makes the whole clip calm.
      r.analysis.curve.baseLevel.assign(200, 0.2f);
      r.analysis.curve.meanMotion.assign(200, 0.0);
      r.analysis.pick_summary = vl::PickSummary{};
      r.analysis.pick_summary->bar = 1.0;
      r.moments.push_back(preset_entry(10, 60, "ok", 1));
      return r;
    };
    auto choice = vl::choose_auto_preset(o, ctx, out, clip, run);
    ASSERT_TRUE(choice.ok());
    if (force) {
      EXPECT_TRUE(choice->extras.empty());
      EXPECT_EQ(choice->moments.size(), 1u);
    } else {
      // The calm stretch after the moment of frames 10 to 60 becomes an extra, and it is also
      // appended to the moments, making two. The extra starts at 56, so it overlaps the end of
      // that moment slightly.
      EXPECT_EQ(choice->extras, (std::vector<vl::FrameSpan>{{56, 201}}));
      EXPECT_EQ(choice->moments.size(), 2u);
    }
  }
}

}  // namespace

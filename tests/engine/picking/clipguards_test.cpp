#include "picking/clipguards.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "setup/context.h"
#include "measure/measure.h"
#include "setup/options.h"
#include "base/writer.h"
#include "support/fixtures.h"

#include <unistd.h>

namespace vl {
namespace {

// A curve of n frames with every series zero (consistency 1).
MotionCurve flat_curve(size_t n) {
  MotionCurve c;
  c.level.assign(n, 0);
  c.held.assign(n, 0);
  c.baseLevel.assign(n, 0);
  c.meanMotion.assign(n, 0);
  c.consistency.assign(n, 1);
  c.steady.assign(n, 0);
  for (auto& comp : c.components) comp.assign(n, 0);
  return c;
}

std::vector<int> marked(const std::vector<uint8_t>& mask) {
  std::vector<int> out;
  for (size_t i = 0; i < mask.size(); ++i)
    if (mask[i]) out.push_back(static_cast<int>(i));
  return out;
}

std::vector<int> span(int a, int b) {
  std::vector<int> v;
  for (int i = a; i <= b; ++i) v.push_back(i);
  return v;
}

LumaKeyframe row(double t, double yavg) { return LumaKeyframe{t, yavg, 0, 0, 0, 0}; }

TEST(LightChangeGuard, PersistingJumpsOnly) {
  struct Case {
    const char* what;
    std::vector<LumaKeyframe> rows;
    std::vector<int> marked;
  } cases[] = {
      {"one keyframe", {row(2, 100)}, {}},
      {"jump of 20 that comes back", {row(0, 100), row(2, 120), row(4, 106)}, {}},
      {"jump of 20 that stays", {row(0, 100), row(2, 120), row(4, 115)}, span(42, 57)},
      {"jump of 20 at the last keyframe", {row(0, 100), row(2, 120)}, span(42, 57)},
      {"jump of 18 is not enough", {row(0, 100), row(2, 118)}, {}},
      {"absent average counts as 0", {LumaKeyframe{0.0, std::nullopt}, row(2, 30)}, span(42, 57)},
      {"keyframe past the end marks nothing", {row(0, 100), row(9, 140)}, {}},
  };
  for (const Case& c : cases) {
    MotionCurve curve = flat_curve(200);
    std::vector<uint8_t> mask(200, 0);
    light_change_guard(curve, mask, c.rows, 25);
    EXPECT_EQ(marked(mask), c.marked) << c.what;
    for (int j : c.marked) EXPECT_EQ(curve.level[j], 9) << c.what;
  }
}

TEST(LightChangeGuard, MovingCameraNeedsBraking) {
  // A light change at 2 s (frame 50) while the camera moves fast: marked only when the camera
  // brakes there and settles; inside a steady stretch it is not fresh.
  struct Case {
    const char* what;
    double afterMotion;
    bool steady;
    bool marked;
  } cases[] = {
      {"moving on", 2.0, false, false},
      {"braking and settling", 0.2, false, true},
      {"braking inside a steady stretch", 0.2, true, true},
  };
  for (const Case& c : cases) {
    MotionCurve curve = flat_curve(200);
    for (int i = 0; i < 200; ++i) curve.meanMotion[i] = i < 50 ? 2.0 : c.afterMotion;
    if (c.steady) std::fill(curve.steady.begin(), curve.steady.end(), 1);
    std::vector<uint8_t> mask(200, 0);
    light_change_guard(curve, mask, {row(0, 100), row(2, 130)}, 25);
    EXPECT_EQ(marked(mask), c.marked ? span(42, 57) : std::vector<int>{}) << c.what;
  }
  // A still camera inside a steady stretch is not fresh and does not brake: no mark.
  MotionCurve still = flat_curve(200);
  std::fill(still.steady.begin(), still.steady.end(), 1);
  std::vector<uint8_t> mask(200, 0);
  light_change_guard(still, mask, {row(0, 100), row(2, 130)}, 25);
  EXPECT_TRUE(marked(mask).empty());
}

// Horizontal motion of `out` px/frame for `outFrames`, back at the same speed for as long,
// then `after` px/frame.
MotionCurve out_and_back(size_t n, int outFrames, double speed, double after) {
  MotionCurve c = flat_curve(n);
  for (size_t i = 0; i < n; ++i)
    c.components[0][i] = static_cast<int>(i) < outFrames ? speed : static_cast<int>(i) < 2 * outFrames ? -speed : after;
  return c;
}

TEST(HeadGuard, ShortTravelIsNoFalseStart) {
  MotionCurve c = out_and_back(300, 40, 1, 0);  // path 80 < 120
  std::vector<uint8_t> mask(300, 0);
  std::vector<std::string> lines;
  EXPECT_FALSE(head_guard(c, mask, 25, 1.0, lines));
  EXPECT_TRUE(marked(mask).empty());
  EXPECT_TRUE(lines.empty());
}

TEST(HeadGuard, FalseStartMarksTheHead) {
  // Out 40 frames, back 40 frames, then still: the return is found, the walk back along the
  // return leg reaches the turn, and the head through frame 40 is marked.
  MotionCurve c = out_and_back(300, 40, 5, 0);
  std::vector<uint8_t> mask(300, 0);
  std::vector<std::string> lines;
  EXPECT_FALSE(head_guard(c, mask, 25, 1.0, lines));
  EXPECT_EQ(marked(mask), span(0, 40));
  EXPECT_EQ(c.level[0], 9);
  EXPECT_TRUE(lines.empty());
}

TEST(HeadGuard, OutAndBackWithUsableLegs) {
  struct Case {
    const char* what;
    size_t n;
    double base;
    std::optional<std::pair<int64_t, int64_t>> leg;
    std::vector<int> marked;
    std::string line;
  } cases[] = {
      // Out 50 frames, back 50, then on again: the return is the last frame within a quarter
      // of the path (132); turn 49.
      {"continuation kept", 300, 1.0, std::nullopt, span(0, 137), "   ↔ out 2.0s + back 3.3s — continuation kept"},
      {"less than 2 s after the return", 170, 1.0, std::make_pair<int64_t, int64_t>(58, 132), {},
       "   ↔ out 2.0s + back 3.3s — both legs kept"},
      {"legs too smooth to split", 300, 0.5, std::make_pair<int64_t, int64_t>(58, 132), {},
       "   ↔ out 2.0s + back 3.3s — both legs kept"},
  };
  for (const Case& c : cases) {
    MotionCurve curve = out_and_back(c.n, 50, 5, 5);
    std::fill(curve.meanMotion.begin(), curve.meanMotion.end(), 5);
    std::fill(curve.baseLevel.begin(), curve.baseLevel.end(), static_cast<float>(c.base));
    std::vector<uint8_t> mask(c.n, 0);
    std::vector<std::string> lines;
    EXPECT_EQ(head_guard(curve, mask, 25, 1.0, lines), c.leg) << c.what;
    EXPECT_EQ(marked(mask), c.marked) << c.what;
    EXPECT_EQ(lines, std::vector<std::string>{c.line}) << c.what;
  }
}

TEST(EndTaper, RampsUpOverTheLastTwoSeconds) {
  struct Case {
    double duration;
    int from;
    double at75;
    double at99;
  } cases[] = {
      {4.0, 50, 1.3, 1 + 0.6 * (49.0 / 50)},
      {3.0, 25, 1.6, 1.6},
      {std::numeric_limits<double>::quiet_NaN(), 0, 1.6, 1.6},
  };
  for (const Case& c : cases) {
    MotionCurve curve = flat_curve(100);
    std::fill(curve.level.begin(), curve.level.end(), 1);
    std::vector<uint8_t> mask(100, 0);
    end_taper(curve, mask, 25, c.duration);
    EXPECT_EQ(marked(mask), span(c.from, 99)) << c.duration;
    EXPECT_DOUBLE_EQ(curve.level[75], c.at75) << c.duration;
    EXPECT_DOUBLE_EQ(curve.level[99], c.at99) << c.duration;
    if (c.from > 0) {
      EXPECT_EQ(curve.level[c.from - 1], 1) << c.duration;
    }
  }
}

MomentEntry guard_entry(int64_t start, int64_t end, bool primary, std::string grade = "ok") {
  MomentEntry e;
  e.moment.startFrame = start;
  e.moment.endFrame = end;
  e.moment.grade = std::move(grade);
  e.moment.confident = e.moment.grade == "ok" ? 1 : 0;
  e.primary = primary ? 1 : 0;
  return e;
}

std::string describe(const std::vector<MomentEntry>& entries) {
  std::string s;
  for (const MomentEntry& e : entries)
    s += std::to_string(e.moment.startFrame) + (e.primary ? "*" : "") + ":" + e.moment.grade +
         (e.moment.confident ? "+" : "") + " ";
  return s;
}

TEST(ShortMoments, FiltersAgainstTheTarget) {
  // 25 fps, target 2 s (50 frames), clip of 60 s.
  struct Case {
    const char* what;
    std::vector<MomentEntry> entries;
    bool keepShort;
    double target;
    std::string want;
  } cases[] = {
      {"only the primary", {guard_entry(0, 10, true)}, false, 2, "0*:ok+ "},
      {"short primary stays", {guard_entry(0, 10, true), guard_entry(500, 700, false)}, false, 2, "0*:ok+ 500:ok+ "},
      {"far short moment removed", {guard_entry(0, 100, true), guard_entry(900, 930, false)}, false, 2, "0*:ok+ "},
      {"far short moment kept low", {guard_entry(0, 100, true), guard_entry(900, 930, false)}, true, 2, "0*:ok+ 900:low "},
      {"no target", {guard_entry(0, 100, true), guard_entry(900, 930, false)}, false, 0, "0*:ok+ 900:ok+ "},
      // Wedged between two moments 1.2 s apart: no room to grow, removed even when kept short.
      {"no room", {guard_entry(0, 100, true), guard_entry(105, 125, false), guard_entry(130, 300, false)}, true, 2,
       "0*:ok+ 130:ok+ "},
      // Already low and unconfident from picking: survives the short rule, not the room check.
      {"low without room", {guard_entry(0, 100, true), guard_entry(105, 125, false, "low"), guard_entry(130, 300, false)}, true, 2,
       "0*:ok+ 130:ok+ "},
      // Long enough once the room is counted from the inner window.
      {"long moment", {guard_entry(0, 100, true), guard_entry(105, 170, false), guard_entry(175, 300, false)}, false, 2,
       "0*:ok+ 105:ok+ 175:ok+ "},
  };
  for (Case& c : cases) {
    filter_short_moments(c.entries, 25, c.target, 60, c.keepShort, 0.2);
    EXPECT_EQ(describe(c.entries), c.want) << c.what;
  }
}

TEST(ShortMoments, RoomCheckUsesTheInnerWindow) {
  // A 2.2 s moment overlapping its neighbours: the edge insets leave 1.8 s < 2 s and its room
  // between the neighbours is 1.6 s: gone.
  std::vector<MomentEntry> e = {guard_entry(0, 100, true), guard_entry(90, 145, false), guard_entry(140, 400, false)};
  filter_short_moments(e, 25, 2, 60, false, 0.2);
  EXPECT_EQ(describe(e), "0*:ok+ 140:ok+ ");
  // With room to grow it stays.
  std::vector<MomentEntry> f = {guard_entry(0, 100, true), guard_entry(90, 145, false), guard_entry(300, 400, false)};
  filter_short_moments(f, 25, 2, 60, false, 0.2);
  EXPECT_EQ(describe(f), "0*:ok+ 90:ok+ 300:ok+ ");
  // The room of the last moment ends at the clip's duration (NaN: no end).
  std::vector<MomentEntry> g = {guard_entry(0, 100, true), guard_entry(90, 145, false)};
  filter_short_moments(g, 25, 2, 5.4, false, 0.2);
  EXPECT_EQ(describe(g), "0*:ok+ ");
  std::vector<MomentEntry> h = {guard_entry(0, 100, true), guard_entry(90, 145, false)};
  filter_short_moments(h, 25, 2, std::nan(""), false, 0.2);
  EXPECT_EQ(describe(h), "0*:ok+ 90:ok+ ");
}

std::vector<AnalysisFrame> motion_frames(int n, double x) {
  std::vector<AnalysisFrame> frames(n);
  for (AnalysisFrame& f : frames) f.motionX = x;
  return frames;
}

TEST(ApplyClipGuards, StillClipWithLumaFromTheSlot) {
  EngineOptions options;
  EngineRunContext ctx;
  ctx.analysis_program = "/nonexistent/vl-analysis";  // luma comes from the slot
  StringWriter out;
  std::optional<std::vector<LumaKeyframe>> slot = std::vector<LumaKeyframe>{};
  auto r = apply_clip_guards(options, ctx, out, motion_frames(250, 0.0), 1920, "/nonexistent/clip.mov", 25, 10,
                             "/nonexistent/cache", slot, true);
  ASSERT_TRUE(r.ok()) << r.error();
  ASSERT_EQ(r->moments.size(), 1u);
  EXPECT_EQ(r->moments[0].primary, 1);
  EXPECT_FALSE(r->moments[0].moment.extras);
  EXPECT_EQ(r->analysis.guard_mask.size(), 250u);
  EXPECT_EQ(marked(r->analysis.guard_mask), span(200, 249));  // end taper only
  EXPECT_EQ(r->analysis.source_path, std::optional<std::string>("/nonexistent/clip.mov"));
  EXPECT_TRUE(r->analysis.pick_summary.has_value());
  EXPECT_FALSE(r->analysis.return_leg);
}

TEST(ApplyClipGuards, FalseStartSwitchAndPendingLines) {
  // 5 px/frame out for 40 frames and back, then still: an out-and-back move at the head gives
  // the return leg unless --no-false-start is given. Lines pending from before are printed on
  // the first call.
  std::vector<AnalysisFrame> frames = motion_frames(300, 0);
  for (int i = 0; i < 80; ++i) frames[i].motionX = i < 40 ? 5 : -5;
  for (bool noFalseStart : {false, true}) {
    EngineOptions options;
    options.noFalseStart = noFalseStart;
    EngineRunContext ctx;
    ctx.pending_lines = {"   ⚑ earlier"};
    StringWriter out;
    std::optional<std::vector<LumaKeyframe>> slot = std::vector<LumaKeyframe>{};
    auto r = apply_clip_guards(options, ctx, out, frames, 1920, "/nonexistent/clip.mov", 25, 12, "", slot, true);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->analysis.guard_mask[0], 0);
    EXPECT_EQ(r->analysis.return_leg.has_value(), !noFalseStart);
    // The out-and-back line is printed by the second flush of the first call.
    EXPECT_EQ(out.text, noFalseStart ? "   ⚑ earlier\n"
                                     : "   ⚑ earlier\n   ↔ out 1.6s + back 6.4s — both legs kept\n");
    EXPECT_TRUE(ctx.pending_lines.empty());
  }
}

TEST(ApplyClipGuards, LumaMeasurementThatCannotStartIsTheError) {
  EngineOptions options;
  options.cachesOff = true;
  EngineRunContext ctx;
  ctx.analysis_program = "/nonexistent/vl-analysis";
  StringWriter out;
  std::optional<std::vector<LumaKeyframe>> slot;
  auto r = apply_clip_guards(options, ctx, out, motion_frames(50, 0), 1920, "/nonexistent/clip.mov", 25, 2, "",
                             slot, false);
  ASSERT_FALSE(r.ok());
  EXPECT_FALSE(r.error().empty());
  EXPECT_FALSE(slot.has_value());
}

}  // namespace
}  // namespace vl

namespace vl {
namespace {

// 6 s at 25 fps of a small textured still that shakes hard from 1 s to 2 s (crop offsets
// jumping between frames), with a keyframe every second.
std::string shaky_head_clip() {
  return vltest::make_clip(
      "curve-shaky-head-small.mp4",
      {"-f", "lavfi", "-i",
       "color=gray:s=60x34,noise=alls=100:allf=u,scale=480:272:flags=bicubic,loop=loop=-1:size=1,"
       "crop=240:136:'50+if(between(n,25,50),mod(n*37,29),0)':'30+if(between(n,25,50),mod(n*23,17),0)',fps=25",
       "-frames:v", "150", "-g", "25", "-c:v", "libx264", "-preset", "ultrafast", "-crf", "12", "-pix_fmt",
       "yuv420p"});
}

TEST(ApplyClipGuards, RealClipAvoidsTheShakeAndCachesLuma) {
  const std::string clip = shaky_head_clip();
  const std::string dir = vltest::fresh_dir("guards-real");
  EngineOptions options;
  const std::string s = vltest::stage_dir();
  EngineRunContext ctx = make_engine_context(s + "/vl-analysis", s + "/vl-probe", s + "/vl-render",
                                             frame_rate_25(), options);
  ctx.pid = static_cast<int>(getpid());
  auto width = run_analysis_tool(ctx, clip, dir + "/r.trf", false, false, 240, 1280);
  ASSERT_TRUE(width.ok()) << width.error();
  auto frames = parse_analysis_result(dir + "/r.trf", 240, 136);
  ASSERT_TRUE(frames.ok()) << frames.error();

  StringWriter out;
  std::optional<std::vector<LumaKeyframe>> slot;
  auto r = apply_clip_guards(options, ctx, out, *frames, *width, clip, 25, 6, dir + "/cache", slot, true);
  ASSERT_TRUE(r.ok()) << r.error();
  ASSERT_TRUE(slot.has_value());
  EXPECT_EQ(slot->size(), 6u);  // one row per keyframe
  EXPECT_EQ(vltest::list_dir(dir + "/cache").size(), 1u);

  // The shake raises the level well above the still parts; the moment lies after it.
  const MotionCurve& c = r->analysis.curve;
  EXPECT_GT(c.level[37], 3 * c.level[90]);
  ASSERT_FALSE(r->moments.empty());
  const PickedMoment& m = r->moments[0].moment;
  EXPECT_GE(m.startFrame, 50);
  EXPECT_GE(m.endFrame - m.startFrame, 75);
}

}  // namespace
}  // namespace vl

// The engine with --auto on small generated clips: preset choice, several moments, drone.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json.h"
#include "support/fixtures.h"

namespace {

// A textured still moved by a crop: steady, except that the frame jitters between `shake_from`
// and `shake_to` seconds (no jitter when they are equal). 320x180 at 25 fps.
std::string crop_clip(const std::string& name, int frames, double shake_from, double shake_to) {
  // `n` is the frame number, so the offsets jump from one frame to the next. Scaled to 480x272 and
  // cropped to 320x180, the picture leaves x room for 0 to 160 and y for 0 to 92; swinging 30
  // around 80 and 20 around 46 stays at 50 to 110 and 26 to 66, inside the picture.
  std::string jx = "30*sin(n*2.1)", jy = "20*sin(n*1.3)";
  std::string when = "between(t," + std::to_string(shake_from) + "," + std::to_string(shake_to) + ")";
  // Equal times give a constant offset instead of an empty `between`, which would still match a
  // frame lying exactly on that time.
  std::string x = shake_from < shake_to ? "80+if(" + when + "," + jx + ",0)" : "80";
  std::string y = shake_from < shake_to ? "46+if(" + when + "," + jy + ",0)" : "46";
  return vltest::make_clip(
      name, {"-f", "lavfi", "-i",
             "color=gray:s=120x68,noise=alls=100:allf=u,scale=480:272:flags=bicubic,"
             "loop=loop=-1:size=1,crop=320:180:'" + x + "':'" + y + "',fps=25",
             "-frames:v", std::to_string(frames), "-c:v", "libx264", "-preset", "ultrafast",
             "-pix_fmt", "yuv420p"});
}

// What one engine run leaves behind: `moments` is parsed from its standard output and `guards`
// from files under its output directory, while `result` keeps the raw output for failure messages.
struct EngineRun {
  vltest::ProcessResult result;
  std::vector<vl::JsonValue> moments;  // the per-moment event objects, in order
  std::vector<vl::JsonValue> guards;   // the guard records written
};

// The analysis cache shared by these runs (keyed by the clip's file stamp, written atomically).
std::string shared_cache() { return std::string(VL_FIXTURE_DIR) + "/auto-cache"; }

// Each call asks for its own output directory, because the tests expect exactly one guard record
// per run; only the analysis cache is passed in and may be reused between calls.
EngineRun run_engine(const std::string& clip, const std::string& cache, std::vector<std::string> flags) {
  std::string dir = vltest::fresh_dir("auto-engine");
  std::vector<std::string> env = {"FFMPEG=" + vltest::stage_dir() + "/vl-analysis",
                                  "FFPROBE=" + vltest::stage_dir() + "/vl-probe",
                                  "VELLORAN_CACHE_DIR=" + cache};
  std::vector<std::string> args = {"--engine-child", "--json", "--dry-run", "--out", dir + "/out"};
  args.insert(args.end(), flags.begin(), flags.end());
  // The clip goes last, after the caller's flags, so that a flag and its value stay next to each
  // other.
  args.push_back(clip);
  EngineRun run;
  run.result = vltest::run_velloran(args, env);
  for (const std::string& line : vltest::split_lines(run.result.out)) {
    // The marker may sit anywhere in a line; 6 is the length of "@JSON " with its space, so
    // parsing starts at the object itself.
    auto at = line.find("@JSON ");
    if (at == std::string::npos) continue;
    auto v = vl::parse_json(line.substr(at + 6));
    // Events of other kinds share the stream; having an "in" member is what marks a moment here.
    // Lines that don't parse are skipped, so they show up only as a lower moment count.
    if (v.ok() && v.value().get("in") != nullptr) run.moments.push_back(v.value());
  }
  std::string guards = dir + "/out/data/guards";
  for (const std::string& name : vltest::list_dir(guards)) {
    auto v = vl::parse_json(vltest::read_file(guards + "/" + name));
    if (v.ok()) run.guards.push_back(v.value());
  }
  return run;
}

// Gives -1 when the member is missing or is not a number.
double number(const vl::JsonValue& v, const char* key) {
  const vl::JsonValue* m = v.get(key);
  return m != nullptr && m->is_number() ? m->number : -1;
}

std::string text(const vl::JsonValue& v, const char* key) {
  const vl::JsonValue* m = v.get(key);
  return m != nullptr && m->is_text() ? m->text : "";
}

// A missing or non-boolean member reads as false, the same as an explicit false.
bool flag(const vl::JsonValue& v, const char* key) {
  const vl::JsonValue* m = v.get(key);
  return m != nullptr && m->kind == vl::JsonValue::Kind::Bool && m->boolean;
}

// 200 frames at 25 fps last 8 s, so shaking from 3 to 5 s leaves calm stretches of 0 to 3 and 5 to
// 8 s. The limits of 3.2 and 4.8 allow 0.2 s of slack at each edge.
TEST(AutoEngine, CalmStretchesSeparatedByShakeGiveAMomentEach) {
  std::string clip = crop_clip("auto-calm-shake.mp4", 200, 3, 5);
  EngineRun run = run_engine(clip, shared_cache(),
                             {"--auto", "smooth,moderate", "--moments", "all"});
  ASSERT_EQ(run.result.status, 0) << run.result.out << run.result.err;
  ASSERT_GE(run.moments.size(), 2u) << run.result.out;
  bool before = false, after = false;
  int primaries = 0;
  // The preset is chosen once for the whole clip, so the first moment's value is the reference for
  // the other moments and for the guard record.
  std::string preset = text(run.moments[0], "autoPreset");
  EXPECT_TRUE(preset == "smooth" || preset == "moderate") << run.result.out;
  for (const auto& m : run.moments) {
    double in = number(m, "in"), out = number(m, "out");
    // No moment reaches into the shaken stretch.
    EXPECT_TRUE(out <= 3.2 || in >= 4.8) << in << "-" << out << "\n" << run.result.out;
    before = before || out <= 3.2;
    after = after || in >= 4.8;
    primaries += flag(m, "primary") ? 1 : 0;
    EXPECT_EQ(text(m, "autoPreset"), preset);
  }
  EXPECT_TRUE(before && after) << run.result.out;
  EXPECT_EQ(primaries, 1);
  ASSERT_EQ(run.guards.size(), 1u);
  EXPECT_EQ(text(run.guards[0], "autoPreset"), preset);
  // Only the presence of the key is checked: both smooth and moderate are accepted above, so the
  // value may differ with the preset reached.
  EXPECT_NE(run.guards[0].get("autoSteppedUp"), nullptr);
}

TEST(AutoEngine, CalmClipStartsAtActionUnlessDrone) {
  std::string clip = crop_clip("auto-calm.mp4", 100, 0, 0);
  std::string cache = shared_cache();
  struct Case {
    std::vector<std::string> flags;
    const char* preset;
  };
  // The same clip and list run twice, so `--drone` alone accounts for the different preset.
  const std::vector<Case> cases = {
      {{"--auto", "smooth,action"}, "action"},
      {{"--auto", "smooth,action", "--drone"}, "smooth"},
  };
  for (const auto& c : cases) {
    EngineRun run = run_engine(clip, cache, c.flags);
    ASSERT_EQ(run.result.status, 0) << run.result.out << run.result.err;
    ASSERT_EQ(run.moments.size(), 1u) << run.result.out;
    const vl::JsonValue& m = run.moments[0];
    EXPECT_EQ(text(m, "autoPreset"), c.preset) << run.result.out;
    // Starting at action in place of smooth is part of the first choice and does not count as
    // stepping up.
    EXPECT_FALSE(flag(m, "autoSteppedUp"));
    EXPECT_TRUE(flag(m, "primary"));
    EXPECT_EQ(text(m, "flag"), "ok");
    // A still camera is no flight: the drone split leaves the moment whole.
    EXPECT_LT(number(m, "in"), 0.5);
    // The clip is 100 frames, or 4 s, long, so together with the start limit this demands one
    // moment over nearly all of it.
    EXPECT_GT(number(m, "out"), 3.5);
    ASSERT_EQ(run.guards.size(), 1u);
    EXPECT_EQ(text(run.guards[0], "autoPreset"), c.preset);
  }
}

TEST(AutoEngine, WithoutAutoNoPresetIsRecorded) {
  // This clip name is also used by the test above, so both calls must keep the same arguments.
  std::string clip = crop_clip("auto-calm.mp4", 100, 0, 0);
  EngineRun run = run_engine(clip, shared_cache(), {});
  ASSERT_EQ(run.result.status, 0) << run.result.out << run.result.err;
  ASSERT_EQ(run.moments.size(), 1u) << run.result.out;
  // Checked with `get` because the key itself must be absent; `text` would return "" for both an
  // absent key and an empty value.
  EXPECT_EQ(run.moments[0].get("autoPreset"), nullptr);
  ASSERT_EQ(run.guards.size(), 1u);
  EXPECT_EQ(run.guards[0].get("autoPreset"), nullptr);
}

}  // namespace

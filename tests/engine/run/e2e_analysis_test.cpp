// The whole analysis road on generated footage: probe, combined decode, motion curve, guards,
// picking, scoring and delivery, driven through the staged engine with --json --dry-run.
// The footage is a textured still (coarse noise scaled up) moved by crop expressions, 640x360 at
// 25 fps, so the camera motion of every stretch is known. Assertions stay on windows within a
// few frames, grades, lines and member orders, never on values that depend on the FFmpeg build.
#include <regex>

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/files.h"
#include "support/fixtures.h"

namespace {

const char* const kArrow = "\xE2\x96\xB8";  // ▸

std::string still_png() {
  return vltest::make_clip("e2e-texture.png",
                           {"-f", "lavfi", "-i", "color=gray:s=240x135,noise=alls=100:allf=u,scale=960:540:flags=bicubic",
                            "-frames:v", "1"});
}

// The still cropped to 640x360 at offsets (160 + x(t), 90 + y(t)); `tail` is appended to the
// filter chain (light changes).
std::string crop_clip_e2e_analysis(const std::string& name, int seconds, const std::string& x, const std::string& y,
                      const std::string& tail = "") {
  return vltest::make_clip(
      name, {"-loop", "1", "-framerate", "25", "-t", std::to_string(seconds), "-i", still_png(), "-vf",
             "crop=640:360:x='" + x + "':y='" + y + "'" + tail + ",format=yuv420p", "-c:v", "libx264",
             "-preset", "ultrafast", "-g", "25"});
}

// Hand-held jitter of the given amplitude (pixels at 640) while `when` holds.
std::string jitter_x(const std::string& when, int amp = 40) {
  return "160+if(" + when + "," + std::to_string(amp) + "*sin(t*37),0)";
}
std::string jitter_y(const std::string& when, int amp = 25) {
  return "90+if(" + when + "," + std::to_string(amp) + "*cos(t*29),0)";
}

// Shaky 0-2.5 s and 8.5-11 s, perfectly still in between.
std::string head_tail_clip() {
  return crop_clip_e2e_analysis("e2e-headtail.mp4", 11, jitter_x("lt(t,2.5)+gt(t,8.5)"), jitter_y("lt(t,2.5)+gt(t,8.5)"));
}
// A steady pan to the right over the whole clip.
std::string pan_clip() { return crop_clip_e2e_analysis("e2e-pan.mp4", 8, "20+30*t", "90"); }
std::string all_shaky_clip() { return crop_clip_e2e_analysis("e2e-allshaky.mp4", 6, jitter_x("1"), jitter_y("1")); }

// The movement preset "moderate" as numbers (its guard switch includes --no-false-start).
const std::vector<std::string> kModerate = {"--floor", "1.6", "--barmax", "3.5", "--maxscore", "6.0",
                                            "--dirweight", "0", "--no-false-start"};

struct EngineRun {
  vltest::ProcessResult result;
  std::vector<vl::JsonValue> moments;  // moment events, in order
  std::vector<vl::JsonValue> starts;   // "start" events, in order
  std::vector<std::string> report;     // report.csv lines
  std::string out_dir;
};

std::string shared_cache() { return VL_FIXTURE_DIR "/e2e-cache"; }

std::vector<std::string> engine_env() {
  return {"FFMPEG=" + vltest::stage_dir() + "/vl-analysis", "FFPROBE=" + vltest::stage_dir() + "/vl-probe",
          "FFMPEG_ENC=" + vltest::stage_dir() + "/vl-render", "VELLORAN_CACHE_DIR=" + shared_cache()};
}

EngineRun run_engine(const std::string& clip, std::vector<std::string> flags, bool dry_run = true,
                     const std::string& cache = shared_cache()) {
  EngineRun run;
  run.out_dir = vltest::fresh_dir("e2e") + "/out";
  std::vector<std::string> args = {"--engine-child", "--json", "--out", run.out_dir};
  if (dry_run) args.push_back("--dry-run");
  args.insert(args.end(), flags.begin(), flags.end());
  args.push_back(clip);
  std::vector<std::string> env = engine_env();
  env.back() = "VELLORAN_CACHE_DIR=" + cache;
  run.result = vltest::run_velloran(args, env);
  for (const std::string& line : vltest::split_lines(run.result.out)) {
    auto at = line.find("@JSON ");
    if (at == std::string::npos) continue;
    auto v = vl::parse_json(line.substr(at + 6));
    if (!v.ok()) continue;
    if (v.value().get("in") != nullptr)
      run.moments.push_back(v.value());
    else if (v.value().get("stage") != nullptr && v.value().get("stage")->text == "start")
      run.starts.push_back(v.value());
  }
  std::string report = run.out_dir + "/data/report.csv";
  if (vltest::file_exists(report)) run.report = vltest::split_lines(vltest::read_file(report));
  return run;
}

double number(const vl::JsonValue& v, const char* key) {
  const vl::JsonValue* m = v.get(key);
  return m != nullptr && m->is_number() ? m->number : NAN;
}

std::string text(const vl::JsonValue& v, const char* key) {
  const vl::JsonValue* m = v.get(key);
  return m != nullptr && m->is_text() ? m->text : "";
}

bool flag(const vl::JsonValue& v, const char* key) {
  const vl::JsonValue* m = v.get(key);
  return m != nullptr && m->kind == vl::JsonValue::Kind::Bool && m->boolean;
}

std::vector<std::string> keys(const vl::JsonValue& v) {
  std::vector<std::string> k;
  for (const auto& m : v.members) k.push_back(m.key);
  return k;
}

// One frame at 25 fps, plus the 0.2 s inset the delivery may or may not apply at a window edge.
constexpr double kTol = 0.04;

// The expected window of a single-moment run: bounds on in and out, the grade and the score.
struct PickCase {
  const char* label;
  std::string (*clip)();
  std::vector<std::string> flags;
  double in_min, in_max, out_min, out_max;
  const char* grade;
  double score_max;  // NaN: not checked
};

TEST(E2EPick, WindowsAndGradesOnKnownMotion) {
  const double any = NAN;
  const std::vector<PickCase> cases = {
      // Still middle between two shaky stretches, under moderate numbers: an "ok" window inside
      // the still stretch, away from the shake.
      {"head-tail moderate", head_tail_clip, kModerate, 2.5, 4.0, 7.0, 8.5, "ok", 0.5},
      // The same clip under the default ("smooth") numbers: a stop between two movements is a
      // pause of the take and is held at the penalty level (3 x direction weight), above the
      // smooth bar, so no window qualifies; the low fallback still lands in the still stretch.
      {"head-tail smooth", head_tail_clip, {}, 2.5, 8.5, 2.5, 8.5, "low", 3.0 + 1e-9},
      // A steady pan is smooth footage: nearly the whole clip, "ok".
      {"pan", pan_clip, {}, 0.0, 1.0, 7.0, 8.0, "ok", 0.5},
      {"pan moderate", pan_clip, kModerate, 0.0, 1.0, 7.0, 8.0, "ok", 0.5},
      // Shake everywhere: whatever window is chosen is "low".
      {"all shaky", all_shaky_clip, {}, 0.0, 6.0, 0.0, 6.0, "low", any},
      {"all shaky moderate", all_shaky_clip, kModerate, 0.0, 6.0, 0.0, 6.0, "low", any},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EngineRun run = run_engine(c.clip(), c.flags);
    ASSERT_EQ(run.result.status, 0) << run.result.out << run.result.err;
    ASSERT_EQ(run.moments.size(), 1u) << run.result.out;
    const vl::JsonValue& m = run.moments[0];
    double in = number(m, "in"), out = number(m, "out");
    EXPECT_GE(in, c.in_min - kTol) << run.result.out;
    EXPECT_LE(in, c.in_max + kTol) << run.result.out;
    EXPECT_GE(out, c.out_min - kTol) << run.result.out;
    EXPECT_LE(out, c.out_max + kTol) << run.result.out;
    EXPECT_LT(in, out);
    EXPECT_EQ(text(m, "flag"), c.grade) << run.result.out;
    EXPECT_EQ(flag(m, "confident"), std::string(c.grade) == "ok");
    if (!std::isnan(c.score_max)) {
      EXPECT_LE(number(m, "score"), c.score_max) << run.result.out;
    }
    EXPECT_TRUE(flag(m, "primary"));
    EXPECT_TRUE(m.get("dest")->is_null());
    EXPECT_EQ(number(m, "outDur"), number(m, "keepSrc"));
  }
}

TEST(E2EPick, OutAndBackAtTheHeadKeepsBothLegs) {
  // Out to the right for 2.5 s, back for 2.5 s, then still.
  std::string clip = crop_clip_e2e_analysis("e2e-outback.mp4", 9, "160+if(lt(t,2.5),50*t,if(lt(t,5),125-50*(t-2.5),0))", "90");
  EngineRun run = run_engine(clip, {});
  ASSERT_EQ(run.result.status, 0) << run.result.out << run.result.err;
  EXPECT_NE(run.result.out.find("\n   \xE2\x86\x94 out 2.5s + back "), std::string::npos) << run.result.out;
  EXPECT_NE(run.result.out.find("s \xE2\x80\x94 both legs kept\n"), std::string::npos) << run.result.out;
  ASSERT_EQ(run.moments.size(), 1u);
  // The moment starts after the outward leg has turned.
  EXPECT_GE(number(run.moments[0], "in"), 2.5) << run.result.out;
  EXPECT_EQ(text(run.moments[0], "flag"), "ok") << run.result.out;
}

TEST(E2EPick, NoMomentStraddlesALightChange) {
  // A still camera; the picture is much darker from 4 s to 7 s (keyframes every second).
  std::string clip = crop_clip_e2e_analysis("e2e-dark.mp4", 10, "160", "90", ",eq=brightness=-0.45:enable='between(t,4,7)'");
  for (const auto& flags : std::vector<std::vector<std::string>>{{}, {"--no-false-start"}, kModerate}) {
    EngineRun run = run_engine(clip, flags);
    ASSERT_EQ(run.result.status, 0) << run.result.out << run.result.err;
    ASSERT_EQ(run.moments.size(), 1u) << run.result.out;
    double in = number(run.moments[0], "in"), out = number(run.moments[0], "out");
    for (double change : {4.0, 7.0})
      EXPECT_FALSE(in < change && out > change) << in << "-" << out << "\n" << run.result.out;
  }
  // Without the head guard the bright head of the clip is the moment.
  EngineRun run = run_engine(clip, {"--no-false-start"});
  ASSERT_EQ(run.moments.size(), 1u);
  EXPECT_LE(number(run.moments[0], "in"), 0.2 + kTol) << run.result.out;
  EXPECT_GE(number(run.moments[0], "out"), 3.0) << run.result.out;
  EXPECT_EQ(text(run.moments[0], "flag"), "ok") << run.result.out;
}

// The motion curve rides over a 0.1 s flash; the grade is left out here because the moment's
// shake measurement (phase correlation across the flash frames) may still mark it "low".
TEST(E2EPick, FlashInsideAPanDoesNotSplitTheWindow) {
  std::string clip = crop_clip_e2e_analysis("e2e-flash.mp4", 8, "20+30*t", "90",
                               ",eq=brightness=0.9:contrast=0.2:enable='between(t,4,4.1)'");
  for (const auto& flags : std::vector<std::vector<std::string>>{{}, {"--flash-filter"}}) {
    EngineRun run = run_engine(clip, flags);
    ASSERT_EQ(run.result.status, 0) << run.result.out << run.result.err;
    ASSERT_EQ(run.moments.size(), 1u) << run.result.out;
    EXPECT_LT(number(run.moments[0], "in"), 1.0) << run.result.out;
    EXPECT_GT(number(run.moments[0], "out"), 7.0) << run.result.out;
    EXPECT_LT(number(run.moments[0], "score"), 0.5) << run.result.out;
  }
}

TEST(E2EPick, FrozenStretchInsideAPan) {
  // The pan stops for 2 s (identical frames from 4 s to 6 s), then goes on.
  std::string clip = crop_clip_e2e_analysis("e2e-frozen.mp4", 10, "20+30*(t-clip(t-4,0,2))", "90");
  // Smooth numbers: the stop is a pause between two movements; the window ends before it.
  EngineRun smooth = run_engine(clip, {});
  ASSERT_EQ(smooth.result.status, 0) << smooth.result.out << smooth.result.err;
  ASSERT_EQ(smooth.moments.size(), 1u);
  EXPECT_LE(number(smooth.moments[0], "out"), 4.0 + 0.2 + kTol) << smooth.result.out;
  EXPECT_EQ(text(smooth.moments[0], "flag"), "ok") << smooth.result.out;
  // Moderate numbers ignore the pause: the window runs through it.
  EngineRun moderate = run_engine(clip, kModerate);
  ASSERT_EQ(moderate.moments.size(), 1u);
  EXPECT_LT(number(moderate.moments[0], "in"), 4.0) << moderate.result.out;
  EXPECT_GT(number(moderate.moments[0], "out"), 6.0) << moderate.result.out;
}

TEST(E2EPick, ProgressLineEventMembersAndReportRow) {
  std::string clip = head_tail_clip();
  EngineRun run = run_engine(clip, kModerate);
  ASSERT_EQ(run.result.status, 0) << run.result.out << run.result.err;
  ASSERT_EQ(run.moments.size(), 1u);
  const vl::JsonValue& m = run.moments[0];
  EXPECT_EQ(keys(m), (std::vector<std::string>{"file", "clip", "srcFps", "width", "height", "srcDuration", "in",
                                                "out", "keepSrc", "outDur", "score", "confident", "flag",
                                                "floorRelaxed", "dest", "qc", "moment", "analysisWidth",
                                                "effectiveAnalysisWidth", "analysisMs", "primary", "momentMin"}));
  EXPECT_EQ(text(m, "file"), clip);
  EXPECT_EQ(text(m, "clip"), "e2e-headtail.mp4");
  EXPECT_EQ(number(m, "width"), 640);
  EXPECT_EQ(number(m, "height"), 360);
  EXPECT_EQ(number(m, "srcDuration"), 11);
  EXPECT_EQ(text(m, "moment"), "");
  // The analysing line, completed by the selected-window line.
  EXPECT_NE(run.result.out.find(std::string(kArrow) + " e2e-headtail.mp4  640x360 25.00p 11.0s  \xE2\x80\xA6 analyzing"),
            std::string::npos)
      << run.result.out;
  EXPECT_NE(run.result.out.find("\r" + std::string(kArrow) + " e2e-headtail.mp4  25p\xE2\x86\x92" "25p  selected window 00:0"),
            std::string::npos)
      << run.result.out;
  EXPECT_NE(run.result.out.find(", confident: yes)\n"), std::string::npos);
  ASSERT_EQ(run.report.size(), 2u);
  EXPECT_EQ(run.report[0],
            "clip,src_fps,src_dur_s,in_s,out_s,keep_src_s,out_dur_s,score,confident,floor_relaxed,ramp_type,"
            "target_secs,effective_speed_ratio,qc,analysis_width");
  std::vector<std::string> cells;
  size_t from = 0;
  for (size_t at; (at = run.report[1].find(',', from)) != std::string::npos; from = at + 1)
    cells.push_back(run.report[1].substr(from, at - from));
  cells.push_back(run.report[1].substr(from));
  ASSERT_EQ(cells.size(), 15u) << run.report[1];
  EXPECT_EQ(cells[0], "e2e-headtail.mp4");
  EXPECT_EQ(cells[1], "25.00");
  EXPECT_EQ(cells[2], "11.00");
  EXPECT_NEAR(std::stod(cells[3]), number(m, "in"), 0.005);
  EXPECT_NEAR(std::stod(cells[4]), number(m, "out"), 0.005);
  EXPECT_EQ(cells[8], "yes");
  EXPECT_EQ(cells[9], "false");
  EXPECT_EQ(cells[10], "plain");
  EXPECT_EQ(cells[13], "");
  EXPECT_EQ(cells[14], "1280");

  // A given --moment-min-src and a conform rate other than 25 add their members at the end.
  EngineRun conformed = run_engine(pan_clip(), {"--moment-min-src", "2.5", "--conform-fps", "29.97"});
  ASSERT_EQ(conformed.result.status, 0) << conformed.result.out << conformed.result.err;
  ASSERT_EQ(conformed.moments.size(), 1u);
  std::vector<std::string> tail = keys(conformed.moments[0]);
  ASSERT_GE(tail.size(), 7u);
  tail.erase(tail.begin(), tail.end() - 7);
  EXPECT_EQ(tail, (std::vector<std::string>{"primary", "momentMin", "momentMinSrc", "conformFps",
                                            "conformFpsRational", "conformTimebase", "conformNtsc"}));
  EXPECT_EQ(text(conformed.moments[0], "conformFpsRational"), "30000/1001");
  EXPECT_NE(conformed.result.out.find("  25p\xE2\x86\x92" "29.97p  selected window 00:"), std::string::npos)
      << conformed.result.out;
}

// A damaged cache file never changes the result: the run measures again, reports what a cold
// run reports and replaces the file.
TEST(E2EPick, DamagedCacheFilesGiveTheColdRunsRow) {
  const std::string cache = vltest::fresh_dir("e2e-damaged-cache");
  const std::string clip = pan_clip();
  EngineRun cold = run_engine(clip, kModerate, true, cache);
  ASSERT_EQ(cold.result.status, 0) << cold.result.out << cold.result.err;
  ASSERT_EQ(cold.report.size(), 2u);
  auto cache_file = [&](const std::string& suffix) {
    for (const auto& name : vltest::list_dir(cache))
      if (name.size() == 16 + suffix.size() && name.compare(16, suffix.size(), suffix) == 0)
        return cache + "/" + name;
    return std::string();
  };
  const std::string vlm = cache_file(".vlm"), shk = cache_file(".shk"), luma = cache_file(".luma.json");
  ASSERT_FALSE(vlm.empty());
  ASSERT_FALSE(luma.empty());
  const std::string clean_vlm = vltest::read_file(vlm);
  // This still-frame pan may repeat decoded frames, and then no .shk is kept: a stand-in.
  const std::string clean_shk = shk.empty() ? std::string() : vltest::read_file(shk);
  std::string nan_shk = clean_shk.size() >= 16 ? clean_shk : std::string("VLSHK1\n\0", 8) + std::string(8, '\0');
  nan_shk.replace(8, 4, std::string("\x00\x00\xc0\x7f", 4));  // the first dx: a NaN
  std::string long_object = "{";
  for (int i = 0; i < 150000; ++i) long_object += (i ? ",\"" : "\"") + std::to_string(i) + "\":0";
  long_object += "}";
  struct Case {
    const char* name;
    std::string path, bytes;
    bool decode;  // also without the .vlm: a damaged .shk is replaced when the clip is decoded
  } cases[] = {
      {".vlm without frames", vlm, std::string("VLM1\x04\0\0\0\0\0\0\0", 12), false},
      {".vlm with a state byte 2", vlm, clean_vlm.substr(0, 12) + '\x02' + clean_vlm.substr(13), false},
      {".shk with NaN", shk, nan_shk, false},
      {".luma.json of 150,000 members", luma, long_object, false},
  };
  for (const auto& c : cases) {
    if (c.path.empty()) continue;
    vltest::write_file(c.path, c.bytes);
    if (c.decode) ::unlink(vlm.c_str());
    EngineRun again = run_engine(clip, kModerate, true, cache);
    ASSERT_EQ(again.result.status, 0) << c.name << again.result.out << again.result.err;
    EXPECT_EQ(again.report, cold.report) << c.name;
    EXPECT_EQ(again.result.out.find("low-contrast"), std::string::npos) << c.name;
    if (c.path != shk || c.decode) {
      EXPECT_NE(vltest::read_file(c.path), c.bytes) << c.name << ": not replaced";
    }
  }
}

TEST(E2EPick, ManualWindowIsClampedToTheClip) {
  std::string clip = all_shaky_clip();
  struct Case {
    std::string pick;
    const char* label;  // the clamped window as the progress line names it
    const char* line;   // expected clamp line, or nullptr for none
    double in, out;     // the delivered window
  };
  const std::vector<Case> cases = {
      {"5,99", "manual pick 5.00\xE2\x80\x93" "6.00s\n",
       "   \xE2\x9A\xA0 pick 5.00-99.00s exceeds this clip (6.00s) \xE2\x80\x94 clamped to 5.00-6.00s\n", 5, 6},
      {"5.9,6.02", "manual pick 5.70\xE2\x80\x93" "6.00s\n",
       "   \xE2\x9A\xA0 pick 5.90-6.02s exceeds this clip (6.00s) \xE2\x80\x94 clamped to 5.70-6.00s\n", 5.7, 6},
      {"1,6.02", "manual pick 1.00\xE2\x80\x93" "6.00s\n", nullptr, 1, 6},
      {"2,2.1", "manual pick 2.00\xE2\x80\x93" "2.20s\n", nullptr, 2, 2.2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pick);
    EngineRun run = run_engine(clip, {"--pick", c.pick});
    ASSERT_EQ(run.result.status, 0) << run.result.out << run.result.err;
    EXPECT_NE(run.result.out.find(std::string(kArrow) + " e2e-allshaky.mp4  640x360 25.00p 6.0s  " + c.label),
              std::string::npos)
        << run.result.out;
    if (c.line != nullptr) {
      EXPECT_NE(run.result.out.find(c.line), std::string::npos) << run.result.out;
    } else {
      EXPECT_EQ(run.result.out.find("exceeds this clip"), std::string::npos) << run.result.out;
    }
    ASSERT_EQ(run.moments.size(), 1u);
    const vl::JsonValue& m = run.moments[0];
    // The delivered window is the clamped pick itself: a window shorter than the 2 s moment
    // target stays as short as the user marked it.
    EXPECT_NEAR(number(m, "in"), c.in, 1e-9) << run.result.out;
    EXPECT_NEAR(number(m, "out"), c.out, 1e-9) << run.result.out;
    EXPECT_NEAR(number(m, "keepSrc"), c.out - c.in, 1e-9) << run.result.out;
    EXPECT_EQ(text(m, "flag"), "ok");
    EXPECT_EQ(number(m, "score"), 0);
    // A manual clip's event ends at the analysis members: no picking members.
    EXPECT_EQ(keys(m).back(), "analysisMs");
    EXPECT_EQ(run.result.out.find("selected window"), std::string::npos);
    EXPECT_EQ(run.result.out.find("analyzing"), std::string::npos);
    ASSERT_EQ(run.report.size(), 2u);
    EXPECT_EQ(run.report[1].rfind("e2e-allshaky.mp4,25.00,6.00,", 0), 0u) << run.report[1];
  }
}

// A window the user set comes back exactly as set, whatever the source and timeline rates: the
// edge left alone is never moved onto the timeline's frames (0.02 s became 0.04 s on a 29.97p
// clip in a 25p job), so a nudge of one edge or an undo renders the window the page shows.
TEST(E2EPick, ManualWindowKeepsTheEdgesTheUserSet) {
  struct Case {
    const char* name;
    const char* rate;                  // the source's frame rate
    std::vector<std::string> conform;  // the job's timeline rate
    const char* pick;
    double in, out;
  };
  const std::vector<Case> cases = {
      {"e2e-pick-2997.mov", "30000/1001", {}, "0.02,2.22", 0.02, 2.22},
      {"e2e-pick-2997.mov", "30000/1001", {}, "0.02,2.02", 0.02, 2.02},
      {"e2e-pick-25.mov", "25", {}, "0.02,1.5", 0.02, 1.5},
      {"e2e-pick-23976.mov", "24000/1001", {"--conform-fps", "30000/1001"}, "0.517,2.47", 0.517, 2.47},
      {"e2e-pick-50.mov", "50", {"--conform-fps", "24"}, "1.01,2.99", 1.01, 2.99},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.rate) + " " + c.pick);
    std::string clip = vltest::make_clip(c.name, {"-f", "lavfi", "-i", std::string("testsrc2=s=320x180:d=3:r=") + c.rate,
                                                "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p"});
    std::vector<std::string> flags = c.conform;
    flags.insert(flags.end(), {"--pick", c.pick});
    EngineRun run = run_engine(clip, flags);
    ASSERT_EQ(run.result.status, 0) << run.result.out << run.result.err;
    ASSERT_EQ(run.moments.size(), 1u) << run.result.out;
    EXPECT_DOUBLE_EQ(number(run.moments[0], "in"), c.in) << run.result.out;
    EXPECT_DOUBLE_EQ(number(run.moments[0], "out"), c.out) << run.result.out;
  }
}

TEST(E2EMoments, CalmStretchesSeparatedByShake) {
  // Still 0-3.5 s, 4.5-8 s and 9-12 s; shaken in between.
  const std::string shaken = "between(t,3.5,4.5)+between(t,8,9)";
  std::string clip = crop_clip_e2e_analysis("e2e-threecalm.mp4", 12, jitter_x(shaken), jitter_y(shaken));
  const std::vector<std::pair<double, double>> calm = {{0, 3.5}, {4.5, 8}, {9, 12}};
  struct Case {
    const char* count;
    size_t moments;
  };
  for (const Case& c : std::vector<Case>{{"all", 3}, {"2", 2}}) {
    SCOPED_TRACE(c.count);
    auto flags = kModerate;
    flags.insert(flags.end(), {"--moments", c.count});
    EngineRun run = run_engine(clip, flags);
    ASSERT_EQ(run.result.status, 0) << run.result.out << run.result.err;
    ASSERT_EQ(run.moments.size(), c.moments) << run.result.out;
    int primaries = 0;
    for (size_t k = 0; k < run.moments.size(); ++k) {
      const vl::JsonValue& m = run.moments[k];
      double in = number(m, "in"), out = number(m, "out");
      // Moments come in clip order, each inside its own calm stretch (the earliest ones when
      // the count cuts the list).
      EXPECT_GE(in, calm[k].first - kTol) << run.result.out;
      EXPECT_LE(out, calm[k].second + kTol) << run.result.out;
      EXPECT_EQ(text(m, "moment"), std::string(1, char('A' + k)));
      EXPECT_NE(text(m, "flag"), "low") << run.result.out;
      primaries += flag(m, "primary") ? 1 : 0;
      EXPECT_NE(run.result.out.find("  selected window " + std::string(1, char('A' + k)) + " 00:"),
                std::string::npos)
          << run.result.out;
      ASSERT_GT(run.report.size(), k + 1);
      EXPECT_EQ(run.report[k + 1].rfind("e2e-threecalm.mp4 (" + std::string(1, char('A' + k)) + "),", 0), 0u)
          << run.report[k + 1];
    }
    EXPECT_EQ(primaries, 1);
    // The clip's "start" event, then one per further moment, named.
    ASSERT_EQ(run.starts.size(), c.moments);
    EXPECT_EQ(run.starts[0].get("moment"), nullptr);
    for (size_t k = 1; k < c.moments; ++k) EXPECT_EQ(text(run.starts[k], "moment"), std::string(1, char('A' + k)));
    EXPECT_EQ(run.report.size(), c.moments + 1);
  }
  // One moment asked for: the primary alone, without a label.
  EngineRun one = run_engine(clip, kModerate);
  ASSERT_EQ(one.moments.size(), 1u) << one.result.out;
  EXPECT_EQ(text(one.moments[0], "moment"), "");
  EXPECT_TRUE(flag(one.moments[0], "primary"));
}

TEST(E2EMoments, WeakMomentsOnlyWhenKept) {
  // Still 0-4 s, moderate shake 4-9 s, heavy shake 9-12 s.
  std::string clip = crop_clip_e2e_analysis("e2e-weak.mp4", 12, "160+if(gt(t,4),if(gt(t,9),40,8)*sin(t*37),0)",
                               "90+if(gt(t,4),if(gt(t,9),25,5)*cos(t*29),0)");
  auto flags = kModerate;
  flags.insert(flags.end(), {"--moments", "all"});
  EngineRun plain = run_engine(clip, flags);
  ASSERT_EQ(plain.result.status, 0) << plain.result.out << plain.result.err;
  ASSERT_EQ(plain.moments.size(), 1u) << plain.result.out;
  EXPECT_EQ(text(plain.moments[0], "flag"), "ok");
  EXPECT_LE(number(plain.moments[0], "out"), 4.0 + kTol) << plain.result.out;

  flags.push_back("--keep-weak-moments");
  EngineRun weak = run_engine(clip, flags);
  ASSERT_EQ(weak.result.status, 0) << weak.result.out << weak.result.err;
  // One weak moment per started 24 s of clip: the primary and one "low" moment in the moderate shake.
  ASSERT_EQ(weak.moments.size(), 2u) << weak.result.out;
  EXPECT_TRUE(flag(weak.moments[0], "primary"));
  EXPECT_EQ(text(weak.moments[0], "flag"), "ok");
  const vl::JsonValue& w = weak.moments[1];
  EXPECT_FALSE(flag(w, "primary"));
  EXPECT_EQ(text(w, "flag"), "low");
  EXPECT_FALSE(flag(w, "confident"));
  EXPECT_TRUE(flag(w, "floorRelaxed"));
  EXPECT_GE(number(w, "in"), number(weak.moments[0], "out")) << weak.result.out;
  EXPECT_LE(number(w, "out"), 9.0 + kTol) << weak.result.out;
  EXPECT_NE(weak.result.out.find("  selected window B "), std::string::npos);
  EXPECT_NE(weak.result.out.find("confident: LOW)\n"), std::string::npos);
}

}  // namespace

namespace {

double probed_duration(const std::string& path) {
  vltest::ProcessResult r = vltest::run_process(
      vltest::stage_dir() + "/vl-probe",
      {"-v", "error", "-show_entries", "format=duration", "-of", "csv=p=0", path});
  return r.status == 0 ? std::atof(r.out.c_str()) : NAN;
}

TEST(E2ETrim, TrimIsWrittenUnderTheRelativeFolder) {
  std::string clip = head_tail_clip();
  EngineRun run = run_engine(clip, [] {
    auto f = kModerate;
    f.insert(f.end(), {"--relative-dir", "Day 1/B"});
    return f;
  }(), /*dry_run=*/false);
  ASSERT_EQ(run.result.status, 0) << run.result.out << run.result.err;
  ASSERT_EQ(run.moments.size(), 1u) << run.result.out;
  std::string folder = run.out_dir + "/footage/trims/Day 1/B \xE2\x80\x94 trims";
  std::string trim = folder + "/e2e-headtail_trim.mov";
  EXPECT_EQ(vltest::list_dir(folder), std::vector<std::string>{"e2e-headtail_trim.mov"});  // no part file left
  EXPECT_EQ(text(run.moments[0], "dest"), trim);
  EXPECT_TRUE(run.moments[0].get("qc")->is_null());
  EXPECT_NE(run.result.out.find("\n   \xE2\x9C\x82 e2e-headtail_trim.mov\n"), std::string::npos) << run.result.out;
  // A 25 fps source at conform 25 is stream-copied: the trim starts on the keyframe at or before
  // the in point (one a second here), and the delivered length is the window's.
  double keep = number(run.moments[0], "keepSrc");
  EXPECT_EQ(number(run.moments[0], "outDur"), keep);
  EXPECT_GE(probed_duration(trim), keep - 0.05);
  EXPECT_LE(probed_duration(trim), keep + 1.05);
  ASSERT_EQ(run.report.size(), 2u);
  EXPECT_NE(run.report[1].find(",yes,false,plain,,,,1280"), std::string::npos) << run.report[1];
}

// A trim whose name a folder already takes: the rename fails, the clip's error line and report
// cell carry the system's message alone, and the part file stays for the next attempt.
TEST(E2ETrim, RenameOntoAFolderKeepsThePartAndSaysWhy) {
  std::string clip = head_tail_clip();
  std::string out_dir = vltest::fresh_dir("e2e") + "/out";
  std::string folder = out_dir + "/footage/trims";
  std::string taken = folder + "/e2e-headtail_trim.mov";
  ASSERT_EQ(vl::make_folders(taken).ok(), true);
  std::vector<std::string> args = {"--engine-child", "--out", out_dir};
  args.insert(args.end(), kModerate.begin(), kModerate.end());
  args.push_back(clip);
  vltest::ProcessResult r = vltest::run_velloran(args, engine_env());
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("\n   \xE2\x9C\x97 e2e-headtail.mp4: Is a directory\n"), std::string::npos) << r.out;
  auto rows = vltest::split_lines(vltest::read_file(out_dir + "/data/report.csv"));
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[1], "e2e-headtail.mp4,,,,,,,,ERROR: Is a directory,,,,,,1280");
  // The part file (named with the engine's process id) stays when its rename fails.
  auto left = vltest::list_dir(folder);
  ASSERT_EQ(left.size(), 2u);
  EXPECT_TRUE(std::regex_match(left[0], std::regex(R"(\.e2e-headtail_trim\.[0-9]+\.part\.mov)"))) << left[0];
  EXPECT_EQ(left[1], "e2e-headtail_trim.mov");
}

TEST(E2ETrim, QcCutsTheShakyHeadOfAStreamCopiedTrim) {
  // One keyframe only: the stream-copied trim starts at 0 s and carries the shaky head, which the
  // quality fix finds in the render and cuts away.
  std::string clip = vltest::make_clip(
      "e2e-onekey.mp4",
      {"-loop", "1", "-framerate", "25", "-t", "11", "-i", still_png(), "-vf",
       "crop=640:360:x='" + jitter_x("lt(t,2.5)+gt(t,8.5)") + "':y='" + jitter_y("lt(t,2.5)+gt(t,8.5)") +
           "',format=yuv420p",
       "-c:v", "libx264", "-preset", "ultrafast", "-g", "300"});
  EngineRun run = run_engine(clip, [] {
    auto f = kModerate;
    f.insert(f.end(), {"--qc", "--relative-dir", "A"});
    return f;
  }(), /*dry_run=*/false);
  ASSERT_EQ(run.result.status, 0) << run.result.out << run.result.err;
  ASSERT_EQ(run.moments.size(), 1u) << run.result.out;
  const vl::JsonValue& m = run.moments[0];
  std::string trim = run.out_dir + "/footage/trims/A \xE2\x80\x94 trims/e2e-onekey_trim.mov";
  EXPECT_EQ(text(m, "dest"), trim);
  EXPECT_EQ(text(m, "qc"), "fixed") << run.result.out;
  EXPECT_NE(run.result.out.find("\n   \xE2\x9A\x91 QC: junk survived in render \xE2\x80\x94 fixed (cut "),
            std::string::npos)
      << run.result.out;
  EXPECT_NE(run.result.out.find("s source (trim origin 0.00s, keyframe-snapped)\n"), std::string::npos)
      << run.result.out;
  // The committed window leaves the shake out and keeps the still stretch.
  double in = number(m, "in"), out = number(m, "out");
  EXPECT_GE(in, 2.5) << run.result.out;
  EXPECT_LE(in, 4.0) << run.result.out;
  EXPECT_GE(out, 7.0);
  EXPECT_LE(out, 8.5);
  EXPECT_NEAR(probed_duration(trim), number(m, "outDur"), 0.1);
  ASSERT_EQ(run.report.size(), 2u);
  EXPECT_NE(run.report[1].find(",plain,,,fixed,1280"), std::string::npos) << run.report[1];
  char in_cell[32];
  std::snprintf(in_cell, sizeof in_cell, ",11.00,%.2f,", in);
  EXPECT_NE(run.report[1].find(in_cell), std::string::npos) << run.report[1];
}

}  // namespace

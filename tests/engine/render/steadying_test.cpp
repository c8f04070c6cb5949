/*
 * Tests how the kept tail of a clip is steadied in two encoder passes: the first measures the
 * motion into a result file, the second reads that file and writes the steadied picture. The plain
 * cases check the start offset, the analysis downscale, both filter texts and the rescaling of the
 * result file. The fixture cases run steady_clip on generated clips through a shell wrapper that
 * logs each encoder call, so pass order, the shared result path and cleanup can be read back from
 * the log and the folders.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>

#include "setup/context.h"
#include "media/media.h"
#include "base/privtmp.h"
#include "render/steadying.h"
#include "support/fixtures.h"

namespace vl {
namespace {

// The start is duration minus keep minus 0.001, so 10 and 6 give 3.999, a millisecond before the
// kept part. No arguments come back unless that start is above 0.001; a clip kept whole (start
// -0.001) and a NaN duration therefore give none.
TEST(SteadyingStart, OnlyTheKeptTailIsRead) {
  struct Case {
    double duration, keep;
    std::vector<std::string> want;
  } cases[] = {
      {10, 6, {"-ss", "3.999"}},
      {10, 10, {}},
      {5, 4.998, {}},         // s = 0.001 is not above 0.001
      {5, 4.99, {"-ss", "0.009"}},
      {NAN, 2, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(steadying_start_args(c.duration, c.keep), c.want) << c.duration << " " << c.keep;
}

// R is the width divided by 1920, and the downscale applies only when R is above 1.001. The scale
// part ends in a comma because it goes straight in front of the detect filter; rescale marks the
// widths whose result file must be multiplied back to full size.
TEST(SteadyingScale, WideInputsAreAnalysedAt1920) {
  struct Case {
    double width;
    std::string part;
    bool rescale;
  } cases[] = {
      {3840, "scale=1920:-2,", true}, {1920, "", false}, {1280, "", false},
      {1922, "scale=1920:-2,", true},  // R = 1.00104
      {1921, "", false},               // R = 1.00052 is not above 1.001
      {NAN, "", false},
  };
  for (const auto& c : cases) {
    auto s = steadying_scale(c.width);
    EXPECT_EQ(s.scale_part, c.part) << c.width;
    EXPECT_EQ(s.rescale, c.rescale) << c.width;
  }
  EXPECT_EQ(steadying_scale(3840).factor, 2.0);
}

// A quote in the path closes the quoted text, adds an escaped quote and opens it again; otherwise
// the path would end at "it". The transform's tail is appended as given, so it must bring its own
// leading comma.
TEST(SteadyingFilters, QuotedResultPath) {
  EXPECT_EQ(steadying_analysis_filter("scale=1920:-2,", "/t/it's.trf"),
            "scale=1920:-2,vidstabdetect=shakiness=8:accuracy=15:result='/t/it'\\''s.trf'");
  EXPECT_EQ(steadying_transform_filter("/t/a.trf", ",setparams=range=tv"),
            "vidstabtransform=input='/t/a.trf':smoothing=30:optzoom=1:interpol=bicubic,setparams=range=tv");
}

const std::string kHeader =
    "VID.STAB 1\n#      accuracy = 15\n#     shakiness = 8\n#      stepsize = 6\n"
    "#   mincontrast = 0.250000\n";

TEST(RescaleMotionResult, ScalesTheFirstFiveNumbersOfEveryEntry) {
  struct Case {
    const char* name;
    double factor;
    std::string frames, want;
  } cases[] = {
      {"double", 2, "Frame 1 (List 0 [])\nFrame 2 (List 2 [(LM 0 -3 158 47 32 0.673039 1.327148),(LM 1 2 3 4 5 0.5 0.5)])\n",
       "Frame 1 (List 0 [])\nFrame 2 (List 2 [(LM 0 -6 316 94 64 0.673039 1.327148),(LM 2 4 6 8 10 0.5 0.5)])\n"},
      {"limits", 2, "Frame 1 (List 1 [(LM 20000 -20000 16384 -16384 0 1 1)])\n",
       "Frame 1 (List 1 [(LM 32767 -32767 32767 -32767 0 1 1)])\n"},
      {"halves round up", 1.5, "Frame 1 (List 1 [(LM 1 -1 3 -3 0 1 1)])\n",
       "Frame 1 (List 1 [(LM 2 -1 5 -4 0 1 1)])\n"},
      {"nan", NAN, "Frame 1 (List 1 [(LM 1 2 3 4 5 1 1)])\n", "Frame 1 (List 1 [(LM 0 0 0 0 0 1 1)])\n"},
      {"truncated entry ends the walk", 2, "Frame 1 (List 2 [(LM 1 2 3 4 5 1 1),(LM 1 2 3",
       "Frame 1 (List 2 [(LM 2 4 6 8 10 1 1),(LM 1 2 3"},
      {"damaged entry ends the walk", 2, "Frame 1 (List 2 [(LM 1 x 3 4 5 1 1),(LM 1 2 3 4 5 1 1)])\n",
       "Frame 1 (List 2 [(LM 1 x 3 4 5 1 1),(LM 1 2 3 4 5 1 1)])\n"},
  };
  for (const auto& c : cases) {
    auto r = rescale_motion_result(kHeader + c.frames, c.factor);
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.error();
    EXPECT_EQ(r.value(), kHeader + c.want) << c.name;
  }
}

// Empty text, a bare VID, another format's mark and a lower-case header are each refused with the
// same message, not handed back unscaled.
TEST(RescaleMotionResult, OtherFilesAreNotReadable) {
  for (std::string bad : {std::string(""), std::string("VID"), std::string("TRF1xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx"),
                          std::string("vid.stab 1\n")}) {
    auto r = rescale_motion_result(bad, 2);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error(), "analysis file not readable");
  }
}

// ---------------------------------------------------------------------------------------------
// Runs of the real programs.

// The temporary result files of this process left in the private folder.
std::vector<std::string> leftover_results() {
  std::vector<std::string> out;
  const std::string prefix = "vl_stab_" + std::to_string(getpid()) + "_";
  for (const auto& name : vltest::list_dir(private_temp_dir())) {
    if (name.rfind(prefix, 0) == 0) out.push_back(name);
  }
  return out;
}

// Each test works in a folder of its own that also holds the wrapper, which is why the wrapper's
// files appear in the expected listings.
struct SteadyingRun : ::testing::Test {
  // A textured still seen through a window that jumps around: 3 seconds at 25 fps.
  static std::string shaky_clip(const std::string& name, const std::string& size,
                                const std::string& seconds = "3") {
    std::string still = vltest::make_clip(
        "steady_still.png", {"-f", "lavfi", "-i",
                             "color=gray:s=200x120,noise=alls=100:allf=u,scale=800:480:flags=bicubic",
                             "-frames:v", "1"});
    // The window moves at most 8 pixels sideways and 6 up or down around (60, 40), so 640x360
    // stays inside the 800x480 still. The motion depends on the frame number n alone and repeats
    // exactly.
    return vltest::make_clip(
        name, {"-loop", "1", "-framerate", "25", "-i", still, "-t", seconds, "-vf",
               "crop=640:360:x='60+8*sin(n*1.7)':y='40+6*cos(n*2.3)',scale=" + size, "-c:v",
               "libx264", "-pix_fmt", "yuv420p", "-g", "25"});
  }

  // A copy of a clip in a fresh folder (steadying replaces its input).
  static std::string copy_into(const std::string& clip, const std::string& dir) {
    std::string to = dir + "/trim.mov";
    vltest::write_file(to, vltest::read_file(clip));
    return to;
  }

  // Both steadying passes go through encoder_program, so that is the one program the tests
  // replace. The pid becomes part of the result file's name and must be this process's own, or
  // leftover_results would look for the wrong files.
  EngineRunContext context(const std::string& encoder) {
    EngineRunContext ctx;
    ctx.encoder_program = encoder;
    ctx.probe_program = vltest::stage_dir() + "/vl-probe";
    ctx.analysis_program = vltest::stage_dir() + "/vl-analysis";
    ctx.pid = static_cast<int>(getpid());
    return ctx;
  }

  // A wrapper around the real encoder that logs every run's arguments (one per line, runs
  // separated by "--") and fails the runs whose arguments contain `fail_on`.
  static std::string logging_encoder(const std::string& dir, const std::string& fail_on) {
    std::string path = dir + "/encoder";
    std::string script = "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\" >> '" + dir +
                         "/args.log'; done\necho -- >> '" + dir + "/args.log'\n";
    if (!fail_on.empty()) {
      // The match is against all arguments joined by spaces. The run is already logged here, and
      // the exit comes before the copy and the exec below, so a failed run leaves a log entry but
      // no seen.trf.
      script += "case \"$*\" in *" + fail_on +
                "*) printf 'first\\nsecond\\nthird\\nlast words\\n' >&2; exit 1;; esac\n";
    }
    // Keeps a copy of the result file the transform pass reads.
    script += "p=$(printf '%s' \"$*\" | sed -n \"s/.*vidstabtransform=input='\\([^']*\\)'.*/\\1/p\")\n"
              "[ -n \"$p\" ] && cp \"$p\" '" + dir + "/seen.trf'\n";
    script += "exec '" + vltest::stage_dir() + "/vl-render' \"$@\"\n";
    vltest::write_file(path, script);
    chmod(path.c_str(), 0755);
    return path;
  }

  // Each "--" closes a run and opens an empty one, so the log a, b, --, c, -- gives {a, b}, {c}
  // and a last empty run, which pop_back drops.
  static std::vector<std::vector<std::string>> logged_runs(const std::string& dir) {
    std::vector<std::vector<std::string>> runs(1);
    for (const auto& line : vltest::split_lines(vltest::read_file(dir + "/args.log"))) {
      if (line == "--") {
        runs.emplace_back();
      } else {
        runs.back().push_back(line);
      }
    }
    runs.pop_back();
    return runs;
  }
};

TEST_F(SteadyingRun, ReplacesTheTrimWithItsSteadiedTail) {
  std::string dir = vltest::fresh_dir("steady_ok");
  std::string input = copy_into(shaky_clip("steady_shaky.mp4", "320:180"), dir);
  std::string before = vltest::read_file(input);
  EngineRunContext ctx = context(logging_encoder(dir, ""));
  auto probe = probe_media(ctx, input);
  ASSERT_TRUE(probe.ok()) << probe.error();
  auto result = steady_clip(ctx, source_for_encode(false, false, probe.value()), input, 2.0);
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_NEAR(result.value(), 2.0, 0.1);
  EXPECT_NE(vltest::read_file(input), before);
  auto after = probe_media(ctx, input);
  ASSERT_TRUE(after.ok());
  EXPECT_EQ(after->width, 320);
  EXPECT_EQ(after->duration, result.value());
  // Nothing but the trim (and the wrapper's files) is left beside it; no result file remains.
  EXPECT_EQ(vltest::list_dir(dir), (std::vector<std::string>{"args.log", "encoder", "seen.trf", "trim.mov"}));
  EXPECT_TRUE(leftover_results().empty());

  // Both passes read from 0.999 s (3 s kept 2 s) and the same result file.
  auto runs = logged_runs(dir);
  std::vector<std::vector<std::string>> passes;
  // The log may hold other encoder runs, so only those starting with -hide_banner count; the first
  // is taken as the analysis, the last as the transform.
  for (auto& r : runs) {
    if (r.size() > 1 && r[0] == "-hide_banner") passes.push_back(r);
  }
  ASSERT_GE(passes.size(), 2u);
  const auto& p1 = passes.front();
  const auto& p2 = passes.back();
  ASSERT_GE(p1.size(), 12u);
  EXPECT_EQ(std::vector<std::string>(p1.begin(), p1.begin() + 8),
            (std::vector<std::string>{"-hide_banner", "-y", "-ss", "0.999", "-autorotate", "1", "-i", input}));
  EXPECT_EQ(p1[8], "-vf");
  EXPECT_EQ(p1[9].rfind("vidstabdetect=shakiness=8:accuracy=15:result='", 0), 0u) << p1[9];
  EXPECT_EQ(std::vector<std::string>(p1.end() - 3, p1.end()), (std::vector<std::string>{"-f", "null", "-"}));
  // The path lies between the first quote and the closing quote that ends the filter, which holds
  // as long as the path itself has no quote.
  std::string result_path = p1[9].substr(p1[9].find('\'') + 1);
  result_path.pop_back();
  EXPECT_EQ(result_path.rfind(private_temp_dir() + "/vl_stab_" + std::to_string(getpid()) + "_", 0), 0u);
  EXPECT_EQ(std::vector<std::string>(p2.begin(), p2.begin() + 9),
            (std::vector<std::string>{"-hide_banner", "-y", "-ss", "0.999", "-autorotate", "1", "-i", input, "-vf"}));
  EXPECT_EQ(p2[9].rfind("vidstabtransform=input='" + result_path + "':smoothing=30", 0), 0u) << p2[9];
  auto tail = std::vector<std::string>(p2.end() - 8, p2.end());
  EXPECT_EQ(tail, (std::vector<std::string>{"-an", "-map_metadata", "0", "-metadata:s:v:0", "rotate=0", "-movflags",
                                            "+faststart+write_colr", p2.back()}));
  // The transform writes to a new file beside the input, because it is still reading the input;
  // the listing above shows that no such file remains afterwards.
  EXPECT_EQ(p2.back().rfind(input + ".stab.", 0), 0u);
}

// At 3840 columns R is 2, so pass 1 sees a picture 1920 wide and its result file is doubled before
// pass 2 reads it. Keeping the probed duration makes the start -0.001, hence no -ss.
TEST_F(SteadyingRun, WideInputIsAnalysedDownscaled) {
  std::string dir = vltest::fresh_dir("steady_wide");
  std::string input = copy_into(shaky_clip("steady_wide_1s.mp4", "3840:64", "1"), dir);
  EngineRunContext ctx = context(logging_encoder(dir, ""));
  auto probe = probe_media(ctx, input);
  ASSERT_TRUE(probe.ok()) << probe.error();
  auto result = steady_clip(ctx, source_for_encode(false, false, probe.value()), input, probe->duration);
  ASSERT_TRUE(result.ok()) << result.error();
  auto runs = logged_runs(dir);
  bool saw_scaled = false;
  for (const auto& r : runs) {
    for (size_t i = 0; i + 1 < r.size(); ++i) {
      if (r[i] == "-vf" && r[i + 1].rfind("scale=1920:-2,vidstabdetect=", 0) == 0) saw_scaled = true;
    }
    // The whole file is kept: no start offset.
    EXPECT_EQ(std::count(r.begin(), r.end(), "-ss"), 0);
  }
  EXPECT_TRUE(saw_scaled);
  // The transform read full-size values: positions beyond the 1920 analysis columns, and every
  // scaled value even (R = 2).
  std::string seen = vltest::read_file(dir + "/seen.trf");
  ASSERT_EQ(seen.rfind("VID.STAB", 0), 0u);
  long max_x = 0;
  size_t entries = 0, odd = 0;
  // Reads the five scaled numbers of each LM entry, the third being the horizontal position.
  // Searching from at + 1 keeps the loop from finding the same entry again.
  for (size_t at = seen.find("(LM "); at != std::string::npos; at = seen.find("(LM ", at + 1)) {
    long v[5];
    ASSERT_EQ(std::sscanf(seen.c_str() + at, "(LM %ld %ld %ld %ld %ld", &v[0], &v[1], &v[2], &v[3], &v[4]), 5);
    max_x = std::max(max_x, v[2]);
    for (long x : v) odd += (x % 2 != 0);
    ++entries;
  }
  EXPECT_GT(entries, 0u);
  EXPECT_EQ(odd, 0u);
  EXPECT_GT(max_x, 1920);
  auto after = probe_media(ctx, input);
  ASSERT_TRUE(after.ok());
  EXPECT_EQ(after->width, 3840);
  EXPECT_TRUE(leftover_results().empty());
}

// In the second case pass 1 has already succeeded and left its result file, so cleanup must also
// happen when pass 2 fails. The input may be replaced only once both passes are through.
TEST_F(SteadyingRun, FailuresLeaveTheInputAndNoFiles) {
  std::string clip = shaky_clip("steady_shaky.mp4", "320:180");
  // Of the wrapper's four stderr lines the message keeps the last two; line breaks turn into
  // spaces, which explains the one at the end.
  struct Case {
    const char* fail_on;
    std::string want;
  } cases[] = {
      {"vidstabdetect", "steadying pass 1 failed: third last words "},
      {"vidstabtransform", "steadying pass 2 failed: third last words "},
  };
  for (const auto& c : cases) {
    std::string dir = vltest::fresh_dir("steady_fail");
    std::string input = copy_into(clip, dir);
    std::string before = vltest::read_file(input);
    EngineRunContext ctx = context(logging_encoder(dir, c.fail_on));
    auto probe = probe_media(ctx, input);
    ASSERT_TRUE(probe.ok());
    auto result = steady_clip(ctx, source_for_encode(false, false, probe.value()), input, 2.0);
    ASSERT_FALSE(result.ok()) << c.fail_on;
    EXPECT_EQ(result.error(), c.want);
    EXPECT_EQ(vltest::read_file(input), before);
    EXPECT_EQ(vltest::list_dir(dir), (std::vector<std::string>{"args.log", "encoder", "trim.mov"}));
    EXPECT_TRUE(leftover_results().empty());
  }

  // A missing input probes as the defaults; the analysis pass then fails on it.
  std::string dir = vltest::fresh_dir("steady_missing");
  EngineRunContext ctx = context(logging_encoder(dir, ""));
  auto missing = steady_clip(ctx, EncodeSource{}, dir + "/absent.mov", 2.0);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().rfind("steadying pass 1 failed: ", 0), 0u) << missing.error();
  EXPECT_NE(missing.error().find("No such file or directory"), std::string::npos);
  EXPECT_EQ(vltest::list_dir(dir), (std::vector<std::string>{"args.log", "encoder"}));
  EXPECT_TRUE(leftover_results().empty());
}

}  // namespace
}  // namespace vl

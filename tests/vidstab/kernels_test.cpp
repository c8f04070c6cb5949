// The project's vid.stab build: its field kernels against the library's own C code, and the
// bundled FFmpeg programs carrying it, finding the same local motions as the system's FFmpeg with
// Debian's library and steadying to the same picture.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "fieldkernels.h"
#include "support/fixtures.h"
#include "vidstab/kernel_check.h"

namespace {

TEST(VidstabKernels, EveryLevelMatchesTheReference) {
  std::vector<std::string> broken;
  VlKernelCheckCounts counts = vl_kernel_check(
      [](void* ctx, const char* line) { static_cast<std::vector<std::string>*>(ctx)->push_back(line); },
      &broken);
  for (const auto& line : broken) ADD_FAILURE() << line;
  EXPECT_EQ(counts.failures, 0) << counts.failures << " of " << counts.cases << " comparisons broke the rule";
  EXPECT_GT(counts.cases, 100000);
  // Every level this build has and this processor runs was checked.
  std::string want = "c";
#if defined(__x86_64__)
  want += " sse2";
  if (vsFieldKernelsAt(VS_KERNELS_AVX2)) want += " avx2";
#elif defined(__aarch64__)
  want += " neon";
#endif
  EXPECT_EQ(std::string(counts.levels), want);
}

TEST(VidstabKernels, TheEnvironmentCapsTheLevel) {
  struct Case {
    const char* text;
    int level;
  } cases[] = {{"c", VS_KERNELS_C},       {"sse2", VS_KERNELS_SSE2}, {"avx2", VS_KERNELS_AVX2},
               {"neon", VS_KERNELS_NEON}, {"AVX2", -1},              {"", -1},
               {"avx512", -1}};
  for (const auto& c : cases) EXPECT_EQ(vsFieldKernelsParseLevel(c.text), c.level) << c.text;
  EXPECT_EQ(vsFieldKernelsParseLevel(nullptr), -1);
  EXPECT_STREQ(vsFieldKernelsBest(VS_KERNELS_C)->name, "c");
#if defined(__x86_64__)
  EXPECT_STREQ(vsFieldKernelsBest(VS_KERNELS_SSE2)->name, "sse2");
  // A cap above what the processor runs gives the highest level it does run.
  EXPECT_STREQ(vsFieldKernelsBest(VS_KERNELS_NEON)->name, vsFieldKernelsAt(VS_KERNELS_AVX2) ? "avx2" : "sse2");
  EXPECT_EQ(vsFieldKernelsAt(VS_KERNELS_NEON), nullptr);
#endif
}

std::string best_level_name() { return vsFieldKernelsBest(VS_KERNELS_NEON)->name; }

// 1.2 s of 1080p25: a textured still moved by crop expressions, light grain, and a small square
// crossing the bottom edge, as the benchmarks' clips.
std::string moving_clip_1080() {
  return vltest::make_clip(
      "vidstab-motions-1080.mp4",
      {"-f", "lavfi", "-i",
       "color=gray:s=400x230,noise=alls=100:allf=u:all_seed=11,scale=2400:1380:flags=bicubic,loop=loop=-1:size=1,"
       "crop=1920:1080:'200+90*sin(n/6)':'120+50*sin(n/5)',noise=alls=3:allf=t[m];color=white:s=16x16[b];"
       "[m][b]overlay=x='mod(n*7\\,1900)':y=1040:shortest=1,fps=25[out0]",
       "-frames:v", "30", "-c:v", "libx264", "-threads", "1", "-preset", "veryfast", "-crf", "18", "-pix_fmt",
       "yuv420p"});
}

// Per frame number, the frame's local motions ("LM ..." entries) sorted: the filter's threads
// append them in any order.
std::map<int, std::vector<std::string>> motions_by_frame(const std::string& text) {
  std::map<int, std::vector<std::string>> frames;
  for (const auto& line : vltest::split_lines(text)) {
    if (line.rfind("Frame ", 0) != 0) continue;
    int number = std::stoi(line.substr(6));
    auto& list = frames[number];
    for (size_t at = line.find("(LM "); at != std::string::npos; at = line.find("(LM ", at + 1)) {
      size_t end = line.find(')', at);
      list.push_back(line.substr(at, end == std::string::npos ? std::string::npos : end - at));
    }
    std::sort(list.begin(), list.end());
  }
  return frames;
}

struct Detect {
  std::string result;   // the result file's text
  std::string log;      // standard error
};

// The engine's analysis pass at a width and accuracy, by the given program, with passive OpenMP
// waits as the engine runs it. `input` is the clip's path or a lavfi source ("lavfi:<graph>").
Detect detect(const std::string& program, const std::string& input, int width, int accuracy,
              std::vector<std::string> env, const std::string& dir, const std::string& tag) {
  std::string trf = dir + "/" + tag + ".trf";
  std::string scale = width < 1920 ? ",scale=" + std::to_string(width) + ":-2" : "";
  std::vector<std::string> source{"-i", input};
  if (input.rfind("lavfi:", 0) == 0) source = {"-f", "lavfi", "-i", input.substr(6)};
  std::vector<std::string> args{"-hide_banner", "-y", "-autorotate", "1"};
  args.insert(args.end(), source.begin(), source.end());
  args.insert(args.end(), {"-vf", "fps=25" + scale + ",vidstabdetect=shakiness=5:accuracy=" + std::to_string(accuracy) +
                                       ":result='" + trf + "'",
                           "-an", "-f", "null", "-"});
  env.push_back("OMP_WAIT_POLICY=PASSIVE");
  auto r = vltest::run_process(program, args, env);
  EXPECT_EQ(r.status, 0) << program << " " << tag << ": " << r.err;
  return {vltest::read_file(trf), r.err};
}

TEST(BundledVidstab, TheProgramsCarryTheProjectsLibrary) {
  for (const char* name : {"vl-analysis", "vl-render", "vl-probe"}) {
    auto r = vltest::run_process("ldd", {vltest::stage_dir() + "/" + name});
    ASSERT_EQ(r.status, 0) << name << ": " << r.err;
    EXPECT_EQ(r.out.find("libvidstab"), std::string::npos) << name << " loads a shared vid.stab:\n" << r.out;
  }
  // The analysis filter says which field kernels it chose; the environment caps the level.
  const std::string clip = "lavfi:testsrc2=s=320x240:r=25:d=0.2";
  std::string dir = vltest::fresh_dir("vidstab-levels");
  auto best = detect(vltest::stage_dir() + "/vl-analysis", clip, 1920, 15, {}, dir, "best");
  EXPECT_NE(best.log.find("Field kernels: " + best_level_name() + "\n"), std::string::npos) << best.log;
  auto c = detect(vltest::stage_dir() + "/vl-analysis", clip, 1920, 15, {"VL_VIDSTAB_SIMD=c"}, dir, "c");
  EXPECT_NE(c.log.find("Field kernels: c\n"), std::string::npos) << c.log;
  auto odd = detect(vltest::stage_dir() + "/vl-analysis", clip, 1920, 15, {"VL_VIDSTAB_SIMD=fast"}, dir, "odd");
  EXPECT_NE(odd.log.find("VL_VIDSTAB_SIMD=fast names no kernel level (c, sse2, avx2, neon): ignored"),
            std::string::npos)
      << odd.log;
  EXPECT_NE(odd.log.find("Field kernels: " + best_level_name() + "\n"), std::string::npos) << odd.log;
  // The system's FFmpeg runs Debian's library, which has no such line.
  auto system = detect("/usr/bin/ffmpeg", clip, 1920, 15, {}, dir, "system");
  EXPECT_EQ(system.log.find("Field kernels:"), std::string::npos) << system.log;
}

// Frame by frame the same set of local motions as the system's FFmpeg with Debian's library, at
// both analysis widths and both accuracies the engine uses, with the kernels this processor runs
// best; the lower levels at the app's width and accuracy.
TEST(BundledVidstab, SameLocalMotionsAsTheSystemFFmpeg) {
  std::string clip = moving_clip_1080();
  std::string dir = vltest::fresh_dir("vidstab-motions");
  struct Case {
    int width, accuracy;
    const char* level;  // VL_VIDSTAB_SIMD, or nullptr for the best
  } cases[] = {{1920, 15, nullptr}, {1920, 8, nullptr}, {1280, 15, nullptr}, {1280, 8, nullptr},
               {1920, 15, "c"},     {1920, 15, "sse2"}};
  std::map<std::string, std::map<int, std::vector<std::string>>> system_runs;
  for (const auto& c : cases) {
    std::string key = std::to_string(c.width) + "-" + std::to_string(c.accuracy);
    if (!system_runs.count(key))
      system_runs[key] = motions_by_frame(detect("/usr/bin/ffmpeg", clip, c.width, c.accuracy, {}, dir, "system-" + key).result);
    const auto& want = system_runs[key];
    std::string label = key + "-" + (c.level ? c.level : "best");
    std::vector<std::string> env;
    if (c.level) env.push_back(std::string("VL_VIDSTAB_SIMD=") + c.level);
    auto got = motions_by_frame(detect(vltest::stage_dir() + "/vl-analysis", clip, c.width, c.accuracy, env, dir, label).result);
    ASSERT_EQ(want.size(), 30u) << label;
    ASSERT_EQ(got.size(), want.size()) << label;
    size_t fields = 0;
    for (const auto& [frame, list] : want) {
      fields += list.size();
      ASSERT_TRUE(got.count(frame)) << label << ": frame " << frame << " is missing";
      EXPECT_EQ(got.at(frame), list) << label << ": frame " << frame;
    }
    EXPECT_GT(fields, 29u * 20) << label << ": the clip gave too few fields to compare";
  }
}

// Steadying with the bundle (analysis and transform by vl-render) renders the same frames as the
// system's FFmpeg with Debian's library, with the engine's filter options.
TEST(BundledVidstab, SteadyingRendersTheSamePicture) {
  std::string clip = vltest::make_clip(
      "vidstab-steady.mp4",
      {"-f", "lavfi", "-i",
       "color=gray:s=200x120,noise=alls=100:allf=u:all_seed=3,scale=800:480:flags=bicubic,loop=loop=-1:size=1,"
       "crop=640:360:'80+30*sin(n*1.7)':'60+20*cos(n*1.3)',fps=25",
       "-frames:v", "30", "-c:v", "libx264", "-threads", "1", "-preset", "veryfast", "-pix_fmt", "yuv420p"});
  std::string dir = vltest::fresh_dir("vidstab-steady");
  std::map<std::string, std::string> frames;
  for (const std::string& program : {vltest::stage_dir() + "/vl-render", std::string("/usr/bin/ffmpeg")}) {
    std::string tag = program.find("vl-render") != std::string::npos ? "bundle" : "system";
    std::string trf = dir + "/" + tag + ".trf";
    auto pass1 = vltest::run_process(
        program, {"-hide_banner", "-y", "-i", clip, "-vf",
                  "vidstabdetect=shakiness=8:accuracy=15:result='" + trf + "'", "-f", "null", "-"},
        {"OMP_WAIT_POLICY=PASSIVE"});
    ASSERT_EQ(pass1.status, 0) << tag << ": " << pass1.err;
    auto pass2 = vltest::run_process(
        program, {"-hide_banner", "-loglevel", "error", "-i", clip, "-vf",
                  "vidstabtransform=input='" + trf + "':smoothing=30:optzoom=1:interpol=bicubic", "-an",
                  "-f", "framemd5", "-"},
        {"OMP_WAIT_POLICY=PASSIVE"});
    ASSERT_EQ(pass2.status, 0) << tag << ": " << pass2.err;
    frames[tag] = pass2.out;
  }
  auto lines = [](const std::string& text) {
    std::vector<std::string> out;
    for (const auto& l : vltest::split_lines(text))
      if (!l.empty() && l[0] != '#') out.push_back(l);
    return out;
  };
  auto bundle = lines(frames["bundle"]);
  EXPECT_EQ(bundle.size(), 30u);
  EXPECT_EQ(bundle, lines(frames["system"]));
}

}  // namespace

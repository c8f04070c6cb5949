// Second-check data on real clips: the analysis pass, the combined decode, the caches and
// the summary.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>

#include "media/cache.h"
#include "setup/context.h"
#include "measure/measure.h"
#include "setup/options.h"
#include "base/privtmp.h"
#include "measure/secondcheck.h"
#include "measure/shake.h"
#include "support/fixtures.h"
#include "support/render_fixtures.h"
#include "base/result.h"
#include "base/writer.h"

namespace vl {
namespace {

// Low-resolution noise scaled up gives the analysis filter structure to follow.
const char* kTexture = "color=gray:s=120x68,noise=alls=100:allf=u,scale=960:544:flags=bicubic,"
                       "loop=loop=-1:size=1";

std::vector<std::string> x264() {
  return {"-c:v", "libx264", "-preset", "ultrafast", "-crf", "12", "-pix_fmt", "yuv420p"};
}

std::vector<std::string> with(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// 40 frames: 4 px per frame to one side over frames 1..15, then a steady still.
std::string shifting_clip() {
  return vltest::make_clip(
      "measure-shift.mp4",
      with({"-f", "lavfi", "-i",
            std::string(kTexture) + ",crop=480:270:'if(lt(n,15),40+4*n,100)':40,fps=25",
            "-frames:v", "40"},
           x264()));
}

// 40 frames: turning by 0.02 rad per frame over frames 0..14, then still.
std::string turning_clip() {
  return vltest::make_clip(
      "measure-turn.mp4",
      with({"-f", "lavfi", "-i",
            std::string(kTexture) + ",rotate='0.02*min(n,15)',crop=480:270,fps=25", "-frames:v",
            "40"},
           x264()));
}

// A nearly flat grey picture: nothing for the filter to follow.
std::string flat_clip() {
  return vltest::make_clip(
      "measure-flat.mp4",
      with({"-f", "lavfi", "-i", "color=gray:s=480x270:r=25,noise=alls=1:allf=t", "-frames:v", "25"},
           x264()));
}

EngineRunContext context_for(const std::string& ffmpeg, const EngineOptions& options) {
  std::string s = vltest::stage_dir();
  EngineRunContext ctx = make_engine_context(ffmpeg, s + "/vl-probe", s + "/vl-render",
                                             frame_rate_25(), options);
  ctx.pid = static_cast<int>(getpid());
  return ctx;
}

DecodeSetup setup_for(const std::string& clip) {
  return DecodeSetup{vltest::stage_dir() + "/vl-analysis", "25", static_cast<unsigned>(getpid()),
                     {"-autorotate", "1", "-i", clip}};
}

TEST(SecondCheckAnalysis, KnownShiftThenSteadyMiddle) {
  std::string dir = vltest::fresh_dir("sc-shift");
  auto w = run_analysis_pass(setup_for(shifting_clip()), dir + "/r.trf", false, false, 480, 1280);
  ASSERT_TRUE(w.ok()) << w.error();
  EXPECT_EQ(w.value(), 480);
  auto frames = parse_analysis_result(dir + "/r.trf", 480, 270);
  ASSERT_TRUE(frames.ok()) << frames.error();
  ASSERT_GE(frames.value().size(), 40u);
  for (size_t i = 2; i <= 16; ++i) {
    EXPECT_EQ(std::fabs(frames.value()[i].motionX), 4) << i;
    EXPECT_EQ(frames.value()[i].motionY, 0) << i;
  }
  for (size_t i = 18; i < 40; ++i) {
    EXPECT_EQ(frames.value()[i].motionX, 0) << i;
    EXPECT_EQ(frames.value()[i].state, 1u) << i;
    EXPECT_GT(frames.value()[i].fields, 20) << i;
  }
  // The same motion in both directions has the same sign throughout.
  EXPECT_EQ(frames.value()[2].motionX, frames.value()[16].motionX);
  // The temporary result file is gone from the private folder; no leftovers named after us.
  for (const auto& name : vltest::list_dir(private_temp_dir()))
    EXPECT_EQ(name.find(analysis_temp_prefix() + std::to_string(getpid()) + "_"), std::string::npos);
}

TEST(SecondCheckAnalysis, TurningClipShowsRotation) {
  std::string dir = vltest::fresh_dir("sc-turn");
  ASSERT_TRUE(run_analysis_pass(setup_for(turning_clip()), dir + "/r.trf", false, false, 480, 1280).ok());
  auto frames = parse_analysis_result(dir + "/r.trf", 480, 270).value();
  ASSERT_GE(frames.size(), 40u);
  double turning = 0, still = 0;
  for (size_t i = 4; i <= 12; ++i) turning += std::fabs(frames[i].rotation) / 9;
  for (size_t i = 20; i < 38; ++i) still += std::fabs(frames[i].rotation) / 18;
  // 0.02 rad per frame at a quarter of 480 pixels is about 2.4.
  EXPECT_GT(turning, 1.2);
  EXPECT_LT(still, 0.3);
}

TEST(SecondCheckAnalysis, FailureTextAndNoLeftovers) {
  std::string dir = vltest::fresh_dir("sc-fail");
  vltest::write_file(dir + "/bad.mp4", "not a video");
  auto r = run_analysis_pass(setup_for(dir + "/bad.mp4"), dir + "/r.trf", false, false, 480, 1280);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().rfind("analysis failed: ", 0), 0u) << r.error();
  EXPECT_FALSE(vltest::file_exists(dir + "/r.trf"));
}

TEST(SecondCheckSummary, LowContrastAndOneFrame) {
  std::string dir = vltest::fresh_dir("sc-flat");
  ASSERT_TRUE(run_analysis_pass(setup_for(flat_clip()), dir + "/r.trf", false, false, 480, 1280).ok());
  auto flat = parse_analysis_result(dir + "/r.trf", 480, 270);
  ASSERT_TRUE(flat.ok()) << flat.error();
  EXPECT_FALSE(second_check_summary(flat.value(), false));

  std::vector<AnalysisFrame> one(3);
  one[1].state = 1;
  one[1].fields = 37;
  auto s = second_check_summary(one, false);
  ASSERT_TRUE(s);
  EXPECT_EQ(to_json_text(*s), R"({"frames":1,"fieldsMean":37,"fieldsP10":37,"fieldsMin":37})");
  EXPECT_TRUE(summary_usable(s));
  std::vector<AnalysisFrame> many(11);
  for (size_t i = 0; i < many.size(); ++i) {
    many[i].state = 1;
    many[i].fields = 10 + static_cast<double>(i) * 1.02;
  }
  auto m = second_check_summary(many, true);
  EXPECT_EQ(to_json_text(*m),
            R"({"frames":11,"fieldsMean":15.1,"fieldsP10":11.02,"fieldsMin":10,"recovered":true})");
}

TEST(SecondCheckGraph, ScaleAndShakeHeights) {
  std::string g = combined_filter_graph("25", 1920, 1280, false, false, "/p/it's", 216);
  EXPECT_EQ(g, "[0:v]split[a][b];[a]fps=25,scale=1280:-2," + analysis_filter_head() + "15" +
                   analysis_result_option() + "'/p/it'\\''s'[o];[b]fps=25,scale=384:216:flags=area,"
                   "format=gray[g]");
  std::string p = combined_filter_graph("30000/1001", 1080, 1280, true, true, "/t", 684);
  EXPECT_EQ(p.find(",scale=1080"), std::string::npos);
  EXPECT_NE(p.find("fps=30000/1001,normalize=smoothing=30,format=yuv420p," + analysis_filter_head() + "8"),
            std::string::npos);
  auto args = combined_decode_args({"-autorotate", "1", "-i", "c.mov"}, "G");
  EXPECT_EQ(args, (std::vector<std::string>{"-hide_banner", "-y", "-autorotate", "1", "-i", "c.mov",
                                            "-filter_complex", "G", "-map", "[o]", "-an", "-f",
                                            "null", "-", "-map", "[g]", "-an", "-f", "rawvideo",
                                            "pipe:1"}));
  for (const auto& a : args) EXPECT_NE(a, "-hwaccel");
  EXPECT_EQ(second_check_key_text("S", "25", 1280, 720, true, false), "S|fps25|w1280|h720|norm30v3|swdec|p1-v3110");
}

int decode_runs(const vltest::ToolScript& tool) {
  int n = 0;
  for (const auto& call : tool.calls())
    for (const auto& a : call)
      if (a == "-filter_complex" || a == "-vf") ++n;
  return n;
}

struct LoadRig {
  EngineOptions options;
  vltest::ToolScript tool = vltest::logging_ffmpeg("sc-load");
  std::string dir = vltest::fresh_dir("sc-load");
  std::string cache = dir + "/cache";
  StringWriter out;
  size_t min_frames = 1;
  size_t max_frames = kDefaultMaxResultFrames;
  SecondCheckRequest request(const std::string& clip) {
    SecondCheckRequest r;
    r.min_frames = min_frames;
    r.max_frames = max_frames;
    r.clip = clip;
    r.source_width = 480;
    r.source_height = 270;
    r.display_name = "clip.mp4";
    r.result_path = dir + "/result";
    r.cache_dir = cache;
    return r;
  }
  Result<SecondCheckLoad> load(const std::string& clip) {
    EngineRunContext ctx = context_for(tool.path, options);
    auto r = load_second_check(options, ctx, out, request(clip));
    unlink((dir + "/result").c_str());
    return r;
  }
  std::string vlm_path(const std::string& clip) {
    auto stamp = file_stamp(clip).value();
    return cache_file_path(cache, cache_key_hash(second_check_key_text(file_stamp_key(stamp), "25",
                                                                       480, 270, false, false)),
                           ".vlm");
  }
};

TEST(SecondCheckLoad, SecondLoadReadsTheCacheWithoutDecoding) {
  LoadRig rig;
  rig.options.json = true;
  std::string clip = shifting_clip();
  auto first = rig.load(clip);
  ASSERT_TRUE(first.ok()) << first.error();
  EXPECT_TRUE(first.value().computed);
  EXPECT_EQ(first.value().width, 480);
  int decodes = decode_runs(rig.tool);
  EXPECT_GE(decodes, 1);
  EXPECT_TRUE(vltest::file_exists(rig.vlm_path(clip)));
  EXPECT_EQ(rig.out.text.find("cache-hit"), std::string::npos);

  auto second = rig.load(clip);
  ASSERT_TRUE(second.ok());
  EXPECT_FALSE(second.value().computed);
  EXPECT_EQ(decode_runs(rig.tool), decodes);  // no further decoder run
  EXPECT_EQ(second.value().records.size(), first.value().records.size());
  EXPECT_EQ(second.value().records[5].motionX, first.value().records[5].motionX);
  EXPECT_NE(rig.out.text.find(R"(@JSON {"clip":"clip.mp4","file":")" + clip +
                              R"(","stage":"cache-hit"})" "\n@JSON "),
            std::string::npos)
      << rig.out.text;
  EXPECT_NE(rig.out.text.find(R"("stage":"parse-cache-hit"})"), std::string::npos);

  // A damaged cache file is a miss: the clip is decoded again and the file replaced.
  vltest::write_file(rig.vlm_path(clip), "VLM1 broken");
  auto third = rig.load(clip);
  ASSERT_TRUE(third.ok());
  EXPECT_TRUE(third.value().computed);
  EXPECT_GT(decode_runs(rig.tool), decodes);
  EXPECT_TRUE(decode_vlm(vltest::read_file(rig.vlm_path(clip))));
}

TEST(SecondCheckLoad, OldJsonCacheIsMigratedWithoutDecoding) {
  LoadRig rig;
  std::string clip = shifting_clip();
  std::string vlm = rig.vlm_path(clip);
  std::string json = vlm.substr(0, vlm.size() - 4) + ".motion.json";
  mkdir(rig.cache.c_str(), 0755);
  vltest::write_file(json, R"([{"motionX":1,"motionY":2,"zoom":0.5,"rotation":-1},)"
                           R"({"motionX":1,"motionY":2,"zoom":0,"rotation":0,"fields":40,)"
                           R"("gridCoverage":0.5,"fieldDeviation":0.25,"regionSpread":0,)"
                           R"("edgeRadial":0,"sideAgreement":1}])");
  auto r = rig.load(clip);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_FALSE(r.value().computed);
  EXPECT_EQ(decode_runs(rig.tool), 0);
  ASSERT_EQ(r.value().records.size(), 2u);
  EXPECT_EQ(r.value().records[0].state, 0u);
  EXPECT_EQ(r.value().records[0].zoom, 0.5);
  EXPECT_EQ(r.value().records[1].state, 1u);
  EXPECT_EQ(r.value().records[1].fields, 40);
  EXPECT_TRUE(vltest::file_exists(vlm));
  EXPECT_FALSE(vltest::file_exists(json));

  // Anything else makes the whole file a miss: five members, four members under other names
  // (read by position they would pass for motion), a number no measurement gives.
  for (const char* text : {R"([{"motionX":1,"motionY":2,"zoom":0,"rotation":0,"fields":40}])",
                           R"([{"a":1,"b":2,"c":0,"d":0}])",
                           R"([{"motionX":1,"motionY":2,"zoom":1e999,"rotation":0}])"}) {
    LoadRig bad;
    std::string vlm2 = bad.vlm_path(clip);
    std::string json2 = vlm2.substr(0, vlm2.size() - 4) + ".motion.json";
    mkdir(bad.cache.c_str(), 0755);
    vltest::write_file(json2, text);
    auto d = bad.load(clip);
    ASSERT_TRUE(d.ok());
    EXPECT_TRUE(d.value().computed) << text;
    EXPECT_GE(decode_runs(bad.tool), 1) << text;
  }
}

// Every impossible .vlm file is a miss: the clip is decoded again, the result is the clean
// one and the file is replaced by the clean bytes.
TEST(SecondCheckLoad, ImpossibleCacheContentIsAMiss) {
  std::string clip = shifting_clip();  // 40 frames at 25 fps
  LoadRig clean;
  clean.min_frames = cached_frame_floor(1.6, 25);
  clean.max_frames = result_frame_cap(1.6, 25);
  auto cold = clean.load(clip);
  ASSERT_TRUE(cold.ok()) << cold.error();
  const std::vector<AnalysisFrame> records = cold.value().records;
  ASSERT_GE(records.size(), 40u);
  const std::string clean_bytes = vltest::read_file(clean.vlm_path(clip));
  ASSERT_EQ(clean_bytes, encode_vlm(records));

  auto changed = [&](auto edit) {
    std::vector<AnalysisFrame> r = records;
    edit(r);
    return encode_vlm(r);
  };
  std::string bad_state = clean_bytes;
  bad_state[12 + 3] = 2;  // state bytes follow the 12-byte head
  std::vector<AnalysisFrame> twenty_times;
  for (int i = 0; i < 20; ++i) twenty_times.insert(twenty_times.end(), records.begin(), records.end());
  struct Case {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"no frames", std::string("VLM1\x04\0\0\0\0\0\0\0", 12)},
      {"one frame", encode_vlm({records[20]})},
      {"twenty times the frames", encode_vlm(twenty_times)},
      {"NaN", changed([](auto& r) { r[5].zoom = NAN; })},
      {"1e308", changed([](auto& r) { r[5].motionX = 1e308; })},
      {"state byte 2", bad_state},
  };
  for (const auto& c : cases) {
    LoadRig rig;
    rig.min_frames = clean.min_frames;
    rig.max_frames = clean.max_frames;
    mkdir(rig.cache.c_str(), 0755);
    vltest::write_file(rig.vlm_path(clip), c.bytes);
    auto r = rig.load(clip);
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.error();
    EXPECT_TRUE(r.value().computed) << c.name;
    // The same values (the filter's zeros may differ in sign between decodes).
    auto same = [&](const std::vector<AnalysisFrame>& got) {
      if (got.size() != records.size()) return false;
      for (size_t i = 0; i < got.size(); ++i) {
        const auto &a = got[i], &b = records[i];
        if (a.state != b.state || a.motionX != b.motionX || a.motionY != b.motionY || a.zoom != b.zoom ||
            a.rotation != b.rotation || a.fields != b.fields || a.gridCoverage != b.gridCoverage)
          return false;
      }
      return true;
    };
    EXPECT_TRUE(same(r.value().records)) << c.name;
    auto stored = decode_vlm(vltest::read_file(rig.vlm_path(clip)));
    ASSERT_TRUE(stored) << c.name << ": not replaced";
    EXPECT_TRUE(same(*stored)) << c.name;
  }
}

// Two seconds of the texture moving 2 px a frame at `rate` frames per second, losslessly coded
// so that frames held in the picture (`held`: first and last frame number showing the frame
// before them) decode to identical bytes.
std::string moving_clip(const std::string& name, int rate, const std::string& held = "") {
  std::string n = held.empty() ? "n" : "if(between(n\\," + held + ")\\,n-1-(n-" +
                                           held.substr(0, held.find('\\')) + ")\\,n)";
  return vltest::make_clip(
      name, {"-f", "lavfi", "-i",
             "color=gray:s=120x68:r=" + std::to_string(rate) +
                 ",noise=alls=100:allf=u,scale=960:544:flags=bicubic,loop=loop=-1:size=1,"
                 "crop=480:270:'40+2*" + n + "':40",
             "-frames:v", std::to_string(2 * rate), "-c:v", "libx264", "-preset", "ultrafast", "-qp",
             "0", "-pix_fmt", "yuv420p"});
}

std::string shake_path(const std::string& cache, const std::string& clip) {
  return cache_file_path(cache, shake_cache_key(file_stamp(clip).value()), ".shk");
}

std::string not_saved(const std::string& reason) {
  return "   \xE2\x9A\xA0 clip.mp4: second check data not saved (" + reason +
         ", software decode) \xE2\x80\x94 later runs of this clip are slower\n";
}

// What the shake part of the combined decode stores or reports. Frames the rate conversion adds
// by design (a 24 fps source gains about one a second) are no decoder repeats; frames repeated
// in the decoded picture are, at either rate.
TEST(SecondCheckLoad, ShakePartStoresOrSaysWhy) {
  const std::string fail_shared =
      "case \" $* \" in *' -filter_complex '*) echo 'Error while filtering' >&2; "
      "echo 'Conversion failed!' >&2; exit 1;; esac; exec " + vltest::stage_dir() +
      "/vl-analysis \"$@\"";
  struct Case {
    const char* name;
    std::string clip;
    std::string tool_body;  // "" for the logging real decoder
    std::string reason;     // "" when the .shk is written
  } cases[] = {
      {"24 fps source", moving_clip("sc-move24.mp4", 24), "", ""},
      {"25 fps source", moving_clip("sc-move25.mp4", 25), "", ""},
      {"one frame held at 25 fps", moving_clip("sc-held1.mp4", 25, "10\\,10"), "",
       "the decoder repeated 1 frame"},
      {"three frames held at 24 fps", moving_clip("sc-held3.mp4", 24, "10\\,12"), "",
       "the decoder repeated 3 frames"},
      {"shared run fails", moving_clip("sc-move25.mp4", 25), fail_shared,
       "combined decode failed: shake decode failed: Conversion failed! Error while filtering"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LoadRig rig;
    if (!c.tool_body.empty()) rig.tool = vltest::ToolScript("sc-fail", c.tool_body);
    auto r = rig.load(c.clip);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_TRUE(r.value().computed);
    EXPECT_GE(r.value().records.size(), 48u);
    EXPECT_TRUE(vltest::file_exists(rig.vlm_path(c.clip)));
    std::string shk = shake_path(rig.cache, c.clip);
    if (c.reason.empty()) {
      EXPECT_EQ(rig.out.text, "");
      ASSERT_TRUE(vltest::file_exists(shk));
      auto pairs = decode_shake_cache(vltest::read_file(shk));
      ASSERT_TRUE(pairs);
      EXPECT_EQ(pairs->size(), 49u);  // 50 frames at 25 per second
    } else {
      EXPECT_EQ(rig.out.text, not_saved(c.reason));
      EXPECT_FALSE(vltest::file_exists(shk));
    }
  }
}

// A result that cannot be stored where it goes (a full disk, a folder gone) fails the run, and
// neither the analysis pass alone nor the combined decode leaves its temporary result behind.
TEST(SecondCheckLoad, AResultThatCannotBeStoredLeavesNoTemporaryFile) {
  auto ours = [] {
    std::vector<std::string> found;
    for (const auto& name : vltest::list_dir(private_temp_dir()))
      if (name.rfind(analysis_temp_prefix() + std::to_string(getpid()) + "_", 0) == 0) found.push_back(name);
    return found;
  };
  const std::string dir = vltest::fresh_dir("sc-unstored");
  auto alone = run_analysis_pass(setup_for(shifting_clip()), dir + "/gone/r.trf", false, false, 480, 1280);
  EXPECT_FALSE(alone.ok());
  EXPECT_EQ(ours(), std::vector<std::string>{});

  LoadRig rig;
  SecondCheckRequest request = rig.request(moving_clip("sc-move25.mp4", 25));
  request.result_path = dir + "/gone/result";
  EngineRunContext ctx = context_for(rig.tool.path, rig.options);
  auto combined = load_second_check(rig.options, ctx, rig.out, request);
  EXPECT_FALSE(combined.ok());
  EXPECT_EQ(ours(), std::vector<std::string>{});
}

// A single frame gives no displacement at all.
TEST(SecondCheckLoad, SingleFrameGivesNoReadings) {
  LoadRig rig;
  std::string clip = vltest::make_clip(
      "sc-one.mp4", with({"-f", "lavfi", "-i", std::string(kTexture) + ",crop=480:270,fps=25",
                          "-frames:v", "1"},
                         x264()));
  auto r = rig.load(clip);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(rig.out.text, not_saved("the decode returned no readings"));
  EXPECT_FALSE(vltest::file_exists(shake_path(rig.cache, clip)));
}

// When the clip's stamp cannot be taken a second time, nothing is looked up, stored or
// announced: the analysis pass runs alone, even where the first look chose a shake target.
TEST(SecondCheckLoad, WithoutAStampNothingIsStoredOrAnnounced) {
  LoadRig rig;
  std::string clip = moving_clip("sc-held3.mp4", 24, "10\\,12");  // would say "repeated"
  std::string target = rig.dir + "/target.shk";
  EngineRunContext ctx = context_for(rig.tool.path, rig.options);
  auto r = load_second_check_stamped(rig.options, ctx, rig.out, rig.request(clip), target,
                                     Result<FileStamp>(err("No such file or directory")));
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_TRUE(r.value().computed);
  EXPECT_FALSE(r.value().records.empty());
  EXPECT_EQ(rig.out.text, "");
  EXPECT_FALSE(vltest::file_exists(target));
  EXPECT_FALSE(vltest::file_exists(rig.cache));
  for (const auto& call : rig.tool.calls())
    for (const auto& a : call) EXPECT_NE(a, "-filter_complex");
}

// The rate filter's counts in a decoder's verbose log report.
TEST(SecondCheckLoad, RateFilterDuplicatesFromTheReport) {
  const std::string report =
      "[Parsed_fps_4 @ 0x1] 0 frames in, 0 frames out; 0 frames dropped, 0 frames duplicated.\n"
      "[Parsed_fps_1 @ 0x2] 0 frames in, 0 frames out; 0 frames dropped, 0 frames duplicated.\n"
      "  Input stream #0:0 (video): 48 packets read (1 bytes); 48 frames decoded;\n"
      "[Parsed_fps_4 @ 0x3] 48 frames in, 50 frames out; 0 frames dropped, 2 frames duplicated.\n"
      "[Parsed_fps_1 @ 0x4] 48 frames in, 48 frames out; 0 frames dropped, 0 frames duplicated.\n";
  EXPECT_EQ(rate_filter_duplicates(report, 50), std::optional<uint64_t>(2));
  EXPECT_EQ(rate_filter_duplicates(report, 49), std::nullopt);  // not the frames we read
  EXPECT_EQ(rate_filter_duplicates("", 50), std::nullopt);
  EXPECT_EQ(rate_filter_duplicates("[Parsed_fps_2 @ 0x1] 5 frames in, 5 frames out; garbage\n", 5),
            std::nullopt);
  EXPECT_EQ(decoder_report_env("/tmp/a:b%c'd"), "FFREPORT=file=/tmp/a\\:b%%c\\'d:level=40");
}

TEST(SecondCheckLoad, FrameCapFollowsTheClipLength) {
  EXPECT_EQ(result_frame_cap(10, 25), 500u);       // 250 expected + 250 margin
  EXPECT_EQ(result_frame_cap(100, 25), 2750u);     // 10 % margin beyond 250
  EXPECT_EQ(result_frame_cap(NAN, 25), kDefaultMaxResultFrames);
  EXPECT_EQ(result_frame_cap(1e9, 60), kDefaultMaxResultFrames);
  EXPECT_EQ(cached_frame_floor(6, 25), 75u);      // half the expected count
  EXPECT_EQ(cached_frame_floor(0.02, 25), 1u);    // never fewer than one frame
  EXPECT_EQ(cached_frame_floor(NAN, 25), 1u);
  // A result file naming one far frame is damage, not a million empty frames.
  auto far = parse_analysis_bytes(std::string("VID.STAB 1\n") + "Frame 999999 (List 0 [])\n", 480,
                                  270, result_frame_cap(6, 25));
  ASSERT_FALSE(far.ok());
  EXPECT_EQ(far.error(), "analysis gave no result");
}

}  // namespace
}  // namespace vl

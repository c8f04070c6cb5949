// The arc probe: luma fronts, border flow, its cache and a real panning clip.
#include <gtest/gtest.h>
#include <unistd.h>

#include "curve/arc.h"
#include "media/cache.h"
#include "setup/context.h"
#include "measure/measure.h"
#include "setup/options.h"
#include "base/privtmp.h"
#include "support/fixtures.h"
#include "support/render_fixtures.h"

namespace vl {
namespace {

std::string strips(const std::vector<std::vector<int>>& columns_by_frame) {
  std::string s;
  for (const auto& frame : columns_by_frame)
    for (int v : frame) s += static_cast<char>(v);
  return s;
}

// Column 0 follows `edge`; columns 3 and 4 step by `centre` for the last three frames.
std::string front(const std::vector<int>& edge, int centre) {
  std::vector<std::vector<int>> frames;
  for (size_t i = 0; i < edge.size(); ++i) {
    int c = i + 3 >= edge.size() ? 100 + centre : 100;
    frames.push_back({edge[i], 50, 50, c, c, 50, 50, 50});
  }
  return strips(frames);
}

TEST(ArcLuma, FrontRules) {
  std::vector<int> edge = {40, 40, 40, 50, 60, 70, 80, 80, 80, 80};
  EXPECT_EQ(luma_front_reason(front(edge, 24)), "luma-front col0 net 40 mono 100%");
  EXPECT_EQ(luma_front_reason(front(edge, 25)), "");  // the centre changed too much
  std::vector<int> nine(edge.begin(), edge.begin() + 9);
  EXPECT_EQ(luma_front_reason(front(nine, 0)), "");  // fewer than ten frames
  // A flickering edge is not monotone.
  EXPECT_EQ(luma_front_reason(front({40, 90, 40, 90, 40, 90, 40, 90, 80, 80}, 0)), "");
}

std::vector<AnalysisFrame> flow(int positive, double pos, int negative, double neg) {
  std::vector<AnalysisFrame> out;
  for (int i = 0; i < positive; ++i) out.push_back(AnalysisFrame{.state = 1, .motionX = pos});
  for (int i = 0; i < negative; ++i) out.push_back(AnalysisFrame{.state = 1, .motionX = neg});
  return out;
}

TEST(ArcBorder, FlowRules) {
  EXPECT_EQ(border_flow_reason("left", flow(15, 1.2, 5, -0.8)), "border-flow left |dx| 1.2 coh 75%");
  EXPECT_EQ(border_flow_reason("right", flow(11, 1.2, 9, -0.8)), "");  // 55 % coherence
  EXPECT_EQ(border_flow_reason("left", flow(7, 2, 0, 0)), "");          // fewer than 8 frames
  EXPECT_EQ(border_flow_reason("left", flow(10, 0.6, 0, 0)), "");        // median below 0.7
}

EngineRunContext context(const std::string& ffmpeg, const std::string& cache) {
  std::string s = vltest::stage_dir();
  EngineRunContext ctx = make_engine_context(ffmpeg, s + "/vl-probe", s + "/vl-render",
                                             frame_rate_25(), EngineOptions{});
  ctx.cache_dir = cache;
  ctx.pid = static_cast<int>(getpid());
  return ctx;
}

std::string cache_path_for(const std::string& clip, const std::string& cache, double s, double t) {
  auto stamp = file_stamp(clip).value();
  char buf[64];
  std::string key = file_stamp_key(stamp) + "|arc-v1|ss";
  std::snprintf(buf, sizeof buf, "%.3f|t%.3f", s, t);
  key += std::string(buf) + "|fps25|3.135-standalone";
  return cache_file_path(cache, cache_key_hash(key), ".arc.json");
}

TEST(ArcProbe, PanningClipAndItsCache) {
  // A textured still panned sideways at a steady 6 px per frame.
  std::string clip = vltest::make_clip(
      "measure-pan.mp4",
      {"-f", "lavfi", "-i",
       "color=gray:s=240x68,noise=alls=100:allf=u,scale=1920:544:flags=bicubic,loop=loop=-1:size=1,"
       "crop=960:540:'6*n':0,fps=25",
       "-frames:v", "60", "-c:v", "libx264", "-preset", "ultrafast", "-crf", "14", "-pix_fmt",
       "yuv420p"});
  auto tool = vltest::logging_ffmpeg("arc-probe");
  std::string cache = vltest::fresh_dir("arc-cache");
  EngineRunContext ctx = context(tool.path, cache);
  ArcAnswer a = probe_arc(ctx, clip, 0.2, 1.6);
  EXPECT_TRUE(a.arc);
  EXPECT_EQ(a.why.rfind("border-flow left |dx| ", 0), 0u) << a.why;
  std::string cached = cache_path_for(clip, cache, 0, 2.2);
  ASSERT_TRUE(vltest::file_exists(cached));
  EXPECT_EQ(vltest::read_file(cached), "{\"arc\":true,\"why\":\"" + a.why + "\"}");
  size_t runs = tool.calls().size();

  // The answer comes from the cache now; an edited cache file is returned as it stands.
  vltest::write_file(cached, R"({"arc":true,"why":"x"})");
  ArcAnswer again = probe_arc(ctx, clip, 0.2, 1.6);
  EXPECT_TRUE(again.arc);
  EXPECT_EQ(again.why, "x");
  EXPECT_EQ(tool.calls().size(), runs);
  // A number where a boolean belongs makes the file a miss.
  vltest::write_file(cached, R"({"arc":1,"why":"x"})");
  ArcAnswer measured = probe_arc(ctx, clip, 0.2, 1.6);
  EXPECT_EQ(measured.why, a.why);
  EXPECT_GT(tool.calls().size(), runs);
  // Border passes write their results in the private folder, never under /tmp directly.
  for (const auto& call : tool.calls())
    for (const auto& arg : call)
      if (arg.find("vl_arcprobe_") != std::string::npos) {
        EXPECT_NE(arg.find(private_temp_dir() + "/vl_arcprobe_"), std::string::npos) << arg;
      }
}

TEST(ArcProbe, FailedPassesAreNotCached) {
  std::string cache = vltest::fresh_dir("arc-fail");
  std::string clip = cache + "/not-a-video.mp4";
  vltest::write_file(clip, "junk");
  EngineRunContext ctx = context(vltest::stage_dir() + "/vl-analysis", cache);
  ArcAnswer a = probe_arc(ctx, clip, 1, 3);
  EXPECT_FALSE(a.arc);
  EXPECT_EQ(a.why, "");
  EXPECT_FALSE(vltest::file_exists(cache_path_for(clip, cache, 0.6, 2.8)));
}

}  // namespace
}  // namespace vl

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>

#include "media/encode.h"
#include "media/ffmpeg.h"
#include "base/privtmp.h"
#include "render/ramp_render.h"
#include "support/fixtures.h"
#include "support/ramps_fixtures.h"
#include "support/render_fixtures.h"

namespace vl {
namespace {

RampPiece normal_piece(int64_t first, uint32_t span) {
  RampPiece p;
  p.kind = "normal";
  p.first = first;
  p.span = span;
  return p;
}

RampPiece zone_piece(int64_t first, std::vector<uint32_t> frames, uint32_t blend, bool reversed = false,
                     uint32_t extra = 0) {
  RampPiece p;
  p.kind = "zone";
  p.first = first;
  p.frames = std::move(frames);
  p.span = p.frames.back() + 1;
  p.blend = blend;
  p.reversed = reversed;
  p.extra = extra;
  return p;
}

RampPlan plan_of(std::vector<RampPiece> pieces, int64_t window_start, const std::string& out = "/o.mov") {
  RampPlan plan;
  plan.source_path = "/in.mov";
  plan.output_path = out;
  plan.source_fps = 25;
  plan.window_start = window_start;
  plan.pieces = std::move(pieces);
  return plan;
}

EncodeSource plain_source(const std::string& pix_fmt = "yuv420p") {
  EncodeSource s;
  s.pix_fmt = pix_fmt;
  s.width = 320;
  s.height = 180;
  return s;
}

const RateTexts k25{"25", "25"};
const RateTexts k2997{"30000/1001", "(30000/1001)"};

TEST(RampGraphs, PieceRangesLookBackAndAhead) {
  struct Case {
    RampPiece piece;
    int64_t window_start;
    PieceRange want;  // look_back, look_ahead, start, count, offset
  } cases[] = {
      {normal_piece(0, 25), 250, {0, 0, 250, 25, 0}},
      {zone_piece(10, {0, 2, 4}, 3), 250, {2, 0, 258, 7, 2}},
      {zone_piece(10, {0, 2, 4}, 4, true, 3), 250, {0, 3, 260, 8, 3}},
      {zone_piece(1, {0, 1}, 5), 0, {1, 0, 0, 3, 1}},  // only one earlier frame exists
      {zone_piece(2, {0, 1}, 5), 0, {2, 0, 0, 4, 2}},
      {zone_piece(5, {0, 3}, 1), 100, {0, 0, 105, 4, 0}},
      {zone_piece(-20, {0, 3}, 2), 100, {1, 0, 79, 5, 1}},  // a nudged head whip
  };
  for (const auto& c : cases) {
    PieceRange r = piece_range(c.piece, c.window_start);
    EXPECT_EQ(r.look_back, c.want.look_back);
    EXPECT_EQ(r.look_ahead, c.want.look_ahead);
    EXPECT_EQ(r.start, c.want.start);
    EXPECT_EQ(r.count, c.want.count);
    EXPECT_EQ(r.offset, c.want.offset);
  }
}

TEST(RampGraphs, BatchSplitsPiecesAndJoinsPlans) {
  RampPlan a = plan_of({normal_piece(0, 25), zone_piece(25, {0, 3, 6}, 3), normal_piece(32, 25)}, 250);
  RampPlan b = plan_of({zone_piece(10, {0, 2, 4}, 4, true, 3), normal_piece(15, 10)}, 250);
  BatchGraph g = ramp_batch_graph({a, b}, plain_source(), k25);
  EXPECT_EQ(g.lo, 250);
  EXPECT_EQ(g.hi, 307);
  EXPECT_EQ(g.graph,
            "[0:v]split=5[s0][s1][s2][s3][s4]"
            ";[s0]trim=start_frame=0:end_frame=25,setpts=PTS-STARTPTS,setpts=N/(25*TB)[b0]"
            ";[s1]trim=start_frame=23:end_frame=32,setpts=PTS-STARTPTS,tmix=frames=3,"
            "select='eq(n,2)+eq(n,5)+eq(n,8)',setpts=N/(25*TB)[b1]"
            ";[s2]trim=start_frame=32:end_frame=57,setpts=PTS-STARTPTS,setpts=N/(25*TB)[b2]"
            ";[b0][b1][b2]concat=n=3:v=1:a=0,fps=25[vo0]"
            ";[s3]trim=start_frame=10:end_frame=18,setpts=PTS-STARTPTS,tmix=frames=4,"
            "select='eq(n,3)+eq(n,5)+eq(n,7)',reverse,setpts=N/(25*TB)[b3]"
            ";[s4]trim=start_frame=15:end_frame=25,setpts=PTS-STARTPTS,setpts=N/(25*TB)[b4]"
            ";[b3][b4]concat=n=2:v=1:a=0,fps=25[vo1]");
}

TEST(RampGraphs, ChromaAndRateTexts) {
  RampPlan plan = plan_of({normal_piece(0, 5), zone_piece(5, {0, 2}, 2)}, 0);
  EncodeSource wide = plain_source("yuv422p10le");
  wide.color.range = "tv";
  wide.color.primaries = "bt709";
  EXPECT_EQ(ramp_one_pass_graph(plan, wide, k2997),
            "[0:v]setpts=N/((30000/1001)*TB)[v0]"
            ";[1:v]format=yuv444p10le,tmix=frames=2,select='eq(n,1)+eq(n,3)',setpts=N/((30000/1001)*TB)[v1]"
            ";[v0][v1]concat=n=2:v=1:a=0,fps=30000/1001,setparams=range=tv:color_primaries=bt709[vo]");
  // 4:2:0 ten-bit never converts.
  EXPECT_EQ(blend_part(plan.pieces[1], "yuv420p10le"), "tmix=frames=2,");
  EXPECT_EQ(blend_part(plan.pieces[0], "yuv422p10le"), "");
  EXPECT_EQ(select_part(plan.pieces[0], "yuv422p10le", 0), "");
}

TEST(RampGraphs, ConformChains) {
  EncodeSource hd = plain_source();
  hd.width = 1920;
  hd.height = 1080;
  const RateTexts k23976{"24000/1001", "(24000/1001)"};
  struct Case {
    RampPiece piece;
    EncodeSource src;
    RateTexts rate;
    bool wide;
    int64_t offset;
    std::string want;
  } cases[] = {
      {normal_piece(0, 25), hd, k25, false, 0, "setpts=N/(25*TB),crop=1920:1080:0:0"},
      {normal_piece(0, 25), hd, k23976, false, 0, "setpts=N/((24000/1001)*TB),crop=1920:1080:0:0"},
      {zone_piece(2, {0, 4}, 5), hd, k25, false, 2,
       "tmix=frames=5,select='eq(n,2)+eq(n,6)',setpts=N/(25*TB),crop=1920:1080:0:0"},
      {zone_piece(2, {0, 4}, 2, true, 3), hd, k25, false, 3,
       "tmix=frames=2,select='eq(n,3)+eq(n,7)',reverse,setpts=N/(25*TB),crop=1920:1080:0:0"},
      {zone_piece(2, {0, 4}, 2), plain_source("yuv422p10le"), k25, true, 1,
       "format=yuv444p10le,tmix=frames=2,select='eq(n,1)+eq(n,5)',setpts=N/(25*TB),format=yuv444p10le,"
       "crop=320:180:0:0"},
      {normal_piece(0, 3), plain_source("yuv422p10le"), k25, true, 0,
       "setpts=N/(25*TB),format=yuv444p10le,crop=320:180:0:0"},
  };
  for (const auto& c : cases) EXPECT_EQ(conform_piece_chain(c.piece, c.src, c.rate, c.wide, c.offset), c.want);
  EXPECT_TRUE(has_blended_segment(plan_of({normal_piece(0, 2), zone_piece(2, {0, 1}, 2)}, 0)));
  EXPECT_FALSE(has_blended_segment(plan_of({normal_piece(0, 2), zone_piece(2, {0, 1}, 1)}, 0)));
}

TEST(RampGraphs, PixelShapeFragments) {
  struct Case {
    std::string text;
    double rotation;
    std::string want;
  } cases[] = {
      {"4:3\n", 0, ",setsar=4/3"},  {"4:3", 90, ",setsar=3/4"},  {"4:3", 180, ",setsar=4/3"},
      {"4:3", -90, ",setsar=3/4"},  {"4:3", 270, ",setsar=3/4"}, {"4:3", NAN, ",setsar=4/3"},
      {" +1:1 ", 0, ",setsar=1/1"}, {"0:1", 0, ""},              {"N/A", 0, ""},
      {"", 0, ""},                  {"4:x", 0, ""},              {"1:-1", 0, ""},
      {"16:9:extra", 0, ",setsar=16/9"},
  };
  for (const auto& c : cases) EXPECT_EQ(pixel_shape_fragment(c.text, c.rotation), c.want) << c.text;
}

TEST(RampGraphs, LongGraphsGoThroughAPrivateScript) {
  std::string graph = "[0:v]select='" + std::string(200, 'x') + "'[vo]";
  std::string script;
  {
    auto g = graph_args("-filter_complex", graph, 100);
    ASSERT_TRUE(g.ok()) << g.error();
    ASSERT_EQ(g->args.size(), 2u);
    EXPECT_EQ(g->args[0], "-filter_complex_script");
    script = g->args[1];
    EXPECT_EQ(script.rfind(private_temp_dir() + "/", 0), 0u);
    EXPECT_EQ(vltest::read_file(script), graph);
    struct stat st {};
    ASSERT_EQ(lstat(script.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    auto vf = graph_args("-vf", graph, 100);
    ASSERT_TRUE(vf.ok());
    EXPECT_EQ(vf->args[0], "-filter_script:v");
  }
  EXPECT_FALSE(vltest::file_exists(script));  // removed after use
  auto short_graph = graph_args("-filter_complex", graph);
  ASSERT_TRUE(short_graph.ok());
  EXPECT_EQ(short_graph->args, (std::vector<std::string>{"-filter_complex", graph}));
}

TEST(RampGraphs, ScriptGraphRendersWithRealFfmpeg) {
  // A reversed selection of 14000 frames is longer than one argument may be; through the
  // script file FFmpeg takes it.
  std::vector<uint32_t> frames(14000);
  for (uint32_t i = 0; i < frames.size(); ++i) frames[i] = i;
  std::string graph = "[0:v]select='" + ramp_select_expr(frames, 0) + "',reverse[vo]";
  ASSERT_GT(graph.size(), 128u * 1024);
  std::string inline_out = vltest::fresh_dir("ramp-inline") + "/out.mov";
  auto direct = run_tool(vltest::stage_dir() + "/vl-render",
                         {"-f", "lavfi", "-i", "testsrc2=s=64x36:r=25:d=2", "-filter_complex", graph,
                          "-map", "[vo]", inline_out});
  EXPECT_FALSE(direct.ok());  // one argument this long cannot be passed at all
  auto g = graph_args("-filter_complex", graph);
  ASSERT_TRUE(g.ok());
  EXPECT_EQ(g->args[0], "-filter_complex_script");
  std::string out = vltest::fresh_dir("ramp-script") + "/out.mov";
  std::vector<std::string> args{"-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
                                "testsrc2=s=64x36:r=25:d=2"};
  args.insert(args.end(), g->args.begin(), g->args.end());
  args.insert(args.end(), {"-map", "[vo]", "-c:v", "libx264", "-preset", "ultrafast", out});
  auto r = vltest::run_process(vltest::stage_dir() + "/vl-render", args);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(vltest::count_frames(out), 50);
}

TEST(RampGraphs, LongSelectListsStayWithinTheEvaluatorsDepth) {
  std::vector<uint32_t> frames;
  for (uint32_t i = 0; i < 64; ++i) frames.push_back(2 * i);
  EXPECT_EQ(ramp_select_expr(frames, 3), frame_select_expr(frames, 3));  // one chain: unchanged
  frames.push_back(128);
  std::string grouped = ramp_select_expr(frames, 0);
  EXPECT_EQ(grouped, "(" + frame_select_expr({frames.begin(), frames.begin() + 33}, 0) + ")+(" +
                         frame_select_expr({frames.begin() + 33, frames.end()}, 0) + ")");
  // A plain chain of 150 terms is refused by FFmpeg; the grouped form selects exactly them.
  std::vector<uint32_t> odd;
  for (uint32_t i = 1; i < 300; i += 2) odd.push_back(i);
  auto count_selected = [](const std::string& expr) {
    std::string out = vltest::fresh_dir("ramp-select") + "/o.mov";
    auto r = vltest::run_process(vltest::stage_dir() + "/vl-render",
                                 {"-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
                                  "testsrc2=s=32x18:r=25:d=12", "-vf", "select='" + expr + "',setpts=N/(25*TB)", "-c:v",
                                  "libx264", "-preset", "ultrafast", out});
    return r.status == 0 ? vltest::count_frames(out) : -1;
  };
  EXPECT_EQ(count_selected(frame_select_expr(odd, 0)), -1);
  EXPECT_EQ(count_selected(ramp_select_expr(odd, 0)), 150);
}

// ---- real renders on a tiny clip ----

struct RenderFixture : ::testing::Test {
  std::string clip = vltest::ramp_clip();
  EncodeSource src = vltest::ramp_source(clip);
  std::string dir = vltest::fresh_dir("ramp-render");

  RampPlan plan(const std::string& kind, const std::string& pace = "fast") {
    RampSettings s;
    s.pace = pace;
    s.paceWhipSeconds = pace == "slow" ? 2 : pace == "medium" ? 1.5 : 1;
    RampWindow w;
    w.input_path = clip;
    w.base_path = dir + "/clip_trim_" + kind;
    w.in_s = 0.5;
    w.out_s = 5.5;
    w.fps = 25;
    w.duration_s = 6;
    w.kind = kind;
    auto ctx = vltest::ramp_context();
    auto p = plan_ramp(ctx, s, w);
    EXPECT_TRUE(p);
    return p ? *p : RampPlan{};
  }
  static long shown(const RampPlan& p) {
    long n = 0;
    for (const auto& piece : p.pieces) n += piece.kind == "normal" ? piece.span : piece.frames.size();
    return n;
  }
};

TEST_F(RenderFixture, PartByPartWritesEveryShownFrame) {
  auto ctx = vltest::ramp_context();
  auto logged = vltest::logging_ffmpeg("vl-render");
  ctx.encoder_program = logged.path;
  RampPlan p = plan("easein");
  auto st = render_conform(ctx, src, "easein", p);
  ASSERT_TRUE(st.ok()) << st.error();
  EXPECT_EQ(vltest::count_frames(p.output_path), shown(p));
  // No VideoToolbox here: one notice for the software retry.
  EXPECT_EQ(ctx.pending_lines, std::vector<std::string>{std::string(kSoftwareRetryNotice)});
  // Decoders: one per piece, each with its seek and raw output in the encoder's pipe format.
  size_t decoders = 0;
  for (const auto& call : logged.calls()) {
    if (call.empty() || call.back() != "pipe:1") continue;
    ++decoders;
    EXPECT_EQ(call[4], "-ss");
    auto pf = std::find(call.begin(), call.end(), "-pix_fmt");
    ASSERT_NE(pf, call.end());
    EXPECT_EQ(*(pf + 1), "p210le");
    auto vf = std::find(call.begin(), call.end(), "-vf");
    ASSERT_NE(vf, call.end());
    EXPECT_NE((vf + 1)->find(",crop=320:180:0:0"), std::string::npos);
  }
  // The hardware try may stop early; the software retry runs every piece.
  EXPECT_GT(decoders, p.pieces.size());
  std::vector<std::string> enc;
  for (const auto& call : logged.calls())
    if (!call.empty() && call.back() == p.output_path) enc = call;
  ASSERT_GE(enc.size(), 8u);
  EXPECT_EQ(std::vector<std::string>(enc.begin(), enc.begin() + 8),
            (std::vector<std::string>{"-hide_banner", "-y", "-f", "rawvideo", "-pix_fmt", "p210le", "-s", "320x180"}));
  EXPECT_NE(std::find(enc.begin(), enc.end(), "prores_ks"), enc.end());
  EXPECT_NE(std::find(enc.begin(), enc.end(), "fps=25,setsar=1/1"), enc.end());
}

TEST_F(RenderFixture, OnePassAndBatchMatchPartByPartFrameCounts) {
  auto ctx = vltest::ramp_context();
  std::vector<RampPlan> plans{plan("easein"), plan("middle"), plan("easeinout")};
  ASSERT_TRUE(render_ramp_batch(ctx, src, plans).ok());
  for (const auto& p : plans) EXPECT_EQ(vltest::count_frames(p.output_path), shown(p)) << p.output_path;
  RampPlan one = plan("easeout", "medium");
  auto st = render_ramp_one_pass(ctx, src, one, "easeout");
  ASSERT_TRUE(st.ok()) << st.error();
  EXPECT_EQ(vltest::count_frames(one.output_path), shown(one));
  EXPECT_EQ(ctx.pending_lines.size(), 2u);  // one retry notice per encode
}

TEST_F(RenderFixture, FailuresNameTheRenderAndRemoveOnlyPartByPartOutput) {
  auto ctx = vltest::ramp_context();
  RampPlan p = plan("easein");
  // A source the probe cannot read: nothing is decoded and the output is left alone.
  RampPlan broken = p;
  broken.source_path = dir + "/missing.mov";
  vltest::write_file(broken.output_path, "old");
  auto st = render_conform(ctx, src, "easein", broken);
  EXPECT_EQ(st.error(), "pixel shape unreadable");
  EXPECT_EQ(vltest::read_file(broken.output_path), "old");
  // The second decoder fails: the encoder is stopped and the part-by-part output removed.
  const std::string real = vltest::stage_dir() + "/vl-render";
  vltest::ToolScript second_fails(
      "vl-render", "case \"$*\" in *pipe:1) if [ -e '" + dir + "/flag' ]; then echo 'decoder broke' >&2; exit 1; fi; "
                   "touch '" + dir + "/flag';; esac; exec " + real + " \"$@\"");
  ctx.encoder_program = second_fails.path;
  vltest::write_file(p.output_path, "old");
  st = render_conform(ctx, src, "easein", p);
  EXPECT_EQ(st.error(), "part failed: decoder broke ");
  EXPECT_FALSE(vltest::file_exists(p.output_path));
  // An encoder that always fails: "ramp {} failed: …" after exactly one retry.
  vltest::ToolScript failing("vl-render", "case \"$*\" in *-version*) exec " + vltest::stage_dir() +
                                              "/vl-render \"$@\";; *pipe:1) exec " + vltest::stage_dir() +
                                              "/vl-render \"$@\";; esac; echo 'line one' >&2; "
                                              "echo 'bad codec' >&2; exit 1");
  ctx.encoder_program = failing.path;
  ctx.pending_lines.clear();
  st = render_conform(ctx, src, "easein", p);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error(), "ramp easein failed: line one bad codec ");
  EXPECT_EQ(ctx.pending_lines.size(), 1u);
  st = render_ramp_one_pass(ctx, src, p, "easein");
  EXPECT_EQ(st.error(), "ramp easein failed: line one bad codec ");
  st = render_ramp_batch(ctx, src, {p});
  EXPECT_EQ(st.error(), "ramp batch failed: line one bad codec ");
  // Frame size and missing tools.
  EncodeSource odd = src;
  odd.width = 1.5;
  EXPECT_EQ(render_conform(ctx, odd, "easein", p).error(), "frame size unknown");
  ctx.probe_program = dir + "/no-probe";
  EXPECT_NE(render_conform(ctx, src, "easein", p).error().find("failed to start"), std::string::npos);
}

TEST(RampRender422, WideChromaSourceRendersPartByPart) {
  std::string clip = vltest::ramp_clip_422();
  EncodeSource src = vltest::ramp_source(clip);
  ASSERT_EQ(src.pix_fmt, "yuv422p10le");
  std::string dir = vltest::fresh_dir("ramp-422");
  auto ctx = vltest::ramp_context();
  RampSettings s;
  RampWindow w;
  w.input_path = clip;
  w.base_path = dir + "/c_trim_easein";
  w.in_s = 0;
  w.out_s = 4;
  w.fps = 25;
  w.duration_s = 4;
  w.kind = "easein";
  auto p = plan_ramp(ctx, s, w);
  ASSERT_TRUE(p);
  ASSERT_TRUE(has_blended_segment(*p));
  auto st = render_conform(ctx, src, "easein", *p);
  ASSERT_TRUE(st.ok()) << st.error();
  long want = 0;
  for (const auto& piece : p->pieces) want += piece.kind == "normal" ? piece.span : piece.frames.size();
  EXPECT_EQ(vltest::count_frames(p->output_path), want);
}

}  // namespace
}  // namespace vl

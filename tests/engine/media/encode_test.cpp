/*
 * Checks how a source's pixel format, codec and colour tags become FFmpeg encoder, colour and
 * container arguments. The hardware list comes from encoder_args_with, which keeps the answer
 * about 4:2:2 HEVC support in an optional owned by the caller. Scripted tools answer that question
 * and record how often it is asked. The last test passes hardware lists through select_encoder and
 * runs the software result on a short clip.
 */
#include "media/encode.h"

#include <gtest/gtest.h>

#include "base/tool_args.h"
#include "support/fixtures.h"
#include "support/render_fixtures.h"

namespace vl {
namespace {

using Args = std::vector<std::string>;

EncodeSource source(std::string pix_fmt, std::optional<std::string> codec,
                    std::optional<std::string> range, bool source_codec) {
  EncodeSource s;
  s.pix_fmt = std::move(pix_fmt);
  s.codec_name = std::move(codec);
  s.color.range = std::move(range);
  s.source_codec = source_codec;
  return s;
}

// Without the source-codec flag, H.264 input gets ProRes unless it is full range: "tv" or no tag
// gives ProRes, "pc" gives H.264. With the flag set, bit depth picks the HEVC profile, main for 8
// bits and main10 for 10. Ten-bit H.264 goes to HEVC main10 even when it is full range.
TEST(EncoderArgs, ChoosesCodecFromSource) {
  struct Case {
    const char* name;
    EncodeSource src;
    Args want;
  } cases[] = {
      {"no range tag: ProRes", source("yuv420p", "h264", std::nullopt, false),
       {"-c:v", "prores_videotoolbox", "-profile:v", "standard", "-pix_fmt", "p210le"}},
      {"limited range: ProRes", source("yuv420p", "h264", "tv", false),
       {"-c:v", "prores_videotoolbox", "-profile:v", "standard", "-pix_fmt", "p210le"}},
      {"full-range 8-bit H.264 takes H.264", source("yuvj420p", "h264", "pc", false),
       {"-c:v", "h264_videotoolbox", "-b:v", "B", "-pix_fmt", "nv12"}},
      {"10-bit 4:2:0 with source codec: main10",
       source("yuv420p10le", "hevc", std::nullopt, true),
       {"-c:v", "hevc_videotoolbox", "-profile:v", "main10", "-b:v", "B", "-pix_fmt", "p010le",
        "-tag:v", "hvc1"}},
      {"8-bit HEVC: main", source("yuv420p", "hevc", std::nullopt, true),
       {"-c:v", "hevc_videotoolbox", "-profile:v", "main", "-b:v", "B", "-pix_fmt", "nv12",
        "-tag:v", "hvc1"}},
      {"10-bit H.264 never takes H.264", source("yuv420p10le", "h264", "pc", true),
       {"-c:v", "hevc_videotoolbox", "-profile:v", "main10", "-b:v", "B", "-pix_fmt", "p010le",
        "-tag:v", "hvc1"}},
  };
  for (auto& c : cases) {
    // Empty means not asked yet. Asking a tool that cannot start would store false, as the 4:2:2
    // test below shows, so a value that is still empty proves no probe ran.
    std::optional<bool> hevc;
    EXPECT_EQ(encoder_args_with(c.src, hevc, "/nonexistent/enc", "B"), c.want) << c.name;
    EXPECT_FALSE(hevc.has_value()) << c.name << ": capability asked without need";
  }
}

// The capability probe runs once, only for a ten-bit 4:2:2 source past the first two steps.
TEST(EncoderArgs, Hevc422CapabilityIsProbedOnce) {
  auto src = source("yuv422p10le", "h264", std::nullopt, true);
  vltest::ToolScript yes("enc-yes", "echo 'Supported pixel formats: videotoolbox_vld nv12 p010le p210le'");
  std::optional<bool> hevc;
  Args want{"-c:v", "hevc_videotoolbox", "-profile:v", "main42210", "-b:v", "150M",
            "-pix_fmt", "p210le", "-tag:v", "hvc1"};
  EXPECT_EQ(encoder_args_with(src, hevc, yes.path, "150M"), want);
  // The second call must take its answer from the optional filled by the first; the call count
  // below stays at one.
  EXPECT_EQ(encoder_args_with(src, hevc, yes.path, "150M"), want);
  ASSERT_EQ(yes.calls().size(), 1u);
  EXPECT_EQ(yes.calls()[0], (Args{"-hide_banner", "-h", "encoder=hevc_videotoolbox"}));

  // This machine's FFmpeg has no VideoToolbox: the answer is no, main10 follows.
  std::optional<bool> real;
  // The source is the same as above and only the capability differs. Without it the list drops
  // from 4:2:2 p210le to 4:2:0 p010le but stays at ten bits.
  Args main10{"-c:v", "hevc_videotoolbox", "-profile:v", "main10", "-b:v", "150M",
              "-pix_fmt", "p010le", "-tag:v", "hvc1"};
  EXPECT_EQ(encoder_args_with(src, real, vltest::stage_dir() + "/vl-render", "150M"), main10);
  // A refusal is stored as false and not left empty, which keeps "asked and refused" apart from
  // "not asked".
  EXPECT_EQ(real, std::optional<bool>(false));

  // A tool that cannot be started counts as lacking the capability; the caller still gets a usable
  // list and no error.
  std::optional<bool> missing;
  EXPECT_EQ(encoder_args_with(src, missing, "/nonexistent/enc", "150M"), main10);
  EXPECT_EQ(missing, std::optional<bool>(false));

  // The answer sits in stderr for some builds; stdout and stderr are both read.
  vltest::ToolScript err_side("enc-stderr", "echo 'formats: p210le' >&2; exit 1");
  std::optional<bool> from_err;
  encoder_args_with(src, from_err, err_side.path, "150M");
  EXPECT_EQ(from_err, std::optional<bool>(true));
}

TEST(ColorArgs, TagsAndRec709) {
  EncodeSource none;
  EXPECT_TRUE(color_args(none).empty());
  EXPECT_EQ(setparams_filter(none), "");

  EncodeSource rec = none;
  rec.color_tag_rec709 = true;
  rec.color.range = "tv";
  // The Rec.709 flag overrides this tag: bt709 comes out although the source says bt2020. The
  // range is not overridden and keeps the source's value.
  rec.color.primaries = "bt2020";
  EXPECT_EQ(color_args(rec), (Args{"-color_primaries", "bt709", "-color_trc", "bt709",
                                   "-colorspace", "bt709", "-color_range", "tv"}));
  // The leading comma lets the text be appended directly to an existing filter chain; with no tags
  // it is empty and adds nothing.
  EXPECT_EQ(setparams_filter(rec),
            ",setparams=range=tv:color_primaries=bt709:color_trc=bt709:colorspace=bt709");
  // An unknown range is left out, not replaced by a default.
  rec.color.range.reset();
  EXPECT_EQ(color_args(rec), (Args{"-color_primaries", "bt709", "-color_trc", "bt709",
                                   "-colorspace", "bt709"}));

  EncodeSource some;
  some.color.transfer = "smpte2084";
  some.color.range = "pc";
  EXPECT_EQ(color_args(some), (Args{"-color_trc", "smpte2084", "-color_range", "pc"}));
  EXPECT_EQ(setparams_filter(some), ",setparams=range=pc:color_trc=smpte2084");
  EXPECT_EQ(container_args(), (Args{"-metadata:s:v:0", "rotate=0"}));
}

// The software lists the ladder produces are accepted by this machine's FFmpeg.
TEST(SelectEncoder, SoftwareListsEncodeWithRealFfmpeg) {
  std::string dir = vltest::fresh_dir("ladder");
  // Each case encodes this one clip, and c.src only steers the choice of arguments. An output in
  // yuv420p therefore comes from the argument list and not from the ten-bit input.
  std::string src = vltest::tiny_clip(vltest::ClipKind::ProRes10);
  struct Case {
    EncodeSource src;
    bool hevc_422;
    const char* pix_fmt;
  } cases[] = {
      {source("yuv422p10le", "prores", std::nullopt, false), false, "yuv422p10le"},
      {source("yuv420p", "h264", "pc", false), false, "yuv420p"},
      {source("yuv420p10le", "hevc", std::nullopt, true), false, "yuv420p10le"},
      {source("yuv420p", "hevc", std::nullopt, true), false, "yuv420p"},
      {source("yuv422p10le", "hevc", std::nullopt, true), true, "yuv422p10le"},
  };
  int k = 0;
  for (auto& c : cases) {
    // Presetting the answer lets the table reach the 4:2:2 branch, which a probe of this machine's
    // FFmpeg would rule out.
    std::optional<bool> hevc = c.hevc_422;
    Args hw = encoder_args_with(c.src, hevc, "", "20M");
    auto sw = select_encoder(hw);
    ASSERT_TRUE(sw.has_value());
    Args args{"-hide_banner", "-loglevel", "error", "-y", "-i", src, "-frames:v", "3"};
    args.insert(args.end(), sw->begin(), sw->end());
    std::string out = dir + "/out" + std::to_string(k++) + ".mov";
    args.push_back(out);
    auto r = vltest::run_process(vltest::stage_dir() + "/vl-render", args);
    EXPECT_EQ(r.status, 0) << r.err;
    // A zero exit status would not reveal that FFmpeg had chosen another pixel format, so the
    // finished file is probed as well.
    EXPECT_EQ(vltest::video_entry(out, "pix_fmt"), c.pix_fmt);
  }
}

}  // namespace
}  // namespace vl

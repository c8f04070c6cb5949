// The FFmpeg programs' command lines: the version text and the software form of an encode.
#include "base/tool_args.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace vl {
namespace {

// The major number must follow white space and fit in 32 unsigned bits: 4294967295 passes and
// 4294967296 does not. Text that does not fit the pattern counts as not above 6, which includes
// development builds without a plain number.
TEST(FfmpegVersion, MajorAboveSixOnlyForWellFormedText) {
  struct Case {
    const char* text;
    bool want;
  } cases[] = {
      {"ffmpeg version 8.1.2 Copyright (c) 2000-2025", true},
      {"ffmpeg version 7 x", true},
      {"ffmpeg version 6.1 Copyright", false},
      {"ffmpeg version 5.1.6-0+deb12u1", false},
      {"ffmpeg version N-112233-gdeadbeef", false},   // development build
      {"ffmpeg version\t\t10.0", true},
      {"ffmpeg version8.0", false},                    // no white space
      {"ffprobe version 8.0", false},
      {"", false},
      {"ffmpeg version 99999999999 x", false},         // too large for 32 bits
      {"ffmpeg version 4294967295", true},
      {"ffmpeg version 4294967296", false},
  };
  for (const auto& c : cases) EXPECT_EQ(version_text_above_6(c.text), c.want) << c.text;
}

using Args = std::vector<std::string>;

// A known hardware codec starts the rewrite of the whole list; otherwise the answer is nullopt,
// even if a pixel format such as nv12 is present. Pixel formats change with the codec: p210le to
// yuv422p10le, p010le to yuv420p10le and nv12 to yuv420p. The x264 and x265 forms gain a preset
// right after the codec, while prores_ks does not.
TEST(SelectEncoder, MapsHardwareListsToSoftware) {
  // Options are handled together with their values, so dropping -realtime also drops its "1". A
  // final option name without a value must be copied without reading past the end of the list.
  struct Case {
    const char* name;
    Args in;
    std::optional<Args> want;
  } cases[] = {
      {"ProRes: no preset",
       {"-c:v", "prores_videotoolbox", "-profile:v", "standard", "-pix_fmt", "p210le"},
       Args{"-c:v", "prores_ks", "-profile:v", "standard", "-pix_fmt", "yuv422p10le"}},
      {"HEVC 4:2:2",
       {"-c:v", "hevc_videotoolbox", "-profile:v", "main42210", "-b:v", "B", "-pix_fmt",
        "p210le", "-tag:v", "hvc1"},
       Args{"-c:v", "libx265", "-preset", "ultrafast", "-profile:v", "main422-10", "-b:v", "B",
            "-pix_fmt", "yuv422p10le", "-tag:v", "hvc1"}},
      {"H.264 inside a full list; realtime and allow_sw dropped",
       {"-y", "-i", "in.mov", "-c:v", "h264_videotoolbox", "-realtime", "1", "-allow_sw", "1",
        "-b:v", "40M", "-pix_fmt", "nv12", "-r", "25", "out.mov"},
       Args{"-y", "-i", "in.mov", "-c:v", "libx264", "-preset", "ultrafast", "-b:v", "40M",
            "-pix_fmt", "yuv420p", "-r", "25", "out.mov"}},
      {"HEVC main10", {"-c:v", "hevc_videotoolbox", "-profile:v", "main10", "-pix_fmt", "p010le"},
       Args{"-c:v", "libx265", "-preset", "ultrafast", "-profile:v", "main10", "-pix_fmt",
            "yuv420p10le"}},
      {"already software", {"-c:v", "libx264", "-pix_fmt", "nv12"}, std::nullopt},
      {"no codec", {"-y", "out.mov"}, std::nullopt},
      {"unknown VideoToolbox codec", {"-c:v", "mjpeg_videotoolbox"}, std::nullopt},
      {"too short a name", {"-c:v", "_videotoolbox"}, std::nullopt},
      {"single argument", {"-c:v"}, std::nullopt},
      {"option name last is copied alone",
       {"-c:v", "prores_videotoolbox", "-pix_fmt"},
       Args{"-c:v", "prores_ks", "-pix_fmt"}},
  };
  // The case name is printed on failure, because the argument lists alone are hard to tell apart.
  for (auto& c : cases) EXPECT_EQ(select_encoder(c.in), c.want) << c.name;
}

}  // namespace
}  // namespace vl

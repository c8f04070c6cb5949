// The encode command line, its adaptation to this machine's FFmpeg, and how a reversed window
// is cut into runs.
#include <cmath>

#include <gtest/gtest.h>

#include "previews/generate.h"
#include "previews/preview_fixtures.h"
#include "previews/thumbnails.h"
#include "support/fixtures.h"

namespace {

using Args = std::vector<std::string>;

const std::string kProxy = "scale=w='min(640,iw)':h=-2:flags=bicubic,format=yuv420p";
const Args kCodec = {"-map", "0:v:0", "-vf"};
const Args kTail = {"-c:v", "h264_videotoolbox", "-b:v", "1800k", "-realtime", "true", "-allow_sw", "1", "-g", "6",
                    "-keyint_min", "1", "-sc_threshold", "0", "-bf", "0", "-metadata:s:v:0", "rotate=0", "-movflags",
                    "+faststart"};

Args join(std::initializer_list<Args> parts) {
  Args out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(PreviewEncodeArgs, AsTheProductWritesThem) {
  const Args head = {"-hide_banner", "-loglevel", "error", "-y"};
  // Whole file with audio.
  EXPECT_EQ(vl::preview_encode_args(std::nullopt, "/s.mov", kProxy, "/p.partial.mp4", "1800k", false, true),
            join({head, {"-autorotate", "-i", "/s.mov"}, kCodec, {kProxy}, kTail,
                  {"-map", "0:a:0?", "-c:a", "aac", "-b:a", "128k", "/p.partial.mp4"}}));
  // A window: "-ss" before the input, "-t" after it.
  EXPECT_EQ(vl::preview_encode_args(vl::PreviewWindow{3.25, 2}, "/s.mov", kProxy, "/p", "1800k", false, false),
            join({head, {"-ss", "3.250", "-autorotate", "-i", "/s.mov", "-t", "2.000"}, kCodec, {kProxy}, kTail,
                  {"-an", "/p"}}));
  // Reversed: both before the input.
  EXPECT_EQ(vl::preview_encode_args(vl::PreviewWindow{3.25, 2}, "/s.mov", kProxy + ",reverse", "/p", "1800k", true, false),
            join({head, {"-ss", "3.250", "-t", "2.000", "-autorotate", "-i", "/s.mov"}, kCodec, {kProxy + ",reverse"},
                  kTail, {"-an", "/p"}}));
}

TEST(PreviewEncodeArgs, AdaptedToTheInstalledRender) {
  // FFmpeg 5.1 without VideoToolbox: "-autorotate 1" and libx264 without the hardware options.
  Args args = vl::adapt_render_args(vltest::stage_dir() + "/vl-render",
                                    vl::preview_encode_args(std::nullopt, "/s.mov", kProxy, "/p", "1800k", false, true));
  EXPECT_EQ(args, join({{"-hide_banner", "-loglevel", "error", "-y", "-autorotate", "1", "-i", "/s.mov"}, kCodec,
                        {kProxy, "-c:v", "libx264", "-preset", "ultrafast", "-b:v", "1800k", "-g", "6", "-keyint_min",
                         "1", "-sc_threshold", "0", "-bf", "0", "-metadata:s:v:0", "rotate=0", "-movflags",
                         "+faststart", "-map", "0:a:0?", "-c:a", "aac", "-b:a", "128k", "/p"}}));
}

TEST(ReverseChunks, FramesPerRunFollowTheOutputPicture) {
  EXPECT_EQ(vl::reverse_frames_per_run(1920, 1080, "full"), 86u);
  EXPECT_EQ(vl::reverse_frames_per_run(1920, 1080, "half"), 345u);
  EXPECT_EQ(vl::reverse_frames_per_run(1920, 1080, "proxy"), 776u);  // 640×360
  EXPECT_EQ(vl::reverse_frames_per_run(3840, 2160, "full"), 21u);
  EXPECT_EQ(vl::reverse_frames_per_run(100000, 100000, "full"), 1u);
}

TEST(ReverseChunks, WindowsCutIntoConsecutiveRuns) {
  // Fits one run: no chunks.
  EXPECT_TRUE(vl::reverse_chunks(vl::PreviewWindow{0, 3.44}, 25, 86).empty());
  // 125 frames at 25 fps: 86 + 39, each starting half a frame early (never below 0) and
  // spanning its frames less a quarter frame.
  auto two = vl::reverse_chunks(vl::PreviewWindow{0, 5}, 25, 86);
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(two[0].frames, 86u);
  EXPECT_DOUBLE_EQ(two[0].start_s, 0);
  EXPECT_NEAR(two[0].span_s, 85.75 / 25, 1e-9);
  EXPECT_EQ(two[1].frames, 39u);
  EXPECT_NEAR(two[1].start_s, 85.5 / 25, 1e-9);
  EXPECT_NEAR(two[1].span_s, 38.75 / 25, 1e-9);
  // 10 s at 29.97 from 12 s: 300 frames from frame 360.
  auto four = vl::reverse_chunks(vl::PreviewWindow{12, 10}, 30000.0 / 1001, 86);
  ASSERT_EQ(four.size(), 4u);
  uint64_t total = 0;
  for (const auto& c : four) total += c.frames;
  EXPECT_EQ(total, 300u);
  EXPECT_NEAR(four[0].start_s, (360 - 0.5) * 1001 / 30000.0, 1e-9);
  EXPECT_NEAR(four[3].start_s + four[3].span_s, (660 - 0.75) * 1001 / 30000.0, 1e-9);
  // Nonsense windows and rates fall back to one run.
  EXPECT_TRUE(vl::reverse_chunks(vl::PreviewWindow{0, -5}, 25, 86).empty());
  EXPECT_TRUE(vl::reverse_chunks(vl::PreviewWindow{0, 5}, 0, 86).empty());
}

// Chunks of a 29.97 fps window, joined last first: every frame once, in reverse order. (FFmpeg
// counts an input's "-t" from the first frame it keeps: a span of whole frames would repeat the
// first frame of each next chunk.)
TEST(ReverseChunks, JoinedChunksHoldEachFrameOnceInReverse) {
  std::string clip = vltest::make_clip("pv-grey-ramp-64-2997-4s.mp4",
                                       {"-f", "lavfi", "-i", "color=black:s=64x64:r=30000/1001:d=4", "-vf",
                                        "geq=lum='N*2':cb=128:cr=128", "-c:v", "libx264", "-preset", "ultrafast", "-qp",
                                        "0", "-pix_fmt", "yuv420p"});
  std::string dir = vltest::fresh_dir("pv-chunks");
  const vl::PreviewQuality* full = vl::preview_quality("full");
  vl::PreviewWindow window{0.5, 3};  // frames 15 to 104
  auto chunks = vl::reverse_chunks(window, 30000.0 / 1001, 25);
  ASSERT_EQ(chunks.size(), 4u);
  auto run = vl::run_reversed_in_chunks(vltest::stage_dir() + "/vl-render", chunks, window, clip,
                                        std::string(full->filter) + ",reverse", dir, "stem", dir + "/stem.partial.mp4",
                                        full->bitrate);
  ASSERT_TRUE(run.ok()) << run.error().message;
  EXPECT_EQ(run->wait_status, 0) << run->stderr_bytes;
  EXPECT_EQ(vltest::list_dir(dir), std::vector<std::string>{"stem.partial.mp4"});  // chunks and list gone
  auto lumas = pvtest::frame_lumas(dir + "/stem.partial.mp4");
  ASSERT_EQ(lumas.size(), 90u);
  EXPECT_NEAR(lumas.front(), 104 * 2, 3);
  EXPECT_NEAR(lumas.back(), 15 * 2, 3);
  for (size_t i = 1; i < lumas.size(); ++i) EXPECT_LT(lumas[i], lumas[i - 1]) << "frame " << i;
}

TEST(Thumbnails, QuarterSecondSlots) {
  struct Case {
    double at;
    int64_t slot;
  };
  for (const Case& c : {Case{2.1, 8}, Case{2.2, 9}, Case{2.125, 9}, Case{2.05, 8}, Case{-3, 0}, Case{std::nan(""), 0},
                        Case{0.124, 0}, Case{0.125, 1}}) {
    EXPECT_EQ(vl::thumbnail_slot(c.at), c.slot) << c.at;
  }
  EXPECT_EQ(vl::thumbnail_grab_args(-3, "/s.mov", "/t.partial.jpg"),
            (Args{"-hide_banner", "-loglevel", "error", "-y", "-ss", "0.000", "-i", "/s.mov", "-frames:v", "1", "-vf",
                  "scale=320:-2", "-q:v", "4", "/t.partial.jpg"}));
}

}  // namespace

/*
 * Tests the 64-flag frame hash from its arithmetic up to real decodes. Seek text, flags from 72
 * grey bytes, sample times and the averaged distance are checked on plain values first. A shell
 * script then takes the decoder's place, which lets a test choose the output size and exit status
 * and read back the arguments of each run. The last test decodes a generated clip with the staged
 * program, where flat and brightening pictures give the two extreme hashes.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <limits>
#include <string>

#include "setup/context.h"
#include "measure/framehash.h"
#include "support/fixtures.h"

namespace vl {
namespace {

// The distance reported when a hash is missing or has the wrong length. It exceeds every finite
// threshold, so a failed decode cannot pass as a duplicate.
const double kInf = std::numeric_limits<double>::infinity();

// Builds the picture as raw bytes, row by row. Nine columns give eight neighbour pairs, so eight
// rows yield 64 flags.
std::string gray_rows(int (*value)(int row, int col), size_t total = 72) {
  std::string bytes;
  for (int r = 0; r < 8; ++r)
    for (int c = 0; c < 9; ++c) bytes += static_cast<char>(value(r, c));
  // Leaves the default 72 bytes as they are; a larger total pads with 0xff, so 100 adds 28 bytes
  // that must not affect the hash.
  bytes.resize(total, '\xff');
  return bytes;
}

// Times below zero are clamped and negative zero loses its sign, but NaN is passed through as
// text. Rounding follows the stored binary value: 1.2345 lies just under the halfway point and
// gives 1.234, 0.0005 just above it and gives 0.001.
TEST(FrameHash, TimeText) {
  struct Case {
    double t;
    const char* want;
  } cases[] = {{-1, "0.000"}, {-0.0, "0.000"}, {2.5, "2.500"}, {0.0005, "0.001"}, {1.2345, "1.234"},
               {std::nan(""), "NaN"}, {-kInf, "0.000"}};
  for (const auto& c : cases) EXPECT_EQ(dhash_time_text(c.t), c.want) << c.t;
}

TEST(FrameHash, FlagsFromGreyRows) {
  auto uniform = dhash_from_gray(gray_rows([](int, int) { return 128; }));
  ASSERT_TRUE(uniform);
  EXPECT_EQ(*uniform, FrameHash(64, 0));

  // The largest value is 10 + 8 * 20 + 7 = 177, so no byte wraps and every pair rises.
  auto rising = dhash_from_gray(gray_rows([](int r, int c) { return 10 + c * 20 + r; }));
  ASSERT_TRUE(rising);
  EXPECT_EQ(*rising, FrameHash(64, 1));

  // Unsigned comparison, neighbours compared strictly, row-major order.
  auto mixed = dhash_from_gray(gray_rows([](int r, int c) {
    // As a signed char 200 would be -56, which would clear flag 0 and set flag 1.
    if (r == 0) return c == 1 ? 200 : 100;  // 100 < 200 at column 0, 200 > 100 at column 1
    if (r == 7) return c < 8 ? 250 : 255;   // only the last pair rises
    return 5;
  }));
  ASSERT_TRUE(mixed);
  FrameHash want(64, 0);
  want[0] = 1;
  want[7 * 8 + 7] = 1;
  EXPECT_EQ(*mixed, want);

  // One byte short of 9 * 8 gives no hash at all, not a partial one.
  EXPECT_FALSE(dhash_from_gray(std::string(71, '\x10')));
  // Bytes after the first 72 are ignored.
  auto longer = dhash_from_gray(gray_rows([](int, int c) { return c; }, 100));
  ASSERT_TRUE(longer);
  EXPECT_EQ(*longer, FrameHash(64, 1));
}

// The points lie at 20, 50 and 80 % of the window: 50 + 0.2 * 100 = frame 70, then 100 and 130,
// each divided by the frame rate. An empty window yields the same time three times.
TEST(FrameHash, SampleTimes) {
  auto t = dhash_sample_times(50, 150, 25);
  EXPECT_EQ(t[0], 70.0 / 25);
  EXPECT_EQ(t[1], 100.0 / 25);
  EXPECT_EQ(t[2], 130.0 / 25);
  auto still = dhash_sample_times(40, 40, 25);
  EXPECT_EQ(still[0], 1.6);
  EXPECT_EQ(still[1], 1.6);
  EXPECT_EQ(still[2], 1.6);
}

// Differing flags are counted per point and averaged: (30 + 0 + 0) / 3 = 10. One unusable point on
// either side spoils the whole result.
TEST(FrameHash, DistanceAveragesThreePoints) {
  FrameHash zeros(64, 0), thirty(64, 0);
  for (int i = 0; i < 30; ++i) thirty[i] = 1;
  std::array<std::optional<FrameHash>, 3> a{zeros, zeros, zeros}, b{thirty, zeros, zeros};
  EXPECT_EQ(dhash_distance(a, a), 0);
  EXPECT_EQ(dhash_distance(a, b), 10);  // passes a threshold of 14
  std::array<std::optional<FrameHash>, 3> missing{zeros, std::nullopt, zeros};
  EXPECT_EQ(dhash_distance(a, missing), kInf);
  EXPECT_EQ(dhash_distance(missing, a), kInf);
  std::array<std::optional<FrameHash>, 3> shorter{zeros, FrameHash(63, 0), zeros};
  EXPECT_EQ(dhash_distance(a, shorter), kInf);
}

// A stand-in decoder: answers the version question, logs its arguments, prints a file's bytes.
struct FakeDecoder {
  // The version branch exits before the logging line, so args.log holds decode runs only. `body`
  // runs after the logging and decides the output and exit status.
  explicit FakeDecoder(const std::string& body) : dir(vltest::fresh_dir("fakedecoder")) {
    path = dir + "/vl-analysis";
    vltest::write_file(path,
                       "#!/bin/sh\n"
                       "if [ \"$1\" = -version ]; then echo 'ffmpeg version 5.1.4 Copyright'; exit 0; fi\n"
                       "printf '%s\\n' \"$@\" >> '" + dir + "/args.log'\n" + body);
    // The script is launched as a program, so it needs the execute bit.
    chmod(path.c_str(), 0755);
  }
  std::string dir, path;
};

TEST(FrameHash, DecoderArgumentsAndShortOutput) {
  // The script prints as many zero bytes as the file n beside it says.
  FakeDecoder decoder("head -c \"$(cat \"$(dirname \"$0\")/n\")\" /dev/zero\n");
  EngineRunContext ctx;
  ctx.analysis_program = decoder.path;
  ctx.fps = 25;

  vltest::write_file(decoder.dir + "/n", "100");
  // Covers three things at once: the negative time becomes 0.000, the space in the path stays
  // inside one argument, and 100 bytes are enough for a hash.
  auto h = frame_dhash(ctx, "/clips/a b.mov", -3);
  ASSERT_TRUE(h);
  EXPECT_EQ(*h, FrameHash(64, 0));
  EXPECT_EQ(vltest::split_lines(vltest::read_file(decoder.dir + "/args.log")),
            (std::vector<std::string>{"-v", "error", "-ss", "0.000", "-autorotate", "1", "-i", "/clips/a b.mov",
                                      "-map", "0:v:0", "-frames:v", "1", "-vf", "scale=9:8:flags=area,format=gray",
                                      "-pix_fmt", "gray", "-f", "rawvideo", "-"}));

  vltest::write_file(decoder.dir + "/n", "71");
  EXPECT_FALSE(frame_dhash(ctx, "/clips/a.mov", 2.5));
  // All six decodes run even though the first already fails. Frames 10, 25 and 40 of the first
  // window give 0.4, 1.0 and 1.6 s; frames 110, 125 and 140 of the second give 4.4, 5.0 and 5.6 s.
  EXPECT_EQ(duplicate_distance(ctx, "/clips/a.mov", 0, 50, 100, 150), kInf);
  auto lines = vltest::split_lines(vltest::read_file(decoder.dir + "/args.log"));
  // One hash run plus six window runs after the first, each seeking before the input.
  std::vector<std::string> seeks;
  // The log is appended to, so the seek of the first call comes first in the list.
  for (size_t i = 0; i + 1 < lines.size(); ++i)
    if (lines[i] == "-ss") seeks.push_back(lines[i + 1]);
  EXPECT_EQ(seeks, (std::vector<std::string>{"0.000", "2.500", "0.400", "1.000", "1.600", "4.400", "5.000",
                                             "5.600"}));
}

// The output is a full 72 bytes, so only the exit status can reject it. A program that cannot be
// started gives the same empty result.
TEST(FrameHash, FailingDecoderGivesNoHash) {
  FakeDecoder decoder("head -c 72 /dev/zero\nexit 1\n");
  EngineRunContext ctx;
  ctx.analysis_program = decoder.path;
  EXPECT_FALSE(frame_dhash(ctx, "/clips/a.mov", 1));
  ctx.analysis_program = decoder.dir + "/missing";
  EXPECT_FALSE(frame_dhash(ctx, "/clips/a.mov", 1));
}

// Real decodes: one second of flat grey, then one second brightening from left to right.
TEST(FrameHash, RealFramesGreyThenGradient) {
  // Scaling 180 pixels to 9 columns averages 20 at a time, so each column of the ramp is about 20
  // brighter than the one before. FFV1 is lossless, which keeps the grey second exactly flat;
  // noise could set flags there.
  std::string clip = vltest::make_clip(
      "dhash_grey_then_ramp.mkv",
      {"-f", "lavfi", "-i", "color=gray:s=180x160:r=25:d=2,format=gray,geq=lum='if(lt(T,1),128,X)'", "-c:v",
       "ffv1"});
  EngineRunContext ctx;
  ctx.analysis_program = vltest::stage_dir() + "/vl-analysis";
  ctx.fps = 25;
  auto grey = frame_dhash(ctx, clip, 0.4);
  ASSERT_TRUE(grey);
  EXPECT_EQ(*grey, FrameHash(64, 0));
  auto ramp = frame_dhash(ctx, clip, 1.5);
  ASSERT_TRUE(ramp);
  EXPECT_EQ(*ramp, FrameHash(64, 1));

  EXPECT_EQ(duplicate_distance(ctx, clip, 0, 20, 2, 22), 0);
  // Frames 4, 10 and 16 are grey and 34, 40 and 46 lie in the ramp, past the change at frame 25.
  // All 64 flags differ at each point, the largest finite distance.
  EXPECT_EQ(duplicate_distance(ctx, clip, 0, 20, 30, 50), 64);
  EXPECT_EQ(duplicate_distance(ctx, "/nonexistent/clip.mkv", 0, 20, 30, 50), kInf);
}

}  // namespace
}  // namespace vl

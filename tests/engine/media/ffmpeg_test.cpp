/*
 * Checks the layer that runs FFmpeg: version-dependent input arguments, short error texts, the
 * software retry and raw video piped from decoders into one encoder. ToolScript programs give
 * fixed answers and record their calls, so the tests can count how often a tool ran. Tests that
 * need real media use the staged vl-render and tiny clips. A program that cannot start is reported
 * as an error result, while one that runs and fails still gives a result from run_encode_with.
 */
#include "media/ffmpeg.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/tool_args.h"
#include "media/encode.h"
#include "support/fixtures.h"
#include "support/render_fixtures.h"

namespace vl {
namespace {

TEST(FfmpegVersion, InputArgumentsAskTheToolOnce) {
  vltest::ToolScript tool("fake8", "echo 'ffmpeg version 8.1.2 Copyright'");
  // One memo serves several tools, so answers have to be kept per tool path: the real FFmpeg below
  // gets its own form of -autorotate after the scripted version 8.
  ToolVersionMemo memo;
  auto a = input_args_with(memo, "/clips/a.mov", tool.path);
  ASSERT_TRUE(a.ok()) << a.error();
  EXPECT_EQ(*a, (std::vector<std::string>{"-autorotate", "-i", "/clips/a.mov"}));
  EXPECT_EQ(tool.calls().size(), 1u);
  auto b = input_args_with(memo, "/clips/b.mov", tool.path);
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(tool.calls().size(), 1u) << "version is asked once per tool";

  // This machine's FFmpeg is 5.1: the value form of -autorotate.
  auto real = input_args_with(memo, "c.mov", vltest::stage_dir() + "/vl-render");
  ASSERT_TRUE(real.ok());
  EXPECT_EQ(*real, (std::vector<std::string>{"-autorotate", "1", "-i", "c.mov"}));

  auto missing = input_args_with(memo, "c.mov", "/nonexistent/ffmpeg");
  ASSERT_FALSE(missing.ok());
  // Only the start of the message is compared, because the rest is the reason for the failure.
  EXPECT_EQ(missing.error().rfind("/nonexistent/ffmpeg failed to start: ", 0), 0u);
}

TEST(ToolErrorExcerpt, KeepsLastPiecesAndMasksStoredWords) {
  // The final newline creates an empty sixth piece. The last four are then c, d, e and the empty
  // one, which leaves a space at the end.
  EXPECT_EQ(tool_error_excerpt("a\nb\nc\nd\ne\n", 4), "c d e ");
  EXPECT_EQ(tool_error_excerpt("one\ntwo", 4), "one two");
  EXPECT_EQ(tool_error_excerpt("", 4), "");
  EXPECT_EQ(tool_error_excerpt("x\nError in VidStabDetect filter", 1),
            "Error in [helper] filter");
  // A longer word is masked as a whole: vidstabtransform becomes one [helper], not
  // [helper]transform. Case is ignored, and the dot of .TRF goes with it.
  EXPECT_EQ(mask_stored_words("vidstabtransform and vidstab and DESHAKE /tmp/a.TRF"),
            "[helper] and [helper] and [helper] /tmp/a[helper]");
  EXPECT_EQ(mask_stored_words("plain text é"), "plain text é");
}

TEST(FrameSelect, JoinsEqTermsWithOffset) {
  // Each term is 1 on its own frame and 0 elsewhere, so the sum acts as "or". The offset is added
  // to each index: 3 + 10 gives 13.
  EXPECT_EQ(frame_select_expr({3, 7}, 10), "eq(n,13)+eq(n,17)");
  EXPECT_EQ(frame_select_expr({}, 10), "");
  EXPECT_EQ(frame_select_expr({0}, 0), "eq(n,0)");
}

TEST(TruncateUtf16, CutsAt140Units) {
  std::string short_text(140, 'a');
  EXPECT_EQ(truncate_utf16(short_text), short_text);
  EXPECT_EQ(truncate_utf16(std::string(141, 'a')), short_text);
  // 139 units, then an astral character (two units): the pair is cut in half.
  std::string astral = std::string(139, 'a') + "\xF0\x9F\x98\x80";
  // The cut leaves half a surrogate pair, which UTF-8 cannot hold, so U+FFFD takes its place and
  // the text still has 140 units.
  EXPECT_EQ(truncate_utf16(astral), std::string(139, 'a') + "\xEF\xBF\xBD");
  std::string fits = std::string(138, 'a') + "\xF0\x9F\x98\x80";
  EXPECT_EQ(truncate_utf16(fits), fits);
}

// A failed VideoToolbox encode is retried once in software with one notice; a failed
// software list is not retried.
TEST(RunEncode, RetriesHardwareFailureOnceInSoftware) {
  vltest::ToolScript tool("always-fail", "echo 'line1' >&2; echo 'Unknown encoder' >&2; exit 1");
  std::vector<std::string> notices;
  std::vector<std::string> hw{"-y", "-c:v", "hevc_videotoolbox", "-profile:v", "main", "-b:v",
                              "150M", "-pix_fmt", "nv12", "-tag:v", "hvc1", "out.mov"};
  auto r = run_encode_with(tool.path, notices, hw);
  // An ok result only says that the tool ran; success() tells whether the encode worked.
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(r->success());
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0], std::string(kSoftwareRetryNotice));
  auto calls = tool.calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0], hw);
  // The retry has to use exactly the list select_encoder derives from the failed one, with the
  // other arguments carried over.
  EXPECT_EQ(calls[1], *select_encoder(hw));

  notices.clear();
  auto sw = run_encode_with(tool.path, notices, {"-c:v", "libx264", "out.mov"});
  ASSERT_TRUE(sw.ok());
  EXPECT_TRUE(notices.empty());
  // Two calls came from the hardware run above, so three means the software list ran once.
  EXPECT_EQ(tool.calls().size(), 3u);

  // A tool that cannot start is not retried even with a hardware list, and no notice is given.
  auto missing = run_encode_with("/nonexistent/vl-render", notices, hw);
  EXPECT_FALSE(missing.ok());
  EXPECT_TRUE(notices.empty());
}

TEST(RunEncode, HardwareSuccessIsNotRetried) {
  vltest::ToolScript tool("accepts-all", "exit 0");
  std::vector<std::string> notices;
  auto r = run_encode_with(tool.path, notices, {"-c:v", "prores_videotoolbox", "x.mov"});
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->success());
  EXPECT_TRUE(notices.empty());
  EXPECT_EQ(tool.calls().size(), 1u);
}

// Writes three raw frames to standard output. The fail flag points at a missing input, so the
// decoder starts and then exits with an error.
std::vector<std::string> raw_decoder(const std::string& src, bool fail) {
  return {"-hide_banner", "-nostats", "-loglevel", "error", "-i",
          fail ? src + ".missing" : src, "-frames:v", "3", "-pix_fmt", "yuv420p",
          "-f", "rawvideo", "pipe:1"};
}

TEST(PipePair, DecodersFeedOneEncoder) {
  std::string src = vltest::tiny_clip(vltest::ClipKind::Fps25);
  std::string out = vltest::fresh_dir("pipe") + "/out.mov";
  std::string tool = vltest::stage_dir() + "/vl-render";
  // Raw video has no header, so pixel format, size and rate must be given here and must agree with
  // what the decoders write.
  std::vector<std::string> enc{"-hide_banner", "-y", "-f", "rawvideo", "-pix_fmt", "yuv420p",
                               "-s", "320x180", "-r", "25", "-i", "pipe:0", "-c:v", "libx264",
                               "-preset", "ultrafast", out};
  auto r = run_pipe_pair(tool, {raw_decoder(src, false), raw_decoder(src, false)}, enc);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->exit_code, 0) << r->stderr_text;
  // Two decoders of three frames each give 6 frames, 0.24 s at 25 fps; losing either one would
  // halve the duration.
  EXPECT_NEAR(vltest::probed_duration(out), 6.0 / 25, 0.001);
}

TEST(PipePair, FailedSecondDecoderStopsTheRunAndKillsTheEncoder) {
  std::string src = vltest::tiny_clip(vltest::ClipKind::Fps25);
  std::string dir = vltest::fresh_dir("pipe");
  // The exec replaces the shell with the real tool, so a signal sent to the child reaches FFmpeg
  // itself and the wrapper can still record its calls.
  vltest::ToolScript tool("pipe-wrap", "exec " + vltest::stage_dir() + "/vl-render \"$@\"");
  std::vector<std::string> enc{"-hide_banner", "-y", "-f", "rawvideo", "-pix_fmt", "yuv420p",
                               "-s", "320x180", "-r", "25", "-i", "pipe:0", "-c:v", "libx264",
                               "-preset", "ultrafast", dir + "/out.mov"};
  auto r = run_pipe_pair(tool.path,
                         {raw_decoder(src, false), raw_decoder(src, true),
                          raw_decoder(src, false)},
                         enc);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().rfind("part failed: ", 0), 0u) << r.error();
  EXPECT_NE(r.error().find(".missing"), std::string::npos) << r.error();
  EXPECT_EQ(tool.calls().size(), 3u) << "encoder and two decoders; the third never starts";

  auto missing = run_pipe_pair("/nonexistent/enc", {}, enc);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().rfind("/nonexistent/enc failed to start: ", 0), 0u);
}

}  // namespace
}  // namespace vl

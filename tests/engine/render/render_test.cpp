/*
 * Runs trim renders on tiny real clips and checks the files, the tool calls and the errors that
 * come out. A typical test makes a clip, probes it, builds a context naming the tools to use,
 * calls render_trim, then reads the output folder, the call logs and the pending lines. Stream
 * copies run through the analysis tool and conform renders through the encoder, so the two logs
 * show which way was taken. Output goes to a part file beside the target first and gets the final
 * name by a rename after a probe has checked it, which is what the failure, rival and link tests
 * rely on.
 */
#include "base/text.h"
#include "base/tool_args.h"
#include "render/render.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>

#include "setup/context.h"
#include "media/encode.h"
#include "media/ffmpeg.h"
#include "support/fixtures.h"
#include "support/render_fixtures.h"

namespace vl {
namespace {

using Args = std::vector<std::string>;
using vltest::ClipKind;

// ASSERT macros need a void function, so a failed probe is recorded with EXPECT and the caller
// carries on with an empty MediaProbe.
MediaProbe probe_of(const std::string& path) {
  auto p = probe_media_with(vltest::stage_dir() + "/vl-probe", path);
  EXPECT_TRUE(p.ok()) << p.error();
  return p.ok() ? *p : MediaProbe{};
}

EncodeSource encode_source_of(const MediaProbe& p, bool source_codec = false) {
  return source_for_encode(false, source_codec, p);
}

// Stands in for a VideoToolbox-capable encoder: it takes the hardware arguments and encodes
// them with the matching software codec.
std::string fake_hardware_body() {
  // The shell expands the argument list once, before the loop starts. Each turn then drops the
  // front argument and appends its mapped form: a b c becomes b c A, then c A B, then A B C. After
  // the last turn every argument is mapped and the order is as before. The final exec hands the
  // tool's exit status straight to the caller.
  return "for a in \"$@\"; do shift; case \"$a\" in "
         "prores_videotoolbox) a=prores_ks;; hevc_videotoolbox) a=libx265;; "
         "h264_videotoolbox) a=libx264;; p210le) a=yuv422p10le;; p010le) a=yuv420p10le;; "
         "nv12) a=yuv420p;; main42210) a=main422-10;; esac; set -- \"$@\" \"$a\"; done; exec " +
         vltest::stage_dir() + "/vl-render \"$@\"";
}

// Runs the real FFmpeg with the value after `option` replaced by the shell expression `expr`
// of the old value $a (to produce wrong output on purpose).
std::string rewriting_body(const std::string& option, const std::string& expr) {
  // Arguments rotate as in the script above, while p remembers the previous one, so the match hits
  // the value right after the option. The expression is pasted in unquoted and must form one shell
  // word: $((a-3)) turns "-frames:v 50" into 47.
  return "p=''; for a in \"$@\"; do shift; if [ \"$p\" = '" + option + "' ]; then a=" + expr +
         "; fi; set -- \"$@\" \"$a\"; p=\"$a\"; done; exec " + vltest::stage_dir() +
         "/vl-render \"$@\"";
}

// in and out are seconds in the source, and speed is the source rate over the context rate. A copy
// row needs speed 1 and no expected duration, because both are compared for copies too; frames,
// pix_fmt and range are read only for conform rows.
struct TrimCase {
  const char* name;
  ClipKind kind;
  const char* rate;
  double in, out;
  bool source_codec;
  bool conformed;
  double speed;
  std::optional<double> expected;  // conform renders
  int frames;                      // conform renders
  Args streams;
  std::string pix_fmt;             // conform renders
  std::string range;               // "" when untagged
};

TEST(TrimRender, CopiesOrConformsByRate) {
  // Conform keeps every source frame and changes how long each one shows. One second at 50 fps is
  // 50 frames, which last 2.0 s at 25; one second at 29.97 gives 30 frames, or 1.2 s. At 23.976
  // the 50 frames take 2.0854 s, and the expected value is that rounded to milliseconds. The last
  // row goes the other way: 25 frames at 50 fps last 0.5 s.
  const TrimCase cases[] = {
      {"25 at 25 copies", ClipKind::Fps25, "25", 0.5, 1.5, false, false, 1, std::nullopt, 0,
       {"video"}, "", ""},
      {"25 with audio copies, audio stays", ClipKind::Fps25Audio, "25", 0.5, 1.5, false, false, 1,
       std::nullopt, 0, {"video", "audio"}, "", ""},
      {"29.97 at 29.97 copies", ClipKind::Fps2997, "29.97", 0.2, 1.4, false, false, 1,
       std::nullopt, 0, {"video", "audio"}, "", ""},
      {"50 at 25 conforms at half speed", ClipKind::Fps50, "25", 0.5, 1.5, false, true, 2, 2.0,
       50, {"video"}, "yuv422p10le", "tv"},
      {"29.97 at 25 conforms, audio dropped", ClipKind::Fps2997, "25", 0.5, 1.5, false, true,
       30000.0 / (1001 * 25), 1.2, 30, {"video"}, "yuv422p10le", ""},
      {"50 at 23.976", ClipKind::Fps50, "23.976", 0.0, 1.0, false, true, 50.0 * 1001 / 24000,
       2.085, 50, {"video"}, "yuv422p10le", "tv"},
      {"ProRes 10-bit 4:2:2 50 at 25", ClipKind::ProRes10, "25", 0.3, 1.3, false, true, 2, 2.0,
       50, {"video"}, "yuv422p10le", "tv"},
      {"full-range 10-bit 4:2:2 H.264 25 at 50 goes HEVC main10", ClipKind::H264Pc422, "50",
       0.0, 1.0,
       false, true, 0.5, 0.5, 25, {"video"}, "yuv420p10le", "pc"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string clip = vltest::tiny_clip(c.kind);
    auto enc = vltest::logging_ffmpeg("enc");
    auto ana = vltest::logging_ffmpeg("ana");
    auto ctx = vltest::render_context(c.rate, enc.path, ana.path);
    std::string dir = vltest::fresh_dir("trim");
    std::string out = dir + "/clip_trim.mov";
    MediaProbe p = probe_of(clip);
    auto r = render_trim(ctx, encode_source_of(p, c.source_codec), clip, out, p, c.in, c.out);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->conformed, c.conformed);
    EXPECT_DOUBLE_EQ(r->speed_ratio, c.speed);
    EXPECT_EQ(r->expected_duration, c.expected);
    EXPECT_EQ(vltest::list_dir(dir), Args{"clip_trim.mov"}) << "no part file stays";
    EXPECT_EQ(vltest::stream_types(out), c.streams);
    if (c.conformed) {
      EXPECT_EQ(vltest::count_frames(out), c.frames);
      EXPECT_EQ(vltest::video_entry(out, "pix_fmt"), c.pix_fmt);
      if (!c.range.empty()) {
        EXPECT_EQ(vltest::video_entry(out, "color_range"), c.range);
      }
      // No VideoToolbox here: version run, (4:2:2 capability probe,) hardware try, retry.
      EXPECT_EQ(enc.calls().size(), c.pix_fmt == "yuv420p10le" ? 4u : 3u);
      EXPECT_EQ(ctx.pending_lines, Args{std::string(kSoftwareRetryNotice)});
      EXPECT_TRUE(ana.calls().empty());
    } else {
      // A stream copy cannot cut inside a group of frames, so its length may differ from the
      // window; half the window is a bound that still catches a nearly empty file.
      EXPECT_GT(vltest::probed_duration(out), (c.out - c.in) / 2);
      EXPECT_TRUE(enc.calls().empty());
      EXPECT_EQ(ana.calls().size(), 1u);
      EXPECT_TRUE(ctx.pending_lines.empty());
    }
  }
}

TEST(TrimRender, ArgumentListsAreExact) {
  std::string dir = vltest::fresh_dir("trim-args");
  std::string out = dir + "/clip_trim.mov";
  // The part name holds the process id, so the expected path has to be built at run time.
  std::string part = dir + "/.clip_trim." + std::to_string(::getpid()) + ".part.mov";

  // Stream copy, rotation written back.
  {
    std::string clip = vltest::tiny_clip(ClipKind::Fps25);
    auto ana = vltest::logging_ffmpeg("ana");
    auto ctx = vltest::render_context("25", "", ana.path);
    MediaProbe p = probe_of(clip);
    EncodeSource src = encode_source_of(p);
    // A copy cannot turn pixels, so the angle must reach the output as metadata. The conform list
    // further down decodes with -autorotate and writes rotate=0 instead, or players would turn the
    // picture twice.
    src.rotation = 90;
    ASSERT_TRUE(render_trim(ctx, src, clip, out, p, 0.5, 1.5).ok());
    ASSERT_EQ(ana.calls().size(), 1u);
    EXPECT_EQ(ana.calls()[0],
              (Args{"-hide_banner", "-y", "-ss", "0.500", "-t", "1.000", "-i", clip, "-c",
                    "copy", "-avoid_negative_ts", "make_zero", "-map_metadata", "0",
                    "-metadata:s:v:0", "rotate=90", "-movflags", "+faststart+write_colr",
                    part}));
  }
  // Conform render: half a frame before frame 51, -itsscale, then the software retry.
  {
    std::string clip = vltest::tiny_clip(ClipKind::Fps50);
    auto enc = vltest::logging_ffmpeg("enc");
    auto ctx = vltest::render_context("25", enc.path);
    MediaProbe p = probe_of(clip);
    // At 50 fps, 1.02 s is the start of frame 51. Seeking 0.01 s earlier, to 1.010000, keeps
    // rounding from skipping that frame. The window of 0.48 s holds 24 frames, and 50 over 25
    // gives the -itsscale of 2.
    ASSERT_TRUE(render_trim(ctx, encode_source_of(p), clip, out, p, 1.02, 1.5).ok());
    auto calls = enc.calls();
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0], Args{"-version"});
    Args hw{"-hide_banner", "-y", "-ss", "1.010000", "-itsscale", "2", "-autorotate", "1",
            "-i", clip, "-vf",
            "setparams=range=tv:color_primaries=bt709:color_trc=bt709:colorspace=bt709", "-an",
            "-frames:v", "24", "-r", "25", "-avoid_negative_ts", "make_zero", "-c:v",
            "prores_videotoolbox", "-profile:v", "standard", "-pix_fmt", "p210le",
            "-color_primaries", "bt709", "-color_trc", "bt709", "-colorspace", "bt709",
            "-color_range", "tv", "-map_metadata", "0", "-metadata:s:v:0", "rotate=0",
            "-movflags", "+faststart+write_colr", part};
    EXPECT_EQ(calls[1], hw);
    // The retry must be exactly what select_encoder makes of the failed hardware list, so seek,
    // frame count and part path carry over.
    EXPECT_EQ(calls[2], *select_encoder(hw));
  }
  // 23.976 conform: rational rate and the track timescale; untagged source has no -vf.
  {
    std::string clip = vltest::tiny_clip(ClipKind::Fps2997);
    auto enc = vltest::logging_ffmpeg("enc");
    auto ctx = vltest::render_context("23.976", enc.path);
    MediaProbe p = probe_of(clip);
    ASSERT_TRUE(render_trim(ctx, encode_source_of(p), clip, out, p, 0.0, 1.0).ok());
    // Call 0 is the version run; call 1 is the first encode.
    Args hw = enc.calls()[1];
    Args want_tail{"-an", "-frames:v", "30", "-r", "24000/1001", "-video_track_timescale",
                   "24000", "-avoid_negative_ts", "make_zero", "-c:v", "prores_videotoolbox"};
    auto at = std::find(hw.begin(), hw.end(), "-an");
    ASSERT_NE(at, hw.end());
    // Only the slice from -an on is compared, as the head holds the clip path. With a timescale of
    // 24000 and a rate of 24000/1001, each frame lasts a whole 1001 ticks.
    EXPECT_EQ(Args(at, at + static_cast<long>(want_tail.size())), want_tail);
    EXPECT_EQ(std::find(hw.begin(), hw.end(), "-vf"), hw.end());
    // Index 5 follows -hide_banner, -y, -ss, its value and -itsscale; the 1001 cancels out,
    // leaving 30000/24000.
    EXPECT_EQ(hw[5], "1.25") << "itsscale of 30000/1001 to 24000/1001";
  }
}

TEST(TrimRender, TinyMomentRendersOneFrame) {
  std::string clip = vltest::tiny_clip(ClipKind::Fps50);
  auto ctx = vltest::render_context("25");
  std::string out = vltest::fresh_dir("trim") + "/clip_trim.mov";
  MediaProbe p = probe_of(clip);
  // Four milliseconds at 50 fps is 0.2 of a frame, which would round to none. The count is raised
  // to one, and one frame at 25 fps lasts 0.04 s.
  auto r = render_trim(ctx, encode_source_of(p), clip, out, p, 0.5, 0.504);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->expected_duration, 0.04);
  EXPECT_EQ(vltest::count_frames(out), 1);
}

TEST(TrimRender, HardwareEncoderSuccessTakesNoRetry) {
  std::string clip = vltest::tiny_clip(ClipKind::ProRes10);
  vltest::ToolScript hw("vt-enc", fake_hardware_body());
  auto ctx = vltest::render_context("25", hw.path);
  std::string out = vltest::fresh_dir("trim") + "/clip_trim.mov";
  MediaProbe p = probe_of(clip);
  auto r = render_trim(ctx, encode_source_of(p), clip, out, p, 0.0, 1.0);
  ASSERT_TRUE(r.ok()) << r.error();
  // The notice belongs to the software retry, so a hardware encode that works must leave the list
  // empty.
  EXPECT_TRUE(ctx.pending_lines.empty());
  ASSERT_EQ(hw.calls().size(), 2u);  // version run and the one hardware encode
  EXPECT_NE(std::find(hw.calls()[1].begin(), hw.calls()[1].end(), "prores_videotoolbox"),
            hw.calls()[1].end());
  EXPECT_EQ(vltest::count_frames(out), 50);
}

TEST(TrimBitrate, FromProbeRate) {
  // The wanted values fit 1.5 times the probed bit rate scaled by conform rate over source rate,
  // held between 40M and 150M. 100M at 50 fps becomes 50M at 25, then 75M; 20M would give 15M and
  // is raised to 40M; 400M would give 300M and is cut to 150M. With no usable bit rate or frame
  // rate, the upper limit is used.
  struct Case {
    double fps, bit_rate, conform;
    const char* want;
  } cases[] = {
      {50, 100e6, 25, "75M"}, {50, 20e6, 25, "40M"},  {50, 400e6, 25, "150M"},
      {50, 0, 25, "150M"},    {0, 100e6, 25, "150M"}, {std::nan(""), 100e6, 25, "150M"},
      {30000.0 / 1001, 50e6, 24000.0 / 1001, "60M"},
  };
  for (const auto& c : cases) {
    MediaProbe p;
    p.fps = c.fps;
    p.bit_rate = c.bit_rate;
    EXPECT_EQ(conform_bitrate(p, c.conform), c.want) << c.fps << " " << c.bit_rate;
  }
}

TEST(TrimPartPath, HiddenBesideOutputAndOwnedByTheProcess) {
  const std::string own = "." + std::to_string(::getpid());
  EXPECT_EQ(trim_part_path("trims/clip_trimB.mov"), "trims/.clip_trimB" + own + ".part.mov");
  // Only the .mov names gain ".part"; other names just get the process id. The extension stays
  // last because FFmpeg picks the container from it when no format is given. A bare name below
  // gets "./" in front, and the UTF-8 bytes of a folder name pass through unchanged.
  EXPECT_EQ(trim_part_path("/out/x.mp4"), "/out/.x" + own + ".mp4");
  EXPECT_EQ(trim_part_path("/out/x"), "/out/.x" + own);
  EXPECT_EQ(trim_part_path("x.mov"), "./.x" + own + ".part.mov");
  EXPECT_EQ(trim_part_path("/x.mov"), "/.x" + own + ".part.mov");
  EXPECT_EQ(trim_part_path("/a/A/B \xE2\x80\x94 trims/c_trim.mov"),
            "/a/A/B \xE2\x80\x94 trims/.c_trim" + own + ".part.mov");
}

// Trims land in the nested relative-dir folder ("A/B — trims") with their part file beside.
TEST(TrimRender, WritesIntoNestedRelativeDirFolder) {
  std::string clip = vltest::tiny_clip(ClipKind::Fps25);
  std::string base = vltest::fresh_dir("reldir") + "/footage/trims";
  std::string folder = base + "/A/B \xE2\x80\x94 trims";
  // render_trim does not create folders, so the test has to make the nested one first.
  ASSERT_EQ(vltest::run_process("mkdir", {"-p", folder}).status, 0);
  auto ana = vltest::logging_ffmpeg("ana");
  auto ctx = vltest::render_context("25", "", ana.path);
  MediaProbe p = probe_of(clip);
  std::string out = join_path({folder, "render-25_trimB.mov"});
  ASSERT_TRUE(render_trim(ctx, encode_source_of(p), clip, out, p, 0.2, 1.2).ok());
  // FFmpeg takes the output path as its last argument, so back() is the part file.
  EXPECT_EQ(ana.calls()[0].back(), folder + "/.render-25_trimB." + std::to_string(::getpid()) + ".part.mov");
  EXPECT_EQ(vltest::list_dir(folder), Args{"render-25_trimB.mov"});
}

// message_prefix must open the error text, while message_part may stand anywhere in it; the split
// lets a row skip text that varies, such as the exact rendered length. notices counts the
// software-retry lines left in the context.
struct FailCase {
  const char* name;
  ClipKind kind;
  const char* rate;
  double in, out;
  std::string encoder_body;   // "" keeps the real encoder
  std::string analysis_body;  // "" keeps the real analysis tool
  bool missing_probe;
  std::string message_prefix;
  std::string message_part;
  size_t notices;
};

// A failed render never replaces or removes the earlier good trim. The part file goes, except
// when it could not be probed: then it stays for the next attempt to remove.
TEST(TrimRender, FailuresKeepTheGoodTrimAndRemoveThePart) {
  // In the first row 47 frames instead of 50 last 1.88 s at 25 fps, so three missing frames are
  // enough to fail a conform. The second row lets -version succeed so that the failure comes from
  // the encodes; its stderr shows that line feeds become spaces and that a helper's name is masked
  // in the message. The short copy asks for 0.6 s but gets 0.1 s.
  const FailCase cases[] = {
      {"conform three frames short", ClipKind::Fps50, "25", 0.0, 1.0,
       rewriting_body("-frames:v", "$((a-3))"), "", false,
       "trim verify failed: rendered 1.88s, expected ~50 frames "
       "(previous good file, if any, left untouched)",
       "", 1},
      {"hardware and software encodes fail", ClipKind::Fps50, "25", 0.0, 1.0,
       "case \"$1\" in -version) exec " + vltest::stage_dir() +
           "/vl-render -version;; esac; echo 'a' >&2; echo 'Encoder vidstab broke' >&2; exit 1",
       "", false, "conform render failed: ", "a Encoder [helper] broke ", 1},
      {"encoder cannot start", ClipKind::Fps50, "25", 0.0, 1.0, "MISSING", "", false,
       "", "failed to start: ", 0},
      {"copy fails", ClipKind::Fps25, "25", 0.0, 1.0, "",
       "echo 'Invalid data found' >&2; exit 1", false, "copy trim failed: Invalid data found ",
       "", 0},
      {"copy comes out almost empty", ClipKind::Fps25, "25", 0.0, 0.6, "",
       rewriting_body("-t", "0.1"), false, "trim verify failed: rendered 0.1",
       "s, expected ~0.60s (previous good file, if any, left untouched)", 0},
      {"probe cannot start", ClipKind::Fps25, "25", 0.0, 1.0, "", "", true, "",
       "failed to start: ", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string clip = vltest::tiny_clip(c.kind);
    std::optional<vltest::ToolScript> enc, ana;
    std::string enc_path, ana_path;
    // MISSING is a marker of this table, not a script: a path that does not exist makes the start
    // itself fail, where a script could only exit with an error.
    if (c.encoder_body == "MISSING") {
      enc_path = "/nonexistent/vl-render";
    } else if (!c.encoder_body.empty()) {
      enc.emplace("enc", c.encoder_body);
      enc_path = enc->path;
    }
    if (!c.analysis_body.empty()) {
      ana.emplace("ana", c.analysis_body);
      ana_path = ana->path;
    }
    auto ctx = vltest::render_context(c.rate, enc_path, ana_path);
    // probe_of below uses its own path to the probe, so the source is still probed and only the
    // check inside render_trim fails.
    if (c.missing_probe) ctx.probe_program = "/nonexistent/vl-probe";
    std::string dir = vltest::fresh_dir("trim-fail");
    std::string out = dir + "/clip_trim.mov";
    // Plain text in place of media makes a replaced or truncated target show up at once.
    vltest::write_file(out, "GOOD");
    MediaProbe p = probe_of(clip);
    auto r = render_trim(ctx, encode_source_of(p), clip, out, p, c.in, c.out);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().rfind(c.message_prefix, 0), 0u) << r.error();
    EXPECT_NE(r.error().find(c.message_part), std::string::npos) << r.error();
    EXPECT_EQ(vltest::read_file(out), "GOOD");
    if (c.missing_probe) {
      EXPECT_EQ(vltest::list_dir(dir), (Args{".clip_trim." + std::to_string(::getpid()) + ".part.mov", "clip_trim.mov"}));
      // The next attempt clears the stale part file and succeeds.
      ctx.probe_program = vltest::stage_dir() + "/vl-probe";
      // The process id has not changed, so this attempt wants the very part name that the leftover
      // file occupies.
      auto again = render_trim(ctx, encode_source_of(p), clip, out, p, c.in, c.out);
      ASSERT_TRUE(again.ok()) << again.error();
    }
    // For the probe row this holds only after the second attempt has renamed its part file; the
    // other rows must have removed theirs on failure.
    EXPECT_EQ(vltest::list_dir(dir), Args{"clip_trim.mov"});
    // A notice appears only where an encode ran and failed before the retry; an encoder that
    // cannot start leaves none.
    EXPECT_EQ(ctx.pending_lines.size(), c.notices);
  }
}

// A rename that fails reports the system's message alone and leaves the part file in place.
TEST(TrimRender, RenameOntoAFolderFailsAndKeepsThePart) {
  std::string clip = vltest::tiny_clip(ClipKind::Fps25);
  std::string dir = vltest::fresh_dir("trim-fail");
  std::string out = dir + "/clip_trim.mov";
  // A file cannot be renamed onto a folder, so the copy and its check succeed and only the last
  // step fails.
  ASSERT_EQ(::mkdir(out.c_str(), 0755), 0);
  vltest::write_file(out + "/keep", "x");
  auto ctx = vltest::render_context("25");
  MediaProbe p = probe_of(clip);
  auto r = render_trim(ctx, encode_source_of(p), clip, out, p, 0.0, 1.0);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Is a directory");
  EXPECT_EQ(vltest::list_dir(dir), (Args{".clip_trim." + std::to_string(::getpid()) + ".part.mov", "clip_trim.mov"}));
  // The part left behind is a finished, readable trim, not just an empty claimed file.
  EXPECT_GT(probe_of(trim_part_path(out)).duration, 0.3);
  EXPECT_EQ(vltest::read_file(out + "/keep"), "x");
}

// Another process rendering the same output (a second engine or instance) claims its part file
// and writes half a trim into it just after ours is written: what is checked and renamed is
// still ours, never the other's half-written file.
TEST(TrimRender, AnotherRenderOfTheSameOutputIsNeverTakenForOurs) {
  std::string clip = vltest::tiny_clip(ClipKind::Fps25);
  std::string dir = vltest::fresh_dir("trim-rival");
  // The signal files get their own folder so that the final listing of the output folder shows
  // render files only.
  std::string signals = vltest::fresh_dir("trim-rival-signals");
  std::string out = dir + "/clip_trim.mov";
  MediaProbe p = probe_of(clip);
  {
    // An undisturbed render supplies the reference size and the bytes for the half-written file.
    // Its output is then unlinked, so the second render has to produce its own.
    auto ctx = vltest::render_context("25");
    ASSERT_TRUE(render_trim(ctx, encode_source_of(p), clip, out, p, 0.0, 1.5).ok());
  }
  const std::string complete = vltest::read_file(out);
  const std::string partial = complete.substr(0, complete.size() / 2);
  ASSERT_EQ(::unlink(out.c_str()), 0);

  // Our copy run ends, then waits until the other render has claimed and written its part.
  vltest::ToolScript copy("ana", "'" + vltest::stage_dir() + "/vl-analysis' \"$@\" || exit $?\n: > '" + signals +
                                     "/ours-done'\ni=0\nwhile [ ! -e '" + signals +
                                     "/rival-done' ] && [ $i -lt 12000 ]; do sleep 0.01; i=$((i+1)); done\n");
  // The rival starts before our render and polls for ours-done. Our copy script creates that file
  // after its FFmpeg run, then waits for rival-done, so the rival writes between our copy and our
  // check. Both waits end after about 120 s (120000 times 1 ms, 12000 times 10 ms), so a lost
  // partner cannot hang the test.
  const pid_t rival = ::fork();
  ASSERT_GE(rival, 0);
  if (rival == 0) {
    for (int i = 0; i < 120000 && ::access((signals + "/ours-done").c_str(), F_OK) != 0; ++i) ::usleep(1000);
    // Computed in the child, so the name carries the child's process id and differs from ours.
    const std::string part = trim_part_path(out);
    // The rival-done signal is created whether or not the claim succeeds; otherwise our copy
    // script would sit out its whole wait.
    if (claim_part_file(part).ok()) {
      // Without O_CREAT this opens only a file that the claim has already made.
      int fd = ::open(part.c_str(), O_WRONLY | O_CLOEXEC);
      if (fd >= 0) {
        (void)!::write(fd, partial.data(), partial.size());
        ::close(fd);
      }
    }
    ::close(::open((signals + "/rival-done").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
    ::_exit(0);
  }
  auto ctx = vltest::render_context("25", "", copy.path);
  auto r = render_trim(ctx, encode_source_of(p), clip, out, p, 0.0, 1.5);
  int status = 0;
  // The child is reaped before the render result is asserted, so a failed render leaves no process
  // behind.
  ASSERT_EQ(::waitpid(rival, &status, 0), rival);
  ASSERT_TRUE(r.ok()) << r.error();
  const std::string written = vltest::read_file(out);
  EXPECT_NE(written, partial);
  EXPECT_EQ(written.size(), complete.size());
  // The other render's part file is its own, beside ours, until it renames or removes it.
  EXPECT_EQ(vltest::list_dir(dir), (Args{".clip_trim." + std::to_string(rival) + ".part.mov", "clip_trim.mov"}));
}

// A symbolic link planted at the part name is replaced, never written through.
TEST(TrimRender, PartNameNeverFollowsALink) {
  std::string clip = vltest::tiny_clip(ClipKind::Fps50);
  std::string dir = vltest::fresh_dir("trim-link");
  std::string victim = vltest::fresh_dir("victim") + "/precious.txt";
  vltest::write_file(victim, "precious");
  std::string out = dir + "/clip_trim.mov";
  // The link is made by the process that renders, so its name matches the part path exactly;
  // opening it for writing in the usual way would empty the victim file.
  ASSERT_EQ(::symlink(victim.c_str(), trim_part_path(dir + "/clip_trim.mov").c_str()), 0);
  auto ctx = vltest::render_context("25");
  MediaProbe p = probe_of(clip);
  auto r = render_trim(ctx, encode_source_of(p), clip, out, p, 0.0, 0.5);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(vltest::read_file(victim), "precious");
  struct stat st {};
  // lstat looks at the name itself, so a link renamed into place would be seen as a link, not as
  // the regular file behind it.
  ASSERT_EQ(::lstat(out.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(vltest::list_dir(dir), Args{"clip_trim.mov"});
}


// The copy decision allows 0.02 fps of difference; a probe without a rate copies too.
TEST(TrimRender, CopyWithinRateTolerance) {
  std::string clip = vltest::tiny_clip(ClipKind::Fps25);
  struct Case {
    double fps;
    bool copies;
  } cases[] = {{25.01, true}, {24.98, true}, {std::nan(""), true}, {25.03, false}};
  // 24.98 sits on the 0.02 limit and must still copy, while 25.03 is past it and goes to the
  // encoder, leaving the analysis log empty.
  for (const auto& c : cases) {
    auto ana = vltest::logging_ffmpeg("ana");
    auto ctx = vltest::render_context("25", "", ana.path);
    MediaProbe p = probe_of(clip);
    // Only the probe is altered and the clip stays at 25 fps, so the choice depends on the rate
    // handed in.
    p.fps = c.fps;
    std::string out = vltest::fresh_dir("trim") + "/t.mov";
    auto r = render_trim(ctx, encode_source_of(p), clip, out, p, 0.0, 1.0);
    ASSERT_TRUE(r.ok()) << c.fps << ": " << r.error();
    EXPECT_EQ(!r->conformed, c.copies) << c.fps;
    EXPECT_EQ(ana.calls().size(), c.copies ? 1u : 0u) << c.fps;
  }
}


TEST(TrimRender, MissingTrimsFolderFailsBeforeAnyRun) {
  std::string clip = vltest::tiny_clip(ClipKind::Fps25);
  auto ana = vltest::logging_ffmpeg("ana");
  auto ctx = vltest::render_context("25", "", ana.path);
  std::string out = vltest::fresh_dir("trim") + "/missing/clip_trim.mov";
  MediaProbe p = probe_of(clip);
  auto r = render_trim(ctx, encode_source_of(p), clip, out, p, 0.0, 1.0);
  ASSERT_FALSE(r.ok());
  // The part file is claimed before a tool starts, so the error names the part path and the log
  // stays empty.
  EXPECT_EQ(r.error(), "could not create " + trim_part_path(out) + ": No such file or directory");
  EXPECT_TRUE(ana.calls().empty());
}

}  // namespace
}  // namespace vl

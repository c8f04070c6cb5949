#include "render/qcfix.h"
#include "render/render.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>

#include "setup/context.h"
#include "media/encode.h"
#include "media/ffmpeg.h"
#include "base/jsnum.h"
#include "measure/measure.h"
#include "curve/pick_types.h"
#include "support/fixtures.h"
#include "support/render_fixtures.h"

namespace vl {
namespace {

using Args = std::vector<std::string>;
using vltest::ClipKind;

TEST(QcResultHeight, EvenHeightAtAnalysisWidth) {
  EXPECT_EQ(qc_result_height(1280, 1920, 1080), 720);
  EXPECT_EQ(qc_result_height(1280, 1280, 536), 536);
  EXPECT_EQ(qc_result_height(320, 320, 180), 180);
  // Rounding happens on half the height, which is then doubled, so the result is even even when
  // the exact height is not.
  EXPECT_EQ(qc_result_height(1280, 1920, 818), 546);  // 545.33 → 272.67 → 273 → 546
}

TEST(KeyframeLines, SideDataLinesDoNotCountAsZero) {
  // Frames with side data print "t," and then empty lines.
  EXPECT_EQ(parse_keyframe_lines("0.000000,\n\n\n\n\n1.000000,\n\n\n\n2.000000,\n\n\n\n"),
            (std::vector<double>{0, 1, 2}));
  EXPECT_EQ(parse_keyframe_lines("9.960000\n10.010000\n"), (std::vector<double>{9.96, 10.01}));
  // Only the text before the first comma is read as a time; lines where that is blank or not a
  // number are dropped instead of becoming 0, which would look like a key frame at the start.
  EXPECT_EQ(parse_keyframe_lines("N/A,\n\nx\n  \n3.5,side\n"), (std::vector<double>{3.5}));
  EXPECT_TRUE(parse_keyframe_lines("").empty());
}

TEST(KeyframeOrigin, LatestKeyframeNotAfterIn) {
  // Real key frames of an HDR10 x265 clip (side data on every key frame): 0, 1 and 2 s.
  std::string clip = vltest::tiny_clip(ClipKind::HevcHdr);
  ASSERT_EQ(vltest::keyframe_times(clip), (std::vector<double>{0, 1, 2}));
  auto ctx = vltest::render_context("25");
  struct Case {
    // A key frame slightly after the cut still counts: 1.99 takes the one at 2.0 (0.01 s later),
    // but 1.97 falls back to 1.0 because 0.03 s is too far.
    double in;
    std::optional<double> want;
  } cases[] = {{2.0, 2.0}, {2.1, 2.0}, {1.99, 2.0}, {1.5, 1.0}, {0.3, 0.0}, {1.97, 1.0}};
  for (const auto& c : cases) EXPECT_EQ(trim_keyframe_origin(ctx, clip, c.in), c.want) << c.in;

  // The probe's arguments, and the example of keys at 9.96 and 10.01 for in = 10.
  vltest::ToolScript probe("probe", "printf '9.960000,\\n\\n10.010000,\\n\\n\\n10.200000,\\n'");
  ctx.probe_program = probe.path;
  EXPECT_EQ(trim_keyframe_origin(ctx, "/c.mov", 10.0), std::optional<double>(10.01));
  // The probe reads from 2.5 s before the cut to 0.05 s after it. That end is wider than the
  // accepted lateness, so a time the probe returns can still be rejected.
  EXPECT_EQ(probe.calls()[0],
            (Args{"-v", "error", "-select_streams", "v:0", "-skip_frame", "nokey",
                  "-read_intervals", "7.500%10.050", "-show_entries", "frame=pts_time", "-of",
                  "csv=p=0", "/c.mov"}));
  // A probe that cannot start gives no value, which stays distinct from a real key frame at 0.
  ctx.probe_program = "/nonexistent/vl-probe";
  EXPECT_EQ(trim_keyframe_origin(ctx, clip, 2.0), std::nullopt);
}

// A fresh copy of a 2 s, 25 fps trim with audio.
std::string fresh_trim(const std::string& dir) {
  std::string trim = dir + "/clip_trim.mov";
  // The pass replaces its trim in place, so each test works on its own copy and can compare the
  // bytes afterwards.
  vltest::write_file(trim, vltest::read_file(vltest::tiny_clip(ClipKind::Fps25Audio)));
  return trim;
}

EncodeSource source_of(const std::string& path) {
  auto p = probe_media_with(vltest::stage_dir() + "/vl-probe", path);
  EXPECT_TRUE(p.ok());
  return source_for_encode(false, false, *p);
}

// The start counts from the front and the exclusive end from the back, so a case need not know how
// many frames were measured. With 50 frames, window(10, 0) is [10, 50) and window(0, 12) is [0,
// 38).
QcPicker window(int64_t first, int64_t end_from_back) {
  return [=](const std::vector<AnalysisFrame>& frames, double) {
    return QcWindow{first, static_cast<int64_t>(frames.size()) - end_from_back};
  };
}

// At 25 fps, 7 frames (0.28 s) of junk at each end are tolerated, while 10 at the head (0.40 s) or
// 12 at the tail (0.48 s) cause a re-cut. Keeping [10, 32) would leave 22 frames, 0.88 s, which is
// too short to cut automatically.
TEST(QcFix, CleanFixedOrReviewByPickedWindow) {
  struct Case {
    const char* name;
    QcPicker pick;
    std::string verdict;
    double head;
  } cases[] = {
      {"0.28 s in, 0.28 s short of the end: clean", window(7, 7), "clean", 0},
      {"0.40 s head: re-cut", window(10, 0), "fixed", 0.4},
      {"tail junk: re-cut", window(0, 12), "fixed", 0},
      {"0.88 s left: review", [](const std::vector<AnalysisFrame>&, double) {
         return QcWindow{10, 32};
       }, "review", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string dir = vltest::fresh_dir("qc");
    std::string trim = fresh_trim(dir);
    std::string before = vltest::read_file(trim);
    auto enc = vltest::logging_ffmpeg("enc");
    auto ctx = vltest::render_context("25", enc.path);
    size_t n = 0;
    // Records the measured frame count, from which the expected end and tail cut are worked out
    // below.
    QcPicker counting = [&](const std::vector<AnalysisFrame>& frames, double A) {
      n = frames.size();
      return c.pick(frames, A);
    };
    auto r = render_qc_fix_with(ctx, source_of(trim), trim, 1280, counting);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->verdict, c.verdict);
    EXPECT_EQ(vltest::list_dir(dir), Args{"clip_trim.mov"}) << "no result or re-cut file stays";
    ASSERT_GT(n, 40u);
    if (c.verdict != "fixed") {
      EXPECT_EQ(vltest::read_file(trim), before);
      // Not even the version query runs, so the verdict is settled before the encoder is touched.
      EXPECT_TRUE(enc.calls().empty()) << "nothing is rendered";
      continue;
    }
    // Blank frames suffice here because these pickers look only at the number of frames, never at
    // their content.
    QcWindow w = c.pick(std::vector<AnalysisFrame>(n), 0);
    double start = w.first / 25.0, end = w.end / 25.0;
    EXPECT_DOUBLE_EQ(r->head_cut, c.head);
    EXPECT_DOUBLE_EQ(r->tail_cut, round_fixed(2, n / 25.0 - end));
    EXPECT_DOUBLE_EQ(r->new_start, round_fixed(3, start));
    EXPECT_DOUBLE_EQ(r->new_end, round_fixed(3, end));
    EXPECT_NEAR(vltest::probed_duration(trim), end - start, 0.05);
    // The source trim has audio; the re-cut drops it through -an.
    EXPECT_EQ(vltest::stream_types(trim), Args{"video"});
    ASSERT_EQ(enc.calls().size(), 3u);  // version run, hardware try, software retry
    Args hw = enc.calls()[1];
    // The first ten arguments end with the input. Seek and duration stand before -i, so they apply
    // to reading the trim and not to the output.
    Args head(hw.begin(), hw.begin() + 10);
    EXPECT_EQ(head, (Args{"-hide_banner", "-y", "-ss", format_js_fixed(start, 3), "-t",
                          format_js_fixed(end - start, 3), "-autorotate", "1", "-i", trim}));
    // The output goes to a part file beside the trim, since the trim is still being read as the
    // input.
    Args tail(hw.begin() + 10, hw.end());
    EXPECT_EQ(tail, (Args{"-c:v", "prores_videotoolbox", "-profile:v", "standard", "-pix_fmt",
                          "p210le", "-an", "-map_metadata", "0", "-metadata:s:v:0", "rotate=0",
                          "-movflags", "+faststart+write_colr", vl::trim_part_path(trim, "qcfix.part")}));
    EXPECT_EQ(ctx.pending_lines, Args{std::string(kSoftwareRetryNotice)});
  }
}

// A re-cut that fails, or that ran but came out short (checked before the rename), never
// replaces the trim: it stays for review.
TEST(QcFix, FailedOrShortReCutLeavesTheTrimAndMarksReview) {
  struct Case {
    const char* name;
    std::string encoder;
    // A failed hardware try adds the retry notice before software fails too. The short encoder
    // exits with success on its first try, so there is no retry and no notice, and only the length
    // check can catch it. Its loop leaves the last argument, the output path, in $last.
    size_t notices;
  } cases[] = {
      {"the encoder fails", "case \"$1\" in -version) echo 'ffmpeg version 5.1';; *) exit 1;; esac", 1},
      {"0.4 s written where 1.6 s were asked for",
       "case \"$1\" in -version) echo 'ffmpeg version 5.1';; *) for last; do :; done; exec '" + vltest::stage_dir() +
           "/vl-render' -v error -y -f lavfi -i testsrc=d=0.4:s=320x180:r=25 -c:v mpeg4 -f mov \"$last\";; esac",
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string dir = vltest::fresh_dir("qc");
    std::string trim = fresh_trim(dir);
    std::string before = vltest::read_file(trim);
    vltest::ToolScript enc("enc", c.encoder);
    auto ctx = vltest::render_context("25", enc.path);
    auto r = render_qc_fix_with(ctx, source_of(trim), trim, 1280, window(10, 0));
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->verdict, "review");
    EXPECT_EQ(vltest::read_file(trim), before);
    EXPECT_EQ(vltest::list_dir(dir), Args{"clip_trim.mov"});
    EXPECT_EQ(ctx.pending_lines.size(), c.notices);
  }

  std::string dir = vltest::fresh_dir("qc");
  std::string trim = fresh_trim(dir);
  std::string before = vltest::read_file(trim);
  auto ctx = vltest::render_context("25", "/nonexistent/vl-render");
  // An encoder that cannot be started is returned as an error, unlike one that runs and fails,
  // which gives the verdict "review".
  auto missing = render_qc_fix_with(ctx, source_of(trim), trim, 1280, window(10, 0));
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error().find("failed to start"), std::string::npos);
  EXPECT_EQ(vltest::read_file(trim), before);
  EXPECT_EQ(vltest::list_dir(dir), Args{"clip_trim.mov"});
}

TEST(QcFix, ProbeOrMeasureFailureLeavesTheTrim) {
  std::string dir = vltest::fresh_dir("qc");
  std::string trim = fresh_trim(dir);
  std::string before = vltest::read_file(trim);
  auto ctx = vltest::render_context("25");
  ctx.probe_program = "/nonexistent/vl-probe";
  auto r = render_qc_fix_with(ctx, source_of(trim), trim, 1280, window(10, 0));
  EXPECT_FALSE(r.ok());

  // This time the probe works and the analysis program is what cannot start.
  auto ctx2 = vltest::render_context("25", "", "/nonexistent/vl-analysis");
  auto r2 = render_qc_fix_with(ctx2, source_of(trim), trim, 1280, window(10, 0));
  EXPECT_FALSE(r2.ok());
  EXPECT_EQ(vltest::read_file(trim), before);
  EXPECT_EQ(vltest::list_dir(dir), Args{"clip_trim.mov"});
}

TEST(QcFix, ReCutNameNeverFollowsALink) {
  std::string dir = vltest::fresh_dir("qc");
  std::string trim = fresh_trim(dir);
  std::string victim = vltest::fresh_dir("victim") + "/precious.txt";
  vltest::write_file(victim, "precious");
  // The link sits exactly where the part file will be written. An encoder opening that path with
  // -y would write through it and overwrite the target, so the link has to be gone before
  // encoding.
  ASSERT_EQ(::symlink(victim.c_str(), (vl::trim_part_path(trim, "qcfix.part")).c_str()), 0);
  auto ctx = vltest::render_context("25");
  auto r = render_qc_fix_with(ctx, source_of(trim), trim, 1280, window(10, 0));
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->verdict, "fixed");
  EXPECT_EQ(vltest::read_file(victim), "precious");
  EXPECT_EQ(vltest::list_dir(dir), Args{"clip_trim.mov"});
}


// The whole pass with the engine's own measurement, curve and picker: a trim whose first
// second shakes hard is re-cut behind the shake.
TEST(QcFix, RealPickCutsAShakyHead) {
  std::string dir = vltest::fresh_dir("qc-real");
  std::string trim = dir + "/clip_trim.mov";
  vltest::write_file(trim, vltest::read_file(vltest::tiny_clip(ClipKind::ShakyHead)));
  auto ctx = vltest::render_context("25");
  PickParams params;
  params.minWindowSeconds = 2.0;
  auto r = render_qc_fix(ctx, source_of(trim), trim, params, 1280);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->verdict, "fixed");
  // The bound leaves 0.1 s of slack, as the picked edge need not fall exactly on the end of the
  // shake.
  EXPECT_GE(r->head_cut, 0.9) << "the shaky second is gone";
  EXPECT_GE(r->new_end - r->new_start, 1.0);
  EXPECT_NEAR(vltest::probed_duration(trim), r->new_end - r->new_start, 0.05);
  EXPECT_EQ(vltest::list_dir(dir), std::vector<std::string>{"clip_trim.mov"});
}

}  // namespace
}  // namespace vl

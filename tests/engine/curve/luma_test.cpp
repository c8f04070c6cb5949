/*
 * Checks how keyframe brightness rows are parsed from the decoder's text output, written to and
 * read from JSON, measured on a generated clip and kept in a cache file. The tests build on one
 * another: parsing and JSON are checked on fixed text, then luma_keyframes on real decoding, then
 * cached_luma_rows, whose file must equal the JSON of the measured rows. A row holds time,
 * average, high, maximum, low and minimum in that order, and a value that was not measured is
 * empty.
 */
#include "curve/luma.h"

#include <gtest/gtest.h>

#include <cmath>

#include "media/cache.h"
#include "setup/context.h"
#include "support/fixtures.h"

namespace vl {
namespace {

using Row = LumaKeyframe;
constexpr std::nullopt_t none = std::nullopt;

// A row is finished by YMAX, but only once an average is known. Frame 1 therefore passes over its
// first YMAX of 235 and closes with 230, and frame 2, whose average is no number, yields no row.
// UMAX must not be taken for YMAX.
TEST(LumaOutput, KeyframesCloseOnTheirMaximum) {
  const char* text =
      "lavfi.signalstats.YAVG=50\n"  // before any keyframe: ignored
      "frame:0    pts:0       pts_time:0\n"
      "lavfi.signalstats.YMIN=16\n"
      "lavfi.signalstats.YLOW=20\n"
      "lavfi.signalstats.YAVG=100.5\n"
      "lavfi.signalstats.YHIGH=200\n"
      "lavfi.signalstats.YMAX=235\n"
      "lavfi.signalstats.UMAX=240\n"
      "frame:1    pts:1024    pts_time:2.002\n"
      "lavfi.signalstats.YMIN=16\n"
      "lavfi.signalstats.YMAX=235\n"  // no average yet: stays open
      "lavfi.signalstats.YAVG=90\n"
      "lavfi.signalstats.YMAX=230\n"
      "frame:2    pts:2048    pts_time:4.004\n"
      "lavfi.signalstats.YAVG=x\n"  // no number
      "lavfi.signalstats.YMAX=230\n";
  std::vector<Row> rows = parse_luma_output(text);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0], (Row{0.0, 100.5, 200.0, 235.0, 20.0, 16.0}));
  EXPECT_EQ(rows[1], (Row{2.002, 90.0, none, 230.0, none, 16.0}));
}

TEST(LumaCacheText, ArraysOfNumbersAndNulls) {
  std::vector<Row> rows = {Row{0.0, 100.5, none, 235.0, 20.0, 16.0}, Row{}};
  EXPECT_EQ(luma_rows_json(rows), "[[0,100.5,null,235,20,16],[]]");
  auto back = luma_rows_from_json(luma_rows_json(rows));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, rows);

  // Values that are not numbers become empty but keep their place, so the 2 stays in the fifth
  // column. Elements that are not arrays turn into empty rows, which keeps the row count.
  auto mixed = luma_rows_from_json("[[1,\"x\",true,null,2], 5, {\"a\":1}]");
  ASSERT_TRUE(mixed);
  EXPECT_EQ(*mixed, (std::vector<Row>{Row{1.0, none, none, none, 2.0}, Row{}, Row{}}));

  // Only a wrong outer type or broken JSON rejects the whole text.
  EXPECT_FALSE(luma_rows_from_json("{\"rows\":[]}"));
  EXPECT_FALSE(luma_rows_from_json("[[1,2]"));
}

// The picture is synthetic, so no media file is needed. A group size of 25 at 25 fps puts the
// keyframes at 0 s and 1 s.
std::string keyframe_clip() {
  // 2 s at 25 fps with a keyframe every second.
  return vltest::make_clip("curve_luma_keyframes.mp4",
                           {"-f", "lavfi", "-i", "testsrc2=s=160x90:d=2:r=25", "-g", "25", "-pix_fmt", "yuv420p"});
}

EngineRunContext analysis_context() {
  EngineRunContext ctx;
  ctx.analysis_program = vltest::stage_dir() + "/vl-analysis";
  return ctx;
}

TEST(LumaKeyframes, MeasuresEveryKeyframe) {
  EngineRunContext ctx = analysis_context();
  auto rows = luma_keyframes(ctx, keyframe_clip());
  ASSERT_TRUE(rows.ok()) << rows.error();
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[0][0], 0.0);
  EXPECT_EQ((*rows)[1][0], 1.0);
  for (const Row& r : *rows) {
    ASSERT_EQ(r.size(), 6u);
    // Must stop the test on an empty value, since the lines below dereference the columns without
    // checking.
    for (const auto& v : r) ASSERT_TRUE(v.has_value());
    EXPECT_GT(*r[1], 16);
    EXPECT_LE(*r[1], *r[3]);  // average <= maximum
  }
}

// A file that cannot be decoded is a valid result with no rows, while a program that cannot be
// started is an error. Callers can thus tell bad input from a broken setup.
TEST(LumaKeyframes, FailedDecodeGivesNoKeyframesMissingProgramAnError) {
  EngineRunContext ctx = analysis_context();
  std::string dir = vltest::fresh_dir("luma");
  std::string notVideo = dir + "/notes.mov";
  vltest::write_file(notVideo, "not a video");
  auto rows = luma_keyframes(ctx, notVideo);
  ASSERT_TRUE(rows.ok()) << rows.error();
  EXPECT_TRUE(rows->empty());

  ctx.analysis_program = dir + "/missing-ffmpeg";
  EXPECT_FALSE(luma_keyframes(ctx, keyframe_clip()).ok());
}

TEST(LumaCache, StoresReusesAndReplacesBadFiles) {
  std::string clip = keyframe_clip();
  std::string cache = vltest::fresh_dir("luma-cache");
  auto stamp = file_stamp(clip);
  ASSERT_TRUE(stamp.ok());
  // Rebuilds the cache path from the file stamp and the "|luma-v1" suffix. Changing that suffix in
  // the engine moves the file, and the existence check below then fails.
  std::string path = cache_file_path(cache, cache_key_hash(file_stamp_key(*stamp) + "|luma-v1"), ".luma.json");

  EngineRunContext ctx = analysis_context();
  auto measured = cached_luma_rows(ctx, clip, cache, false);
  ASSERT_TRUE(measured.ok());
  ASSERT_TRUE(vltest::file_exists(path));
  EXPECT_EQ(vltest::read_file(path), luma_rows_json(*measured));

  // A cached file is used as it stands (no decoder needed).
  vltest::write_file(path, "[[0,42]]");
  EngineRunContext broken = analysis_context();
  // With no program to run, a fresh measurement would return an error, so success proves that the
  // rows came from the file.
  broken.analysis_program = cache + "/missing-ffmpeg";
  auto cached = cached_luma_rows(broken, clip, cache, false);
  ASSERT_TRUE(cached.ok());
  EXPECT_EQ(*cached, (std::vector<Row>{Row{0.0, 42.0}}));

  // A JSON object instead of an array is replaced by a fresh measurement.
  vltest::write_file(path, "{\"rows\":[[0,42]]}");
  auto fresh = cached_luma_rows(ctx, clip, cache, false);
  ASSERT_TRUE(fresh.ok());
  EXPECT_EQ(*fresh, *measured);
  EXPECT_EQ(vltest::read_file(path), luma_rows_json(*measured));

  // Caches off: measured, the file is not touched.
  vltest::write_file(path, "[[0,42]]");
  auto off = cached_luma_rows(ctx, clip, cache, true);
  ASSERT_TRUE(off.ok());
  EXPECT_EQ(*off, *measured);
  // The planted row is still there, so with caches off the file is neither read nor overwritten.
  EXPECT_EQ(vltest::read_file(path), "[[0,42]]");
}

}  // namespace
}  // namespace vl

// vl-probe answers condensed into probe records.
#include <gtest/gtest.h>

#include <cmath>

#include "setup/context.h"
#include "media/media.h"
#include "support/fixtures.h"

namespace vl {
namespace {

// EXPECT is used because the fatal ASSERT macros need a function returning void; after a failure
// the caller goes on with a default record.
MediaProbe read(const std::string& text) {
  auto r = read_probe_output(text);
  EXPECT_TRUE(r.ok()) << r.error();
  return r.ok() ? r.value() : MediaProbe{};
}

TEST(MediaProbeRead, RatesSizesAndRotation) {
  struct Case {
    const char* name;
    std::string json;
    std::string rate;
    double fps, width, height;
  };
  // Missing or unusable rates end at 25/1 and missing sizes at 1920x1080. A width of 0 counts as
  // missing, while the text "720" is read as a number. The rotation results fit rounding rotation
  // / 90 with halves upward and swapping on an odd result: 45 gives 0.5, then 1, and swaps; -45
  // gives -0.5, then 0, and keeps.
  std::vector<Case> cases = {
      {"avg 0/0 falls back to r_frame_rate",
       R"({"streams":[{"avg_frame_rate":"0/0","r_frame_rate":"24000/1001"}]})", "24000/1001",
       23.976023976023978, 1920, 1080},
      {"no rates", R"({"streams":[{}]})", "25/1", 25, 1920, 1080},
      {"rate without slash", R"({"streams":[{"avg_frame_rate":"30"}]})", "25/1", 25, 1920, 1080},
      {"60/2 stays", R"({"streams":[{"avg_frame_rate":"60/2"}]})", "60/2", 30, 1920, 1080},
      {"rotation -90 swaps",
       R"({"streams":[{"width":1920,"height":1080,"side_data_list":[{"rotation":-90}]}]})",
       "25/1", 25, 1080, 1920},
      {"rotation 180 keeps",
       R"({"streams":[{"width":1920,"height":1080,"side_data_list":[{"x":1},{"rotation":180}]}]})",
       "25/1", 25, 1920, 1080},
      {"rotation 45 swaps", R"({"streams":[{"width":640,"height":360,"side_data_list":[{"rotation":45}]}]})",
       "25/1", 25, 360, 640},
      {"rotation -45 keeps", R"({"streams":[{"width":640,"height":360,"side_data_list":[{"rotation":-45}]}]})",
       "25/1", 25, 640, 360},
      {"width 0 and text width", R"({"streams":[{"width":0,"height":"720"}]})", "25/1", 25, 1920, 720},
      {"empty output", "", "25/1", 25, 1920, 1080},
  };
  for (const auto& c : cases) {
    MediaProbe p = read(c.json);
    EXPECT_EQ(p.rate_text, c.rate) << c.name;
    EXPECT_EQ(p.fps, c.fps) << c.name;
    EXPECT_EQ(p.width, c.width) << c.name;
    EXPECT_EQ(p.height, c.height) << c.name;
  }
}

// A zero or negative rate is an error only when no other rate field helps. The form 0/0 counts as
// no rate: after "0/1" it leads to the default 25/1, whereas "0/5" fails because it has a
// denominator.
TEST(MediaProbeRead, ImpossibleValuesFailNamingFieldAndFile) {
  struct Case {
    const char* stream;
    const char* error;  // empty: read, with the rate below
    const char* rate;
  } cases[] = {
      {R"("avg_frame_rate":"0/1")", R"(avg_frame_rate "0/1")", ""},
      {R"("avg_frame_rate":"-25/1")", R"(avg_frame_rate "-25/1")", ""},
      {R"("avg_frame_rate":"abc/1")", R"(avg_frame_rate "abc/1")", ""},
      {R"("avg_frame_rate":"1e999/1")", R"(avg_frame_rate "1e999/1")", ""},
      // Another rate field is the fallback; the default where the rate has no denominator.
      {R"("avg_frame_rate":"0/1","r_frame_rate":"30/1")", "", "30/1"},
      {R"("avg_frame_rate":"-25/1","r_frame_rate":"-25/1")", R"(r_frame_rate "-25/1")", ""},
      {R"("avg_frame_rate":"0/1","r_frame_rate":"0/0")", "", "25/1"},
      {R"("r_frame_rate":"0/5")", R"(r_frame_rate "0/5")", ""},
      {R"("width":"abc","height":360)", R"(width "abc")", ""},
      {R"("width":-640,"height":360)", "width -640", ""},
      {R"("width":640,"height":"-1")", R"(height "-1")", ""},
      {R"("width":640,"height":[360])", "height [360]", ""},
      {R"("width":1e999,"height":360)", "width Infinity", ""},
      {R"("width":640,"height":360,"side_data_list":[{"rotation":90}])", "", "25/1"},
  };
  for (const auto& c : cases) {
    std::string json = std::string(R"({"streams":[{)") + c.stream + "}]}";
    // The path contains a space and is expected in the message as it is, without quotes.
    auto r = read_probe_output(json, "/in/clip 1.mov");
    if (*c.error == '\0') {
      ASSERT_TRUE(r.ok()) << c.stream << ": " << r.error();
      EXPECT_EQ(r->rate_text, c.rate) << c.stream;
      continue;
    }
    ASSERT_FALSE(r.ok()) << c.stream;
    // The offending value appears in its JSON form, so text keeps its quotes and a number does
    // not. The number 1e999 overflows a double and is shown as Infinity.
    EXPECT_EQ(r.error(), std::string("vl-probe gave ") + c.error +
                             " for /in/clip 1.mov: not a finite positive number");
  }
}

TEST(MediaProbeRead, DurationBitRateCodecAndColour) {
  MediaProbe p = read(R"({"streams":[{"codec_name":"h264","pix_fmt":"yuv420p","bit_rate":"0",
      "color_primaries":"unknown","color_range":"tv","color_space":"bt709"}],
      "format":{"duration":"12.345678","bit_rate":"800000"}})");
  // The stream has no duration of its own, so the one from the format section is used.
  EXPECT_EQ(p.duration, 12.345678);
  EXPECT_EQ(p.bit_rate, 0);  // the stream's "0" is a truthy text, so the format is not asked
  EXPECT_EQ(p.codec_name.value_or(""), "h264");
  EXPECT_EQ(p.pix_fmt, "yuv420p");
  // The tag "unknown" is treated as absent, so it cannot be passed on as a real colour tag.
  EXPECT_FALSE(p.color.primaries);
  EXPECT_EQ(p.color.range.value_or(""), "tv");
  EXPECT_EQ(p.color.space.value_or(""), "bt709");
  MediaProbe none = read(R"({"streams":[]})");
  EXPECT_EQ(none.duration, 0);
  EXPECT_FALSE(none.codec_name);
  // Text that is not a number gives NaN, while a missing duration gives 0; callers have to expect
  // both.
  EXPECT_TRUE(std::isnan(read(R"({"streams":[{"duration":"N/A"}]})").duration));
  EXPECT_EQ(read_probe_output("<html>").error().rfind("JSON: ", 0), 0u);
}

TEST(MediaProbeRun, RealClipsIncludingRotated) {
  std::string plain = vltest::make_clip(
      "measure-probe.mp4", {"-f", "lavfi", "-i", "testsrc2=s=320x180:r=30000/1001:d=1", "-c:v",
                            "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p"});
  // Copying the stream changes only the metadata. The coded size stays 320x180, so the swapped
  // size below can come only from reading the rotation.
  std::string rotated = vltest::make_clip(
      "measure-rotated.mp4", {"-i", plain, "-c", "copy", "-metadata:s:v:0", "rotate=90"});
  std::string probe = vltest::stage_dir() + "/vl-probe";
  auto p = probe_media_with(probe, plain);
  ASSERT_TRUE(p.ok()) << p.error();
  EXPECT_EQ(p.value().rate_text, "30000/1001");
  EXPECT_EQ(p.value().width, 320);
  EXPECT_EQ(p.value().height, 180);
  // The tolerance is needed because whole frames at 30000/1001 do not add up to exactly one
  // second.
  EXPECT_NEAR(p.value().duration, 1.0, 0.1);
  auto r = probe_media_with(probe, rotated);
  ASSERT_TRUE(r.ok());
  // The sign is left open, since a quarter turn in either direction swaps width and height.
  EXPECT_EQ(std::fabs(r.value().rotation), 90);
  EXPECT_EQ(r.value().width, 180);
  EXPECT_EQ(r.value().height, 320);
  // A program that cannot start is the only error of a run.
  auto missing = probe_media_with("/nonexistent/vl-probe", plain);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().rfind("/nonexistent/vl-probe failed to start: ", 0), 0u);
  // A file the probe cannot read still gives the fallback record.
  auto junk = probe_media_with(probe, "/nonexistent/clip.mov");
  ASSERT_TRUE(junk.ok());
  EXPECT_EQ(junk.value().width, 1920);
}

TEST(MediaProbeRead, EncodeSourceAndHardwareRule) {
  MediaProbe p = read(R"({"streams":[{"codec_name":"h264","pix_fmt":"yuv422p","width":100,"height":50}]})");
  EncodeSource s = source_for_encode(true, false, p);
  EXPECT_EQ(s.pix_fmt, "yuv422p");
  EXPECT_EQ(s.width, 100);
  EXPECT_TRUE(s.color_tag_rec709);
  // H.264 in 4:2:2 is turned down for hardware decoding, while the full-range 4:2:0 format below
  // is accepted.
  EXPECT_FALSE(wants_hardware_decoding(p));
  p.pix_fmt = "yuvj420p";
  EXPECT_TRUE(wants_hardware_decoding(p));
  // A missing codec name does not rule out hardware decoding as long as the pixel format
  // qualifies.
  p.codec_name.reset();
  EXPECT_TRUE(wants_hardware_decoding(p));
}

}  // namespace
}  // namespace vl

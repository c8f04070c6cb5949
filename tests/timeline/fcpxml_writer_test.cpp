// The FCPXML writer, every document validated against the FCPXML 1.8 DTD with xmllint.
#include <gtest/gtest.h>

#include "support/fixtures.h"
#include "support/xml_checks.h"
#include "timeline/fcpxml.h"
#include "timeline/facts_table.h"

namespace {

using vltest::expect_valid_fcpxml;

// Builds one-pick moments by hand, runs them through the writer with media facts from a fixed
// table, and compares the text it returns with exact fragments. The row helper supplies a
// ten-second source whose label and flag surface in clip names as "(A) [OK]". Build options reach
// the writer through a BuildContextScope rather than a parameter, so each scope must be alive
// before the write it governs. Complete documents from the main layouts then go through the DTD
// check as well.
vl::MomentResult row_fcpxml_writer(const std::string& file, double fps, double in, double out, const std::string& dir = "",
                     uint32_t width = 1920, uint32_t height = 1080) {
  vl::MomentResult m;
  m.file = file;
  m.clip = file.substr(file.rfind('/') + 1);
  m.moment = "A";
  m.flag = "ok";
  m.src_fps = fps;
  m.src_duration = 10;
  m.in = in;
  m.out = out;
  m.width = width;
  m.height = height;
  m.relative_dir = dir;
  return m;
}

using vltest::facts_table;

// Plain substring search, so attribute order, spacing and indentation in the expected text all
// count.
bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

TEST(TimelineFcpxml, FormatAssetAndAudio) {
  // 90000 frames is one hour at 25 fps. The asset starts there, and the pick at 1 s starts 25
  // frames later, at 90025/25s. The ten-second source gives the asset's 250 frames.
  vl::MediaFacts facts{90000, vl::MediaAudio{2, 48000}, false, false, 1};
  vl::BuildContextScope scope({false, 0, vl::TimelinesChoice::master});
  std::string doc = vl::write_fcpxml({row_fcpxml_writer("/m/a.mov", 25, 1, 2)}, vl::snap_frame_rate(25), "Trip",
                                     facts_table({{"/m/a.mov", facts}}), true);
  EXPECT_TRUE(has(doc, "    <format id=\"r1\" name=\"FFVideoFormat1080p25\" frameDuration=\"100/2500s\" width=\"1920\" height=\"1080\"/>\n"
                       "    <asset id=\"o1\" name=\"a.mov\" src=\"file:///m/a.mov\" start=\"90000/25s\" duration=\"250/25s\" "
                       "hasVideo=\"1\" format=\"r1\" hasAudio=\"1\" audioSources=\"1\" audioChannels=\"2\" audioRate=\"48000\"/>\n"))
      << doc;
  // The source runs at the timeline's own rate and size, so it shares r1 and no second format is
  // declared.
  EXPECT_EQ(doc.find("<format id=\"r2\""), std::string::npos);
  EXPECT_TRUE(has(doc, "<project name=\"Trip Selects (High + Medium + Low)\">"));
  EXPECT_TRUE(has(doc, "<asset-clip ref=\"o1\" offset=\"0/25s\" name=\"a.mov (A) [OK]\" start=\"90025/25s\" duration=\"25/25s\" format=\"r1\" tcFormat=\"NDF\"></asset-clip>"))
      << doc;
  EXPECT_EQ(doc.back(), '\n');
  expect_valid_fcpxml(doc, "example");

  struct AudioCase {
    vl::MediaFacts facts;
    const char* attrs;
  };
  // The channel count is written per source: 4 channels over 2 tracks gives 2 each, while 6
  // channels in one track stays 6.
  const AudioCase audio[] = {
      {{0, vl::MediaAudio{4, 48000}, false, false, 2}, "audioSources=\"2\" audioChannels=\"2\""},
      {{0, vl::MediaAudio{6, 48000}, false, false, 1}, "audioSources=\"1\" audioChannels=\"6\""},
  };
  for (const auto& c : audio) {
    std::string text = vl::write_fcpxml({row_fcpxml_writer("/m/a.mov", 25, 1, 2)}, vl::snap_frame_rate(25), "T",
                                        facts_table({{"/m/a.mov", c.facts}}), true);
    EXPECT_TRUE(has(text, c.attrs)) << c.attrs;
  }
  // A frame size without a predefined format name must still yield a format, with the name
  // attribute left out and the size spelled out.
  std::string odd = vl::write_fcpxml({row_fcpxml_writer("/m/a.mov", 25, 1, 2, "", 2720, 1530)}, vl::snap_frame_rate(25), "T", facts_table({}), true);
  EXPECT_TRUE(has(odd, "<format id=\"r1\" frameDuration=\"100/2500s\" width=\"2720\" height=\"1530\"/>")) << odd;
}

TEST(TimelineFcpxml, ConformedClipsGetATimeMap) {
  vl::MediaFacts facts;
  facts.timecode_frames = 100;
  {
    vl::BuildContextScope scope({});
    std::string doc = vl::write_fcpxml({row_fcpxml_writer("/m/fifty.mov", 50, 1, 2)}, vl::snap_frame_rate(25), "T",
                                       facts_table({{"/m/fifty.mov", facts}}), true);
    EXPECT_TRUE(has(doc, "<format id=\"r2\" name=\"FFVideoFormat1080p50\" frameDuration=\"100/5000s\""));
    EXPECT_TRUE(has(doc, "format=\"r2\"/>"));  // the asset at 50
    // Conforming plays each 50 fps frame for one frame of 25, so the pick at 1 to 2 s covers 50
    // frames and lasts 2 s. Its start is timecode 100 plus 50, giving 150/25s. The map spans the
    // whole source, from frame 100 to 100 + 10 * 50 = 600, with the same frame numbers over 25 on
    // the timeline side and over 50 on the media side.
    EXPECT_TRUE(has(doc, "start=\"150/25s\" duration=\"50/25s\" format=\"r1\" tcFormat=\"NDF\"><timeMap>"
                         "<timept time=\"100/25s\" value=\"100/50s\" interp=\"linear\"/>"
                         "<timept time=\"600/25s\" value=\"600/50s\" interp=\"linear\"/></timeMap></asset-clip>"))
        << doc;
    expect_valid_fcpxml(doc, "conform");
  }
  {
    // With the first option set, the clip keeps the source's format r2 and real speed, so no time
    // map may appear.
    vl::BuildContextScope scope({true, std::nullopt, vl::TimelinesChoice::master});
    std::string doc = vl::write_fcpxml({row_fcpxml_writer("/m/fifty.mov", 50, 1, 2)}, vl::snap_frame_rate(25), "T",
                                       facts_table({{"/m/fifty.mov", facts}}), true);
    EXPECT_FALSE(has(doc, "timeMap"));
    EXPECT_TRUE(has(doc, "format=\"r2\" tcFormat=\"NDF\">"));
    expect_valid_fcpxml(doc, "original media");
  }
  // A timecode marked as coming from rtmd is not used as the asset's start: despite the 3000
  // frames here, the asset starts at 0 and the pick at 25.
  vl::MediaFacts rtmd{3000, std::nullopt, false, true, 0};
  vl::BuildContextScope scope({});
  std::string doc = vl::write_fcpxml({row_fcpxml_writer("/m/r.mxf", 25, 1, 2)}, vl::snap_frame_rate(25), "T", facts_table({{"/m/r.mxf", rtmd}}), true);
  EXPECT_TRUE(has(doc, "start=\"0/25s\" duration=\"250/25s\""));
  EXPECT_TRUE(has(doc, "start=\"25/25s\""));
}

TEST(TimelineFcpxml, KeywordsFoldersAndStringout) {
  std::vector<vl::MomentResult> moments = {row_fcpxml_writer("/m/a.mov", 25, 1, 2, "A"), row_fcpxml_writer("/m/b.mov", 25, 1, 2, "B"),
                                           row_fcpxml_writer("/m/c.mov", 25, 1, 2, "")};
  vl::BuildContextScope scope({false, std::nullopt, vl::TimelinesChoice::both});
  std::string doc = vl::write_fcpxml(moments, vl::snap_frame_rate(25), "Trip", facts_table({}), true);
  // The folder becomes a keyword over the pick's own range. The third clip has no folder, so its
  // element closes without one.
  EXPECT_TRUE(has(doc, "<keyword start=\"25/25s\" duration=\"25/25s\" value=\"A\"/></asset-clip>"));
  EXPECT_TRUE(has(doc, "value=\"B\"/></asset-clip>"));
  EXPECT_TRUE(has(doc, "name=\"c.mov (A) [OK]\" start=\"25/25s\" duration=\"25/25s\" format=\"r1\" tcFormat=\"NDF\"></asset-clip>"));
  EXPECT_TRUE(has(doc, "<project name=\"Trip Selects\">"));
  EXPECT_TRUE(has(doc, "<project name=\"Trip - Other clips Selects\">"));
  expect_valid_fcpxml(doc, "keywords");

  // Two picks of one clip overlapping by 10 frames: the second is connected inside the first's gap.
  std::vector<vl::MomentResult> overlap = {row_fcpxml_writer("/m/a.mov", 25, 1.0, 2.0), row_fcpxml_writer("/m/a.mov", 25, 1.6, 3.0)};
  // This scope is nested in the earlier one and ends first, because locals are destroyed in
  // reverse order.
  vl::BuildContextScope master({});
  std::string stringout = vl::write_fcpxml(overlap, vl::snap_frame_rate(25), "Trip", facts_table({}), false);
  // The picks cover frames 25 to 50 and 40 to 75. Children of the gap are placed in the gap's own
  // time, which starts at 0, so the second sits at 40 - 25 = 15 frames, on the next lane up.
  EXPECT_TRUE(has(stringout,
                  "          <gap name=\"Gap\" offset=\"25/25s\" start=\"0s\" duration=\"25/25s\">\n"
                  "            <asset-clip ref=\"o1\" lane=\"1\" offset=\"0s\""))
      << stringout;
  EXPECT_TRUE(has(stringout, "\n            <asset-clip ref=\"o1\" lane=\"2\" offset=\"15/25s\"")) << stringout;
  EXPECT_TRUE(has(stringout, "<project name=\"Trip Full Clips + Selects\">"));
  expect_valid_fcpxml(stringout, "stringout");
}

}  // namespace

// The xmeml writers, read back by an independent reader (libxml2's xmllint): well-formed and
// the clip-item invariants that editing applications rely on.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/driver.h"
#include "support/fixtures.h"
#include "support/xml_checks.h"
#include "timeline/facts_table.h"
#include "timeline/grouping.h"
#include "timeline/xmeml_sequence.h"

namespace {

using nlohmann::json;

using vltest::expect_sound_xmeml;

// Builds a moment the way the writers take it: duration, in and out are seconds of the source and
// fps is the source's own rate. Each row is 1920x1080 and flagged "ok", so tests vary just rate,
// window, folder and letter. An empty dir stands for a clip outside any folder.
vl::MomentResult row(const std::string& file, double fps, double duration, double in, double out,
                     const std::string& dir = "", const std::string& moment = "A") {
  vl::MomentResult m;
  m.file = file;
  // With no slash in the path, rfind gives npos and the + 1 wraps to 0, so the whole string
  // becomes the clip name.
  m.clip = file.substr(file.rfind('/') + 1);
  m.moment = moment;
  m.flag = "ok";
  m.src_fps = fps;
  m.src_duration = duration;
  m.in = in;
  m.out = out;
  m.width = 1920;
  m.height = 1080;
  m.relative_dir = dir;
  return m;
}

using vltest::facts_table;

// Checks the small helpers through the driver's JSON calls, on values chosen at the edges of their
// rules: rates between two standard ones, names with parts left out, and timecodes where frame
// labels are skipped.
TEST(TimelineXmeml, DriverAnswersRatesNamesAndTimecodes) {
  vltest::Driver driver;
  // 23.99 lies 0.010 from 24 and 0.014 from 23.976, so the nearer standard rate wins.
  EXPECT_EQ(driver.fn("timeline.snap_frame_rate", {{"fps", 23.99}}).value["label"], "24");
  // 24.03 is 0.03 away from 24, too far to snap: the label stays empty and the rate falls back to
  // the whole number 24/1.
  auto fallback = driver.fn("timeline.snap_frame_rate", {{"fps", 24.03}}).value;
  EXPECT_EQ(fallback, json({{"label", ""}, {"num", 24}, {"den", 1}, {"timebase", 24}, {"ntsc", false}}));
  // 59.97 falls halfway, about 0.03 from both 59.94 and 60. It gets neither label and rounds to
  // 60.
  auto ntsc60 = driver.fn("timeline.snap_frame_rate", {{"fps", 59.97}}).value;
  EXPECT_EQ(ntsc60["label"], "");
  EXPECT_EQ(ntsc60["num"], 60);
  // Reading a rate from text is stricter than snapping. 59.94006 agrees with 60000/1001 to five
  // decimals and is accepted, while 23.98, only 0.004 from 24000/1001, gives null.
  auto parsed = driver.fn("timeline.conform_fps_name", {{"text", "59.94006"}}).value;
  EXPECT_EQ(parsed["label"], "59.94");
  EXPECT_EQ(parsed["num"], 60000);
  EXPECT_EQ(parsed["den"], 1001);
  EXPECT_TRUE(driver.fn("timeline.conform_fps_name", {{"text", "23.98"}}).value.is_null());
  // 30000/1000 equals 30 in value, yet it has no name: the lookup does not reduce the fraction
  // first.
  EXPECT_EQ(driver.fn("timeline.standard_rate_rational_name", {{"num", 30000}, {"den", 1000}}).value, "");
  EXPECT_EQ(driver.fn("timeline.standard_rate_kind", {{"num", 30000}, {"den", 1001}}).value, 10);

  // A partial row and the display name it must give; the rows carry just the fields the name is
  // built from.
  struct NameCase {
    json row;
    const char* name;
  };
  // An empty moment drops the parentheses, a confident "ok" drops the bracket, and extra adds its
  // word inside the same bracket as the grade. An "ok" row without confident keeps [OK], as the
  // Selects documents in the tests below show.
  const NameCase names[] = {
      {{{"clip", "IMG_0042.MOV"}, {"moment", "B"}, {"flag", "review"}}, "IMG_0042.MOV (B) [MEDIUM]"},
      {{{"clip", "IMG_0042.MOV"}, {"moment", ""}, {"flag", "low"}}, "IMG_0042.MOV [LOW]"},
      {{{"clip", "IMG_0042.MOV"}, {"moment", "A"}, {"flag", "ok"}, {"confident", true}}, "IMG_0042.MOV (A)"},
      {{{"clip", "IMG_0042.MOV"}, {"moment", "B"}, {"flag", "review"}, {"extra", true}}, "IMG_0042.MOV (B) [MEDIUM EXTRA]"},
  };
  for (const auto& c : names) EXPECT_EQ(driver.fn("timeline.xml_clip_name", {{"row", c.row}}).value, c.name);

  // Drop-frame skips two labels a minute except each tenth: ten minutes hold 10 * 1800 - 9 * 2 =
  // 17982 frames, so this count lands exactly on 00:10:00;00.
  std::string df = driver.fn("timeline.xmeml_timecode", {{"timecodeFrames", 17982}, {"dropFrame", true}, {"fps", 29.97}}).value;
  EXPECT_NE(df.find("<string>00:10:00;00</string><frame>17982</frame><displayformat>DF</displayformat>"), std::string::npos);
  // Frame 1800 is the first of minute one, where labels ;00 and ;01 are skipped, so it reads ;02.
  std::string one = driver.fn("timeline.xmeml_timecode", {{"timecodeFrames", 1800}, {"dropFrame", true}, {"fps", 29.97}}).value;
  EXPECT_NE(one.find("00:01:00;02"), std::string::npos);
  // 24 * 3600 * 25 = 2160000 frames is a full day; the hours run on to 24 instead of wrapping to
  // 00.
  std::string day = driver.fn("timeline.xmeml_timecode", {{"timecodeFrames", 2160000}, {"dropFrame", false}, {"fps", 25}}).value;
  EXPECT_NE(day.find("24:00:00:00"), std::string::npos);
}

// The last frame of a source: the Out (exclusive) is the clip's end, the In the frame before it.
TEST(TimelineXmeml, SelectsWindowAtTheEndOfTheSource) {
  // At 25 fps, 9.96 to 10.0 is frames 249 to 250 and 0 to 0.04 is frames 0 to 1: two one-frame
  // windows, which a rounding slip would empty or push past the end of the source.
  std::vector<vl::MomentResult> moments = {row("/m/end.mov", 25, 10.0, 9.96, 10.0), row("/m/one.mov", 25, 0.04, 0, 0.04)};
  vl::BuildContextScope scope({});
  vl::XmemlProject project = vl::write_xmeml_sequence(moments, vl::snap_frame_rate(25), "Shoot", facts_table({}));
  const std::string& doc = project.combined;
  // Start and end count timeline frames, in and out count source frames. The file element is a
  // bare reference because the master clip has already written its full definition.
  EXPECT_NE(doc.find("<duration>1</duration><rate><timebase>25</timebase><ntsc>FALSE</ntsc></rate>\n"
                     "                <start>0</start><end>1</end><in>249</in><out>250</out><file id=\"file-1\"/>"),
            std::string::npos)
      << doc;
  // The one-frame source's master clip: in 0, out 1.
  EXPECT_NE(doc.find("<clip id=\"masterclip-2\"><masterclipid>masterclip-2</masterclipid><name>one.mov (A) [OK]</name>\n"
                     "          <duration>1</duration><rate><timebase>25</timebase><ntsc>FALSE</ntsc></rate><in>0</in><out>1</out>"),
            std::string::npos)
      << doc;
  expect_sound_xmeml(doc, "end of source");
}

// A hand-derived Selects document: one 25p moment with stereo audio, timecode 01:00:00:00.
TEST(TimelineXmeml, SelectsGoldenDocument) {
  vl::MediaFacts facts;
  // One hour at 25 fps: 3600 * 25 = 90000 frames, which the file's timecode must show as
  // 01:00:00:00.
  facts.timecode_frames = 90000;
  facts.audio = vl::MediaAudio{2, 48000};
  facts.audio_tracks = 1;
  // The space and the # must be escaped in the pathurl, as %20 and %23, but stay plain in the name
  // elements. The window of 1.0 to 2.0 seconds gives source frames 25 to 50.
  std::vector<vl::MomentResult> moments = {row("/m/Card A/c#1.mov", 25, 4.0, 1.0, 2.0)};
  // Tier 2 puts "High only" in the sequence name, and master asks for the one main timeline with
  // no folder timelines.
  vl::BuildContextScope scope({false, 2, vl::TimelinesChoice::master});
  ::setenv("VL_PORTABLE_PATHS", "0", 1);
  vl::XmemlProject project =
      vl::write_xmeml_sequence(moments, vl::snap_frame_rate(25), "Trip", facts_table({{"/m/Card A/c#1.mov", facts}}));
  ::unsetenv("VL_PORTABLE_PATHS");
  const std::string r = "<rate><timebase>25</timebase><ntsc>FALSE</ntsc></rate>";
  // One set of links serves the video item and both audio items, so each item also links to
  // itself. Just the audio links carry a groupindex, which ties the two channels together as a
  // pair.
  const std::string links =
      "<link><linkclipref>sequence-clip-1</linkclipref><mediatype>video</mediatype><trackindex>1</trackindex><clipindex>1</clipindex></link>"
      "<link><linkclipref>sequence-audio-1-1</linkclipref><mediatype>audio</mediatype><trackindex>1</trackindex><clipindex>1</clipindex><groupindex>1</groupindex></link>"
      "<link><linkclipref>sequence-audio-2-1</linkclipref><mediatype>audio</mediatype><trackindex>2</trackindex><clipindex>1</clipindex><groupindex>1</groupindex></link>";
  // A sequence item's duration is the 25 frames it uses, not the source's 100. source_track is
  // empty for the video item and names the source channel for an audio item.
  auto item = [&](const std::string& id, const std::string& source_track) {
    return "\n              <clipitem id=\"" + id + "\">\n"
           "                <masterclipid>masterclip-1</masterclipid><name>c#1.mov (A) [OK]</name><enabled>TRUE</enabled>\n"
           "                <duration>25</duration>" + r + "\n"
           "                <start>0</start><end>25</end><in>25</in><out>50</out><file id=\"file-1\"/>" + source_track + links + "\n"
           "              </clipitem>";
  };
  auto track = [](int a) {
    return "<sourcetrack><mediatype>audio</mediatype><trackindex>" + std::to_string(a) + "</trackindex></sourcetrack>";
  };
  // The master clip runs the whole source, 4.0 * 25 = 100 frames, with the moment marked by in and
  // out. The file's body appears once, in master-item-1, and later items refer to it by id.
  std::string expected =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<!DOCTYPE xmeml>\n"
      "<xmeml version=\"4\"><project><name>Trip</name><children>\n"
      "      <bin><name>Time Group 01</name><children>\n"
      "        <clip id=\"masterclip-1\"><masterclipid>masterclip-1</masterclipid><name>c#1.mov (A) [OK]</name>\n"
      "          <duration>100</duration>" + r + "<in>25</in><out>50</out>\n"
      "          <media><video><track><clipitem id=\"master-item-1\"><masterclipid>masterclip-1</masterclipid>\n"
      "            <name>c#1.mov (A) [OK]</name><duration>100</duration>" + r + "\n"
      "            <in>25</in><out>50</out><file id=\"file-1\"><name>c#1.mov</name><pathurl>file:///m/Card%20A/c%231.mov</pathurl>\n"
      "              " + r + "<duration>100</duration><timecode>" + r +
      "<string>01:00:00:00</string><frame>90000</frame><displayformat>NDF</displayformat></timecode>\n"
      "              <media><video><samplecharacteristics>" + r + "\n"
      "                <width>1920</width><height>1080</height></samplecharacteristics></video>"
      "<audio><samplecharacteristics><depth>16</depth><samplerate>48000</samplerate></samplecharacteristics><channelcount>2</channelcount></audio></media>\n"
      "            </file></clipitem></track></video></media>\n"
      "        </clip>\n"
      "      </children></bin>\n"
      "\n"
      "  <sequence id=\"sequence-1\"><name>Trip Selects (High only)</name><duration>25</duration>\n"
      "    " + r + "\n"
      "    <media><video><format><samplecharacteristics>" + r + "\n"
      "      <width>1920</width><height>1080</height><pixelaspectratio>square</pixelaspectratio>\n"
      "    </samplecharacteristics></format><track>" + item("sequence-clip-1", "") + "\n"
      "    </track></video><audio><numOutputChannels>2</numOutputChannels><format><samplecharacteristics><depth>16</depth>"
      "<samplerate>48000</samplerate></samplecharacteristics></format>"
      "<track>" + item("sequence-audio-1-1", track(1)) + "\n    </track>"
      "<track>" + item("sequence-audio-2-1", track(2)) + "\n    </track></audio></media>\n"
      "  </sequence>\n"
      "</children></project></xmeml>\n";
  // The comparison is exact, so indentation and line breaks count: a change to the writer's layout
  // has to be made in the expected text as well.
  EXPECT_EQ(project.combined, expected);
  EXPECT_TRUE(project.per_sequence.empty());
  expect_sound_xmeml(project.combined, "golden");
}

// Follows three source rates and two channel counts through the combined document, then splits the
// same project into its files. The second half writes one moment twice, conformed and at its own
// rate, to show when the Time Remap filter appears.
TEST(TimelineXmeml, RatesAudioAndFolderFiles) {
  vl::MediaFacts two, four;
  two.audio = vl::MediaAudio{2, 48000};
  four.audio = vl::MediaAudio{4, 48000};
  // The first two folders differ only by case and the third is empty. They must stay three groups,
  // and their file names must not collide on a disk that ignores case.
  std::vector<vl::MomentResult> moments = {
      row("/m/a.mov", 59.94, 10, 1.0, 3.0, "Day 1"),  // Time Remap 40.000 on 23.976
      row("/m/b.mov", 29.97, 10, 2.0, 4.0, "day 1"),  // not close to 30? (on 23.976: remap)
      row("/m/c.mov", 24000.0 / 1001, 10, 0.5, 1.5, ""),
  };
  vl::BuildContextScope scope({false, std::nullopt, vl::TimelinesChoice::both});
  // c.mov has no entry in the table, so the writer meets a source without audio facts beside one
  // with two channels and one with four.
  auto provider = facts_table({{"/m/a.mov", two}, {"/m/b.mov", four}});
  vl::XmemlProject project = vl::write_xmeml_sequence(moments, vl::snap_frame_rate(23.976), "Trip", provider);
  EXPECT_NE(project.combined.find("<value>40.000</value>"), std::string::npos);
  EXPECT_EQ(project.per_sequence.size(), 4u);  // main and three folders
  // The main document keeps the given path; each folder's name goes in before the extension.
  auto files = vl::xmeml_file_name("/out/XML/Trip_selects.xml", project);
  ASSERT_EQ(files.size(), 4u);
  EXPECT_EQ(files[0].first, "/out/XML/Trip_selects.xml");
  EXPECT_EQ(files[1].first, "/out/XML/Trip_selects - Day 1.xml");
  EXPECT_EQ(files[2].first, "/out/XML/Trip_selects - day 1 (2).xml");
  EXPECT_EQ(files[3].first, "/out/XML/Trip_selects - Other clips.xml");
  // Four audio tracks; the 2-channel moment only on tracks 1 and 2.
  EXPECT_NE(project.combined.find("sequence-audio-4-2"), std::string::npos);
  // These ids read track, then clip: 4-2 is the four-channel b.mov on track 4, and 3-1 would be
  // the two-channel a.mov on a track it has no sound for.
  EXPECT_EQ(project.combined.find("sequence-audio-3-1"), std::string::npos);
  EXPECT_NE(project.combined.find("<bin><name>By folder</name>"), std::string::npos);
  // Folder sequences sit in the same document as the main one, so their ids take a prefix to stay
  // unique. The clip number is still b.mov's place in the full list, not in its folder.
  EXPECT_NE(project.combined.find("id=\"f2-sequence-clip-2\""), std::string::npos);
  expect_sound_xmeml(project.combined, "combined");
  for (const auto& [path, text] : files) expect_sound_xmeml(text, path);

  // 29.97 on a 30 timeline is not close: Time Remap 100.100; with original media, no filter.
  std::vector<vl::MomentResult> ntsc = {row("/m/b.mov", 29.97, 10, 2.0, 4.0)};
  // The filter's value is timeline rate over source rate in percent: 30 / 29.97 gives 100.100, as
  // 23.976 / 59.94 gave 40.000 above.
  vl::XmemlProject remap = vl::write_xmeml_sequence(ntsc, vl::snap_frame_rate(30), "T", provider);
  EXPECT_NE(remap.combined.find("<value>100.100</value>"), std::string::npos);
  // This context is opened while the first is still alive and governs the call that follows it;
  // the writer takes the choice from the context, not from an argument.
  vl::BuildContextScope original({true, std::nullopt, vl::TimelinesChoice::master});
  vl::XmemlProject kept = vl::write_xmeml_sequence(ntsc, vl::snap_frame_rate(30), "T", provider);
  EXPECT_EQ(kept.combined.find("Time Remap"), std::string::npos);
  expect_sound_xmeml(kept.combined, "original media");
}

TEST(TimelineXmeml, FrameSizes) {
  // Fills in nothing but width and height, so the answer can depend on no other field.
  auto sized = [](std::vector<std::pair<uint32_t, uint32_t>> sizes) {
    std::vector<vl::MomentResult> out;
    for (auto [w, h] : sizes) {
      vl::MomentResult m;
      m.width = w;
      m.height = h;
      out.push_back(m);
    }
    return vl::sequence_frame_size(out);
  };
  using S = std::pair<uint32_t, uint32_t>;
  // Three portrait moments do not outvote two 3840x2160 ones, so the most frequent size is not
  // simply taken.
  EXPECT_EQ(sized({{3840, 2160}, {3840, 2160}, {1080, 1920}, {1080, 1920}, {1080, 1920}}), S(3840, 2160));
  // No moments still gives a usable frame, 3840x2160, rather than zero by zero.
  EXPECT_EQ(sized({}), S(3840, 2160));
  EXPECT_EQ(sized({{1920, 1080}, {3840, 2160}}), S(3840, 2160));
  EXPECT_EQ(sized({{1080, 1920}, {720, 1280}, {1080, 1920}}), S(1080, 1920));
}

}  // namespace

namespace {

TEST(TimelineXmeml, FullClipsStringoutTracksAndLinks) {
  vl::MediaFacts stereo;
  stereo.audio = vl::MediaAudio{2, 48000};
  // Picks on lanes 1 and 2 (10 frames of overlap) of a stereo source, and a silent second source.
  std::vector<vl::MomentResult> moments = {row("/m/a.mov", 25, 10, 1.0, 2.0, "Day"), row("/m/a.mov", 25, 10, 1.6, 3.0, "Day"),
                                           row("/m/b.mov", 50, 4, 1.0, 2.0, "Night")};
  vl::BuildContextScope scope({false, 1, vl::TimelinesChoice::both});
  auto files = vl::full_clips_and_selects_files(moments, vl::snap_frame_rate(25), "Trip", facts_table({{"/m/a.mov", stereo}}),
                                                "/out/Trip_fullclips.xml");
  // The main timeline plus one for each folder, Day and Night.
  ASSERT_EQ(files.xmeml.size(), 3u);
  EXPECT_EQ(files.xmeml[1].first, "/out/Trip_fullclips - Day.xml");
  const std::string& main = files.xmeml[0].second;
  EXPECT_NE(main.find("<name>Trip Full Clips + Selects (High + Medium)</name>"), std::string::npos);
  // Three video tracks, four audio tracks (two groups of two channels).
  size_t video_tracks = 0, at = 0;
  // Master clips have video tracks too, but only a sequence opens its video with a format, so the
  // search starts there. The cut ends at the first closing video tag after it.
  size_t video_start = main.find("<video><format>");
  std::string video = main.substr(video_start, main.find("</video>", video_start) - video_start);
  while ((at = video.find("<track>", at)) != std::string::npos) ++video_tracks, ++at;
  EXPECT_EQ(video_tracks, 3u);
  // This piece runs to the end of the document, so the count of four also shows that no further
  // tracks follow the audio.
  std::string audio = main.substr(main.find("<audio><numOutputChannels>"));
  size_t audio_tracks = 0;
  // The loop above leaves at on npos; without the reset the audio search would find nothing.
  at = 0;
  while ((at = audio.find("<track>", at)) != std::string::npos) ++audio_tracks, ++at;
  EXPECT_EQ(audio_tracks, 4u);
  // The lane-2 pick (entry 2) links its audio to tracks 3 and 4.
  EXPECT_NE(main.find("<link><linkclipref>a2-2</linkclipref><mediatype>audio</mediatype><trackindex>4</trackindex>"), std::string::npos)
      << main;
  // The 50p source is conformed frame for frame on 25.
  EXPECT_NE(main.find("<value>50.000</value>"), std::string::npos);
  EXPECT_NE(main.find("<bin><name>Full Clips</name>"), std::string::npos);
  for (const auto& [path, text] : files.xmeml) expect_sound_xmeml(text, path);
  EXPECT_NE(files.fcpxml.find("Full Clips + Selects (High + Medium)"), std::string::npos);
}

TEST(TimelineXmeml, DriverWritesBothLayouts) {
  vltest::Driver driver;
  // b.mov's moment is the last single frame of its source, 249 to 250, and is graded review; tier
  // 0 must keep it. Two folders and the main timeline make the three files expected from either
  // layout.
  json rows = json::array({{{"file", "/m/a.mov"}, {"clip", "a.mov"}, {"moment", "A"}, {"flag", "ok"}, {"relativeDir", "A"},
                            {"inS", 1.0}, {"outS", 2.0}, {"srcFps", 25}, {"srcDuration", 10}, {"width", 1920}, {"height", 1080}},
                           {{"file", "/m/b.mov"}, {"clip", "b.mov"}, {"moment", "B"}, {"flag", "review"}, {"relativeDir", "B"},
                            {"inS", 9.96}, {"outS", 10.0}, {"srcFps", 25}, {"srcDuration", 10}, {"width", 1920}, {"height", 1080}}});
  for (const char* layout : {"selects", "fullClips"}) {
    auto answer = driver.fn("timeline.write_xmeml", {{"rows", rows}, {"conformFps", "25"}, {"projectName", "Trip"}, {"layout", layout},
                                                     {"mediaOriginal", false}, {"tier", 0}, {"timelines", "both"},
                                                     {"mainPath", "/out/Trip.xml"}});
    ASSERT_TRUE(answer.ok) << answer.error;
    ASSERT_EQ(answer.value.size(), 3u) << layout;
    for (const auto& file : answer.value) expect_sound_xmeml(file["text"].get<std::string>(), layout);
  }
  // This call picks the layout with a selects flag and answers with one string, not a list of
  // files. A null tier leaves the project name without a grade suffix, and the closing quote in
  // the search proves it.
  auto fcp = driver.fn("timeline.write_fcpxml", {{"rows", rows}, {"conformFps", "25"}, {"projectName", "Trip"}, {"selects", false},
                                                 {"mediaOriginal", false}, {"tier", nullptr}, {"timelines", "both"}});
  ASSERT_TRUE(fcp.ok) << fcp.error;
  EXPECT_NE(fcp.value.get<std::string>().find("<project name=\"Trip Full Clips + Selects\">"), std::string::npos);
  auto layout = driver.fn("timeline.layout_full_clips", {{"rows", rows}, {"conformFps", "25"}, {"mediaOriginal", false}});
  ASSERT_TRUE(layout.ok) << layout.error;
  // The pick in a.mov starts one second in, so the full clip's own stretch comes first in the
  // layout, ahead of the pick.
  EXPECT_EQ(layout.value["entries"][0]["kind"], "piece");
}

}  // namespace

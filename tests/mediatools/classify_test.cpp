// Classification of the probe's JSON, the supported-file test and the colour classes.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "mediatools/classify.h"
#include "support/driver.h"
#include "support/fixtures.h"
#include "support/mp4_boxes.h"

namespace {

using nlohmann::json;

// Feeds hand-built probe JSON to the classifier and checks the facts it draws, then probes
// generated clips through the driver. probe_text wraps the streams and the format into one
// document, video() supplies a plain H.264 stream to vary, and classify() turns a refusal into a
// test failure. The path counts as well as the JSON: its extension can settle the container, its
// folders can mark drone footage, and a file with an MP4 or MOV name is searched for embedded XMP.
// Paths in the JSON tests need not exist, while the box tests write files to disk.
std::string probe_text(const json& streams, const json& format = json::object()) {
  return json{{"streams", streams}, {"format", format}}.dump();
}

// Fields in extra replace the defaults or are added to them. A default cannot be removed this way,
// so cases without avg_frame_rate write out their own stream.
json video(json extra = json::object()) {
  json v = {{"codec_type", "video"}, {"codec_name", "h264"}, {"avg_frame_rate", "25/1"}, {"width", 1920}, {"height", 1080}};
  v.update(extra);
  return v;
}

// A failed check here does not end the test, so an empty classification is returned instead of
// reading the value of a failed result. The default .mkv name keeps the search for MP4 boxes out
// of the tests that pass no path.
vl::MediaClassification classify(const std::string& text, const std::string& path = "/footage/A001.mkv") {
  auto result = vl::classify_probe_json(text, path);
  EXPECT_TRUE(result.ok()) << result.error();
  return result.ok() ? *result : vl::MediaClassification{};
}

TEST(ClassifyProbeJson, FrameRates) {
  struct Case {
    json stream;
    double fps;
  };
  // The rate text is split at the slashes and parts that do not parse drop out: "abc/30/2" leaves
  // 30 over 2, which is 15. A lone number is divided by 1. r_frame_rate counts when avg_frame_rate
  // is absent, not when it is useless, so "0/0" gives the default of 25 and not 50.
  const Case cases[] = {
      {video({{"avg_frame_rate", "30000/1001"}}), 30000.0 / 1001.0},
      {video({{"avg_frame_rate", "0/0"}, {"r_frame_rate", "50/1"}}), 25},  // present: used as is
      {video({{"avg_frame_rate", "25"}}), 25},
      {video({{"avg_frame_rate", "abc/30/2"}}), 15},
      {video({{"avg_frame_rate", 30}}), 25},  // present but not text
      {json{{"codec_type", "video"}, {"r_frame_rate", "24000/1001"}}, 24000.0 / 1001.0},
      {json{{"codec_type", "video"}}, 25},
      {video({{"avg_frame_rate", " 30/2"}}), 2},  // no trimming: " 30" does not parse, so 2 over 1
  };
  for (const auto& c : cases) EXPECT_NEAR(classify(probe_text(json::array({c.stream}))).fps, c.fps, 1e-12) << c.stream.dump();
}

TEST(ClassifyProbeJson, DurationSizeColourAndAudio) {
  auto c = classify(probe_text(json::array({video({{"duration", "N/A"},
                                                   {"width", 1920.0},
                                                   {"height", -1},
                                                   {"color_primaries", "unknown"},
                                                   {"color_transfer", ""},
                                                   {"color_space", " N/A "}}),
                                            {{"codec_type", "audio"}, {"codec_name", "PCM_S24LE"}, {"channels", 300}, {"sample_rate", "48000"}},
                                            {{"codec_type", "audio"}, {"codec_name", "aac"}, {"sample_rate", "44100"}}}),
                               {{"duration", "12.5"}, {"tags", {{"creation_time", "2024-05-01T10:00:00.000000Z"}}}}));
  // The stream's "N/A" is no number, so the container's 12.5 is taken. In the second document it
  // is the other way round: "x" fails and the stream's 3 is used.
  EXPECT_EQ(c.duration_seconds, 12.5);
  EXPECT_EQ(c.width, 0u) << "1920.0 is not an integer";
  EXPECT_EQ(c.height, 0u);
  // "unknown", an empty text and " N/A " all count as no tag, and with none of the three left
  // there is no colour record at all.
  EXPECT_FALSE(c.colour.has_value());
  EXPECT_TRUE(c.has_audio);
  // The audio facts come from the first audio stream, with its codec name matched in either case;
  // the AAC stream after it changes nothing.
  EXPECT_EQ(c.audio_codec, vl::AudioCodecKind::pcm);
  // 300 channels are capped at 255 rather than wrapping round to 44.
  EXPECT_EQ(c.audio_channels, 255);
  EXPECT_EQ(c.audio_sample_rate_hz, 48000u);
  EXPECT_EQ(c.creation_time, "2024-05-01T10:00:00.000000Z");

  auto tagged = classify(probe_text(json::array({video({{"duration", 3}, {"color_primaries", " bt709"}, {"color_space", "Reserved"}})}),
                                    {{"duration", "x"}}));
  EXPECT_EQ(tagged.duration_seconds, 3);
  ASSERT_TRUE(tagged.colour.has_value());
  EXPECT_EQ(tagged.colour->colour_primaries, " bt709") << "kept untrimmed";
  EXPECT_FALSE(tagged.colour->colour_transfer.has_value());
  // "Reserved" is dropped like "unknown", whatever its case, while the primaries beside it
  // survive.
  EXPECT_FALSE(tagged.colour->colour_matrix.has_value());
  EXPECT_FALSE(tagged.has_audio);
  EXPECT_EQ(tagged.audio_codec, vl::AudioCodecKind::unknown);
  EXPECT_FALSE(tagged.creation_time.has_value());

  EXPECT_EQ(classify(probe_text(json::array({video()}), {{"duration", "oops"}})).duration_seconds, 0);
  // A format that is not an object is treated as if it had no fields; it does not make the
  // document fail.
  EXPECT_EQ(classify(probe_text(json::array({video()}), "not an object")).duration_seconds, 0);
}

TEST(ClassifyProbeJson, SeveralVideoStreams) {
  // Size and rate from the first video stream, codec texts from the last (a cover picture).
  auto c = classify(probe_text(json::array({video({{"profile", "High"}, {"codec_tag_string", "avc1"}}),
                                            {{"codec_type", "video"}, {"codec_name", "mjpeg"}, {"width", 600}, {"avg_frame_rate", "0/0"}}})));
  // The cover's width of 600 does not replace the first stream's 1920.
  EXPECT_EQ(c.width, 1920u);
  EXPECT_EQ(c.fps, 25);
  EXPECT_EQ(c.codec_name, "mjpeg");
  // The last stream overwrites these texts even when it lacks them, so "High" and "avc1" of the
  // first stream end up empty.
  EXPECT_EQ(c.profile, "");
  EXPECT_EQ(c.codec_tag_string, "");
  // The codec kind follows the first stream, so it can differ from codec_name, which says mjpeg
  // here.
  EXPECT_EQ(c.video_codec, vl::VideoCodecKind::h264);
  // An attached picture alone still classifies.
  EXPECT_EQ(classify(probe_text(json::array({{{"codec_type", "video"}, {"codec_name", "png"}}}))).video_codec,
            vl::VideoCodecKind::other);
}

TEST(ClassifyProbeJson, ContainersAndKinds) {
  struct Case {
    std::string format_name;  // "" for none
    std::string path;
    std::string container;
  };
  // The format name decides first: the joint MOV/MP4 name gives mp4 even for a .MOV path. For
  // mpegts the extension tells mts from m2ts, and .ts is neither. Without a format name the
  // extension alone decides; ".hidden" has none and is unknown, while "clip." has an empty one and
  // is other.
  const Case cases[] = {
      {"mov,mp4,m4a,3gp,3g2,mj2", "/f/A001.MOV", "mp4"},
      {"mov", "/f/a.bin", "mov"},
      {"mpegts", "/f/00001.MTS", "mts"},
      {"mpegts", "/f/00001.m2ts", "m2ts"},
      {"mpegts", "/f/a.ts", "other"},
      {"matroska,webm", "/f/a", "mkv"},
      {"avi", "/f/a.x", "avi"},
      {"mxf", "/f/a.y", "mxf"},
      {"", "/f/.hidden", "unknown"},
      {"", "/f/clip.M4V", "mp4"},
      {"", "/f/clip.", "other"},
  };
  for (const auto& c : cases) {
    // An empty name leaves the key out altogether, so those rows test a missing format_name and
    // not an empty text.
    json format = c.format_name.empty() ? json::object() : json{{"format_name", c.format_name}};
    auto got = classify(probe_text(json::array({video()}), format), c.path);
    EXPECT_EQ(vl::kind_name(got.container), c.container) << c.format_name << " " << c.path;
  }
  struct Codec {
    json codec;
    json pix;
    std::string video, pixel;
  };
  // Names are matched without regard to case. A text outside the known set is "other"; an empty
  // text, a number or null is "unknown".
  const Codec codecs[] = {
      {"H265", "YUV422P10LE", "hevc", "yuv422p10le"},
      {"prores", "p010le", "prores", "p010le"},
      {"dnxhr", "gray", "dnxhr", "other"},
      {"", "", "unknown", "unknown"},
      {7, nullptr, "unknown", "unknown"},
  };
  for (const auto& c : codecs) {
    auto got = classify(probe_text(json::array({video({{"codec_name", c.codec}, {"pix_fmt", c.pix}})})));
    EXPECT_EQ(vl::kind_name(got.video_codec), c.video) << c.codec.dump();
    EXPECT_EQ(vl::kind_name(got.pixel_format), c.pixel) << c.pix.dump();
  }
}

TEST(ClassifyProbeJson, DroneRules) {
  struct Case {
    const char* name;
    json format_tags;
    json stream_tags;
    std::string path;
    bool drone;
  };
  // The handler names differ in case and padding, and one tag key is in capitals, so both keys and
  // values have to be normalised before the two tracks are recognised.
  const json dji_streams = json::array({{{"handler_name", " DJI.Meta "}}, {{"HANDLER_NAME", "dji.subtitle"}}});
  // An encoder that names a handheld device settles the matter before the folder is looked at, so
  // Osmo and Ronin stay false inside a Drone folder. Without a telling encoder, the metadata
  // tracks count together with a non-blank location and "SN=" in capitals, or else a folder name
  // does.
  const Case cases[] = {
      {"Osmo Pocket is handheld", {{"encoder", "DJI Osmo Pocket 3"}}, json::array(), "/Drone/a.mp4", false},
      {"Mini is a drone", {{"Encoder", " DJI Mini 4 Pro "}}, json::array(), "/a/a.mp4", true},
      {"Ronin is not, even in a Drone folder", {{"encoder", "DJI Ronin"}}, json::array(), "/x/Drone/a.mp4", false},
      {"DJI metadata tracks with location and serial", {{"location", "+47.1+8.5/"}, {"comment", "SN=123"}}, dji_streams,
       "/a/a.mp4", true},
      {"metadata tracks without a serial", {{"location", "+47.1+8.5/"}, {"comment", "sn=123"}}, dji_streams, "/a/a.mp4", false},
      {"blank location", {{"location", "  "}, {"comment", "SN=1"}}, dji_streams, "/a/a.mp4", false},
      {"folder named Aerial Shots", json::object(), json::array(), "/Volumes/CARD/Aerial Shots/C0001.MP4", true},
      {"the file name does not count", json::object(), json::array(), "/a/drone.mp4", false},
      {"encoder not text", {{"encoder", 5}}, json::array(), "/DRONES/a.mp4", true},
  };
  for (const auto& c : cases) {
    json streams = json::array({video()});
    // Each tag set becomes a data stream of its own behind the video stream, which the classifier
    // needs in order to accept the document.
    for (const auto& tags : c.stream_tags) streams.push_back({{"codec_type", "data"}, {"tags", tags}});
    auto got = classify(probe_text(streams, {{"tags", c.format_tags}}), c.path);
    EXPECT_EQ(got.drone, c.drone) << c.name;
  }
}

TEST(ClassifyProbeJson, SignalsFromTagsInDocumentOrder) {
  // Written as raw text because a json object sorts its keys: "reel_name" would then come before
  // "tape", and the order this test depends on would be lost.
  std::string text = R"({"streams":[{"codec_type":"video","tags":{"timecode":"01:00:00:00"}}],
    "format":{"tags":{"tape":"C","reel_name":"A","comment":"<x:xmpmeta><stRef:sourceFile>X.BRAW</stRef:sourceFile></x:xmpmeta>",
    "timecode":"00:00:00:01"}}})";
  auto c = classify(text);
  EXPECT_EQ(c.signals.reel, "a") << "the later tag of the document wins";
  // The stream's timecode is read after the container's 00:00:00:01 and replaces it, by the same
  // rule that lets the later reel tag win.
  EXPECT_EQ(c.signals.timecode, "01:00:00:00") << "format tags first, then streams";
  EXPECT_EQ(c.signals.origins, std::vector<std::string>{"x.braw"});
}

TEST(ClassifyProbeJson, Errors) {
  struct Case {
    std::string text;
    std::string error;
  };
  const Case cases[] = {
      {"", "unexpected end of input at line 1 column 1"},
      {"{\"streams\": [\n  nul]}", "invalid literal at line 2 column 6"},
      {"{\"streams\": []}", vl::kNoVideoTrack},
      {"{\"streams\": {}}", vl::kNoVideoTrack},
      {"[1,2]", vl::kNoVideoTrack},
      {probe_text(json::array({{{"codec_type", "audio"}}})), vl::kNoVideoTrack},
      {probe_text(json::array({{{"codec_type", "Video"}}})), vl::kNoVideoTrack},
  };
  for (const auto& c : cases) {
    auto result = vl::classify_probe_json(c.text, "/f/a.mov");
    ASSERT_FALSE(result.ok()) << c.text;
    EXPECT_EQ(result.error(), c.error) << c.text;
  }
}

TEST(ClassifyProbeJson, EmbeddedXmpInBoxes) {
  const std::string packet =
      "<?xpacket begin=''?><x:xmpmeta xmlns:x='adobe:ns:meta/'><rdf:RDF><rdf:Description "
      "xmpDM:reelName='CARD7'><xmpMM:DerivedFrom stRef:filePath='/Volumes/R/A001_C002.R3D'/></rdf:Description>"
      "</rdf:RDF></x:xmpmeta><?xpacket end='w'?>";
  std::string dir = vltest::fresh_dir("boxes");
  const std::string text = probe_text(json::array({video()}));
  struct Case {
    std::string name;
    std::string bytes;
    std::vector<std::string> origins;
  };
  // In a uuid box sixteen bytes of id come before the content. The id here is mere filler, so the
  // packet has to be found by its text.
  std::string uuid_box = vltest::mp4_box("uuid", std::string(16, '\x42') + packet);
  // A meta box carries four bytes of version and flags before its children; a walk that did not
  // step over them would misread the size of the XMP_ box.
  std::string nested = vltest::mp4_box("moov", vltest::mp4_box("trak", vltest::mp4_box("meta", std::string(4, '\0') +
                                                                                             vltest::mp4_box("XMP_", packet))));
  std::string deep = vltest::mp4_box("XMP_", packet);
  for (int i = 0; i < 9; ++i) deep = vltest::mp4_box("moov", deep);  // the ninth level is not entered
  // A size field of 1 means that the true size follows the type as eight bytes. The length 8 is
  // passed because the literal holds zero bytes, at which the string would otherwise end. The free
  // box in front makes the walk step over a box first.
  std::string big_header = vltest::mp4_box("free", "x") + std::string("\0\0\0\x01uuid", 8);
  {
    std::string payload = packet;
    // The 16 covers four bytes of size, four of type and eight of large size.
    uint64_t size = 16 + payload.size();
    // Box sizes are big-endian, so the highest byte is added first.
    for (int i = 7; i >= 0; --i) big_header += static_cast<char>((size >> (8 * i)) & 0xff);
    // No id is written here, so the packet's first sixteen bytes stand in its place. They fall
    // within the xpacket header, and the x:xmpmeta element after it stays whole.
    big_header += payload;
  }
  // Size 0 means that the box runs to the end of the file. The oversized box claims 65535 bytes,
  // more than the file holds, and gives nothing. The .mkv case has a valid uuid box but a name for
  // which boxes are not searched.
  const Case cases[] = {
      {"top.mp4", vltest::mp4_box("ftyp", "isom") + uuid_box, {"a001_c002.r3d"}},
      {"nested.MOV", nested, {"a001_c002.r3d"}},
      {"too-deep.mov", deep, {}},
      {"large-size.mp4", big_header, {"a001_c002.r3d"}},
      {"size-zero.mp4", std::string("\0\0\0\0uuid", 8) + packet, {"a001_c002.r3d"}},
      {"oversized.mp4", std::string("\0\0\xff\xffuuid", 8) + packet, {}},
      {"not-iso.mkv", uuid_box, {}},
  };
  for (const auto& c : cases) {
    std::string path = dir + "/" + c.name;
    vltest::write_file(path, c.bytes);
    auto got = classify(text, path);
    EXPECT_EQ(got.signals.origins, c.origins) << c.name;
    // The reel comes from the same packet as the origin, so the two are found or missed together.
    EXPECT_EQ(got.signals.reel, c.origins.empty() ? "" : "card7") << c.name;
  }
  // A FIFO with an .mp4 name is not opened for the walk (it would block).
  std::string fifo = dir + "/pipe.mp4";
  ASSERT_EQ(vltest::run_process("mkfifo", {fifo}).status, 0);
  EXPECT_TRUE(classify(text, fifo).signals.origins.empty());
}

TEST(SupportedVideoFile, NamesAndExtensions) {
  struct Case {
    std::string path;
    bool supported;
  };
  // The verdict rests on the last path component alone, and a trailing slash is ignored:
  // "/a/clip.mov/" passes. A leading dot rules a name out. Bytes that are not UTF-8 do no harm
  // before the extension, but within it they stop it from matching.
  const Case cases[] = {
      {"A001.MP4", true},        {"/a/.A001.mp4", false}, {"/a/._A001.mp4", false}, {"clip.braw", true},
      {"clip.mp3", false},       {"noextension", false},   {"/card/C0001.MTS", true}, {"x.Mpeg", true},
      {"/a/b/", false},          {"/a/clip.mov/", true},   {"\xff\xfe.mov", true},    {"a.m\xff", false},
      {"", false},               {"/a/..", false},
  };
  for (const auto& c : cases) EXPECT_EQ(vl::is_supported_video_file(c.path), c.supported) << c.path;
}

TEST(ColourClass, Mapping) {
  struct Case {
    std::optional<std::string> tag;
    std::optional<std::string> cls;
  };
  // No tag gives no class, whereas an empty text is a tag nobody knows and gives "other". Case is
  // ignored but blanks are not trimmed, so " bt709" is "other" too.
  const Case cases[] = {
      {std::nullopt, std::nullopt},  {"", "other"},          {"BT709", "bt709"},       {"bt2020nc", "bt2020"},
      {"smpte2084", "smpte2084"},    {"arib-std-b67", "hlg"}, {"Unknown", "unspecified"}, {" bt709", "other"},
  };
  for (const auto& c : cases) EXPECT_EQ(vl::colour_class(c.tag), c.cls) << c.tag.value_or("(none)");
}

}  // namespace

namespace {

// A one-second clip with picture and tone, whose rate, audio and creation time are the values the
// driver test expects back. It also serves as the file for the drone folder and the start failure.
std::string ntsc_mov() {
  return vltest::make_clip("classify-ntsc-aac.mov",
                           {"-f", "lavfi", "-i", "testsrc2=size=320x240:rate=30000/1001", "-f", "lavfi", "-i",
                            "sine=frequency=440:sample_rate=48000", "-t", "1", "-c:v", "libx264", "-pix_fmt", "yuv420p",
                            "-c:a", "aac", "-metadata", "creation_time=2024-05-01T10:00:00Z", "-shortest"});
}

TEST(ProbeMediaStreams, RealClipsThroughTheDriver) {
  const std::string mts = vltest::make_clip("classify-50.MTS", {"-f", "lavfi", "-i", "testsrc2=size=320x240:rate=50", "-t",
                                                                "1", "-c:v", "libx264", "-pix_fmt", "yuv420p", "-f", "mpegts"});
  const std::string prores = vltest::make_clip(
      "classify-prores.mov", {"-f", "lavfi", "-i", "testsrc2=size=320x240:rate=25", "-t", "0.4", "-c:v", "prores_ks",
                              "-pix_fmt", "yuv422p10le"});
  const std::string audio = vltest::make_clip("classify-audio-only.mov",
                                              {"-f", "lavfi", "-i", "sine=frequency=440", "-t", "1", "-c:a", "aac"});
  std::string dir = vltest::fresh_dir("probe");
  vltest::write_file(dir + "/empty.mov", "");
  std::string noise;
  // Fixed arithmetic gives the same bytes on every run, starting 13, 151, 38, so the file is
  // unreadable as video in a repeatable way.
  for (int i = 0; i < 5000; ++i) noise += static_cast<char>((i * 7919 + 13) % 251);
  vltest::write_file(dir + "/noise.mov", noise);
  vltest::run_process("mkdir", {"-p", dir + "/Aerial Shots"});
  // The content is the same as the clip probed first, which is no drone footage; the folder name
  // alone turns the answer to true.
  vltest::write_file(dir + "/Aerial Shots/C0001.MOV", vltest::read_file(ntsc_mov()));

  vltest::Driver driver;
  auto probe = [&](const std::string& path) { return driver.fn("probe_media_streams", {{"path", path}}); };

  auto mov = probe(ntsc_mov());
  ASSERT_TRUE(mov.ok) << mov.error;
  // The file is named .mov, but the probe reports the joint MOV/MP4 format name, which maps to
  // mp4.
  EXPECT_EQ(mov.value["container"], "mp4");
  EXPECT_NEAR(mov.value["fps"].get<double>(), 30000.0 / 1001.0, 1e-9);
  EXPECT_EQ(mov.value["video_codec"], "h264");
  EXPECT_EQ(mov.value["pixel_format"], "yuv420p");
  EXPECT_EQ(mov.value["audio_codec"], "aac");
  EXPECT_EQ(mov.value["audio_sample_rate_hz"], 48000);
  EXPECT_EQ(mov.value["has_audio"], true);
  // The clip was made with "10:00:00Z"; the probe prints the time with microseconds, and that text
  // is kept as it is.
  EXPECT_EQ(mov.value["creation_time"], "2024-05-01T10:00:00.000000Z");
  EXPECT_EQ(mov.value["width"], 320);
  EXPECT_EQ(mov.value["drone"], false);

  auto ts = probe(mts);
  ASSERT_TRUE(ts.ok) << ts.error;
  EXPECT_EQ(ts.value["container"], "mts");
  EXPECT_EQ(ts.value["fps"], 50.0);

  auto pro = probe(prores);
  ASSERT_TRUE(pro.ok) << pro.error;
  EXPECT_EQ(pro.value["video_codec"], "prores");
  EXPECT_EQ(pro.value["pixel_format"], "yuv422p10le");

  struct Refusal {
    std::string path, error;
  };
  // Empty, damaged and missing files share one message. The audio-only clip can be read, so it
  // gets the message about the video track instead.
  const Refusal refusals[] = {
      {dir + "/empty.mov", "Couldn't read this video file."},
      {dir + "/noise.mov", "Couldn't read this video file."},
      {dir + "/missing.mov", "Couldn't read this video file."},
      {audio, "This file has no video track Velloran can read."},
  };
  for (const auto& r : refusals) {
    auto answer = probe(r.path);
    EXPECT_FALSE(answer.ok) << r.path;
    EXPECT_EQ(answer.error, r.error) << r.path;
  }

  auto aerial = probe(dir + "/Aerial Shots/C0001.MOV");
  ASSERT_TRUE(aerial.ok) << aerial.error;
  EXPECT_EQ(aerial.value["drone"], true);
}

TEST(ProbeMediaStreams, EmbeddedXmpPacketInARealMp4) {
  const std::string mp4 = vltest::make_clip("classify-plain.mp4", {"-f", "lavfi", "-i", "testsrc2=size=160x120:rate=25",
                                                                   "-t", "0.4", "-c:v", "libx264", "-pix_fmt", "yuv420p"});
  std::string path = vltest::fresh_dir("probe-xmp") + "/A001C007_proxy.mp4";
  vltest::copy_with_xmp_uuid_box(
      mp4, path,
      "<?xpacket begin=''?><x:xmpmeta xmlns:x='adobe:ns:meta/'><rdf:RDF><rdf:Description xmpDM:reelName='A001' "
      "xmpDM:startTimeCode='10:00:00:00'><xmpMM:DerivedFrom stRef:filePath='/Volumes/RED/A001C007_230501_R1AB.R3D'/>"
      "</rdf:Description></rdf:RDF></x:xmpmeta><?xpacket end='w'?>");
  vltest::Driver driver;
  auto answer = driver.fn("probe_media_streams", {{"path", path}});
  ASSERT_TRUE(answer.ok) << answer.error;
  // Of the full source path just the file name is kept, in lower case.
  EXPECT_EQ(answer.value["signals"]["origins"], nlohmann::json::array({"a001c007_230501_r1ab.r3d"}));
  EXPECT_EQ(answer.value["signals"]["reel"], "a001");
  EXPECT_EQ(answer.value["container"], "mp4");
}

TEST(ProbeMediaStreams, StartFailureKeepsTheSystemText) {
  // Called directly because the program path is an argument here. When the program cannot be
  // started, the system's error text is returned in place of the message for unreadable files.
  auto result = vl::probe_media_streams("/nonexistent/vl-probe", ntsc_mov());
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), "No such file or directory");
}

}  // namespace

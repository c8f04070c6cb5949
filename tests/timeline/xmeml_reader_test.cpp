// Reading FCP7 xmeml timelines back in: the document rules, the clip-item walk with its skip
// reasons, speeds, rate mapping, order and moment letters, and the real vl-probe runs.
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <map>
#include <optional>
#include <set>
#include <string>

#include <fmt/core.h>
#include <gtest/gtest.h>

#include "support/fixtures.h"
#include "timeline/facts_table.h"
#include "timeline/xmeml_reader.h"
#include "timeline/xmeml_sequence.h"

namespace {

using vl::ClipProbe;
using vl::XmemlImport;

// Feeds small xmeml texts to the reader and checks the clips, skips and error sentences it
// returns. The text builders nest: file_el goes into clipitem_xml, that into sequence, and that
// into xmeml. Media supplies files that exist on disk along with a table-driven prober that counts
// its runs, so most tests need no real media. A document-level fault makes the whole parse fail,
// while a bad clip item only adds a skip. The last tests use the real probe and then feed the
// writer's own output back in.
std::string xmeml(const std::string& body, const std::string& version = "4") {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!DOCTYPE xmeml>\n<xmeml version=\"" + version + "\">" + body +
         "</xmeml>";
}

// A timebase of 24 with ntsc TRUE means 24000/1001, about 23.976 frames per second.
constexpr const char* kNtsc24 = "<rate><timebase>24</timebase><ntsc>TRUE</ntsc></rate>";

std::string sequence(const std::string& items, const std::string& name = "Cut") {
  return "<sequence><name>" + name + "</name>" + kNtsc24 + "<media><video><track>" + items +
         "</track></video></media></sequence>";
}

// An empty pathurl leaves the element out altogether, which is not the same as an empty pathurl
// element.
std::string file_el(const std::string& id, const std::string& pathurl, const std::string& extra = "") {
  return "<file id=\"" + id + "\">" + (pathurl.empty() ? "" : "<pathurl>" + pathurl + "</pathurl>") + extra + "</file>";
}

// The defaults describe a usable item: the first 300 frames of a 600-frame clip, matching the 600
// frames of the default probe. A test then changes only the value it is about. An empty start or
// duration leaves that element out of the XML.
struct Item {
  Item(std::string name, std::string file, double in = 0, double out = 300, std::optional<double> start = 0,
       std::optional<double> duration = 600, std::string extra = "")
      : name(std::move(name)), file(std::move(file)), in(in), out(out), start(start), duration(duration),
        extra(std::move(extra)) {}
  std::string name;
  std::string file;  // the <file> element
  double in, out;
  std::optional<double> start, duration;
  std::string extra;
};

std::string clipitem_xml(const Item& i) {
  std::string out = "<clipitem id=\"" + i.name + "-item\"><name>" + i.name + "</name>";
  if (i.duration) out += "<duration>" + std::to_string(*i.duration) + "</duration>";
  if (i.start) out += "<start>" + std::to_string(*i.start) + "</start>";
  out += "<in>" + std::to_string(i.in) + "</in><out>" + std::to_string(i.out) + "</out>";
  return out + i.file + i.extra + "</clipitem>";
}

// Media files that exist; their probe comes from a table and every run is counted.
struct Media {
  std::string dir = vltest::fresh_dir("xmeml-media");
  // An empty optional stands for a probe that ran and gave no result. A path that is not in the
  // table is an error instead.
  std::map<std::string, std::optional<ClipProbe>> table;
  std::map<std::string, int> runs;
  std::string add(const std::string& name, std::optional<ClipProbe> probe = ClipProbe{60000.0 / 1001, 600, 1920, 1080}) {
    std::string path = dir + "/" + name;
    // The file has to exist, or the reader reports missing media. Its five bytes are also the size
    // that one test expects.
    vltest::write_file(path, "media");
    table[path] = probe;
    return path;
  }
  // The function captures this, so the Media object must outlive it. The second argument, whether
  // to count frames, is ignored, and so both kinds of attempt add to the same counter.
  vl::ClipProber prober() {
    return [this](const std::string& path, bool) -> vl::Result<std::optional<ClipProbe>> {
      runs[path] += 1;
      auto it = table.find(path);
      if (it == table.end()) return vl::Error{"not in the table"};
      return it->second;
    };
  }
  XmemlImport parse(const std::string& text) {
    auto result = vl::parse_xmeml(text, "/x/cut.xml", prober());
    EXPECT_TRUE(result.ok()) << result.error();
    // A failed parse is recorded above and then yields an empty import, so the calling test can go
    // on without dereferencing an error.
    return result.ok() ? *result : XmemlImport{};
  }
};

// Joins the skips in the order reported, so a single comparison covers names, reasons and order.
std::string reasons_of(const XmemlImport& r) {
  std::string out;
  for (const auto& s : r.skip_details) out += s.clip + "=" + s.reason + ";";
  return out;
}

TEST(XmemlReader, DocumentLevelSentences) {
  std::string deep;
  // 513 open elements are refused for depth. The 512 below pass that check and fail only because
  // the root is not xmeml, which pins the limit at exactly 512.
  for (int i = 0; i < 513; ++i) deep += "<a>";
  std::string deep512;
  for (int i = 0; i < 512; ++i) deep512 += "<a>";
  for (int i = 0; i < 512; ++i) deep512 += "</a>";
  const std::string not_xmeml =
      "This XML is not an FCP7 xmeml sequence (expected <xmeml version=\"4\"> or version=\"5\">).";
  struct Case {
    std::string text;
    std::string sentence;  // exact, or a prefix ending in ": "
  };
  // Lines and columns count from 1 and point at the start of the offending text. In the
  // mismatched-tag case the root tag takes columns 1 to 19 and <a> takes 20 to 22, so </b> is
  // reported at column 23.
  const Case cases[] = {
      {deep, "This XML is nested too deeply to be an FCP7 sequence."},
      {deep512, not_xmeml},
      {"</xmeml>", "This XML has an unmatched closing tag."},
      {"<xmeml version=\"4\"><a></b></xmeml>", "This XML is not readable: end tag </b> does not match <a> at line 1, column 23"},
      {"<xmeml version=\"4\"><sequence>", "This XML has an unclosed element."},
      {"<xmeml version=4></xmeml>", "invalid XML attribute: unquoted attribute value at line 1, column 16"},
      {"<xmeml version=\"&v;\"></xmeml>", "invalid XML attribute value: &v; at line 1, column 17"},
      {"<xmeml version=\"4\">\n<name>caf&eacute;</name></xmeml>", "invalid XML entity: &eacute; at line 2, column 10"},
      {"<xmeml version=\"4\"><name>\xff</name></xmeml>", "invalid XML text: "},
      {"<xmeml version=\"4\"><name><![CDATA[\xff]]></name></xmeml>", "invalid XML CDATA: "},
      {"<xmeml version=\"4\"><!ELEMENT x ANY></xmeml>", "This XML is not readable: "},
      {"<other/>", not_xmeml},
      {xmeml("", "6"), "FCP7 xmeml version 6 is not supported; export version 4 or 5."},
      {xmeml("", " 4"), "FCP7 xmeml version  4 is not supported; export version 4 or 5."},
      {"<xmeml></xmeml>", "This xmeml document has no version; export FCP7 XML version 4 or 5."},
      // Attributes by local name: the later of two with the same local name is kept.
      {"<xmeml a=\"1\" version=\"4\" fcp:version=\"7\"/>", "FCP7 xmeml version 7 is not supported; export version 4 or 5."},
      {"<xmeml fcp:version=\"7\" version=\"5\"/>", "This xmeml document contains no sequence to import."},
      {xmeml("<project><name>p</name></project>"), "This xmeml document contains no sequence to import."},
      // A DOCTYPE with an internal subset is skipped whole, "]>" inside a literal included.
      {"<!DOCTYPE xmeml [<!-- ]> --><?pi ]>?><!ENTITY a \"]>\"> %pe; <!ATTLIST x y CDATA '>'>]>"
       "<xmeml version=\"5\"/>",
       "This xmeml document contains no sequence to import."},
      {"<!DOCTYPE xmeml [<!ENTITY a \"x\">", "This XML is not readable: unterminated DOCTYPE at line 1, column 1"},
  };
  Media media;
  for (const auto& c : cases) {
    auto result = vl::parse_xmeml(c.text, "/x/cut.xml", media.prober());
    ASSERT_FALSE(result.ok()) << c.text;
    // The length test keeps the subtraction from wrapping on a short sentence. Sentences ending in
    // ": " are compared as prefixes, which leaves the detail after them free.
    if (c.sentence.size() > 2 && c.sentence.substr(c.sentence.size() - 2) == ": ") {
      EXPECT_EQ(result.error().substr(0, c.sentence.size()), c.sentence) << c.text;
    } else {
      EXPECT_EQ(result.error(), c.sentence) << c.text;
    }
  }
}

// Declared entities are never expanded: an external entity that names a secret file and a
// nested "billion laughs" document both stop at their first reference.
TEST(XmemlReader, DeclaredEntitiesStopAtTheFirstReference) {
  const std::string dir = vltest::fresh_dir("xxe");
  vltest::write_file(dir + "/secret.txt", "TOP-SECRET-CONTENT");
  const std::string xxe = "<?xml version=\"1.0\"?><!DOCTYPE xmeml [<!ENTITY leak SYSTEM \"file://" + dir +
                          "/secret.txt\">]><xmeml version=\"4\"><sequence><name>&leak;</name></sequence></xmeml>";
  std::string laughs = "<!DOCTYPE xmeml [<!ENTITY lol \"lol\">";
  // Each entity holds ten references to the one before, and the first level refers to plain lol.
  // Fully expanded, lol9 would be 10^9 copies of three bytes, about 3 GB, so expanding it would
  // show up at once.
  for (int i = 1; i < 10; ++i) {
    laughs += "<!ENTITY lol" + std::to_string(i) + " \"";
    for (int k = 0; k < 10; ++k) laughs += "&lol" + (i == 1 ? std::string() : std::to_string(i - 1)) + ";";
    laughs += "\">";
  }
  laughs += "]><xmeml version=\"4\"><sequence><name>&lol9;</name></sequence></xmeml>";
  Media media;
  auto a = vl::parse_xmeml(xxe, "/x/cut.xml", media.prober());
  ASSERT_FALSE(a.ok());
  // The message quotes the reference as written in the document, not what the entity stands for.
  EXPECT_EQ(a.error().rfind("invalid XML entity: &leak;", 0), 0u) << a.error();
  EXPECT_EQ(a.error().find("TOP-SECRET"), std::string::npos);
  auto b = vl::parse_xmeml(laughs, "/x/cut.xml", media.prober());
  ASSERT_FALSE(b.ok());
  EXPECT_EQ(b.error().rfind("invalid XML entity: &lol9;", 0), 0u) << b.error();
}

TEST(XmemlReader, SkipReasonsInTheirOrder) {
  Media media;
  const std::string a = media.add("A001.mov");
  const std::string missing = media.dir + "/gone.mov";
  const std::string unprobed = media.add("bad.mov", std::nullopt);
  const std::string f = file_el("f1", "file://" + a);
  // The first nine items start from a usable item and spoil one thing each, so the reason can be
  // traced to that one fault. The rest test where the name comes from when there is no name
  // element: the id, the file's name, then the last part of the path. The extension is cut off, so
  // Shot%201.2 becomes "Shot 1", and an item with none of these is "Unnamed clip".
  const std::string items =
      clipitem_xml({"Nest", f, 0, 300, 0, 600, "<sequence><name>inner</name></sequence>"}) +
      clipitem_xml({"Multi", f, 0, 300, 0, 600, "<multiclip/>"}) +
      clipitem_xml({"NoRef", "<file id=\"f9\"/>"}) + clipitem_xml({"Gone", file_el("f2", missing)}) +
      clipitem_xml({"Server", file_el("f3", "file://server/share/a.mov")}) + clipitem_xml({"Zero", f, 0, 0}) +
      clipitem_xml({"Neg", f, -1, 10}) + clipitem_xml({"Probe", file_el("f4", unprobed)}) + clipitem_xml({"Amb", f, 0, 300, 0, 400}) +
      "<clipitem id=\"only-id.mov\"><in>0</in><out>1</out></clipitem>" +
      "<clipitem><file><name>From File.mov</name></file></clipitem>" +
      "<clipitem><file><pathurl>file:///v/Shot%201.2</pathurl></file></clipitem>" +
      "<clipitem><name>Tom &amp; Jerry</name></clipitem><clipitem><name><![CDATA[<b>]]></name></clipitem>" +
      "<clipitem/>";
  XmemlImport r = media.parse(xmeml(sequence(items)));
  EXPECT_EQ(reasons_of(r),
            "Nest=nested sequence;Multi=multicam;NoRef=missing file reference;Gone=missing media;"
            "Server=missing media;Zero=invalid source window;Neg=invalid source window;Probe=media probe failed;"
            "Amb=ambiguous rate mapping;only-id=missing file reference;From File=missing file reference;"
            "Shot 1=missing media;Tom & Jerry=missing file reference;<b>=missing file reference;"
            "Unnamed clip=missing file reference;");
  EXPECT_EQ(r.skipped, 15u);
  // The six are NoRef, only-id, From File, Tom & Jerry, <b> and Unnamed clip; the three below are
  // Gone, Server and Shot 1.
  EXPECT_EQ(r.skip_reasons.at("missing file reference"), 6u);
  EXPECT_EQ(r.skip_reasons.at("missing media"), 3u);
  EXPECT_EQ(r.skip_reasons.begin()->first, "ambiguous rate mapping");  // byte order
  EXPECT_TRUE(r.clips.empty());
  EXPECT_EQ(r.sequence_name, "Cut");
  // The file that gave no result was tried twice (first attempt, then counting frames); the
  // nested sequence inside the clip item is not imported itself.
  EXPECT_EQ(media.runs[unprobed], 2);
  // Several items refer to this file, but a single probe run serves the whole document.
  EXPECT_EQ(media.runs[a], 1);
}

// The 59.94 file of 600 frames used by 23.976 clip items.
TEST(XmemlReader, RateMappingConformedRealTimeAndAmbiguous) {
  Media media;
  const std::string a = media.add("A001.mov");
  // The clip item that uses this has an ambiguous duration of 400. The file's own duration of 600
  // equals the probed frame count and settles it as conformed.
  const std::string with_duration = file_el("fd", "file://" + a, "<duration>600</duration>");
  const std::string items = clipitem_xml({"Conf", file_el("f1", "file://" + a), 0, 300, 0, 600}) +
                            clipitem_xml({"Real", "<file id=\"f1\"/>", 0, 120, 10, 240}) +
                            clipitem_xml({"Amb", "<file id=\"f1\"/>", 0, 120, 20, 400}) +
                            clipitem_xml({"ViaFile", with_duration, 0, 300, 30, 400});
  XmemlImport r = media.parse(xmeml(sequence(items)));
  ASSERT_EQ(r.clips.size(), 3u) << reasons_of(r);
  EXPECT_EQ(reasons_of(r), "Amb=ambiguous rate mapping;");
  for (const auto& c : r.clips) {
    EXPECT_EQ(c.file, a);
    EXPECT_EQ(c.clip, "A001.mov");
    EXPECT_DOUBLE_EQ(c.fps, 60000.0 / 1001);
    // 600 frames at 60000/1001 last 10.01 s. Conf and ViaFile end at source frame 300, Real at
    // timeline frame 120 of 23.976, and all three come to 5.005 s.
    EXPECT_NEAR(c.duration, 10.01, 1e-12);
    EXPECT_NEAR(c.out_s, 5.005, 1e-9);
    EXPECT_EQ(c.width, 1920u);
  }
  EXPECT_FALSE(r.clips[0].real_time);
  EXPECT_TRUE(r.clips[1].real_time);
  EXPECT_FALSE(r.clips[2].real_time);
  // The skipped Amb lies between the second and third clip in time but uses up no letter, so
  // ViaFile gets C and not D.
  EXPECT_EQ(r.clips[0].moment + r.clips[1].moment + r.clips[2].moment, "ABC");
  EXPECT_EQ(media.runs[a], 1);  // cached per document
}

TEST(XmemlReader, SpeedsFromTimeRemap) {
  auto remap = [](const std::string& params) {
    return "<filter><effect><name>Time Remap</name><effectid>timeremap</effectid>" + params + "</effect></filter>";
  };
  auto speed = [](const std::string& v) {
    return "<parameter><parameterid>speed</parameterid><value>" + v + "</value></parameter>";
  };
  // Each point pairs a timeline frame with a source frame, so the slope between two points is the
  // speed.
  auto graph = [](std::vector<std::pair<int, int>> points) {
    std::string out = "<parameter><parameterid>graphdict</parameterid>";
    for (auto [w, v] : points)
      out += "<keyframe><when>" + std::to_string(w) + "</when><value>" + std::to_string(v) + "</value></keyframe>";
    return out + "</parameter>";
  };
  struct Case {
    std::string name, filter;
    double speed;  // 0: skipped with `reason`
    std::string reason;
  };
  // Graph is a straight line of slope 2. Second has slopes of 2 and 101/51, about 1.98, and still
  // counts as a steady 2. Bend goes from slope 3 to slope 1 and is variable, and a single point
  // gives no slope at all. A negative speed keeps only its size, a filter that is not a time remap
  // is ignored, and two remaps multiply: 200% of 50% is 1.
  const Case cases[] = {
      {"none", "", 1.0, ""},
      {"Double", remap(speed("200")), 2.0, ""},
      {"Graph", remap(speed("200") + graph({{0, 0}, {100, 200}})), 2.0, ""},
      {"Second", remap(graph({{0, 0}, {50, 100}, {101, 201}})), 2.0, ""},
      {"Bend", remap(graph({{0, 0}, {50, 150}, {100, 200}})), 0, "variable speed"},
      {"One", remap(graph({{0, 0}})), 0, "variable speed"},
      {"Reverse", remap(speed("-100")), 1.0, ""},
      {"ZeroSpeed", remap(speed("0")), 0, "invalid speed metadata"},
      {"NoParams", remap(""), 0, "invalid speed metadata"},
      {"Keyed", remap("<parameter><name>Speed</name><keyframe><value>50</value></keyframe>"
                      "<keyframe><value>80</value></keyframe></parameter>"),
       0, "variable speed"},
      {"OtherFilter", "<filter><effect><name>Blur</name></effect></filter>", 1.0, ""},
      {"Product", remap(speed("200")) + remap(speed("50")), 1.0, ""},
  };
  for (const auto& c : cases) {
    Media media;
    const std::string a = media.add("A.mov");
    // A clip duration that conforms at this speed: speed × duration = 600 frames.
    const double duration = c.speed > 0 ? 600 / c.speed : 600;
    // A clip duration is counted after the speed change. At speed 2 it is 300, which stands for
    // 600 source frames, and an out point of 100 means source frame 200, about 3.337 s.
    XmemlImport r = media.parse(xmeml(sequence(clipitem_xml({c.name, file_el("f", "file://" + a), 0, 100, 0, duration, c.filter}))));
    if (c.speed > 0) {
      ASSERT_EQ(r.clips.size(), 1u) << c.name << " " << reasons_of(r);
      EXPECT_NEAR(r.clips[0].in_s, 0, 1e-12) << c.name;
      EXPECT_NEAR(r.clips[0].out_s, c.speed * 100 / (60000.0 / 1001), 1e-9) << c.name;
    } else {
      EXPECT_EQ(reasons_of(r), c.name + "=" + c.reason + ";");
    }
  }
}

// Covers references that are resolved late, by id or through a master clip, and checks that the
// order and the letters come out right when several files and sequences mix.
TEST(XmemlReader, FileReferencesPathsOrderAndLetters) {
  Media media;
  const std::string a = media.add("A 001.mov");
  const std::string b = media.add("B.mov");
  std::string a_encoded = media.dir + "/A%20001.mov";
  // file-3 is empty where it is used; its facts come from later elements with the same id.
  const std::string items =
      clipitem_xml({"Late", "<file id=\"file-3\"/>", 0, 300, std::nullopt}) +
      clipitem_xml({"Local", file_el("fa", "file://localhost" + a_encoded), 0, 300, 5}) +
      clipitem_xml({"Triple", file_el("fb", "file://" + a_encoded), 0, 300, 0}) +
      clipitem_xml({"Plain", file_el("fc", a), 0, 300, -1}) +
      "<clipitem><name>Master</name><duration>600</duration><start>7</start><in>0</in><out>300</out>"
      "<masterclipid>mc1</masterclipid></clipitem>" +
      "<clipitem><name>Empty</name><start>2</start><in>0</in><out>10</out><file id=\"nowhere\"/></clipitem>";
  // These elements follow the sequence that refers to them, so ids can only be resolved once the
  // whole document is read. The item Master has no file element and reaches B.mov through clip
  // mc1, and Binned uses the file id defined inside that clip. Of the two file-3 elements the
  // first has no path, so the facts of both must be combined.
  const std::string tail =
      "<bin><children><clip id=\"mc1\"><duration>600</duration>" + file_el("fm", "file://" + b) +
      "</clip><sequence><name>In a bin</name>" + kNtsc24 + "<media><video><track>" +
      clipitem_xml({"Binned", "<file id=\"fm\"/>", 0, 250, 1}) + "</track></video></media></sequence></children></bin>" +
      "<file id=\"file-3\"><name>x</name></file><file id=\"file-3\"><pathurl>file://" + a_encoded +
      "</pathurl><media><video><samplecharacteristics><width>640</width><height>360</height>"
      "</samplecharacteristics></video></media></file>";
  // Replaces the entry that add made. A probed size of 0 by 0 is what makes the reader turn to the
  // size written in the document.
  media.table[a] = ClipProbe{60000.0 / 1001, 600, 0, 0};
  XmemlImport r = media.parse(xmeml(sequence(items) + tail));
  EXPECT_EQ(reasons_of(r), "Empty=missing file reference;");
  ASSERT_EQ(r.clips.size(), 6u);
  // Timeline order: start -1, 0, 1 (the binned sequence, key 10000), 5, 7, then no start.
  std::string order;
  // Letters run separately for each file in timeline order: A 001.mov gets A to D and B.mov gets A
  // and B, even where the two files alternate. Local, Triple and Plain write the path in three
  // ways but must count as one file.
  for (const auto& c : r.clips) order += c.clip + ":" + c.moment + ",";
  EXPECT_EQ(order, "A 001.mov:A,A 001.mov:B,B.mov:A,A 001.mov:C,B.mov:B,A 001.mov:D,");
  EXPECT_EQ(r.clips.back().width, 640u);  // the probe gave no size: file-3's size
  EXPECT_EQ(r.clips.back().height, 360u);
  EXPECT_EQ(r.clips[0].bytes, 5u);
  EXPECT_EQ(r.sequence_name, "Cut");
}

TEST(XmemlReader, MomentLettersAndProbeJson) {
  // The letters have no zero digit: 26 single letters cover 0 to 25, and the 676 pairs cover 26 to
  // 701, so 702 is the first with three.
  const std::pair<uint64_t, const char*> letters[] = {{0, "A"}, {25, "Z"}, {26, "AA"}, {27, "AB"}, {701, "ZZ"}, {702, "AAA"}};
  for (auto [n, text] : letters) EXPECT_EQ(vl::moment_letters(n), text) << n;

  using nlohmann::json;
  struct Case {
    const char* name;
    json stream;
    std::optional<double> fps, frames;
  };
  // Frame counts arrive as strings or as numbers, and a rate may lack its slash. An nb_frames of 0
  // counts as present, so nb_read_frames is not consulted and the probe gives nothing.
  const Case cases[] = {
      {"rates and count", {{"avg_frame_rate", "60000/1001"}, {"nb_frames", "600"}, {"width", 320}}, 60000.0 / 1001, 600},
      {"r_frame_rate when avg is 0/0", {{"avg_frame_rate", "0/0"}, {"r_frame_rate", "25"}, {"nb_frames", 10}}, 25, 10},
      {"nb_read_frames when nb_frames absent", {{"avg_frame_rate", "30/1"}, {"nb_read_frames", "90"}}, 30, 90},
      {"nb_frames 0 does not fall back", {{"avg_frame_rate", "30/1"}, {"nb_frames", "0"}, {"nb_read_frames", "90"}},
       std::nullopt, std::nullopt},
      {"no rate", {{"nb_frames", "10"}}, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    auto probe = vl::parse_clip_probe(json{{"streams", json::array({c.stream})}});
    ASSERT_EQ(probe.has_value(), c.fps.has_value()) << c.name;
    if (probe) {
      EXPECT_DOUBLE_EQ(probe->fps, *c.fps) << c.name;
      EXPECT_DOUBLE_EQ(probe->frames, *c.frames) << c.name;
    }
  }
  // An empty stream list gives no probe, as does a stream without a usable rate.
  EXPECT_FALSE(vl::parse_clip_probe(json{{"streams", json::array()}}));
  EXPECT_EQ(vl::parse_clip_probe(json{{"streams", json::array({cases[0].stream})}})->width, 320u);
}

TEST(XmemlReader, FileUrls) {
  struct Case {
    const char* text;
    std::optional<std::string> path;
  };
  // The scheme and the host localhost match in any case, and outer spaces are trimmed. Another
  // host is refused, as is an encoded slash, since decoding %2F would split one path segment into
  // two. Dot segments are resolved, so /a/../b/./c.mov becomes /b/c.mov.
  const Case cases[] = {
      {"file://localhost/Volumes/Media/A%20001.mov", "/Volumes/Media/A 001.mov"},
      {"FILE://LOCALHOST/Volumes/Media/A%20001.mov", "/Volumes/Media/A 001.mov"},
      {"file:///Volumes/Media/A%20001.mov", "/Volumes/Media/A 001.mov"},
      {" /Volumes/Media/a.mov ", "/Volumes/Media/a.mov"},
      {"file://server/share/a.mov", std::nullopt},
      {"file:relative.mov", std::nullopt},
      {"file:///a/%2F/b.mov", std::nullopt},
      {"file:///a/../b/./c.mov", "/b/c.mov"},
  };
  for (const auto& c : cases) {
    auto path = vl::file_url_to_path(c.text);
    // Turning an error into an empty optional lets one comparison cover both accepted and refused
    // texts.
    EXPECT_EQ(path.ok() ? std::optional<std::string>(*path) : std::nullopt, c.path) << c.text;
  }
}

// The real probe: the 59.94 lavfi clip, counted through a wrapper around probe_clip_media.
TEST(XmemlReader, RealProbeRunsOncePerFileWithAFrameCount) {
  const std::string mov = vltest::make_clip(
      "xmeml_5994_600.mov", {"-f", "lavfi", "-i", "testsrc2=r=60000/1001:s=160x90", "-frames:v", "600", "-c:v", "mpeg4"});
  const std::string mts = vltest::make_clip(
      "xmeml_5994_60.mts", {"-f", "lavfi", "-i", "testsrc2=r=60000/1001:s=160x90", "-frames:v", "60", "-c:v", "mpeg2video"});
  const std::string probe = vltest::stage_dir() + "/vl-probe";
  std::map<std::string, int> runs;
  vl::ClipProber counting = [&](const std::string& path, bool count_frames) {
    // The suffix keeps the two kinds of attempt apart, so the test can tell a first attempt from
    // one that counts frames.
    runs[path + (count_frames ? " counted" : "")] += 1;
    return vl::probe_clip_media(probe, path, count_frames);
  };
  // A1 is conformed and A2 runs in real time on the same file, so both must be served by one probe
  // run. T takes half of the 60-frame MPEG-TS clip.
  const std::string items = clipitem_xml({"A1", file_el("f1", "file://" + mov), 0, 300, 0, 600}) +
                            clipitem_xml({"A2", "<file id=\"f1\"/>", 0, 120, 10, 240}) +
                            clipitem_xml({"T", file_el("f2", "file://" + mts), 0, 30, 20, 60});
  auto r = vl::parse_xmeml(xmeml(sequence(items)), "/x/cut.xml", counting);
  ASSERT_TRUE(r.ok()) << r.error();
  ASSERT_EQ(r->clips.size(), 3u);
  EXPECT_NEAR(r->clips[0].fps, 60000.0 / 1001, 1e-9);
  EXPECT_NEAR(r->clips[0].duration, 10.01, 1e-9);
  EXPECT_EQ(r->clips[0].width, 160u);
  EXPECT_EQ(runs[mov], 1);
  // QuickTime files store their frame count, so the slower counting attempt is not needed.
  EXPECT_EQ(runs[mov + " counted"], 0);
  // MPEG-TS gives no frame count: the second attempt counts the frames.
  EXPECT_EQ(runs[mts], 1);
  EXPECT_EQ(runs[mts + " counted"], 1);
  EXPECT_NEAR(r->clips[2].duration, 60 / (60000.0 / 1001), 1e-9);
}

// What the xmeml writer writes reads back: every moment a clip with its source window (within
// a frame of the conform rate), conformed, with the moment letters of a file used twice.
TEST(XmemlReader, RoundTripWithTheWriter) {
  Media media;
  // The space in this name and the # in the next have to be escaped in a file URL and come back
  // unchanged. 1500 frames at 25 are the 60 s that the rows below give as the source duration.
  const std::string a = media.add("A 001.mov", ClipProbe{25, 1500, 1920, 1080});
  const std::string b = media.add("B#2.mov", ClipProbe{25, 750, 1280, 720});
  auto row = [](const std::string& file, double duration, double in, double out, const std::string& moment) {
    vl::MomentResult m;
    m.file = file;
    m.clip = file.substr(file.rfind('/') + 1);
    m.moment = moment;
    m.flag = "ok";
    m.src_fps = 25;
    m.src_duration = duration;
    m.in = in;
    m.out = out;
    m.width = 1920;
    m.height = 1080;
    return m;
  };
  // The last moment has no letter because its file is used once, and the reader must likewise give
  // a file with a single use an empty letter.
  const std::vector<vl::MomentResult> moments = {row(a, 60, 2, 6, "A"), row(a, 60, 30, 34.5, "B"),
                                                 row(b, 30, 10, 12, "")};
  vl::XmemlProject project = vl::write_xmeml_sequence(moments, vl::snap_frame_rate(25), "Trip", vltest::facts_table({}));
  XmemlImport r = media.parse(project.combined);
  ASSERT_EQ(r.clips.size(), moments.size()) << reasons_of(r);
  EXPECT_EQ(r.skipped, 0u);
  for (size_t i = 0; i < moments.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(r.clips[i].file, moments[i].file);
    EXPECT_FALSE(r.clips[i].real_time);
    // 34.5 s is frame 862.5 at 25 frames per second and cannot be stored exactly, so the window
    // may be off by up to one frame, 0.04 s.
    EXPECT_NEAR(r.clips[i].in_s, moments[i].in, 1.0 / 25);
    EXPECT_NEAR(r.clips[i].out_s, moments[i].out, 1.0 / 25);
    EXPECT_EQ(r.clips[i].moment, moments[i].moment);
  }
  EXPECT_EQ(media.runs[a], 1);
}

// The app's own selects with a master timeline and folder timelines hold every moment twice;
// reading it back gives each moment once. The same window used twice in one sequence stays twice.
TEST(XmemlReader, OwnSelectsWithFolderTimelinesGiveEachMomentOnce) {
  Media media;
  const std::string a = media.add("a.mov", ClipProbe{25, 1500, 1920, 1080});
  const std::string b = media.add("b.mov", ClipProbe{25, 1500, 1280, 720});
  auto row = [](const std::string& file, const std::string& dir, double in, double out, const std::string& moment) {
    vl::MomentResult m;
    m.file = file;
    m.clip = file.substr(file.rfind('/') + 1);
    m.relative_dir = dir;
    m.moment = moment;
    m.flag = "ok";
    m.src_fps = 25;
    m.src_duration = 60;
    m.in = in;
    m.out = out;
    m.width = 1920;
    m.height = 1080;
    return m;
  };
  // All in and out points fall on whole frames at 25 (34.4 s is frame 860), so the times read back
  // can be compared as two-decimal text.
  const std::vector<vl::MomentResult> moments = {row(a, "A001", 2, 6, "A"), row(a, "A001", 30, 34.4, "B"),
                                                 row(b, "B002", 10, 12, "")};
  // Has to be in place before the writer runs, because it selects the master and folder timelines
  // together.
  vl::BuildContextScope scope({false, std::nullopt, vl::TimelinesChoice::both});
  vl::XmemlProject project = vl::write_xmeml_sequence(moments, vl::snap_frame_rate(25), "Own", vltest::facts_table({}));
  ASSERT_GE(project.per_sequence.size(), 3u) << "a master timeline and two folder timelines";
  XmemlImport r = media.parse(project.combined);
  // The repeated uses are dropped silently and not counted as skips.
  EXPECT_EQ(r.skipped, 0u) << reasons_of(r);
  // A multiset keeps repeats, so a moment imported twice would fail the comparison; a plain set
  // would hide it.
  std::multiset<std::string> got;
  for (const auto& c : r.clips) got.insert(fmt::format("{}:{}:{:.2f}-{:.2f}", c.clip, c.moment, c.in_s, c.out_s));
  EXPECT_EQ(got, (std::multiset<std::string>{"a.mov:A:2.00-6.00", "a.mov:B:30.00-34.40", "b.mov::10.00-12.00"}));

  // One sequence using one window twice: both uses are kept.
  const std::string twice = clipitem_xml({"One", file_el("f1", "file://" + b), 250, 300, 0}) +
                            clipitem_xml({"Two", "<file id=\"f1\"/>", 250, 300, 100});
  // The default item duration of 600 has to match the probe, and the earlier entry of 1500 frames
  // at 25 would make both items ambiguous. The new entry takes effect because probe results are
  // kept for one document only.
  media.table[b] = ClipProbe{60000.0 / 1001, 600, 1280, 720};
  EXPECT_EQ(media.parse(xmeml(sequence(twice))).clips.size(), 2u);
}

}  // namespace

// Camera-original signals from probe tags and XMP packets.
#include <gtest/gtest.h>

#include "core/xmp.h"
#include "support/driver.h"

namespace {

using vl::OriginalsSignals;

// Parses into fresh signals, so nothing carries over between packets, and hands back whatever was
// collected, also when the packet is cut off or malformed.
OriginalsSignals from_xmp(const std::string& text) {
  OriginalsSignals s;
  vl::parse_xmp_sidecar(text, s);
  return s;
}

// The pairs of a row go into the same signals in order, which is what lets a row show a later
// value replacing an earlier one or a repeat being dropped.
TEST(OriginalSignals, KeysAndValues) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> pairs;  // key, value (outside a history)
    std::vector<std::string> origins;
    std::string timecode, reel;
  };
  // For a list, the text after the Source prefix is kept whole first and then split at the
  // semicolon. For a path, only the last part counts, after decoding: A%20001&amp;X.R3D becomes a
  // 001&x.r3d. Origins and reels are lower-cased, but a timecode is only trimmed.
  const Case cases[] = {
      {"origin list, whole value first, no repeats",
       {{"xmpMM:sourceFile", "Source: A001.braw; B002.braw"}, {"sourcefile", "Source: A001.braw; B002.braw"}},
       {"a001.braw; b002.braw", "a001.braw", "b002.braw"}, "", ""},
      {"windows path and escapes", {{"DerivedFrom", "C:\\Card\\A%20001&amp;X.R3D"}}, {"a 001&x.r3d"}, "", ""},
      {"not a RAW name", {{"originalFileName", "clip.mov"}}, {}, "", ""},
      {"the four-byte name", {{"originalFileName", ".r3d"}}, {".r3d"}, "", ""},
      {"timecode path is not searched", {{"timecode", " C:/x/A001.R3D "}}, {}, "C:/x/A001.R3D", ""},
      {"reel lower-cased, empty later value ignored", {{"xmpDM:Reel", "REEL Ä1"}, {"tapeName", "  "}}, {}, "", "reel ä1"},
      {"later timecode replaces", {{"timecode", "01:00:00:00"}, {"xmpDM:startTimecode", "02:00:00:00"}}, {}, "02:00:00:00", ""},
      {"unknown key", {{"comment", "A001.R3D"}}, {}, "", ""},
  };
  for (const auto& c : cases) {
    OriginalsSignals s;
    for (const auto& [k, v] : c.pairs) vl::xmp_original_signals(s, k, v);
    EXPECT_EQ(s.origins, c.origins) << c.name;
    EXPECT_EQ(s.timecode, c.timecode) << c.name;
    EXPECT_EQ(s.reel, c.reel) << c.name;
  }
  OriginalsSignals history;
  // The last argument says that the pair comes from a history, where a file name is also found at
  // the end of a sentence. The driver test below shows the same kind of key giving nothing outside
  // one.
  vl::xmp_original_signals(history, "stEvt:parameters", "Imported from C:\\Card\\A001C003.R3D", true);
  EXPECT_EQ(history.origins, std::vector<std::string>{"a001c003.r3d"});
}

TEST(OriginalSignals, XmpPackets) {
  // The reel is set three times: TAPE7 from the attribute, then A001, then an empty element that
  // must not clear it. The timeFormat attribute must not overwrite the timecode taken from
  // timeValue.
  const std::string packet =
      "junk before <x:xmpmeta xmlns:x='adobe:ns:meta/'><rdf:RDF><rdf:Description>"
      "<xmpDM:startTimecode xmpDM:timeValue='01:00:00:00' xmpDM:timeFormat='25Timecode'/>"
      "<xmpDM:tapeName value='TAPE7'/>"
      "<xmpMM:History><rdf:Seq><rdf:li><stEvt:note>Imported from C:\\Card\\A001C003.R3D</stEvt:note>"
      "</rdf:li></rdf:Seq></xmpMM:History>"
      "<xmpDM:reel>A001</xmpDM:reel><xmpDM:reel></xmpDM:reel>"
      "<xmpMM:DerivedFrom stRef:filePath='/Volumes/C/B002.braw'/>"
      "</rdf:Description></rdf:RDF></x:xmpmeta>";
  OriginalsSignals s = from_xmp(packet);
  EXPECT_EQ(s.timecode, "01:00:00:00");
  EXPECT_EQ(s.reel, "a001");
  // Origins keep the order of the packet, so the name from the history comes before the one in the
  // DerivedFrom attribute.
  EXPECT_EQ(s.origins, (std::vector<std::string>{"a001c003.r3d", "b002.braw"}));

  // NUL padding after the packet reads like no padding.
  OriginalsSignals padded = from_xmp(packet + std::string(64, '\0'));
  EXPECT_EQ(padded.origins, s.origins);
  EXPECT_EQ(padded.reel, s.reel);

  // The attribute named value gives the element's own key.
  EXPECT_EQ(from_xmp("<xmpmeta><xmpDM:tapeName value='TAPE7'/></xmpmeta>").reel, "tape7");
  // Text outside every element changes nothing; a packet cut off keeps what came before.
  EXPECT_EQ(from_xmp("<rdf:RDF/>A001.R3D").origins.size(), 0u);
  // The timecode element is never closed, yet its text counts, because it was read before the
  // input ended.
  OriginalsSignals cut = from_xmp("<rdf:RDF><xmpDM:reel>R1</xmpDM:reel><xmpDM:timecode>10:00");
  EXPECT_EQ(cut.reel, "r1");
  EXPECT_EQ(cut.timecode, "10:00");
  // The doubled bracket is malformed and ends the reading there: R2 is not reached, and R1 from
  // before it stays.
  OriginalsSignals broken = from_xmp("<rdf:RDF><xmpDM:reel>R1</xmpDM:reel><<xmpDM:reel>R2</xmpDM:reel>");
  EXPECT_EQ(broken.reel, "r1");
}

// Expanding the references would put four file names into the reel and one into the origins.
// Nested declarations like these can also multiply a small packet into a huge text.
TEST(OriginalSignals, DeclaredEntitiesAreNeverExpanded) {
  const std::string packet =
      "<x:xmpmeta><!DOCTYPE x [<!ENTITY name \"A001.R3D\"><!ENTITY big \"&name;&name;&name;&name;\">]>"
      "<xmpDM:reel>&big;</xmpDM:reel><stRef:sourceFile>&name;</stRef:sourceFile></x:xmpmeta>";
  OriginalsSignals s = from_xmp(packet);
  // The declarations are skipped unread; the references stay as written.
  EXPECT_EQ(s.reel, "&big;");
  // The unexpanded reference does not look like a RAW name, so it is not an origin.
  EXPECT_TRUE(s.origins.empty());
}

// The early reel ends at event 60,004 and 40,000 more elements follow, so the late one starts at
// event 100,005, past the limit. Without a limit LATE would replace EARLY, as later values do.
TEST(OriginalSignals, StopsAfterTheEventLimit) {
  std::string packet = "<x:xmpmeta>";
  for (int i = 0; i < 60000; ++i) packet += "<a/>";  // 60,001 events with the root
  packet += "<xmpDM:reel>EARLY</xmpDM:reel>";          // events 60,002 to 60,004
  for (int i = 0; i < 40000; ++i) packet += "<a/>";
  packet += "<xmpDM:reel>LATE</xmpDM:reel></x:xmpmeta>";
  EXPECT_EQ(from_xmp(packet).reel, "early");
}

// The two entry points through the test driver.
TEST(OriginalSignals, DriverOperations) {
  vltest::Driver driver;
  auto sidecar = driver.fn("originals.parse_xmp_sidecar",
                           {{"text", "<x:xmpmeta><xmpDM:reel>A001</xmpDM:reel><xmpMM:History>"
                                     "<stEvt:note>Imported from C:\\Card\\A001C003.R3D</stEvt:note></xmpMM:History>"
                                     "<xmpDM:startTimecode xmpDM:timeValue='01:00:00:00'/></x:xmpmeta>"}});
  ASSERT_TRUE(sidecar.ok) << sidecar.error;
  // The whole object is compared, so an additional field in the answer would fail here too.
  EXPECT_EQ(sidecar.value, nlohmann::json::parse(R"({"origins":["a001c003.r3d"],"reel":"a001","timecode":"01:00:00:00"})"));
  auto pair = driver.fn("originals.xmp_original_signals",
                        {{"key", "stEvt:parameters"}, {"value", "from B002.BRAW"}, {"inHistory", true}});
  ASSERT_TRUE(pair.ok) << pair.error;
  EXPECT_EQ(pair.value["origins"], nlohmann::json::array({"b002.braw"}));
  // The same pair as before with only the history flag turned off, which shows that the flag alone
  // decides.
  auto outside = driver.fn("originals.xmp_original_signals",
                           {{"key", "stEvt:parameters"}, {"value", "from B002.BRAW"}, {"inHistory", false}});
  EXPECT_EQ(outside.value["origins"], nlohmann::json::array());
  // A missing text argument must be an error, not be read as an empty packet.
  EXPECT_FALSE(driver.fn("originals.parse_xmp_sidecar", nlohmann::json::object()).ok);
}

}  // namespace

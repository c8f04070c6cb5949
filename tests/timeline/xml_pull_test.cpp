// The XML pull reader: constructs, entity decoding without DTD expansion, and hostile input.
#include <random>

#include <gtest/gtest.h>

#include "core/xml_pull.h"

namespace {

using vl::xml::EventKind;

// Renders an event stream as one compact string so that a table row can hold a whole document. A
// tag appears without its closing bracket, its attributes follow as name=raw value, and a
// semicolon ends the event: <a x='1'> becomes "<a x=1;".
std::string describe(vl::xml::PullReader& reader) {
  std::string out;
  // The limit turns a reader that never reports End or Malformed into a failed comparison instead
  // of a hang: after 1000 events the result ends in "(runaway)", which matches no expected string.
  for (int guard = 0; guard < 1000; ++guard) {
    vl::xml::Event e = reader.next();
    switch (e.kind) {
      case EventKind::StartTag: out += "<" + std::string(e.name); break;
      case EventKind::EmptyTag: out += "<" + std::string(e.name) + "/"; break;
      case EventKind::EndTag: out += "</" + std::string(e.name); break;
      case EventKind::Text: out += "T(" + std::string(e.text) + ")"; break;
      case EventKind::CData: out += "C(" + std::string(e.text) + ")"; break;
      case EventKind::Comment: out += "!--"; break;
      case EventKind::Declaration: out += "!D"; break;
      case EventKind::Instruction: out += "?"; break;
      // End and Malformed return at once, so they get neither attributes nor a semicolon, and "$"
      // or "#" closes the expected string.
      case EventKind::End: return out + "$";
      case EventKind::Malformed: return out + "#";
    }
    for (const auto& a : e.attributes) out += " " + std::string(a.name) + "=" + std::string(a.raw_value);
    if (e.attributes_cut) out += " ~";
    out += ";";
  }
  return out + "(runaway)";
}

TEST(XmlPull, ReadsConstructsInOrder) {
  struct Case {
    const char* text;
    const char* events;
  };
  // A '>' inside quotes does not close a tag, and an entity reference in text is passed on raw. In
  // <a b="1" c d="2"> the bare c cuts the list: b is kept, d is lost, and reading still goes on to
  // End. In "<a><" the complete tag is reported before the reader stops.
  const Case cases[] = {
      {"<?xml version=\"1.0\"?><a x='1' y=\"2\">hi</a>", "?;<a x=1 y=2;T(hi);</a;$"},
      {"<a:b c:d = \"v>w\"/>", "<a:b/ c:d=v>w;$"},
      {"<r><!-- c --><![CDATA[<raw>]]></r >", "<r;!--;C(<raw>);</r;$"},
      {"<!DOCTYPE r [<!ENTITY e \"boom\"> <!ELEMENT r ANY>]><r>&e;</r>", "!D;<r;T(&e;);</r;$"},
      {"<a b=\"1\" c d=\"2\">", "<a b=1 ~;$"},
      {"<a b=\"1\"c=\"2\"/>", "<a/ b=1 c=2;$"},
      {"text only", "T(text only);$"},
      {"<a><", "<a;#"},
      {"<a x=\"unterminated>", "#"},
      {"<!-- never closed", "#"},
      {"</>", "#"},
      {"<1a/>", "#"},
      {"", "$"},
  };
  for (const auto& c : cases) {
    vl::xml::PullReader reader(c.text);
    EXPECT_EQ(describe(reader), c.events) << c.text;
  }
}

TEST(XmlPull, DecodesOnlyPredefinedEntitiesAndCharacterReferences) {
  struct Case {
    const char* raw;
    std::optional<std::string> decoded;
  };
  // One bad reference makes the whole result nullopt, not a partly decoded string. The numeric
  // cases produce UTF-8: U+20AC becomes the three bytes E2 82 AC. 0x110000 is one above the
  // highest code point, 0x10FFFF.
  const Case cases[] = {
      {"a &lt;b&gt; &amp; &apos;&quot;", std::string("a <b> & '\"")},
      {"&#65;&#x42;&#x20AC;", std::string("AB\xE2\x82\xAC")},
      {"&e;", std::nullopt},          // a declared entity is never expanded
      {"&amp", std::nullopt},         // unterminated
      {"&#0;", std::nullopt},         // not a character
      {"&#xD800;", std::nullopt},     // a surrogate
      {"&#x110000;", std::nullopt},   // past Unicode
      {"plain", std::string("plain")},
  };
  for (const auto& c : cases) EXPECT_EQ(vl::xml::decode_entities(c.raw), c.decoded) << c.raw;
  // A CR LF pair becomes a single line feed, and so does a lone CR; treating the pair as two
  // separate breaks would give an empty line between a and b.
  EXPECT_EQ(vl::xml::normalize_line_ends("a\r\nb\rc\n"), "a\nb\nc\n");
}

// Random damage to a real packet: every run ends, only moves forward and never reads past
// the text.
TEST(XmlPull, SurvivesDamagedInput) {
  const std::string packet =
      "<?xpacket begin=''?><x:xmpmeta xmlns:x='adobe:ns:meta/'><rdf:RDF><rdf:Description "
      "xmpDM:startTimecode='01:00:00:00'><xmpMM:History><rdf:Seq><rdf:li stEvt:action='saved' "
      "stEvt:softwareAgent='A &amp; B'/></rdf:Seq></xmpMM:History><![CDATA[x]]><!-- c --></rdf:Description>"
      "</rdf:RDF></x:xmpmeta><?xpacket end='w'?>";
  const std::string alphabet = "<>/='\"&;!-[]? abc:\r\n\0\xff";
  // The fixed seed makes the damage repeatable, so the round number in a failure message is enough
  // to find the same text again.
  std::mt19937 rng(12345);
  for (int round = 0; round < 3000; ++round) {
    std::string text = packet;
    int edits = 1 + static_cast<int>(rng() % 6);
    for (int k = 0; k < edits; ++k) {
      // The position may equal the text's length, which is valid for an insertion at the end;
      // erasing and replacing need an existing character and check for it. An erase count that
      // runs past the end is clamped by std::string.
      size_t at = rng() % (text.size() + 1);
      switch (rng() % 3) {
        case 0: text.insert(at, 1, alphabet[rng() % alphabet.size()]); break;
        case 1: if (at < text.size()) text.erase(at, 1 + rng() % 8); break;
        default: if (at < text.size()) text[at] = alphabet[rng() % alphabet.size()]; break;
      }
    }
    vl::xml::PullReader reader(text);
    size_t last = 0;
    int events = 0;
    for (;;) {
      vl::xml::Event e = reader.next();
      ASSERT_LE(reader.position(), text.size());
      if (e.kind == EventKind::End || e.kind == EventKind::Malformed) break;
      // An event other than the last must consume at least one character. The loop leaves on End
      // and Malformed before this test, since those may stay where they are.
      ASSERT_GT(reader.position(), last) << "no progress in round " << round;
      last = reader.position();
      ASSERT_LT(++events, 10000);
      // The decoded value is discarded: a damaged attribute may or may not decode, and the call
      // just has to return.
      for (const auto& a : e.attributes) (void)vl::xml::decode_entities(a.raw_value);
    }
  }
}

// Every fault stops the reader with a description that places it; end tags are checked only
// when asked; a DOCTYPE is one event whatever its internal subset holds.
TEST(XmlPull, FaultsCarryTheirPlace) {
  struct Case {
    const char* text;
    bool checked;
    const char* error;  // empty: reads to the end
  };
  // The place is where the rejected construct starts, counted from 1: after two spaces, <b> fills
  // columns 3 to 5, so </c> is at column 6. CR LF counts as one line break. A "]>" within a quoted
  // value, comment or instruction does not close the DOCTYPE.
  const Case cases[] = {
      {"<a>\n  <b></c>", true, "end tag </c> does not match <b> at line 2, column 6"},
      {"<a>\n  <b></c>", false, ""},
      {"<a></a></a>", true, ""},  // no element open: the caller judges
      {"<a><!-- open", false, "unterminated comment at line 1, column 4"},
      {"<a>\r\n<![CDATA[x", false, "unterminated CDATA section at line 2, column 1"},
      {"<a><? x?>", false, "processing instruction without a target at line 1, column 4"},
      {"<!ENTITY e 'x'><a/>", false, "unexpected markup declaration at line 1, column 1"},
      {"<!DOCTYPE>", false, "malformed DOCTYPE at line 1, column 1"},
      {"<!DOCTYPE a [<!ENTITY e ']>'>", false, "unterminated DOCTYPE at line 1, column 1"},
      {"<!DOCTYPE a [<!-- ]> -->", false, "unterminated DOCTYPE at line 1, column 1"},
      {"<!DOCTYPE a SYSTEM \"x]>y\" [<?p ]>?><!ATTLIST a b CDATA \"]>\">%p;]><a/>", false, ""},
      {"<a\n   b=\"1\"\n c/>", false, ""},
  };
  for (const auto& c : cases) {
    vl::xml::PullOptions options;
    options.check_end_tags = c.checked;
    vl::xml::PullReader reader(c.text, options);
    // Declared outside the loop so that the last event is still there for the checks below.
    vl::xml::Event e;
    int declarations = 0;
    do {
      e = reader.next();
      declarations += e.kind == EventKind::Declaration;
    } while (e.kind != EventKind::End && e.kind != EventKind::Malformed);
    EXPECT_EQ(reader.error(), c.error) << c.text;
    // An empty expected error means that the last event must be End, not Malformed.
    EXPECT_EQ(e.kind == EventKind::Malformed, *c.error != '\0') << c.text;
    if (e.kind == EventKind::Malformed) {
      EXPECT_EQ(e.text, c.error);
    }
    if (std::string(c.text).rfind("<!DOCTYPE a SYSTEM", 0) == 0) {
      EXPECT_EQ(declarations, 1);
    }
  }

  // A cut attribute says what and where; the XML declaration is told apart from other
  // instructions.
  vl::xml::PullReader attrs("<?xml version='1.0'?><?other?>\n<a x=\"1\" y>");
  EXPECT_TRUE(attrs.next().is_xml_declaration());
  EXPECT_FALSE(attrs.next().is_xml_declaration());
  attrs.next();  // the line feed
  vl::xml::Event a = attrs.next();
  EXPECT_TRUE(a.attributes_cut);
  // Column 11 is the '>' after y, the spot where '=' was expected, not the start of the attribute
  // at column 10.
  EXPECT_EQ(a.attribute_error, "attribute without '=' at line 2, column 11");

  // Character references must name characters XML allows; the problem names the reference.
  vl::xml::EntityProblem problem;
  EXPECT_FALSE(vl::xml::decode_entities("ok &#1; no", problem));
  // The offset is that of the ampersand in the raw text: "ok " takes 0 to 2, so the reference
  // starts at 3. The same problem object serves the next failing call, which must replace its
  // contents.
  EXPECT_EQ(problem.reference, "&#1;");
  EXPECT_EQ(problem.offset, 3u);
  EXPECT_FALSE(vl::xml::decode_entities("a &amp b", problem));
  EXPECT_EQ(problem.reference, "&amp");
  // These are edge values of the ranges XML 1.0 allows: the three permitted control characters,
  // U+FFFD just below the excluded U+FFFE, and the last code point.
  EXPECT_EQ(vl::xml::decode_entities("&#x9;&#xA;&#xD;&#xFFFD;&#x10FFFF;"), std::string("\t\n\r\xEF\xBF\xBD\xF4\x8F\xBF\xBF"));
  EXPECT_FALSE(vl::xml::decode_entities("&#xFFFE;"));
}

}  // namespace

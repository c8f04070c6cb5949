// The XML pull reader: constructs, entity decoding without DTD expansion, and hostile input.
#include <random>

#include <gtest/gtest.h>

#include "timeline/xml_pull.h"

namespace {

using vl::xml::EventKind;

std::string describe(vl::xml::PullReader& reader) {
  std::string out;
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
  std::mt19937 rng(12345);
  for (int round = 0; round < 3000; ++round) {
    std::string text = packet;
    int edits = 1 + static_cast<int>(rng() % 6);
    for (int k = 0; k < edits; ++k) {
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
      ASSERT_GT(reader.position(), last) << "no progress in round " << round;
      last = reader.position();
      ASSERT_LT(++events, 10000);
      for (const auto& a : e.attributes) (void)vl::xml::decode_entities(a.raw_value);
    }
  }
}

}  // namespace

// Escaping, clip names, timecode elements and file URLs of the timeline writers.
#include <gtest/gtest.h>

#include <cstdlib>

#include "timeline/xml_text.h"

namespace {

vl::MomentResult moment_xml_text(const std::string& clip, const std::string& label, const std::string& flag, bool confident,
                        bool extra) {
  vl::MomentResult m;
  m.clip = clip;
  m.moment = label;
  m.flag = flag;
  m.confident = confident;
  m.aqua = extra;
  return m;
}

TEST(TimelineXmlText, ClipNames) {
  struct Case {
    vl::MomentResult m;
    const char* expected;
  };
  // The bracketed tag is left out for a confident "ok", while an unconfident one shows [OK].
  // "review" reads MEDIUM, and EXTRA joins it but not "ok". Other flags are upper-cased beyond
  // ASCII: the sharp s becomes SS. That literal is split because the following e would otherwise
  // be read as part of the hex escape.
  const Case cases[] = {
      {moment_xml_text("IMG_0042.MOV", "B", "review", false, false), "IMG_0042.MOV (B) [MEDIUM]"},
      {moment_xml_text("IMG_0042.MOV", "", "low", false, false), "IMG_0042.MOV [LOW]"},
      {moment_xml_text("IMG_0042.MOV", "A", "ok", true, false), "IMG_0042.MOV (A)"},
      {moment_xml_text("IMG_0042.MOV", "B", "review", false, true), "IMG_0042.MOV (B) [MEDIUM EXTRA]"},
      {moment_xml_text("a", "", "ok", false, true), "a [OK]"},
      {moment_xml_text("a", "", "stra\xC3\x9F" "e", false, false), "a [STRASSE]"},
  };
  for (const auto& c : cases) EXPECT_EQ(vl::xml_clip_name(c.m), c.expected);
}

TEST(TimelineXmlText, EscapeDropsControlsAndEscapesMarkup) {
  EXPECT_EQ(vl::xml_escape("a&b<c>d\"e'f"), "a&amp;b&lt;c&gt;d&quot;e&apos;f");
  // The length 8 covers the string up to the DEL byte. 0x01 and DEL are dropped, while tab, line
  // feed and carriage return stay.
  EXPECT_EQ(vl::xml_escape(std::string("x\x01y\tz\n\r\x7f", 8)), "xy\tz\n\r");
  // U+0085, U+FFFE and U+FFFF vanish as whole UTF-8 sequences, leaving no stray bytes; the
  // accented letter passes through.
  EXPECT_EQ(vl::xml_escape("a\xC2\x85" "b\xEF\xBF\xBE" "c\xEF\xBF\xBF" "d\xC3\xA9"), "abcd\xC3\xA9");
}

TEST(TimelineXmlText, Timecodes) {
  vl::StandardRate ntsc30 = vl::snap_frame_rate(29.97);
  vl::StandardRate pal = vl::snap_frame_rate(25);
  struct Case {
    int64_t frames;
    bool drop;
    vl::StandardRate rate;
    const char* text;
    const char* format;
  };
  // Drop-frame counting skips labels 00 and 01 in each minute not divisible by ten: ten minutes
  // hold 18000 - 9 * 2 = 17982 frames, and frame 1800 is labelled 00:01:00;02. At 25 fps the drop
  // flag has no effect, and 24 hours does not wrap to zero.
  const Case cases[] = {
      {17982, true, ntsc30, "00:10:00;00", "DF"}, {1800, true, ntsc30, "00:01:00;02", "DF"},
      {90000, false, pal, "01:00:00:00", "NDF"},  {2160000, false, pal, "24:00:00:00", "NDF"},
      {90000, true, pal, "01:00:00:00", "NDF"},   {1800, false, ntsc30, "00:01:00:00", "NDF"},
  };
  for (const auto& c : cases) {
    vl::MediaFacts facts;
    facts.timecode_frames = c.frames;
    facts.drop_frame = c.drop;
    std::string expected = "<timecode>" + vl::xmeml_rate(c.rate) + "<string>" + c.text + "</string><frame>" +
                           std::to_string(c.frames) + "</frame><displayformat>" + c.format +
                           "</displayformat></timecode>";
    EXPECT_EQ(vl::xmeml_timecode(facts, c.rate), expected) << c.frames;
  }
  // No frame count is set here, and the drop flag alone must not select DF or the semicolon.
  vl::MediaFacts zero;
  zero.drop_frame = true;
  EXPECT_EQ(vl::xmeml_timecode(zero, ntsc30),
            "<timecode><rate><timebase>30</timebase><ntsc>TRUE</ntsc></rate><string>00:00:00:00</string><frame>0</frame>"
            "<displayformat>NDF</displayformat></timecode>");
}

TEST(TimelineXmlText, PathUrls) {
  EXPECT_EQ(vl::xmeml_pathurl("/Volumes/Card A/clip#1.mov", false), "file:///Volumes/Card%20A/clip%231.mov");
  EXPECT_EQ(vl::xmeml_pathurl("/Volumes/Card A/clip#1.mov", true), "file://localhost/Volumes/Card%20A/clip%231.mov");
  // Empty and "." segments disappear, while a backslash is an ordinary character to be
  // percent-encoded, not a separator.
  EXPECT_EQ(vl::xmeml_pathurl("/a//./b\\c{d}`e", false), "file:///a/b%5Cc%7Bd%7D%60e");
  EXPECT_EQ(vl::xmeml_pathurl("/", false), "file:///");
  // A path without a leading slash comes back unchanged, with no scheme added.
  EXPECT_EQ(vl::xmeml_pathurl("relative/clip.mov", false), "relative/clip.mov");
}

}  // namespace

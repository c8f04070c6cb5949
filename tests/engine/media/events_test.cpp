/*
 * Pins the members, their order and the exact text of the JSON events the engine reports. A sample
 * event is changed per test and passed through moment_event_members, whose keys are compared as an
 * ordered list. The automatic case is also turned into text to check rounding and nulls, and the
 * stage and error lines are captured in a StringWriter.
 */
#include <gtest/gtest.h>

#include "media/events.h"

namespace vl {
namespace {

// Order and duplicates are kept, so a comparison fails on a moved or repeated member as well as on
// a missing one.
std::vector<std::string> keys(const std::vector<JsonMember>& members) {
  std::vector<std::string> out;
  for (const auto& m : members) out.push_back(m.key);
  return out;
}

MomentEvent sample_event() {
  MomentEvent e;
  e.file = "/in/c.mov";
  e.clip = "c.mov";
  e.srcFps = 25;
  e.width = 1920;
  e.height = 1080;
  e.srcDuration = 10;
  // The times and score carry more than three decimals to show the rounding: 1.00049 becomes 1,
  // 2.19951 becomes 2.2 and 0.42424 becomes 0.424.
  e.in = 1.00049;
  e.out = 3.2;
  e.outDur = 2.19951;
  e.score = 0.42424;
  e.confident = true;
  e.flag = "ok";
  e.moment = "";
  e.analysisWidth = 1280;
  e.effectiveAnalysisWidth = 1280;
  e.analysisMs = 812;
  return e;
}

TEST(MomentEventMembers, ManualClipHasNoPickingMembers) {
  MomentEvent e = sample_event();
  e.manual = true;
  // These two are set on purpose: a manual clip must leave them out even when they hold values.
  e.aqua = true;
  e.autoPreset = "smooth";
  EXPECT_EQ(keys(moment_event_members(e)),
            (std::vector<std::string>{"file", "clip", "srcFps", "width", "height", "srcDuration", "in", "out",
                                      "keepSrc", "outDur", "score", "confident", "flag", "floorRelaxed", "dest",
                                      "qc", "moment", "analysisWidth", "effectiveAnalysisWidth", "analysisMs"}));
}

TEST(MomentEventMembers, AutomaticClipAndConformMembers) {
  MomentEvent e = sample_event();
  e.aqua = true;
  e.primary = true;
  e.momentMinSrc = 3;
  e.autoPreset = "action";
  e.autoSteppedUp = true;
  e.conformRate = standard_frame_rates()[3];
  auto m = moment_event_members(e);
  auto k = keys(m);
  // The first 20 members are the ones the manual test lists; what follows belongs to automatic
  // picking and conforming.
  std::vector<std::string> tail(k.begin() + 20, k.end());
  EXPECT_EQ(tail, (std::vector<std::string>{"aqua", "primary", "momentMin", "momentMinSrc", "autoPreset",
                                            "autoSteppedUp", "conformFps", "conformFpsRational",
                                            "conformTimebase", "conformNtsc"}));
  std::string text = to_json_text(JsonValue::object(m));
  EXPECT_NE(text.find("\"in\":1,\"out\":3.2,\"keepSrc\":2.2,\"outDur\":2.2,\"score\":0.424,"), std::string::npos)
      << text;
  EXPECT_NE(text.find("\"dest\":null,\"qc\":null,\"moment\":\"\""), std::string::npos);
  // The time base is the whole number 30, and the NTSC flag carries the 1000/1001 factor that
  // makes it 29.97.
  EXPECT_NE(text.find("\"conformFps\":\"29.97\",\"conformFpsRational\":\"30000/1001\",\"conformTimebase\":30,"
                      "\"conformNtsc\":true"),
            std::string::npos);
}

TEST(MomentEventMembers, Conformed25HasNoConformMembers) {
  MomentEvent e = sample_event();
  auto k = keys(moment_event_members(e));
  EXPECT_EQ(std::count(k.begin(), k.end(), "conformFps"), 0);
  // Ending at momentMin also shows that the minimum source, preset and step-up members are absent
  // when unset.
  EXPECT_EQ(k.back(), "momentMin");
}

TEST(EngineEvents, StageAndErrorLines) {
  StringWriter w;
  // The second argument is written before the @JSON mark; a newline there starts the event on a
  // fresh line.
  emit_stage_event(w, "\n", "c.mov", "/in/c.mov", "start");
  emit_stage_event(w, "", "c.mov", "/in/c.mov", "ramps-deferred",
                   {{"count", JsonValue::of(2)}, {"moment", JsonValue::of("B")}});
  emit_error_event(w, "/in/c.mov", "c.mov", "bad \"probe\"");
  EXPECT_EQ(w.text,
            "\n@JSON {\"clip\":\"c.mov\",\"file\":\"/in/c.mov\",\"stage\":\"start\"}\n"
            "@JSON {\"clip\":\"c.mov\",\"file\":\"/in/c.mov\",\"stage\":\"ramps-deferred\",\"count\":2,\"moment\":\"B\"}\n"
            "@JSON {\"file\":\"/in/c.mov\",\"clip\":\"c.mov\",\"error\":\"bad \\\"probe\\\"\"}\n");
}

}  // namespace
}  // namespace vl

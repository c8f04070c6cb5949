/*
 * Builds the engine's JSON event lines from plain values and writes them to a Writer. Stage and
 * moment events collect an ordered member list and hand it to emit_json_event, while the error
 * event formats its own "@JSON " line. Fixed members come first and conditional ones are appended,
 * so a reader must expect some keys to be missing.
 */
#include "media/events.h"

#include "base/jsnum.h"

namespace vl {

namespace {

JsonValue fixed3(double x) { return JsonValue::of(round_fixed(3, x)); }

}  // namespace

void emit_stage_event(Writer& out, std::string_view prefix, const std::string& clip,
                      const std::string& file, const std::string& stage,
                      std::vector<JsonMember> extra) {
  std::vector<JsonMember> members = {
      {"clip", JsonValue::of(clip)}, {"file", JsonValue::of(file)}, {"stage", JsonValue::of(stage)}};
  // The list was passed by value, so its members can be moved out without touching the caller's
  // copy.
  for (auto& m : extra) members.push_back(std::move(m));
  emit_json_event(out, prefix, std::move(members));
}

void emit_error_event(Writer& out, const std::string& file, const std::string& clip,
                      const std::string& error) {
  JsonValue v = JsonValue::object({{"file", JsonValue::of(file)},
                                   {"clip", JsonValue::of(clip)},
                                   {"error", JsonValue::of(error)}});
  print_line(out, "@JSON " + to_json_text(v));
}

std::vector<JsonMember> moment_event_members(const MomentEvent& e) {
  // keepSrc rounds the exact difference, not the rounded ends: in 1.0004 and out 2.0006 give 1 and
  // 2.001, yet keepSrc is 1. An absent dest or qc becomes null, so both keys are present in every
  // moment event.
  std::vector<JsonMember> m = {
      {"file", JsonValue::of(e.file)},
      {"clip", JsonValue::of(e.clip)},
      {"srcFps", JsonValue::of(e.srcFps)},
      {"width", JsonValue::of(e.width)},
      {"height", JsonValue::of(e.height)},
      {"srcDuration", JsonValue::of(e.srcDuration)},
      {"in", fixed3(e.in)},
      {"out", fixed3(e.out)},
      {"keepSrc", fixed3(e.out - e.in)},
      {"outDur", fixed3(e.outDur)},
      {"score", fixed3(e.score)},
      {"confident", JsonValue::of(e.confident)},
      {"flag", JsonValue::of(e.flag)},
      {"floorRelaxed", JsonValue::of(e.floorRelaxed)},
      {"dest", e.dest ? JsonValue::of(*e.dest) : JsonValue::null()},
      {"qc", e.qc ? JsonValue::of(*e.qc) : JsonValue::null()},
      {"moment", JsonValue::of(e.moment)},
      {"analysisWidth", JsonValue::of(e.analysisWidth)},
      {"effectiveAnalysisWidth", JsonValue::of(e.effectiveAnalysisWidth)},
      {"analysisMs", JsonValue::of(e.analysisMs)},
  };
  // Manual moments carry none of these members. For the others aqua appears only when true, so its
  // absence means false.
  if (!e.manual) {
    if (e.aqua) m.push_back({"aqua", JsonValue::of(true)});
    m.push_back({"primary", JsonValue::of(e.primary)});
    m.push_back({"momentMin", JsonValue::of(e.momentMin)});
    if (e.momentMinSrc) m.push_back({"momentMinSrc", JsonValue::of(*e.momentMinSrc)});
    if (e.autoPreset) {
      m.push_back({"autoPreset", JsonValue::of(*e.autoPreset)});
      m.push_back({"autoSteppedUp", JsonValue::of(e.autoSteppedUp)});
    }
  }
  // The test is on the rate's text, so 25 adds no conform members and any other text adds all
  // four.
  if (e.conformRate.text != "25") {
    m.push_back({"conformFps", JsonValue::of(e.conformRate.text)});
    m.push_back({"conformFpsRational", JsonValue::of(e.conformRate.rational)});
    m.push_back({"conformTimebase", JsonValue::of(e.conformRate.timebase)});
    m.push_back({"conformNtsc", JsonValue::of(e.conformRate.ntsc)});
  }
  return m;
}

void emit_moment_event(Writer& out, const MomentEvent& e) {
  emit_json_event(out, "", moment_event_members(e));
}

}  // namespace vl

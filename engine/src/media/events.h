#pragma once
// The engine's event lines ("@JSON " + one compact object), written only with --json.
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "setup/options.h"
#include "base/writer.h"

namespace vl {

// Stage event: clip, file, stage, then the extra members in order.
void emit_stage_event(Writer& out, std::string_view prefix, const std::string& clip,
                      const std::string& file, const std::string& stage,
                      std::vector<JsonMember> extra = {});
// The error event of a failed clip: file, clip, error.
void emit_error_event(Writer& out, const std::string& file, const std::string& clip,
                      const std::string& error);

// The facts of one delivered moment.
struct MomentEvent {
  std::string file;
  std::string clip;
  double srcFps = 0;
  double width = 0;
  double height = 0;
  double srcDuration = 0;
  double in = 0;
  double out = 0;
  double outDur = 0;
  double score = 0;
  bool confident = false;
  std::string flag;  // "ok", "review" or "low"
  bool floorRelaxed = false;
  std::optional<std::string> dest;
  std::optional<std::string> qc;
  std::string moment;
  double analysisWidth = 1280;
  double effectiveAnalysisWidth = 0;
  double analysisMs = 0;
  bool manual = false;
  bool aqua = false;
  bool primary = false;
  double momentMin = 2;
  std::optional<double> momentMinSrc;
  std::optional<std::string> autoPreset;
  bool autoSteppedUp = false;
  FrameRate conformRate = frame_rate_25();
};

// The moment event's members in their order.
std::vector<JsonMember> moment_event_members(const MomentEvent& e);
void emit_moment_event(Writer& out, const MomentEvent& e);

}  // namespace vl

#pragma once
// Whether a window of a clip sweeps the scene sideways (an arc), with the reason found.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vl {

struct EngineRunContext;
struct AnalysisFrame;

struct ArcAnswer {
  bool arc = false;
  std::string why;  // the reason found; empty without evidence
};

// Never fails: a pass that cannot run only removes its evidence. Uses and fills the
// ".arc.json" cache when the run context has a cache folder.
ArcAnswer probe_arc(EngineRunContext& ctx, const std::string& clip, double window_start,
                    double window_end);

// The luma-front reason over 8 x 1 grey strip frames, or empty.
std::string luma_front_reason(std::string_view strips);
// The border-flow reason of one side over its parsed frames, or empty.
std::string border_flow_reason(const std::string& side, const std::vector<AnalysisFrame>& frames);

}  // namespace vl

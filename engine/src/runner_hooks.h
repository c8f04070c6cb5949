#pragma once
// Entry points of other engine stages that the main loop calls.
#include <string>
#include <vector>

#include "context.h"
#include "options.h"
#include "tools.h"

namespace vl {

// The deferred ramp phase (--ramps-only): bakes the queued ramp jobs of the data folder, appends
// its ramp rows to the report and prints its own report line. Failures are printed, never returned.
void run_ramp_phase2(const EngineOptions& options, EngineRunContext& ctx, Writer& out,
                     const RampSettings& ramp_settings, const std::string& ramps_dir,
                     const std::vector<std::string>& clips, const std::string& data_dir,
                     std::vector<std::string>& report_lines);

}  // namespace vl

#pragma once
// Entry points of other engine stages that the main loop and the moment loop call. Weak
// defaults (rampphase_stub.cpp) fail with one clear sentence until a stage defines its own;
// the engine library is linked whole, so the stage's definition always takes their place.
#include <string>
#include <vector>

#include "context.h"
#include "media.h"
#include "options.h"
#include "rampjobs.h"
#include "result.h"
#include "tools.h"

namespace vl {

// The deferred ramp phase (--ramps-only): bakes the queued ramp jobs of the data folder, appends
// its ramp rows to the report and prints its own report line. Failures are printed, never returned.
void run_ramp_phase2(const EngineOptions& options, EngineRunContext& ctx, Writer& out,
                     const RampSettings& ramp_settings, const std::string& ramps_dir,
                     const std::vector<std::string>& clips, const std::string& data_dir,
                     std::vector<std::string>& report_lines);

// Steadies a rendered trim in place; returns the steadied file's length in seconds.
Result<double> steady_clip(EngineRunContext& ctx, const EncodeSource& source, const std::string& input,
                           double keep_seconds);

// Renders every asked ramp kind of one moment into the ramps folder, printing its lines and
// appending one report row per kind.
Status render_ramps_staged(const EngineOptions& options, EngineRunContext& ctx, Writer& out,
                           const RampSettings& ramp_settings, const EncodeSource& source,
                           const std::string& ramps_dir, const RampJob& job,
                           std::vector<std::string>& report_lines, bool staging);

}  // namespace vl

#pragma once
// Every ramp variant of one moment: planning, rendering with fallbacks, publication into the
// ramps folder, lines, events and report rows.
#include <string>
#include <vector>

#include "setup/context.h"
#include "media/media.h"
#include "setup/options.h"
#include "render/rampjobs.h"
#include "base/result.h"
#include "base/writer.h"

namespace vl {

// Name of the working folder inside the ramps folder, and of the lock file beside it that
// keeps two staged renders into one ramps folder from overlapping.
inline constexpr const char* kRampStagingDir = ".staging";
inline constexpr const char* kRampStagingLock = ".staging.lock";

// Plans and renders one variant per ramp kind of the options, prints its lines, emits its
// events (with --json) and appends one report row per kind. Variants are always written into
// the staging folder and renamed into `ramps_dir` only when all of them were written, so a
// failed render never replaces or removes a file the ramps folder already holds. `staging`
// is kept for the callers' distinction (deferred bake or right after the trim).
Status render_ramps_staged(const EngineOptions& options, EngineRunContext& ctx, Writer& out,
                           const RampSettings& settings, const EncodeSource& src,
                           const std::string& ramps_dir, const RampJob& job,
                           std::vector<std::string>& report_lines, bool staging);

// The file name stem of a variant: "{stem}_trim{M}_{kind}", with path separators replaced so
// a label read from a job file cannot lead outside the working folder.
std::string ramp_base_name(const std::string& stem, const std::string& label, const std::string& kind);

}  // namespace vl

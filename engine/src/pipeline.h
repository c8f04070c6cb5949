#pragma once
// The per-clip pipeline: probe, analysis, moments, delivery.
#include <optional>
#include <string>
#include <vector>

#include "context.h"
#include "options.h"
#include "result.h"
#include "tools.h"

namespace vl {

// Runs one clip from probe to delivery. Prints its lines and events on `out`, appends its
// report rows to `report_lines`. Returns one error text when the clip fails.
Status process_clip(const EngineOptions& options, EngineRunContext& ctx, Writer& out,
                    const RampSettings& ramp_settings, const EnginePaths& paths,
                    const std::string& clip_path, const std::string& clip_name,
                    const std::string& data_dir, const std::string& out_dir,
                    const std::optional<std::string>& cache_dir, bool portable_paths,
                    std::vector<std::string>& report_lines, ClipAnalysisRecord& record);

}  // namespace vl

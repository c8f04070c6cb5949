#pragma once
// The deferred ramp phase (--ramps-only): bakes the ramp jobs queued in the data folder.
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "setup/context.h"
#include "base/json.h"
#include "setup/options.h"
#include "render/rampjobs.h"
#include "base/writer.h"

namespace vl {

// The deferred ramp phase (--ramps-only): bakes the queued ramp jobs of the data folder, appends
// its ramp rows to the report and prints its own report line. Failures are printed, never returned.
void run_ramp_phase2(const EngineOptions& options, EngineRunContext& ctx, Writer& out,
                     const RampSettings& ramp_settings, const std::string& ramps_dir,
                     const std::vector<std::string>& clips, const std::string& data_dir,
                     std::vector<std::string>& report_lines);

// Files from a job folder are read only when they are regular files of at most this size.
inline constexpr size_t kRampQueueReadCap = 256u * 1024 * 1024;

// The JSON values of a file's lines (null and false skipped); a missing, unreadable or
// oversized file gives none.
std::vector<JsonValue> read_json_lines_file(const std::string& path);

// A member as text: strings unchanged, numbers as ECMAScript text, "true"/"false", "null";
// "undefined" when missing or of another type.
std::string member_text(const JsonValue& object, std::string_view name);

// The keys of the done file's values.
std::set<std::string> read_done_keys(const std::vector<JsonValue>& values);

// The queued jobs in order of first appearance, a later line of the same key replacing the
// earlier job in place; lines without numeric inS, outS and srcFps are ignored. A line without a
// numeric srcDuration or a text moment label describes no job that can be baked: it is left out
// too, and `skipped` (when given) gets one note for it.
std::vector<RampJob> read_ramp_jobs(const std::vector<JsonValue>& values, double analysis_width,
                                    std::vector<std::string>* skipped = nullptr);

// Whether a job is baked by this run: not done, one of the run's inputs, its trim present.
bool ramp_job_pending(const RampJob& job, const std::set<std::string>& done,
                      const std::vector<std::string>& clips);

}  // namespace vl

#pragma once
// Sending clips of the loaded job back through the engines while no batch runs: re-analysis of
// one clip or several (new rows are held apart and committed at the batch end) and a re-run of
// one moment with a chosen window. All start an ordinary batch through ensure_batch.
#include "core/command.h"
#include "base/result.h"
#include "batch/start.h"
#include "batch/summary.h"

namespace vl {

struct App;

inline constexpr const char* kOutputNotInJob = "Output folder is not part of the current job.";
inline constexpr const char* kNoClipsToReanalyze = "No clips were supplied for re-analysis.";

// Starts a batch for the request (never a recorded-originals start) and passes the start's answer
// through. The page's re-analysis commands and the panel's ramp jobs start their batches here.
Result<BatchSummary> ensure_batch(App& app, BatchStartRequest request);

// The page commands; each answers the batch summary or one sentence.
Outcome reanalyze_clip(App& app, const CallArgs& args);
Outcome reanalyze_clips(App& app, const CallArgs& args);
Outcome rerun_clip(App& app, const CallArgs& args);

}  // namespace vl

#pragma once
// The panel ramp runner: one background task for the life of the process that takes the panel's
// ramp jobs in submission order, stages and prepares each one, and hands it to the batch runner
// as priority work of the batch in progress or as a new one-clip batch.
#include <cstdint>
#include <optional>
#include <string>

#include "base/result.h"
#include "core/batch_settings.h"
#include "core/media_classification.h"
#include "panel/ramp_jobs.h"

namespace vl {

struct App;

// Converts an interpreted clock to the source's native one and sets the speed factor; a message
// when the speed cannot be rendered.
Result<RampJobRequest> interpret_clock(RampJobRequest request, double native_fps);

// Clips an out point up to one frame (plus 1 ms) past the source's end; a message when it lies
// further out or the window is empty afterwards.
Result<RampJobRequest> fit_window_to_source(RampJobRequest request, const MediaClassification& probe);

// The batch settings a prepared job renders with.
BatchSettings panel_ramp_batch_settings(const RampJobRequest& prepared, const std::string& staging_folder);

// Prepares one job for the batch phase just read: as priority work of the running or paused
// batch, or as a new one-clip batch when no batch exists. Nothing on success, else the message
// ("PRIORITY_RETRY: …" to retry).
std::optional<std::string> prepare_panel_ramp_job(App& app, const std::string& id, uint8_t phase);

// Starts the runner once for the life of the process (later calls do nothing).
void spawn_panel_ramp_runner(App& app);

// The panel ramp-job task (runs for the life of the process).
void run_panel_ramp_job(App& app);

}  // namespace vl

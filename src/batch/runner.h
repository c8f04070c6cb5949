#pragma once
// The batch runner: one long-lived task per batch that starts a clip task per queued job while
// fewer run than the engine target allows, reacts to each clip's end, retries failed clips once
// each, runs the ramps pass of a trims-first batch and ends the batch (batch_end.h).
//
// Clip tasks run on the blocking pool and post (key, outcome) to the runner's completion queue;
// the runner waits on that queue and never polls while a clip runs.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/clip_job.h"
#include "batch/clip_run.h"
#include "batch/engine_child.h"
#include "core/batch_settings.h"

namespace vl {

struct App;
struct RuntimeState;
class JobHold;

// The work of one clip run: the clip task's body and the retry pass's direct run. The default
// is run_clip_job; tests script clip runs (durations, outcomes) through it.
using ClipRunBody = std::function<ClipOutcome(const ClipTaskInput& input)>;

// What the start hands to the runner. The jobs are already in the runtime state's
// `batch_queue` (ramps-only jobs of a trims-first batch wait in `deferred_ramps`), the phase is
// running, the output folder and the tools are stored, and the runner is marked alive.
struct BatchRun {
  uint64_t batch_id = 0;
  // The batch's settings and output folder; absent: read from the runtime state.
  std::optional<std::pair<BatchSettings, std::string>> settings;
  // This instance's holds on the batch's job folders, kept until the runner ends.
  std::vector<std::shared_ptr<JobHold>> holds;
  // A batch started for a Premiere panel ramp job: no engine-count events, no exports, no
  // batch-finished and no finished notification.
  bool quiet = false;
  ClipRunBody clip_body;  // empty: run_clip_job
  // Called each time the scheduling loop, with nothing running or queued, is about to test the
  // phase for its end; tests land a pause or a stop in that instant through it.
  std::function<void()> before_loop_end;
};

// Marks a runner alive; the start calls it, holding its start lock, right before
// spawn_batch_runner.
void mark_runner_alive(RuntimeState& state);
// Clears the mark and wakes the waiters: the runner's last act (also when it is dropped).
void clear_runner_alive(RuntimeState& state);
// Waits until no runner is alive, at most `limit`; true when none is.
bool wait_runner_ended(RuntimeState& state, std::chrono::milliseconds limit);

// Spawns run_batch on its own blocking-pool thread and returns at once.
void spawn_batch_runner(App& app, BatchRun run);

// Carries the batch from its first clip to its end on the calling thread.
void run_batch(App& app, BatchRun run);

// Whether the clip's substrate trims are due for erasing after a successful run: the job's own
// settings, else the batch's, ask for it (ramps-only jobs: "xml" output with ramps).
bool erase_substrate_due(const ClipJob& job, const BatchSettings& batch);

}  // namespace vl

#pragma once
// The batch's skip tables, progress counters, dock progress and queue inserts that the runner,
// its clip tasks and the page's batch controls share.
//
// Lock order: `batch_queue` first; inside it at most one of `skipped_files`, `skip_killed`,
// `queue_skipped`, `file_queue_state`, `deferred_ramps` and `batch_jobs` at a time. No
// operation here holds two of those inner locks together.
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "core/clip_job.h"
#include "core/session_types.h"

namespace vl {

struct App;
struct RuntimeState;

// Records jobs taken out of a queue for a skipped file: panel ramp jobs and jobs already
// recorded (same sequence, ramps_only and moment label) are dropped; the others are appended to
// the file's list and added to its tally's `skipped` of the pass. Returns how many were added.
uint64_t mark_file_queue_state(RuntimeState& state, const std::string& path, const std::vector<ClipJob>& jobs,
                               unsigned pass);

// Credits n skipped jobs of the file to the progress (never past `batch_total`), updates the
// dock progress and sends `job-skipped` {file, completed, total}, also when n is 0.
void update_batch_progress(App& app, const std::string& path, unsigned pass, uint64_t n);

// Adds n to `batch_completed`, never past `batch_total`; returns the new value.
uint64_t credit_batch_completed(RuntimeState& state, uint64_t n);
// Lowers `batch_completed` by n, not below 0; returns the new value.
uint64_t withdraw_batch_completed(RuntimeState& state, uint64_t n);

// The window's progress indicator: floor(min(completed, total) * 100 / total) percent, removed
// when total is 0; nothing without a window.
void set_dock_progress(App& app, uint64_t completed, uint64_t total);

// Whether the job's file was skipped in this batch (never for a panel ramp job).
bool is_job_file_skipped(RuntimeState& state, const ClipJob& job);

// Puts a file's skipped jobs back. The caller holds the `batch_queue` lock and passes its
// queue. In the trims pass the ramps-only jobs go to `deferred_ramps`; the others (all of them
// in the ramps pass, ramps-only ones last) go ahead of every ordinary queued job.
void include_file_in_batch(RuntimeState& state, std::deque<ClipJob>& queue, std::vector<ClipJob> jobs);

// Inserts the job in front of the first queued job without its own settings: behind the
// leading run of manual re-runs, ahead of every ordinary job.
void insert_behind_own_settings_jobs(std::deque<ClipJob>& queue, ClipJob job);

// Stores the running count and sends `engine-count` {running, target, mode, ceiling, initial
// false}.
void announce_engine_count(App& app, uint64_t running, uint64_t ceiling);

// The batch's last step: no engine children, running clips or killed skips, phase idle, no
// running engines, and the dock progress removed.
void reset_batch_runtime(App& app);

// Gives every job of the file the relative folder of the file's earlier result: the first row
// of the same path with a non-empty folder, else the first such row of the same canonical file.
void adopt_result_relative_dir(const std::vector<MomentResult>& results, std::vector<ClipJob>& jobs,
                               const std::string& path);

}  // namespace vl

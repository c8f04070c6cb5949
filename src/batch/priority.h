#pragma once
// Manual renders that jump the queue of a running batch: one clip job built from the running
// batch's settings and the request, inserted ahead of every ordinary job. The request runs on the
// blocking pool (its probe may wait on a slow volume) and holds `priority_in_flight` raised from
// its second phase check to its end, so the runner never finishes the batch under it.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <string_view>

#include "core/command.h"
#include "core/clip_job.h"

namespace vl {

struct App;
struct RuntimeState;

inline constexpr const char* kPriorityRetry = "PRIORITY_RETRY: the batch is no longer accepting priority work.";
inline constexpr const char* kPriorityStopped = "The batch was stopped before this manual render could be queued.";
inline constexpr const char* kOutsideJob = "Output subfolder must stay inside the current job.";
inline constexpr const char* kPrioritySkipped = "This clip is skipped; include it before requesting a manual render.";

// Whether the batch phase takes priority work (running or paused).
bool accepts_priority_work(uint8_t phase);

// Holds one count of `priority_in_flight` (the batch does not finish while it is raised) and
// gives it back on every way out.
class PriorityPreparation {
 public:
  explicit PriorityPreparation(RuntimeState& state);
  ~PriorityPreparation();
  PriorityPreparation(const PriorityPreparation&) = delete;
  PriorityPreparation& operator=(const PriorityPreparation&) = delete;

 private:
  RuntimeState& state_;
};

// Manual re-runs and the panel's ramp jobs number their jobs from one counter: its value before
// the increment.
uint64_t take_priority_seq(RuntimeState& state);

// Whether a relative output folder stays inside the job: no leading "/" and no ".." component
// (empty components and "." are fine, and so is the empty text).
bool relative_dir_stays_inside(std::string_view relative_dir);

// Removes the queued jobs the manual job replaces, keeping the order of the rest: jobs of the
// same source without a panel ramp id that are ramps-only, or that carry the same moment label
// (absent counts as empty), except that two ramp requests with non-empty ramp lists and
// different paces both stay. Returns how many went.
size_t supersede_queued_jobs(std::deque<ClipJob>& queue, const ClipJob& job);

// The page command {file, moment, inS, outS, relativeDir, ramps, rampPace, forceStabilize,
// outputMode?, eraseSubstrate?, reversePlay?, rampRequest?} → null; sends `queue-jumped` with the
// file text as sent.
Outcome priority_rerun(App& app, const CallArgs& args);

}  // namespace vl

#pragma once
// Handing a job's timeline exports to the exports thread: the numbering, the one process-wide
// hand-off lock and the request's content.
#include <cstdint>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/session_types.h"

namespace vl {

struct App;
struct ExportsMonitor;
struct RuntimeState;

// The session lock: one process-wide lock held by a session save for its whole run, by the
// batch end from merging the per-run reports to the export hand-off, by retry_exports and by
// the project move. Not recursive: a holder never takes it again.
std::mutex& export_queue_lock();

// The next export sequence number: the larger of the current Unix time in milliseconds and
// the last number handed out plus 1.
uint64_t next_exports_seq(ExportsMonitor& monitor);
// The highest sequence ever queued; 0 when nothing was.
uint64_t current_exports_seq(ExportsMonitor& monitor);

// Gives the exports monitor the application handle the exports thread reports through.
void snapshot_job_context(ExportsMonitor& monitor, App& app);

// Copies of the loaded job's moment results and of its (clip, moment) order.
struct JobResults {
  std::vector<MomentResult> results;
  std::vector<std::pair<std::string, std::string>> order;
};
JobResults copy_job_results(RuntimeState& state);

}  // namespace vl

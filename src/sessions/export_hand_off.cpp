/*
 * Orders export requests by number and copies the loaded job's data for them: the numbers and the
 * application handle pass through the monitor under its own mutex, apart from the process-wide
 * hand-off lock.
 */
#include "sessions/export_hand_off.h"

#include <algorithm>
#include <chrono>
#include <map>

#include "core/runtime_state.h"
#include "sessions/moment_result.h"

namespace vl {

std::mutex& export_queue_lock() {
  static std::mutex lock;
  return lock;
}

uint64_t next_exports_seq(ExportsMonitor& monitor) {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const uint64_t now_ms = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now).count());
  std::lock_guard<std::mutex> lock(monitor.mutex);
  // Numbers keep rising when the clock is set back: last_seq 1000 and now_ms 990 give 1001.
  monitor.last_seq = std::max(now_ms, monitor.last_seq + 1);
  return monitor.last_seq;
}

void snapshot_job_context(ExportsMonitor& monitor, App& app) {
  std::lock_guard<std::mutex> lock(monitor.mutex);
  monitor.app = &app;
}

uint64_t current_exports_seq(ExportsMonitor& monitor) {
  std::lock_guard<std::mutex> lock(monitor.mutex);
  return monitor.queued_seq;
}

JobResults copy_job_results(RuntimeState& state) {
  return {state.moment_results.snapshot().rows(), state.job_clips.snapshot()};
}

}  // namespace vl

/*
 * Both commands work on the single exports monitor in the runtime state: one blocks until it is
 * idle, the other copies its last finished request and queues the copy under a new sequence
 * number.
 */
#include "batch/exports_cmds.h"

#include <exception>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/app.h"
#include "core/exports_monitor.h"
#include "sessions/export_hand_off.h"
#include "sessions/exports_queue.h"

namespace vl {

Outcome flush_exports(App& app, const CallArgs&) {
  // Asynchronous commands already run on the blocking pool: the wait runs right here.
  try {
    return Outcome::value_of(wait_for_exports_idle(app, app.state->exports_monitor, app.platform.clock->now_ms()));
  } catch (const std::exception& error) {
    return Outcome::fail(fmt::format("Waiting for the XML files stopped: {}", error.what()));
  }
}

Outcome retry_exports(App& app, const CallArgs&) {
  std::optional<ExportRequest> last;
  {
    // The block releases the monitor's mutex before the hand-over lock is taken below.
    std::lock_guard<std::mutex> lock(app.state->exports_monitor.mutex);
    if (app.state->exports_monitor.last_finished) last = snapshot_export_request(*app.state->exports_monitor.last_finished);
  }
  if (!last) return Outcome::value_of(false);
  // Held across both drawing the number and queueing, so hand-overs under this lock are queued in
  // number order.
  std::lock_guard<std::mutex> hand_off(export_queue_lock());
  const uint64_t seq = next_exports_seq(app.state->exports_monitor);
  queue_exports(app.state, last->job_folder, std::move(last->rows), last->settings, seq);
  return Outcome::value_of(true);
}

}  // namespace vl

/*
 * Sleeps on the monitor's condition variable and retests the queue after each wake-up, giving up
 * at a deadline.
 */
#include "core/exports_monitor.h"

#include "core/app.h"

namespace vl {

namespace {

constexpr int64_t kExportsWaitMs = 600 * 1000;

}  // namespace

bool wait_for_exports_idle(App& app, ExportsMonitor& monitor, int64_t since_ms, std::optional<uint64_t> finished_target) {
  platform::Clock& clock = *app.platform.clock;
  const int64_t deadline = since_ms + kExportsWaitMs;
  std::unique_lock<std::mutex> lock(monitor.mutex);
  while (monitor.pending() && !(finished_target && monitor.finished >= *finished_target)) {
    // Tested after the loop condition, so exports already done count as success even past the
    // deadline.
    if (clock.now_ms() >= deadline) return false;
    clock.wait_until(monitor.changed, lock, deadline);
  }
  return true;
}

}  // namespace vl

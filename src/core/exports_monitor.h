#pragma once
// The export worker's queue state: one pending request, one being written. Whoever changes
// `queued` or `busy` broadcasts on `changed` afterwards, so that waiters wake up.
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/batch_settings.h"
#include "core/session_types.h"

namespace vl {

struct App;

// One export of a job: copies of its settings and moment rows, and its sequence number.
struct ExportRequest {
  BatchSettings settings;
  std::string job_folder;
  std::vector<MomentResult> rows;
  uint64_t seq = 0;
};

struct ExportsMonitor {
  std::mutex mutex;
  std::condition_variable changed;
  std::optional<ExportRequest> queued;  // the pending request; a newer one replaces it
  bool busy = false;                    // set while the worker writes a request
  // The last request the worker finished: what retry_exports repeats. A job reset clears it.
  std::optional<ExportRequest> last_finished;
  uint64_t last_seq = 0;    // the last sequence number handed out
  uint64_t queued_seq = 0;  // the highest sequence number ever queued
  App* app = nullptr;       // the application handle the worker reports through
  // The handle a report is going out through right now; an App waits for it to be done before
  // it goes away (the worker outlives every App of a test process).
  App* app_in_use = nullptr;
  bool worker_started = false;
  // Requests the worker has taken up, and finished (written or failed), since the start.
  uint64_t taken = 0;
  uint64_t finished = 0;
  // Pending when busy or a request is queued; call with `mutex` held.
  bool pending() const { return busy || queued.has_value(); }
  // The `finished` count at which the exports pending now are done: the request being written
  // and the one queued (or the newer one that replaces it, which holds its rows and more).
  // Call with `mutex` held.
  uint64_t finished_when_pending_done() const { return taken + (queued.has_value() ? 1 : 0); }
};

// True when no export is pending, false when 600 seconds passed first, counted from since_ms
// on the platform clock (the instant of the exit request). With `finished_target`, also true
// once the worker's `finished` count reaches it: exports queued later are not waited for.
bool wait_for_exports_idle(App& app, ExportsMonitor& monitor, int64_t since_ms,
                           std::optional<uint64_t> finished_target = std::nullopt);

}  // namespace vl

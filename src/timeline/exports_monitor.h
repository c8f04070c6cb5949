#pragma once
// The export worker's queue state. Queueing an export and the worker broadcast on `changed`
// whenever `queued` or `busy` change, so that waiters wake up.
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>

#include <nlohmann/json.hpp>

namespace vl {

struct App;

struct ExportsMonitor {
  std::mutex mutex;
  std::condition_variable changed;
  std::optional<nlohmann::json> queued;  // the queued export job
  bool busy = false;                     // set while a job is written
  // The last job the worker finished working on: what retry_exports repeats
  // (retry_export_request); a job reset clears it.
  std::optional<nlohmann::json> last_finished;
  uint64_t last_seq = 0;                 // last_exports_seq: the last sequence number handed out
  uint64_t queued_seq = 0;               // queued_exports_seq: the highest sequence ever queued
  App* app = nullptr;                    // the application handle the worker reports through
  bool worker_started = false;
  // Pending when busy or a job is queued; call with `mutex` held.
  bool pending() const { return busy || queued.has_value(); }
};

}  // namespace vl

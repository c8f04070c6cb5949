#pragma once
// The export worker's queue state. Queueing an export and the worker broadcast on `changed`
// whenever `queued` or `busy` change, so that waiters wake up.
#include <condition_variable>
#include <mutex>
#include <optional>

#include <nlohmann/json.hpp>

namespace vl {

struct ExportsMonitor {
  std::mutex mutex;
  std::condition_variable changed;
  std::optional<nlohmann::json> queued;  // the queued export job
  bool busy = false;                     // set while a job is written
  // Pending when busy or a job is queued; call with `mutex` held.
  bool pending() const { return busy || queued.has_value(); }
};

}  // namespace vl

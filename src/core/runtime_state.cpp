#include "core/runtime_state.h"

#include <chrono>

#include "core/app.h"
#include "core/log.h"

namespace vl {

std::shared_ptr<RuntimeState> create_runtime_state(platform::Entropy& entropy) {
  auto state = std::make_shared<RuntimeState>();
  auto id = make_random_hex_id(entropy);
  state->run_id = id ? *id : std::string("session-00000000");
  state->diagnostics.value.run_id = state->run_id;
  return state;
}

App::~App() {
  if (!state) return;
  ExportsMonitor& monitor = state->exports_monitor;
  std::unique_lock<std::mutex> lock(monitor.mutex);
  if (monitor.app == this) monitor.app = nullptr;
  // The write under way (and any queued after it) ends first, as quitting waits for the XML
  // files: the worker must not be writing while the process's statics go away.
  monitor.changed.wait_for(lock, std::chrono::seconds(600),
                           [&] { return monitor.app_in_use != this && !monitor.pending(); });
}

}  // namespace vl

#pragma once
// Stand-in for the runner's entry until it lands: the runner is marked and spawned as nothing.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "batch/settings.h"

namespace vl {

struct App;
struct RuntimeState;

struct BatchRun {
  uint64_t batch_id = 0;
  std::optional<std::pair<BatchSettings, std::string>> settings;
  bool quiet = false;
};

inline void mark_runner_alive(RuntimeState&) {}
inline bool wait_runner_ended(RuntimeState&, std::chrono::milliseconds) { return true; }
inline void spawn_batch_runner(App&, BatchRun) {}

}  // namespace vl

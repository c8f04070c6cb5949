#pragma once
// The page's controls of a running batch: pause, resume, stop, pin the engine count, skip one
// file and take it back. Each answers at once and never waits for an engine: engines are sent
// SIGTERM through their process groups and the runner does the rest when it sees them end.
//
// What acts in which phase:
//   phase      pause    resume   stop           pin      skip, include
//   idle       no-op    no-op    sets stopping  refused  refused
//   running    pauses   no-op    stops          pins     act
//   paused     no-op    resumes  stops          pins     act
//   stopping   no-op    no-op    sets stopping  refused  refused
//   finishing  no-op    no-op    stops          pins     refused
#include <cstdint>

#include <nlohmann/json.hpp>

#include "core/command.h"

namespace vl {

struct App;
struct RuntimeState;

inline constexpr const char* kNoBatchToPin = "There is no active batch to pin.";
inline constexpr const char* kQueueClosed = "This batch is no longer accepting queue changes.";
inline constexpr const char* kIncludeAfterEnd = "This batch has finished; include the clip in a new run.";
inline constexpr const char* kStoppedPanelRamp = "The app batch was stopped before this panel ramp could render.";

// The reply of skip and include.
struct BatchProgress {
  uint64_t completed = 0;
  uint64_t total = 0;
  bool active = false;
};
// {completed, total, active} in this order.
nlohmann::ordered_json batch_progress_json(const BatchProgress& progress);

// SIGTERM to the process group of every registered engine child. The signals go out under the
// `engine_children` lock: an engine is reaped only under that lock, so no id here can belong to
// another process by then. Neither waits nor changes the registry.
void terminate_running_engines(RuntimeState& state);

// The page commands.
Outcome pause_batch(App& app, const CallArgs& args);
Outcome resume_batch(App& app, const CallArgs& args);
Outcome stop_batch(App& app, const CallArgs& args);
Outcome pin_batch_engines(App& app, const CallArgs& args);
Outcome skip_batch_file(App& app, const CallArgs& args);
Outcome include_batch_file(App& app, const CallArgs& args);

}  // namespace vl

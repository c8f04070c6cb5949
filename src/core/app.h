#pragma once
// The application handle: what hooks, commands, tasks and threads of the main mode receive.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/runtime_state.h"
#include "platform/platform.h"

namespace vl {

class Dispatcher;

struct App {
  platform::Platform platform;
  std::shared_ptr<RuntimeState> state;
  std::vector<std::string> args;  // the process arguments after the program name
  Dispatcher* dispatcher = nullptr;
  // Stops the export worker from reporting through this handle, and lets the write under way
  // finish first (at most 600 s).
  ~App();
};

// Runs blocking work on the dispatcher's pool, or on a thread of its own when the handle has no
// dispatcher. Defined with the dispatcher, which the handle holds by this forward declaration.
void spawn_blocking(App& app, std::function<void()> work);

}  // namespace vl

#pragma once
// The page's commands: one row per command with its name, how it runs, whether it takes the
// runtime state, its declared keys in order, the subsystem folder that owns its body, and the
// body. The native dialogs are rows too: their bodies hand the call to the platform on the main
// loop, which answers it later.
#include <string>
#include <vector>

#include "core/command.h"
#include "app/decode.h"
#include "platform/platform.h"  // ReplyFn

namespace vl {

// sync: on the serial command thread; async: on the blocking pool; main_loop: started on the
// main loop, answered when the platform answers (a dialog waits for the user).
enum class RunMode { sync, async, main_loop };

// The body of a main-loop command: starts the platform's work and leaves `reply` to it.
using MainLoopBody = void (*)(App& app, const CallArgs& args, platform::ReplyFn reply);

struct CommandSpec {
  std::string name;
  RunMode run = RunMode::sync;
  bool takes_state = true;
  std::vector<ArgSpec> keys;
  std::string owner;            // the folder of the owning subsystem ("app", "batch", ...)
  CommandBody body = nullptr;   // null only on a main-loop row
  MainLoopBody main_loop_body = nullptr;  // the body of a main-loop command
};

// The 69 commands, in a fixed order.
const std::vector<CommandSpec>& command_table();

}  // namespace vl

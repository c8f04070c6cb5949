#pragma once
// The page's commands: one row per command with its name, how it runs, whether it takes the
// runtime state, its declared keys in order, the folder that holds its body, and the body.
#include <string>
#include <vector>

#include "core/command.h"
#include "app/decode.h"

namespace vl {

enum class RunMode { sync, async };

struct CommandSpec {
  std::string name;
  RunMode run = RunMode::sync;
  bool takes_state = true;
  std::vector<ArgSpec> keys;
  std::string owner;            // the folder of the owning subsystem ("app", "batch", ...)
  CommandBody body;
};

// The 66 commands, in a fixed order.
const std::vector<CommandSpec>& command_table();

}  // namespace vl

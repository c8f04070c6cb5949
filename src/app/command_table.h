#pragma once
// The page's commands: one row per command with its name, how it runs, whether it takes the
// runtime state, its declared keys in order, the subsystem folder that owns its body, and the
// body itself (null while that subsystem is not part of the build).
#include <string>
#include <string_view>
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
  CommandBody body = nullptr;   // null: answered with not_available_text(name)
};

// The 66 commands, in a fixed order.
const std::vector<CommandSpec>& command_table();

// "<name> is not available in this build of Velloran yet."
std::string not_available_text(std::string_view name);

}  // namespace vl

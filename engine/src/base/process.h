#pragma once
// Programs started directly (no shell): on streams of the caller's choosing, or run to the end
// with both outputs captured; and children waited for.
#include <cstdint>
#include <string>
#include <sys/types.h>
#include <vector>

#include "base/result.h"

namespace vl {

struct ToolOutput {
  std::string stdout_bytes;
  std::string stderr_bytes;
  bool exited_normally = false;
  uint8_t exit_code = 0;
  bool success() const { return exited_normally && exit_code == 0; }
};

// Runs a program directly (no shell), stdin closed, both outputs captured concurrently.
Result<ToolOutput> run_tool(const std::string& program, const std::vector<std::string>& args);

// What a started program's standard streams are joined to: a descriptor of ours, or -1 for
// /dev/null.
struct ChildStreams {
  int in = -1;
  int out = -1;
  int err = -1;
};

// How a started program runs besides its streams.
struct SpawnOptions {
  // Leads a process group of its own (group id = its pid), so it and its children can be
  // signalled together without touching ours.
  bool new_process_group = false;
  // "NAME=value" entries added to our environment (replacing any of the same name).
  std::vector<std::string> extra_env;
  // When not 0: the child gets this signal when the thread that started it ends (this process
  // killed included), and ends at once when we were gone before that request took hold. The
  // starting thread must wait for the child.
  int parent_death_signal = 0;
};

// Starts a program directly (no shell) on those streams, with the default SIGPIPE action, and
// returns its process id. The caller closes its own copies of the child's ends and waits.
Result<pid_t> spawn_tool(const std::string& program, const std::vector<std::string>& args,
                         const ChildStreams& streams, const SpawnOptions& options = {});

// Waits for a child, again after interruptions. False on failure, with errno set.
bool wait_child(pid_t pid, int& status);

}  // namespace vl

#pragma once
// Running one FFmpeg program under a deadline, and stopping process groups.
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vl {

// A program to run: its path and arguments (never a shell). Standard input is /dev/null; the
// environment and working folder are the application's.
struct MediaToolCommand {
  std::string program;
  std::vector<std::string> args;
};

// What a run that reached its end produced.
struct MediaToolOutput {
  std::string stdout_bytes;  // the first bytes of standard output, at most the caller's cap
  std::string stderr_bytes;  // the first bytes of standard error, at most kMediaToolStderrCap
  int32_t wait_status = 0;   // the raw waitpid status word; callers test it
  bool stdout_truncated = false;
  bool stderr_truncated = false;
};

// A failed run: one sentence and an HTTP-style status (408 deadline, 500 anything else).
struct MediaToolError {
  std::string message;
  uint16_t status = 500;
};

class MediaToolResult {
 public:
  MediaToolResult(MediaToolOutput output) : output_(std::move(output)) {}
  MediaToolResult(MediaToolError error) : error_(std::move(error)) {}
  bool ok() const { return output_.has_value(); }
  explicit operator bool() const { return ok(); }
  MediaToolOutput& operator*() { return *output_; }
  MediaToolOutput* operator->() { return &*output_; }
  const MediaToolOutput& output() const { return *output_; }
  const MediaToolError& error() const { return error_; }

 private:
  std::optional<MediaToolOutput> output_;
  MediaToolError error_;
};

inline constexpr size_t kMediaToolStderrCap = 262144;
inline constexpr const char* kMediaToolStartFailed = "Media tool failed to start: ";
inline constexpr const char* kMediaToolDeadline = "Media tool deadline exceeded.";

// Runs the program in a process group of its own until it ends or the deadline (monotonic
// clock) passes, draining both outputs into capped buffers on the calling thread. At the
// deadline the whole group is killed. Every path has reaped the child.
MediaToolResult run_media_tool(const MediaToolCommand& command, std::chrono::steady_clock::time_point deadline,
                               size_t stdout_cap);

// Sends SIGTERM to the process group `pgid` with kill(2). Does nothing for pgid <= 1 (which
// would address our own group, init or every process) or for our own group; errors are
// ignored. No program is started.
void kill_process_group(pid_t pgid);

// The same guard for any signal: every group signal of the core goes through here.
void signal_process_group(pid_t pgid, int signal);

}  // namespace vl

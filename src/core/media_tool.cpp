#include "core/media_tool.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstring>
#include <string>

#include "base/process.h"
#include "base/result.h"
#include "platform/child_watch.h"

namespace vl {

namespace {

constexpr size_t kReadChunk = 65536;
constexpr size_t kInitialReserve = 65536;
// Without a watch on the child's end, the wait for it tests every 10 ms, starting at 0.5 ms and
// doubling: a short run (a probe) is seen as ended soon after it ends, a long one costs few
// wake-ups.
constexpr long kPollNanos = 10'000'000;
constexpr long kFirstPollNanos = 500'000;
// How long one wait on the child's end lasts before its status and the deadline are read again.
constexpr std::chrono::milliseconds kWatchSlice{100};
constexpr auto kKilledGroupGrace = std::chrono::seconds(2);

// One output of the child: the first `cap` bytes kept, the rest drained so the child never
// blocks on a full pipe.
struct Drain {
  int fd = -1;
  size_t cap = 0;
  std::string kept;
  bool truncated = false;

  Drain(int descriptor, size_t limit) : fd(descriptor), cap(limit) {
    if (cap > 0) kept.reserve(std::min(cap, kInitialReserve));
  }
  ~Drain() { close(); }
  Drain(const Drain&) = delete;
  Drain& operator=(const Drain&) = delete;

  void close() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }

  // Reads what is there; closes at end of input or at a read error.
  void read_ready(char* buf, size_t size) {
    for (;;) {
      ssize_t n = ::read(fd, buf, size);
      if (n > 0) {
        size_t got = static_cast<size_t>(n);
        size_t keep = std::min(got, cap - kept.size());
        if (keep < got) truncated = true;
        if (kept.size() + keep > kept.capacity()) {
          // Grow geometrically, but never past the cap.
          kept.reserve(std::min(cap, std::max(kept.capacity() * 2, kept.size() + keep)));
        }
        kept.append(buf, keep);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      close();
      return;
    }
  }
};

void sleep_poll_interval(long& nanos) {
  timespec left{0, nanos};
  nanos = std::min(nanos * 2, kPollNanos);
  while (::nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

// Milliseconds until `deadline` for poll(2), rounded up so that a wait never ends early.
int poll_timeout(std::chrono::steady_clock::time_point deadline) {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
  return static_cast<int>(std::clamp<long long>(left, 0, 1'000'000));
}

// Reads both outputs until each has ended (true) or `until` has passed (false).
bool drain_until(Drain& out, Drain& err, std::string& buf, std::chrono::steady_clock::time_point until) {
  while (out.fd >= 0 || err.fd >= 0) {
    if (std::chrono::steady_clock::now() >= until) return false;
    pollfd fds[2] = {{out.fd, POLLIN, 0}, {err.fd, POLLIN, 0}};  // a closed one (-1) is ignored
    if (::poll(fds, 2, poll_timeout(until)) <= 0) continue;       // EINTR, or the time is up
    for (int i = 0; i < 2; ++i) {
      Drain& drain = i == 0 ? out : err;
      if (drain.fd >= 0 && fds[i].revents != 0) drain.read_ready(buf.data(), buf.size());
    }
  }
  return true;
}

// The child of a run. Whatever happens, finish() kills what must be killed and reaps the child
// last, so its process group id cannot be handed to someone else while we may still signal it.
class ToolRun {
 public:
  explicit ToolRun(pid_t child) : pid(child) {}
  ~ToolRun() { finish(false); }
  ToolRun(const ToolRun&) = delete;
  ToolRun& operator=(const ToolRun&) = delete;

  pid_t pid = -1;

  // Optionally kills the group, then reaps. The status word of the child, or -1 when there was
  // none.
  int finish(bool kill_group) {
    if (pid > 0 && kill_group) signal_process_group(pid, SIGKILL);
    int status = -1;
    if (pid > 0) {
      if (!wait_child(pid, status)) status = -1;
      pid = -1;
    }
    return status;
  }
};

MediaToolError start_failure(int code) { return {std::string(kMediaToolStartFailed) + std::strerror(code), 500}; }

// The system's text of a spawn failure ("{program} failed to start: {text}").
std::string spawn_failure_text(const std::string& message, const std::string& program) {
  const std::string head = program + " failed to start: ";
  return message.compare(0, head.size(), head) == 0 ? message.substr(head.size()) : message;
}

bool make_pipe(int fds[2]) { return ::pipe2(fds, O_CLOEXEC) == 0; }

void close_both(int fds[2]) {
  for (int i = 0; i < 2; ++i) {
    if (fds[i] >= 0) ::close(fds[i]);
    fds[i] = -1;
  }
}

}  // namespace

void signal_process_group(pid_t pgid, int signal) {
  if (pgid <= 1 || pgid == ::getpgrp()) return;
  (void)::kill(-pgid, signal);
}

void kill_process_group(pid_t pgid) { signal_process_group(pgid, SIGTERM); }

MediaToolResult run_media_tool(const MediaToolCommand& command, std::chrono::steady_clock::time_point deadline,
                               size_t stdout_cap) {
  int out_pipe[2] = {-1, -1}, err_pipe[2] = {-1, -1};
  if (!make_pipe(out_pipe) || !make_pipe(err_pipe)) {
    int code = errno;
    close_both(out_pipe);
    close_both(err_pipe);
    return start_failure(code);
  }
  SpawnOptions options;
  options.new_process_group = true;
  auto spawned = spawn_tool(command.program, command.args, {-1, out_pipe[1], err_pipe[1]}, options);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  Drain out(out_pipe[0], stdout_cap);
  Drain err(err_pipe[0], kMediaToolStderrCap);
  if (!spawned) {
    return MediaToolError{std::string(kMediaToolStartFailed) + spawn_failure_text(spawned.error(), command.program), 500};
  }
  ToolRun run(*spawned);
  // Our read ends never block, so one loop reads both outputs as they come.
  for (int fd : {out.fd, err.fd}) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);

  // Both outputs to their end. A process of the group that keeps a pipe open past the deadline
  // (the child ended, its background job did not) ends the run like a child that never ends.
  std::string buf(kReadChunk, '\0');
  if (!drain_until(out, err, buf, deadline)) {
    // The killed group closes its ends as it goes; only a process outside it that still holds
    // a pipe keeps them open, and after a short grace we stop waiting for it.
    signal_process_group(run.pid, SIGKILL);
    (void)drain_until(out, err, buf, std::chrono::steady_clock::now() + kKilledGroupGrace);
    run.finish(true);
    return MediaToolError{kMediaToolDeadline, 408};
  }

  // Then the end, without reaping: the zombie keeps the pid and group id ours. The watch wakes
  // us the moment the child ends, so a run of a few milliseconds (a probe) is not stretched to
  // the next step of the poll; without one, the poll's growing steps remain.
  const ChildWatch watch(run.pid);
  long poll_nanos = kFirstPollNanos;
  for (;;) {
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(run.pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
      if (errno == EINTR) continue;
      int code = errno;
      run.finish(true);
      return MediaToolError{std::string("Media tool status failed: ") + std::strerror(code), 500};
    }
    if (info.si_pid == run.pid) break;
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) {
      run.finish(true);
      return MediaToolError{kMediaToolDeadline, 408};
    }
    if (watch.watches()) {
      watch.wait(std::min(std::chrono::ceil<std::chrono::milliseconds>(deadline - now), kWatchSlice));
    } else {
      sleep_poll_interval(poll_nanos);
    }
  }

  MediaToolOutput output;
  output.wait_status = run.finish(false);
  output.stdout_bytes = std::move(out.kept);
  output.stderr_bytes = std::move(err.kept);
  output.stdout_truncated = out.truncated;
  output.stderr_truncated = err.truncated;
  return output;
}

}  // namespace vl

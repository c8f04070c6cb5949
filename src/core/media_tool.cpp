#include "core/media_tool.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "media/tools.h"

namespace vl {

namespace {

constexpr size_t kReadChunk = 8192;
constexpr size_t kInitialReserve = 65536;
// The wait for a tool's end tests every 10 ms, starting at 0.5 ms and doubling: a short run
// (a probe) is seen as ended soon after it ends, a long one costs few wake-ups.
constexpr long kPollNanos = 10'000'000;
constexpr long kFirstPollNanos = 500'000;

constexpr auto kReaderGrace = std::chrono::seconds(2);

struct ReaderResult {
  std::string kept;
  bool truncated = false;
};

// How many readers of a run are still draining.
struct ReadersRunning {
  std::mutex mutex;
  std::condition_variable ended;
  int count = 0;
};

// An empty result with its first reserve. Made on the calling thread, so that the buffer and
// its growth stay in that thread's allocator arena rather than in a new one per reader.
ReaderResult empty_result(size_t cap) {
  ReaderResult r;
  if (cap > 0) r.kept.reserve(std::min(cap, kInitialReserve));
  return r;
}

// Keeps the first `cap` bytes of everything read from `fd` and drains the rest, so the child
// never blocks on a full pipe. Ends at end of input, at a read error, or when the stop pipe
// closes (the run is being abandoned). Closes `fd` and hands the result over.
void read_stream(int fd, size_t cap, int stop_fd, ReaderResult r, std::promise<ReaderResult> done,
                 ReadersRunning& running) {
  char buf[kReadChunk];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      size_t got = static_cast<size_t>(n);
      size_t keep = std::min(got, cap - r.kept.size());
      if (keep < got) r.truncated = true;
      if (r.kept.size() + keep > r.kept.capacity()) {
        // Grow geometrically, but never past the cap.
        r.kept.reserve(std::min(cap, std::max(r.kept.capacity() * 2, r.kept.size() + keep)));
      }
      r.kept.append(buf, keep);
      continue;
    }
    if (n == 0) break;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) break;
    pollfd fds[2] = {{fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0 && errno != EINTR) break;
    if (fds[1].revents != 0) break;
  }
  ::close(fd);
  done.set_value(std::move(r));
  std::lock_guard<std::mutex> lock(running.mutex);
  --running.count;
  running.ended.notify_all();
}

void sleep_poll_interval(long& nanos) {
  timespec left{0, nanos};
  nanos = std::min(nanos * 2, kPollNanos);
  while (::nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

// One child and its two readers. Whatever happens, finish() kills what must be killed, stops
// and joins the readers and reaps the child last, so its process group id cannot be handed to
// someone else while we may still signal it.
class ToolRun {
 public:
  ~ToolRun() { finish(false); }

  pid_t pid = -1;
  int stop_read = -1;
  int stop_write = -1;
  std::thread out_reader, err_reader;
  ReadersRunning readers;

  // Optionally kills the group, then stops and joins the readers, then reaps. The status word
  // of the child, or -1 when there was none.
  int finish(bool kill_group) {
    if (pid > 0 && kill_group) signal_process_group(pid, SIGKILL);
    if (kill_group && stop_write >= 0) {
      // The readers end at end of input once the killed group is gone. Only a process outside
      // the group that still holds a pipe keeps them waiting: after a short grace they stop.
      {
        std::unique_lock<std::mutex> lock(readers.mutex);
        readers.ended.wait_for(lock, kReaderGrace, [this] { return readers.count == 0; });
      }
      ::close(stop_write);
      stop_write = -1;
    }
    if (out_reader.joinable()) out_reader.join();
    if (err_reader.joinable()) err_reader.join();
    for (int* fd : {&stop_read, &stop_write}) {
      if (*fd >= 0) ::close(*fd);
      *fd = -1;
    }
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
  int out_pipe[2] = {-1, -1}, err_pipe[2] = {-1, -1}, stop_pipe[2] = {-1, -1};
  if (!make_pipe(out_pipe) || !make_pipe(err_pipe) || !make_pipe(stop_pipe)) {
    int code = errno;
    close_both(out_pipe);
    close_both(err_pipe);
    close_both(stop_pipe);
    return start_failure(code);
  }
  SpawnOptions options;
  options.new_process_group = true;
  auto spawned = spawn_tool(command.program, command.args, {-1, out_pipe[1], err_pipe[1]}, options);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  if (!spawned) {
    ::close(out_pipe[0]);
    ::close(err_pipe[0]);
    close_both(stop_pipe);
    return MediaToolError{std::string(kMediaToolStartFailed) + spawn_failure_text(spawned.error(), command.program), 500};
  }

  ToolRun run;
  run.pid = *spawned;
  run.stop_read = stop_pipe[0];
  run.stop_write = stop_pipe[1];
  // Our read ends never block, so a reader can notice the stop pipe.
  for (int fd : {out_pipe[0], err_pipe[0]}) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);

  std::promise<ReaderResult> out_done, err_done;
  std::future<ReaderResult> out_result = out_done.get_future();
  std::future<ReaderResult> err_result = err_done.get_future();
  run.readers.count = 2;
  try {
    run.out_reader = std::thread(read_stream, out_pipe[0], stdout_cap, run.stop_read, empty_result(stdout_cap),
                                 std::move(out_done), std::ref(run.readers));
    out_pipe[0] = -1;
    run.err_reader = std::thread(read_stream, err_pipe[0], kMediaToolStderrCap, run.stop_read,
                                 empty_result(kMediaToolStderrCap), std::move(err_done), std::ref(run.readers));
    err_pipe[0] = -1;
  } catch (const std::system_error& e) {
    {
      std::lock_guard<std::mutex> lock(run.readers.mutex);
      run.readers.count -= out_pipe[0] >= 0 ? 2 : 1;  // the readers that never started
    }
    for (int fd : {out_pipe[0], err_pipe[0]})
      if (fd >= 0) ::close(fd);
    run.finish(true);
    return start_failure(e.code().value());
  }

  // Wait for the end without reaping: the zombie keeps the pid and group id ours.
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
    if (std::chrono::steady_clock::now() >= deadline) {
      run.finish(true);
      return MediaToolError{kMediaToolDeadline, 408};
    }
    sleep_poll_interval(poll_nanos);
  }

  auto receive = [&deadline](std::future<ReaderResult>& result, ReaderResult& into) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    if (result.wait_until(deadline) != std::future_status::ready) return false;
    try {
      into = result.get();
      return true;
    } catch (const std::future_error&) {
      return false;
    }
  };
  ReaderResult out, err;
  bool got_out = receive(out_result, out);
  bool got_err = receive(err_result, err);
  if (!got_out || !got_err) {
    run.finish(true);
    return MediaToolError{kMediaToolDeadline, 408};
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

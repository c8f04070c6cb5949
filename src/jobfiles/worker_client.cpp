#include "jobfiles/worker_client.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <signal.h>
#include <sys/wait.h>
#include <sys/socket.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <thread>

#include <fmt/core.h>

#include "core/media_tool.h"
#include "core/unicode_text.h"
#include "jobfiles/portability_worker.h"
#include "platform/child_watch.h"
#include "platform/file_flags.h"
#include "platform/self_path.h"
#include "base/privtmp.h"
#include "media/tools.h"

namespace vl {

namespace {

using Clock = std::chrono::steady_clock;

bool is_placeholder(const std::string& path) {
  auto flags = file_flags(path);
  return flags && (*flags & kPlaceholderFlags) != 0;
}

std::string status_text(int status) {
  if (WIFEXITED(status)) return fmt::format("exit status {}", WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return fmt::format("signal {}", WTERMSIG(status));
  return fmt::format("status {}", status);
}

// The deadline has passed: kill the worker's whole group and collect it within 2 s.
Status kill_timed_out_worker(const std::string& operation, pid_t pid, std::chrono::nanoseconds deadline) {
  signal_process_group(pid, SIGKILL);  // the worker leads its own group
  const auto killed = Clock::now();
  for (;;) {
    int status = 0;
    pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done < 0 && errno == EINTR) continue;
    if (done < 0) return err(fmt::format("{} worker reap status failed: {}", operation, std::strerror(errno)));
    if (done == pid) {
      auto whole = std::chrono::duration_cast<std::chrono::seconds>(deadline).count();
      return err(fmt::format("{} timed out after {}s", operation, whole));
    }
    if (Clock::now() - killed >= std::chrono::seconds(2)) {
      return err(fmt::format("{} worker did not reap within {}ms after kill", operation, 2000));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace

Status reap_worker(const std::string& operation, pid_t pid, std::chrono::nanoseconds deadline) {
  const auto start = Clock::now();
  const ChildWatch watch(pid);  // wakes the 15 ms poll as soon as the worker ends
  for (;;) {
    int status = 0;
    pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done < 0 && errno == EINTR) continue;
    if (done < 0) return err(fmt::format("{} worker status failed: {}", operation, std::strerror(errno)));
    if (done == pid) {
      if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
      return err(fmt::format("{} worker failed with {}", operation, status_text(status)));
    }
    if (Clock::now() - start < deadline) {
      watch.wait(std::chrono::milliseconds(15));
      continue;
    }
    return kill_timed_out_worker(operation, pid, deadline);
  }
}

namespace {

Result<std::string> read_result(const std::string& operation, const std::string& path) {
  // The result name lies in our private folder; a link there is still never followed.
  FdGuard fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.fd < 0) return err(fmt::format("Could not read {} worker result: {}", operation, std::strerror(errno)));
  // A result of many megabytes is read into one buffer of its size, not grown step by step.
  struct stat st {};
  std::string bytes;
  int error = 0;
  if (::fstat(fd.fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    bytes.resize(static_cast<size_t>(st.st_size));
    bytes.resize(read_fully(fd.fd, bytes.data(), bytes.size(), &error));
  }
  if (error == 0) bytes += read_to_end(fd.fd, &error);  // anything past the size seen
  if (error != 0) return err(fmt::format("Could not read {} worker result: {}", operation, std::strerror(error)));
  return bytes;
}

Result<std::string> with_path(const std::string& path, Result<std::string> result) {
  if (result.ok()) return result;
  return err(fmt::format("{}: {}", path, result.error()));
}

}  // namespace

std::string start_failure_reason(const std::string& program, const std::string& error) {
  std::string lead = program + " failed to start: ";
  return error.rfind(lead, 0) == 0 ? error.substr(lead.size()) : error;
}

std::string worker_result_path() {
  return fmt::format("{}/velloran-portability-{}-{}.tmp", private_temp_dir(), ::getpid(), random_hex(12));
}

namespace {

thread_local PortabilityWorkerSession* t_session = nullptr;

// Waits until the descriptor has data or the instant passes; false at the instant.
bool wait_readable(int fd, Clock::time_point until) {
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
    if (left < 0) return false;
    pollfd p{fd, POLLIN, 0};
    int n = ::poll(&p, 1, static_cast<int>(std::min<long long>(left + 1, 60000)));
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) return true;  // the read that follows reports the error
  }
}

enum class Receive { done, ended, timed_out, failed };

// Reads exactly n bytes before the instant.
Receive receive_exact(int fd, char* into, size_t n, Clock::time_point until, int* error) {
  size_t got = 0;
  while (got < n) {
    if (!wait_readable(fd, until)) return Receive::timed_out;
    ssize_t r = ::recv(fd, into + got, n - got, 0);
    if (r < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (r < 0) {
      *error = errno;
      return Receive::failed;
    }
    if (r == 0) return Receive::ended;
    got += static_cast<size_t>(r);
  }
  return Receive::done;
}

// The largest payload a worker sends: the "read-own" limit.
constexpr uint64_t kLargestPayload = 2147483648ULL;

}  // namespace

PortabilityWorkerSession::~PortabilityWorkerSession() { stop(); }

Status PortabilityWorkerSession::start(const std::string& operation) {
  auto exe = self_executable_path();
  if (!exe.ok()) return err(fmt::format("Portability worker unavailable: {}", exe.error()));
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
    return err(fmt::format("Could not start {} worker: {}", operation, std::strerror(errno)));
  }
  SpawnOptions options;
  options.new_process_group = true;
  auto pid = spawn_tool(*exe, {"--velloran-portability-worker", kServeOperation, "-", "-"}, {fds[1], fds[1], -1},
                        options);
  ::close(fds[1]);
  if (!pid.ok()) {
    ::close(fds[0]);
    return err(fmt::format("Could not start {} worker: {}", operation, start_failure_reason(*exe, pid.error())));
  }
  pid_ = *pid;
  fd_ = fds[0];
  ++started_;
  return {};
}

void PortabilityWorkerSession::stop() {
  if (pid_ <= 0) return;
  ::close(fd_);  // the worker reads the end of its list and leaves
  fd_ = -1;
  {
    const ChildWatch watch(pid_);
    const auto until = Clock::now() + std::chrono::milliseconds(200);
    for (;;) {
      int status = 0;
      pid_t done = ::waitpid(pid_, &status, WNOHANG);
      if (done < 0 && errno == EINTR) continue;
      if (done != 0) break;
      if (Clock::now() >= until) {
        signal_process_group(pid_, SIGKILL);
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        break;
      }
      watch.wait(std::chrono::milliseconds(15));
    }
  }
  pid_ = -1;
}

bool PortabilityWorkerSession::send_request(const std::string& operation, const std::string& input) {
  std::string request = operation;
  request.push_back('\0');
  request += input;
  request.push_back('\0');
  size_t sent = 0;
  while (sent < request.size()) {
    ssize_t n = ::send(fd_, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

Result<std::string> PortabilityWorkerSession::receive_answer(const std::string& operation,
                                                             std::chrono::nanoseconds deadline) {
  const auto until = Clock::now() + deadline;
  unsigned char header[9];
  int error = 0;
  Receive got = receive_exact(fd_, reinterpret_cast<char*>(header), sizeof header, until, &error);
  std::string payload;
  uint64_t length = 0;
  if (got == Receive::done) {
    for (int i = 0; i < 8; ++i) length |= static_cast<uint64_t>(header[1 + i]) << (8 * i);
    if (length > kLargestPayload) {
      got = Receive::failed;
      error = EPROTO;
    } else {
      payload.resize(static_cast<size_t>(length));
      got = receive_exact(fd_, payload.data(), payload.size(), until, &error);
    }
  }
  switch (got) {
    case Receive::done:
      if (header[0] == 0) return payload;
      return err(fmt::format("{} worker failed with exit status {}", operation, static_cast<int>(header[0])));
    case Receive::timed_out: {
      Status killed = kill_timed_out_worker(operation, pid_, deadline);
      ::close(fd_);
      fd_ = -1;
      pid_ = -1;
      return err(killed.error());
    }
    case Receive::ended: {
      // The worker left without answering: its status says why.
      ::close(fd_);
      fd_ = -1;
      pid_t pid = pid_;
      pid_ = -1;
      auto left = until - Clock::now();
      Status reaped = reap_worker(operation, pid, left > std::chrono::nanoseconds(0) ? left : std::chrono::nanoseconds(0));
      if (!reaped.ok()) return err(reaped.error());
      return err(fmt::format("Could not read {} worker result: {}", operation, std::strerror(EPIPE)));
    }
    case Receive::failed:
      break;
  }
  stop();
  return err(fmt::format("Could not read {} worker result: {}", operation, std::strerror(error)));
}

Result<std::string> PortabilityWorkerSession::run(const std::string& operation, const std::string& input,
                                                  std::chrono::nanoseconds deadline) {
  if (is_placeholder(input)) return err("cloud placeholder is not hydrated");
  // A worker that left since its last answer is replaced once.
  for (int attempt = 0;; ++attempt) {
    if (pid_ <= 0) {
      if (Status started = start(operation); !started.ok()) return err(started.error());
    }
    if (send_request(operation, input)) break;
    stop();
    if (attempt == 1) return err(fmt::format("Could not start {} worker: {}", operation, std::strerror(EPIPE)));
  }
  return receive_answer(operation, deadline);
}

std::vector<Result<std::string>> PortabilityWorkerSession::run_many(const std::vector<PortabilityItem>& items) {
  std::vector<Result<std::string>> out(items.size(), Result<std::string>(err(std::string())));
  std::vector<size_t> pending;
  for (size_t i = 0; i < items.size(); ++i) {
    if (is_placeholder(items[i].input)) {
      out[i] = err("cloud placeholder is not hydrated");
    } else {
      pending.push_back(i);
    }
  }
  // Requests run ahead of the answers by a window, so that the worker never waits for us; each
  // item's deadline runs from the answer before it, as when they are asked one by one.
  constexpr size_t kWindow = 32;
  size_t answered = 0;
  size_t sent = 0;  // requests of pending[answered …] the current worker holds
  while (answered < pending.size()) {
    const PortabilityItem& head = items[pending[answered]];
    if (pid_ <= 0) {
      sent = 0;
      if (Status started = start(head.operation); !started.ok()) {
        out[pending[answered++]] = err(started.error());
        continue;
      }
    }
    bool lost = false;
    while (sent < kWindow && answered + sent < pending.size()) {
      const PortabilityItem& item = items[pending[answered + sent]];
      if (!send_request(item.operation, item.input)) {
        lost = true;
        break;
      }
      ++sent;
    }
    if (lost && sent == 0) {
      // The worker left before taking the request: a fresh one is tried once, as run() does.
      stop();
      if (Status started = start(head.operation); !started.ok() || !send_request(head.operation, head.input)) {
        stop();
        out[pending[answered++]] =
            err(started.ok() ? fmt::format("Could not start {} worker: {}", head.operation, std::strerror(EPIPE))
                             : started.error());
        continue;
      }
      sent = 1;
    }
    out[pending[answered]] = receive_answer(head.operation, head.deadline);
    ++answered;
    --sent;
    if (pid_ <= 0) sent = 0;  // the worker was replaced: what it held is asked again
  }
  return out;
}

PortabilityWorkerScope::PortabilityWorkerScope() {
  if (t_session != nullptr) return;
  owned_ = std::make_unique<PortabilityWorkerSession>();
  t_session = owned_.get();
}

PortabilityWorkerScope::~PortabilityWorkerScope() {
  if (owned_ && t_session == owned_.get()) t_session = nullptr;
}

std::vector<Result<std::string>> run_portability_worker_list(const std::vector<PortabilityItem>& items, int workers) {
  std::vector<Result<std::string>> out(items.size(), Result<std::string>(err(std::string())));
  if (items.empty()) return out;
  // Each worker serves one stretch of the list, its requests sent ahead of its answers.
  const size_t threads = std::min<size_t>(items.size(), static_cast<size_t>(std::max(workers, 1)));
  const size_t stretch = (items.size() + threads - 1) / threads;
  auto serve = [&](size_t from) {
    const size_t to = std::min(items.size(), from + stretch);
    std::vector<PortabilityItem> mine(items.begin() + static_cast<std::ptrdiff_t>(from),
                                      items.begin() + static_cast<std::ptrdiff_t>(to));
    PortabilityWorkerSession session;
    auto answers = session.run_many(mine);
    for (size_t i = 0; i < answers.size(); ++i) out[from + i] = std::move(answers[i]);
  };
  std::vector<std::thread> pool;
  for (size_t t = 1; t < threads; ++t) pool.emplace_back(serve, t * stretch);
  serve(0);
  for (auto& thread : pool) thread.join();
  return out;
}

namespace {

thread_local PortabilityAnswersAhead* t_ahead = nullptr;

// What identifies a file's content for reuse of an answer: none when its status cannot be read.
std::optional<std::array<uint64_t, 5>> content_stamp(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return std::array<uint64_t, 5>{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino),
                                 static_cast<uint64_t>(st.st_size), static_cast<uint64_t>(st.st_mtim.tv_sec),
                                 static_cast<uint64_t>(st.st_mtim.tv_nsec)};
}

std::string answer_key(const std::string& operation, const std::string& input) { return operation + '\0' + input; }

}  // namespace

struct PortabilityAnswersAhead::Answer {
  std::array<uint64_t, 5> stamp;
  Result<std::string> result;
};

PortabilityAnswersAhead::PortabilityAnswersAhead(const std::vector<PortabilityItem>& items, int workers) {
  std::vector<PortabilityItem> runnable;
  std::vector<std::array<uint64_t, 5>> stamps;
  for (const auto& item : items) {
    auto stamp = content_stamp(item.input);
    if (!stamp || answers_.count(answer_key(item.operation, item.input)) != 0) continue;
    runnable.push_back(item);
    stamps.push_back(*stamp);
  }
  // One worker's worth goes to this thread's own worker when it has one.
  auto results = workers <= 1 && t_session != nullptr ? t_session->run_many(runnable)
                                                      : run_portability_worker_list(runnable, workers);
  for (size_t i = 0; i < runnable.size(); ++i) {
    // A file that changed while it was read is asked again when its turn comes.
    auto after = content_stamp(runnable[i].input);
    if (!after || *after != stamps[i]) continue;
    answers_.emplace(answer_key(runnable[i].operation, runnable[i].input), Answer{stamps[i], std::move(results[i])});
  }
  outer_ = t_ahead;
  t_ahead = this;
}

PortabilityAnswersAhead::~PortabilityAnswersAhead() {
  if (t_ahead == this) t_ahead = outer_;
}

std::optional<Result<std::string>> PortabilityAnswersAhead::take(const std::string& operation,
                                                                  const std::string& input) {
  auto found = answers_.find(answer_key(operation, input));
  if (found == answers_.end()) return std::nullopt;
  Answer answer = std::move(found->second);
  answers_.erase(found);
  auto now = content_stamp(input);
  if (!now || *now != answer.stamp) return std::nullopt;
  return std::move(answer.result);
}

Result<std::string> run_portability_worker(const std::string& operation, const std::string& input,
                                           std::chrono::nanoseconds deadline) {
  if (t_ahead != nullptr) {
    if (auto answer = t_ahead->take(operation, input)) return std::move(*answer);
  }
  if (t_session != nullptr) return t_session->run(operation, input, deadline);
  if (is_placeholder(input)) return err("cloud placeholder is not hydrated");
  std::string result_path = worker_result_path();
  auto exe = self_executable_path();
  if (!exe.ok()) return err(fmt::format("Portability worker unavailable: {}", exe.error()));

  SpawnOptions options;
  options.new_process_group = true;
  auto pid = spawn_tool(*exe, {"--velloran-portability-worker", operation, input, result_path}, {-1, -1, -1},
                        options);
  if (!pid.ok()) return err(fmt::format("Could not start {} worker: {}", operation, start_failure_reason(*exe, pid.error())));
  Status reaped = reap_worker(operation, *pid, deadline);
  Result<std::string> result = reaped.ok() ? read_result(operation, result_path) : Result<std::string>(err(reaped.error()));
  ::unlink(result_path.c_str());
  return result;
}

Result<std::string> read_job_file_via_worker(const std::string& path) {
  return with_path(path, run_portability_worker("read", path, kJobFileReadDeadline));
}

Result<std::string> read_own_file_via_worker(const std::string& path) {
  return with_path(path, run_portability_worker("read-own", path, kJobFileReadDeadline));
}

Result<std::string> fingerprint_via_worker(const std::string& path, FingerprintKind kind,
                                           std::chrono::nanoseconds deadline) {
  if (is_placeholder(path)) return err("cloud placeholder is not hydrated");
  const char* operation = kind == FingerprintKind::full ? "full" : "sample";
  auto digest = run_portability_worker(operation, path, deadline);
  if (!digest.ok()) return digest;
  if (!is_valid_utf8(*digest)) return err(fmt::format("{} worker returned non-UTF-8 output", operation));
  return digest;
}

}  // namespace vl

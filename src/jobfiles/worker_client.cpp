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
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>

#include <fmt/core.h>

#include "core/media_tool.h"
#include "core/parallel.h"
#include "core/unicode_text.h"
#include "jobfiles/portability_worker.h"
#include "platform/child_watch.h"
#include "platform/file_flags.h"
#include "platform/self_path.h"
#include "base/privtmp.h"
#include "base/files.h"
#include "base/process.h"
#include "base/result.h"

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

namespace {

// The result files of the workers running now, by mark.
struct RunningResults {
  std::mutex mutex;
  uint64_t next = 1;
  std::map<uint64_t, std::pair<pid_t, std::string>> files;
  bool ended = false;
};

RunningResults& running_results() {
  static RunningResults* r = new RunningResults;  // never destroyed: the process ends with _exit
  return *r;
}

}  // namespace

WorkerResultMark::WorkerResultMark(std::string result_path) {
  RunningResults& r = running_results();
  std::lock_guard<std::mutex> lock(r.mutex);
  id_ = r.next++;
  r.files[id_] = {-1, std::move(result_path)};
}

WorkerResultMark::~WorkerResultMark() {
  RunningResults& r = running_results();
  std::lock_guard<std::mutex> lock(r.mutex);
  r.files.erase(id_);
}

void WorkerResultMark::started(pid_t pid) {
  RunningResults& r = running_results();
  std::lock_guard<std::mutex> lock(r.mutex);
  if (auto it = r.files.find(id_); it != r.files.end()) it->second.first = pid;
  // Started while the process ends: it goes at once.
  if (r.ended && pid > 0) signal_process_group(pid, SIGKILL);
}

void end_portability_workers() {
  RunningResults& r = running_results();
  std::lock_guard<std::mutex> lock(r.mutex);  // held to the end: no result is marked after this
  r.ended = true;
  for (const auto& [id, file] : r.files) {
    if (file.first > 0) signal_process_group(file.first, SIGKILL);
  }
  // A killed worker writes nothing more; its end is awaited (briefly) before its file goes, so
  // a write it was in the middle of cannot land after the removal.
  const auto until = Clock::now() + std::chrono::seconds(1);
  for (const auto& [id, file] : r.files) {
    if (file.first <= 0) continue;
    for (;;) {
      pid_t done = ::waitpid(file.first, nullptr, WNOHANG);
      if (done != 0 && !(done < 0 && errno == EINTR)) break;
      if (Clock::now() >= until) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  for (const auto& [id, file] : r.files) ::unlink(file.second.c_str());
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

// Reads exactly n bytes before the instant: first what an earlier read brought ahead into the
// inbox, then from the socket without waiting while it has data (small answers pile up there
// when requests run ahead, and one read takes many); a wait only when it has none.
Receive receive_exact(int fd, std::string& inbox, size_t& inbox_at, char* into, size_t n, Clock::time_point until,
                      int* error) {
  constexpr size_t kChunk = 65536;
  size_t got = 0;
  while (got < n) {
    if (inbox_at < inbox.size()) {
      size_t take = std::min(n - got, inbox.size() - inbox_at);
      std::memcpy(into + got, inbox.data() + inbox_at, take);
      got += take;
      inbox_at += take;
      if (inbox_at == inbox.size()) {
        inbox.clear();
        inbox_at = 0;
      }
      continue;
    }
    // A large remainder goes straight to its place; a small one comes with what follows it.
    const bool direct = n - got >= kChunk;
    if (!direct) inbox.resize(kChunk);
    ssize_t r = direct ? ::recv(fd, into + got, n - got, MSG_DONTWAIT) : ::recv(fd, inbox.data(), kChunk, MSG_DONTWAIT);
    if (!direct) inbox.resize(r > 0 ? static_cast<size_t>(r) : 0);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!wait_readable(fd, until)) return Receive::timed_out;
      continue;
    }
    if (r < 0) {
      *error = errno;
      return Receive::failed;
    }
    if (r == 0) return Receive::ended;
    if (direct) got += static_cast<size_t>(r);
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
  inbox_.clear();  // nothing a former worker sent belongs to this one
  inbox_at_ = 0;
  ++started_;
  return {};
}

void PortabilityWorkerSession::stop() {
  if (pid_ <= 0) return;
  if (fd_ >= 0) ::close(fd_);  // the worker reads the end of its list and leaves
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
  Receive got = receive_exact(fd_, inbox_, inbox_at_, reinterpret_cast<char*>(header), sizeof header, until, &error);
  std::string payload;
  uint64_t length = 0;
  if (got == Receive::done) {
    for (int i = 0; i < 8; ++i) length |= static_cast<uint64_t>(header[1 + i]) << (8 * i);
    if (length > kLargestPayload) {
      got = Receive::failed;
      error = EPROTO;
    } else {
      payload.resize(static_cast<size_t>(length));
      got = receive_exact(fd_, inbox_, inbox_at_, payload.data(), payload.size(), until, &error);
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
  size_t next = 0;
  // Requests run ahead of the answers by a window, so that the worker never waits for us.
  serve(
      items, [&]() -> std::optional<size_t> { return next < items.size() ? std::optional<size_t>(next++) : std::nullopt; },
      [&](size_t i, Result<std::string> result) { out[i] = std::move(result); }, 32);
  return out;
}

void PortabilityWorkerSession::serve(const std::vector<PortabilityItem>& items,
                                     const std::function<std::optional<size_t>()>& claim,
                                     const std::function<void(size_t, Result<std::string>)>& answer, size_t window) {
  // Each item's deadline runs from the answer before it, as when they are asked one by one.
  std::deque<size_t> held;  // claimed and not yet answered, in order
  size_t sent = 0;          // requests of held[0 …] the current worker holds
  bool drained = false;
  for (;;) {
    while (!drained && held.size() < std::max<size_t>(window, 1)) {
      auto next = claim();
      if (!next) {
        drained = true;
      } else if (is_placeholder(items[*next].input)) {
        answer(*next, err("cloud placeholder is not hydrated"));
      } else {
        held.push_back(*next);
      }
    }
    if (held.empty()) return;
    const PortabilityItem& head = items[held.front()];
    if (pid_ <= 0) {
      sent = 0;
      if (Status started = start(head.operation); !started.ok()) {
        answer(held.front(), err(started.error()));
        held.pop_front();
        continue;
      }
    }
    bool lost = false;
    while (sent < held.size()) {
      const PortabilityItem& item = items[held[sent]];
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
        answer(held.front(),
               err(started.ok() ? fmt::format("Could not start {} worker: {}", head.operation, std::strerror(EPIPE))
                                : started.error()));
        held.pop_front();
        continue;
      }
      sent = 1;
    }
    answer(held.front(), receive_answer(head.operation, head.deadline));
    held.pop_front();
    --sent;
    if (pid_ <= 0) sent = 0;  // the worker was replaced: what it held is asked again
  }
}

void PortabilityWorkerSession::start_early() {
  if (pid_ <= 0) (void)start(kServeOperation);
}

void PortabilityWorkerSession::hang_up() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

namespace {

thread_local PortabilityWorkerScope* t_scope = nullptr;

// Runs the items over the sessions side by side, one thread each (the caller's thread serving the
// first); each takes the next items of the list as it answers, so a worker that starts late or
// meets slow files only leaves more to the others. Once `stop` is set no further item is taken;
// once `first_stop` is set, none by the first session, and `first_done` runs when it has left.
void run_side_by_side(const std::vector<PortabilityItem>& items, const std::vector<PortabilityWorkerSession*>& sessions,
                      const std::function<void(size_t, Result<std::string>)>& answer,
                      const std::atomic<bool>* stop = nullptr, const std::atomic<bool>* first_stop = nullptr,
                      const std::function<void()>& first_done = {}) {
  std::atomic<size_t> next{0};
  std::atomic<size_t> seat{0};
  auto claim = [&](bool first) -> std::optional<size_t> {
    if (stop != nullptr && stop->load()) return std::nullopt;
    if (first && first_stop != nullptr && first_stop->load()) return std::nullopt;
    size_t i = next.fetch_add(1);
    return i < items.size() ? std::optional<size_t>(i) : std::nullopt;
  };
  auto work = [&] {
    size_t mine = seat.fetch_add(1);
    if (mine >= sessions.size()) return;
    // A few requests ahead keep each worker busy without holding items another could take.
    sessions[mine]->serve(
        items, [&claim, mine] { return claim(mine == 0); }, answer, sessions.size() > 1 ? 8 : 32);
    if (mine == 0 && first_done) first_done();
  };
  run_on_threads(sessions.size(), work);
}

// Ends the sessions' workers together: each hears the end of its list first.
void end_sessions(std::vector<std::unique_ptr<PortabilityWorkerSession>>& sessions) {
  for (auto& session : sessions) session->hang_up();
  sessions.clear();
}

}  // namespace

PortabilityWorkerScope::PortabilityWorkerScope() {
  if (t_session != nullptr) return;
  owned_ = std::make_unique<PortabilityWorkerSession>();
  t_session = owned_.get();
  t_scope = this;
}

PortabilityWorkerScope::~PortabilityWorkerScope() {
  if (owned_ && t_session == owned_.get()) t_session = nullptr;
  if (t_scope == this) t_scope = nullptr;
  settle_spares();
  end_sessions(spares_);
  owned_.reset();
}

void PortabilityWorkerScope::settle_spares() {
  if (starting_.joinable()) starting_.join();
}

void start_spare_portability_workers(int count) {
  if (t_scope == nullptr) return;
  t_scope->settle_spares();
  std::vector<PortabilityWorkerSession*> fresh;
  while (static_cast<int>(t_scope->spares_.size()) < count) {
    t_scope->spares_.push_back(std::make_unique<PortabilityWorkerSession>());
    fresh.push_back(t_scope->spares_.back().get());
  }
  if (fresh.empty()) return;
  // Each start waits for its process to be running; this thread need not.
  auto start_all = [fresh] {
    for (auto* session : fresh) session->start_early();
  };
  try {
    t_scope->starting_ = std::thread(start_all);
  } catch (const std::system_error&) {
    // Without a thread the spares start at their first request.
  }
}

std::vector<Result<std::string>> run_portability_worker_list(const std::vector<PortabilityItem>& items, int workers) {
  std::vector<Result<std::string>> out(items.size(), Result<std::string>(err(std::string())));
  if (items.empty()) return out;
  const size_t count = std::min<size_t>(items.size(), static_cast<size_t>(std::max(workers, 1)));
  std::vector<std::unique_ptr<PortabilityWorkerSession>> owned;
  std::vector<PortabilityWorkerSession*> sessions;
  for (size_t i = 0; i < count; ++i) {
    owned.push_back(std::make_unique<PortabilityWorkerSession>());
    sessions.push_back(owned.back().get());
  }
  run_side_by_side(items, sessions, [&](size_t i, Result<std::string> result) { out[i] = std::move(result); });
  end_sessions(owned);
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

struct PortabilityAnswersAhead::Answers {
  struct Slot {
    std::array<uint64_t, 5> stamp;                // before the item was run
    std::optional<std::array<uint64_t, 5>> after;  // once its answer came
    Result<std::string> result = err(std::string());
    bool arrived = false;
  };
  std::vector<PortabilityItem> items;
  std::vector<Slot> slots;
  // The background run, when there is one.
  std::mutex mutex;
  std::condition_variable changed;
  bool finished = true;
  std::atomic<bool> stop{false};
  std::vector<std::unique_ptr<PortabilityWorkerSession>> owned;
  // The thread's own worker serves first in the run until the thread wants it back.
  bool own_serving = false;
  std::atomic<bool> own_stop{false};
  std::thread runner;

  // Ends the run: what no worker has taken yet is not started any more.
  void halt() {
    stop = true;
    if (runner.joinable()) runner.join();
  }

  // Takes the thread's own worker out of the run once it has answered what it holds; the other
  // workers go on.
  void take_back_own() {
    own_stop = true;
    std::unique_lock<std::mutex> lock(mutex);
    changed.wait(lock, [&] { return !own_serving; });
  }

  void own_left() {
    std::lock_guard<std::mutex> lock(mutex);
    own_serving = false;
    changed.notify_all();
  }

  void arrive(size_t i, Result<std::string> result) {
    auto after = content_stamp(items[i].input);  // a file that changed while it was read is asked again
    std::lock_guard<std::mutex> lock(mutex);
    slots[i].after = after;
    slots[i].result = std::move(result);
    slots[i].arrived = true;
    changed.notify_all();
  }
};

PortabilityAnswersAhead::PortabilityAnswersAhead(const std::vector<PortabilityItem>& items, int workers)
    : answers_(std::make_unique<Answers>()) {
  Answers& a = *answers_;
  for (const auto& item : items) {
    auto stamp = content_stamp(item.input);
    if (!stamp || index_.count(answer_key(item.operation, item.input)) != 0) continue;
    index_.emplace(answer_key(item.operation, item.input), a.items.size());
    a.items.push_back(item);
    a.slots.push_back(Answers::Slot{*stamp, std::nullopt});
  }
  outer_ = t_ahead;
  t_ahead = this;
  if (a.items.empty()) return;
  auto arrive = [&a](size_t i, Result<std::string> result) { a.arrive(i, std::move(result)); };
  // This thread's own worker serves first, until the thread asks it for anything else itself;
  // with more workers, the scope's spares (whose start is paid for) and then fresh ones join it.
  if (t_session == nullptr && workers <= 1) {
    auto results = run_portability_worker_list(a.items, 1);
    for (size_t i = 0; i < results.size(); ++i) a.arrive(i, std::move(results[i]));
    return;
  }
  std::vector<PortabilityWorkerSession*> sessions;
  if (t_session != nullptr) {
    sessions.push_back(t_session);
    a.own_serving = true;
  }
  const size_t own = sessions.size();
  if (workers > 1 && t_scope != nullptr) {
    t_scope->settle_spares();
    for (auto& spare : t_scope->spares_) sessions.push_back(spare.get());
  }
  const size_t count = std::min(a.items.size(), std::max(sessions.size(), static_cast<size_t>(std::max(workers, 1))));
  sessions.resize(std::min(sessions.size(), count));
  while (sessions.size() < count) {
    a.owned.push_back(std::make_unique<PortabilityWorkerSession>());
    sessions.push_back(a.owned.back().get());
  }
  if (own == 0) a.own_stop = true;  // no own worker: nothing to take back
  a.finished = false;
  auto run = [&a, sessions, arrive, own] {
    std::function<void()> own_left;
    if (own != 0) own_left = [&a] { a.own_left(); };
    run_side_by_side(a.items, sessions, arrive, &a.stop, own != 0 ? &a.own_stop : nullptr, own_left);
    std::lock_guard<std::mutex> lock(a.mutex);
    a.finished = true;
    a.own_serving = false;
    a.changed.notify_all();
  };
  try {
    a.runner = std::thread(run);
  } catch (const std::system_error&) {
    run();  // without a thread the list is answered before going on
  }
}

PortabilityAnswersAhead::~PortabilityAnswersAhead() {
  if (t_ahead == this) t_ahead = outer_;
  answers_->halt();
  end_sessions(answers_->owned);
}

void PortabilityAnswersAhead::yield_own_worker() {
  for (PortabilityAnswersAhead* ahead = this; ahead != nullptr; ahead = ahead->outer_) ahead->answers_->take_back_own();
}

std::optional<Result<std::string>> PortabilityAnswersAhead::take(const std::string& operation,
                                                                  const std::string& input) {
  auto found = index_.find(answer_key(operation, input));
  if (found == index_.end()) return std::nullopt;
  const size_t i = found->second;
  index_.erase(found);
  Answers& a = *answers_;
  Answers::Slot slot;
  {
    std::unique_lock<std::mutex> lock(a.mutex);
    a.changed.wait(lock, [&] { return a.slots[i].arrived || a.finished; });
    if (!a.slots[i].arrived) return std::nullopt;
    slot = std::move(a.slots[i]);
  }
  if (!slot.after || *slot.after != slot.stamp) return std::nullopt;
  auto now = content_stamp(input);
  if (!now || *now != slot.stamp) return std::nullopt;
  return std::move(slot.result);
}

Result<std::string> run_portability_worker(const std::string& operation, const std::string& input,
                                           std::chrono::nanoseconds deadline) {
  if (t_ahead != nullptr) {
    if (auto answer = t_ahead->take(operation, input)) return std::move(*answer);
  }
  if (t_session != nullptr) {
    if (t_ahead != nullptr) t_ahead->yield_own_worker();
    return t_session->run(operation, input, deadline);
  }
  if (is_placeholder(input)) return err("cloud placeholder is not hydrated");
  std::string result_path = worker_result_path();
  auto exe = self_executable_path();
  if (!exe.ok()) return err(fmt::format("Portability worker unavailable: {}", exe.error()));

  SpawnOptions options;
  options.new_process_group = true;
  WorkerResultMark mark(result_path);
  auto pid = spawn_tool(*exe, {"--velloran-portability-worker", operation, input, result_path}, {-1, -1, -1},
                        options);
  if (!pid.ok()) return err(fmt::format("Could not start {} worker: {}", operation, start_failure_reason(*exe, pid.error())));
  mark.started(*pid);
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

/*
 * Runs the test driver as a child process and turns its output into data that tests can wait on.
 * The constructor spawns it on three pipes and starts two reader threads, which sort standard
 * output into answers and notes and gather standard error. A request writes one JSON line with a
 * fresh id, then sleeps on changed_ until the line with that id is stored or output ends. What the
 * readers fill is shared under mutex_. Ending goes through reap, which waits for the process and
 * then, for a bounded time, for both readers to reach end of file.
 */
#include "support/driver.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <stdexcept>

#include "base/files.h"
#include "support/fixtures.h"

extern char** environ;

namespace vltest {

namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr auto kSafetyLimit = std::chrono::seconds(180);

// A write to a driver that has ended (a test may kill it while a pump still writes) fails with
// EPIPE instead of ending the test process: SIGPIPE is blocked in the writing thread for the
// write, and one it raised is taken before the mask is restored. True when every byte went.
bool write_all(int fd, const std::string& bytes) {
  sigset_t pipe_signal, before;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  // The kernel directs a write's SIGPIPE at the writing thread, so changing this thread's mask is
  // enough and other threads keep theirs.
  pthread_sigmask(SIG_BLOCK, &pipe_signal, &before);
  const bool whole = vl::write_all_fd(fd, bytes);
  const bool broken = !whole && errno == EPIPE;
  // If SIGPIPE was already blocked on entry, a pending one may belong to the caller, so it is left
  // alone.
  if (broken && !sigismember(&before, SIGPIPE)) {
    // A zero timeout makes sigtimedwait take a pending signal or return at once; one left pending
    // would be delivered when the old mask comes back.
    const timespec now{0, 0};
    while (sigtimedwait(&pipe_signal, nullptr, &now) == SIGPIPE) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
  return whole;
}

}  // namespace

Driver::Driver(DriverOptions options) {
  home_ = options.home.empty() ? fresh_dir("driver-home") : options.home;
  std::vector<std::string> argv_strings = options.launcher;
  // With launcher {"setpriv", "--reuid=65534"} and process_args {"x"} the list reads setpriv,
  // --reuid=65534, the driver, --exe, the executable, --, x, so the launcher is the program that
  // gets spawned.
  argv_strings.insert(argv_strings.end(), {VL_TEST_DRIVER, "--exe", options.exe.empty() ? staged_exe() : options.exe});
  if (options.no_entropy) argv_strings.push_back("--no-entropy");
  if (!options.process_args.empty()) {
    argv_strings.push_back("--");
    argv_strings.insert(argv_strings.end(), options.process_args.begin(), options.process_args.end());
  }
  // Changes are applied in order, so an entry in options.env wins over this HOME.
  std::vector<std::string> changes{"HOME=" + home_};
  changes.insert(changes.end(), options.env.begin(), options.env.end());
  std::vector<std::string> env_strings = environment_with(changes);

  // These pointers reach into the strings above, so both string lists must stay unchanged until
  // the spawn is done.
  std::vector<char*> argv, envp;
  for (auto& s : argv_strings) argv.push_back(s.data());
  argv.push_back(nullptr);
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);

  int in_pipe[2], out_pipe[2], err_pipe[2];
  // Close-on-exec keeps these descriptors out of other children the test starts; a stray copy of
  // in_pipe's write end would keep the driver from seeing end of input. The dup2 actions below
  // give the child 0, 1 and 2 without the flag.
  if (pipe2(in_pipe, O_CLOEXEC) != 0 || pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Its own process group, so that a stuck driver and its children can be ended together.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  int rc = posix_spawnp(&pid_, argv[0], &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // The child's ends are closed here because a write end kept open in this process would stop the
  // readers from ever reaching end of file.
  close(in_pipe[0]);
  close(out_pipe[1]);
  close(err_pipe[1]);
  if (rc != 0) {
    close(in_pipe[1]);
    close(out_pipe[0]);
    close(err_pipe[0]);
    throw std::runtime_error("cannot start the test driver");
  }
  in_fd_ = in_pipe[1];
  out_fd_ = out_pipe[0];
  err_fd_ = err_pipe[0];
  out_reader_ = std::thread([this] { read_stdout(); });
  err_reader_ = std::thread([this] { read_stderr(); });
}

// The order matters: input closes first, then the process is reaped, then the readers are joined.
// The output descriptors close last, so neither thread can read from a number that has been
// reused.
Driver::~Driver() {
  if (in_fd_ >= 0) {
    close(in_fd_);
    in_fd_ = -1;
  }
  reap(true);
  if (out_reader_.joinable()) out_reader_.join();
  if (err_reader_.joinable()) err_reader_.join();
  close(out_fd_);
  close(err_fd_);
}

void Driver::read_stdout() {
  // A read can stop in the middle of a line: from "ab\ncd" the line "ab" is handled and "cd" waits
  // here for the next read.
  std::string pending;
  char buf[65536];
  for (;;) {
    ssize_t n = read(out_fd_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    pending.append(buf, static_cast<size_t>(n));
    size_t start = 0;
    for (size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
      std::string text = pending.substr(start, nl - start);
      // Parsing without exceptions gives a discarded value for text that is not JSON. It lands in
      // notes_, which is why the note filters test is_object first.
      json line = json::parse(text, nullptr, false);
      std::lock_guard<std::mutex> lock(mutex_);
      if (line.is_object() && line.contains("id") && (line.contains("reply") || line.contains("error"))) {
        // Both lists grow under one lock, so an index means the same line in each.
        answers_.push_back(std::move(line));
        answer_texts_.push_back(std::move(text));
      } else {
        notes_.push_back(std::move(line));
      }
    }
    pending.erase(0, start);
    changed_.notify_all();
  }
  std::lock_guard<std::mutex> lock(mutex_);
  out_closed_ = true;
  changed_.notify_all();
}

void Driver::read_stderr() {
  char buf[65536];
  for (;;) {
    ssize_t n = read(err_fd_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::lock_guard<std::mutex> lock(mutex_);
    err_.append(buf, static_cast<size_t>(n));
    changed_.notify_all();
  }
  std::lock_guard<std::mutex> lock(mutex_);
  err_closed_ = true;
  changed_.notify_all();
}

bool Driver::send_line(const std::string& line) {
  return in_fd_ >= 0 && write_all(in_fd_, line + "\n");
}

DriverAnswer Driver::request(const std::string& kind, const std::string& name, const json& args) {
  long id;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    id = next_id_++;
  }
  // kind becomes the key that holds the name: a first cmd("x") sends {"args":{},"cmd":"x","id":1}.
  send_line(json{{"id", id}, {kind, name}, {"args", args}}.dump());
  std::unique_lock<std::mutex> lock(mutex_);
  DriverAnswer result;
  // The wait runs this search before it sleeps, so an answer stored between the write and the wait
  // is not missed.
  auto found = [&] {
    for (size_t i = 0; i < answers_.size(); ++i) {
      const json& line = answers_[i];
      if (line["id"] == id) {
        result.ok = line.contains("reply");
        if (result.ok) {
          result.value = line["reply"];
          // A plain json object sorts its members by name, so the kept text is parsed again to
          // recover the order sent.
          result.ordered = nlohmann::ordered_json::parse(answer_texts_[i], nullptr, false)["reply"];
        } else {
          result.error = line["error"].get<std::string>();
        }
        return true;
      }
    }
    return out_closed_;
  };
  // Output that closed without this id also ends the wait, leaving ok false and no error text; it
  // gets the same sentence as a timeout.
  if (!changed_.wait_for(lock, kSafetyLimit, found) || (!result.ok && result.error.empty())) {
    result.ok = false;
    result.error = "no answer from the driver";
  }
  return result;
}

DriverAnswer Driver::cmd(const std::string& name, const json& args) { return request("cmd", name, args); }
DriverAnswer Driver::fn(const std::string& name, const json& args) { return request("fn", name, args); }
// The timeout is passed on to the driver, while the limit in request still applies here: with
// 200000 ms the 180 s limit would end the wait first.
DriverAnswer Driver::wait_event(const std::string& name, int timeout_ms) {
  return request("cmd", "__wait_event", json{{"name", name}, {"timeoutMs", timeout_ms}});
}

std::vector<json> Driver::notes() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return notes_;
}

std::vector<json> Driver::answers() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return answers_;
}

std::vector<json> Driver::platform_acts() const {
  std::vector<json> acts;
  for (auto& note : notes()) {
    if (note.is_object() && note.contains("platform")) acts.push_back(note);
  }
  return acts;
}

std::vector<json> Driver::events(const std::string& name) const {
  std::vector<json> found;
  for (auto& note : notes()) {
    if (note.is_object() && note.value("event", "") == name) found.push_back(note["payload"]);
  }
  return found;
}

// match runs with mutex_ held, so it must not call methods that lock it, such as notes() or err();
// the mutex is not recursive.
bool Driver::wait_note(const std::function<bool(const json&)>& match) {
  std::unique_lock<std::mutex> lock(mutex_);
  auto seen = [&] {
    for (const auto& note : notes_) {
      if (match(note)) return true;
    }
    return false;
  };
  changed_.wait_for(lock, kSafetyLimit, [&] { return seen() || out_closed_; });
  // Closed output ends the wait too, so the notes are searched again to tell a match from an end.
  return seen();
}

bool Driver::wait_exit_act() {
  return wait_note([](const json& note) { return note.is_object() && note.value("platform", "") == "exit"; });
}

std::string Driver::err() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return err_;
}

std::vector<std::string> Driver::err_lines() const { return split_lines(err()); }

bool Driver::wait_err(const std::string& text) {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, kSafetyLimit, [&] { return err_.find(text) != std::string::npos; });
}

int Driver::close_and_wait() {
  if (in_fd_ >= 0) {
    close(in_fd_);
    in_fd_ = -1;
  }
  return reap(true);
}

int Driver::wait_exit() { return reap(true); }

int Driver::reap(bool kill_after_limit) {
  // Once reaped, the pid may be given to another process, so later calls answer from the stored
  // status and never wait on it again.
  if (exited_ || pid_ <= 0) return status_;
  auto deadline = Clock::now() + kSafetyLimit;
  int status = 0;
  for (;;) {
    pid_t got = waitpid(pid_, &status, WNOHANG);
    if (got == pid_) break;
    if (got < 0 && errno != EINTR) return -1;
    if (Clock::now() >= deadline && kill_after_limit) {
      // The driver leads its own group (see the constructor); never our own group.
      pid_t group = pid_;
      if (group > 1 && group != getpgrp()) kill(-group, SIGKILL);
      // The new deadline gives the kill time to take effect and spaces any repeat by the same
      // limit.
      deadline = Clock::now() + kSafetyLimit;
    }
    usleep(5000);
  }
  exited_ = true;
  status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  // What the driver wrote before it ended is still in the pipes: an ended driver's output is
  // read to its end before anyone asks for it (bounded, for a child of its that keeps a pipe).
  std::unique_lock<std::mutex> lock(mutex_);
  changed_.wait_for(lock, std::chrono::seconds(30), [&] { return out_closed_ && err_closed_; });
  return status_;
}

}  // namespace vltest

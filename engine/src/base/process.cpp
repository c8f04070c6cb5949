#include "base/process.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <string_view>

#include "base/leftovers.h"

extern char** environ;

namespace vl {

bool wait_child(pid_t pid, int& status) {
  bool ok = true;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      ok = false;
      break;
    }
  }
  int e = errno;
  forget_child_group(pid);  // reaped (or not ours to wait for): its id may now be reused
  errno = e;
  return ok;
}

namespace {

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// The engine's form of a start: the child leads a process group of its own that a stop can
// end as a whole, dies with the thread that started it, and is registered before anything
// else can happen. Also the form of a start whose child must end with us (a signal when the
// starting thread ends, and a check that we were still there once that request took hold).
// Only async-signal-safe calls between fork and exec.
Result<pid_t> spawn_tracked(const std::string& program, std::vector<char*>& argv,
                            char* const* env, const int (&ours)[3], bool own_group, int death_signal) {
  auto fail = [&](int code) { return err(program + " failed to start: " + std::strerror(code)); };
  int report[2] = {-1, -1};  // the exec error, if any; closed by a successful exec
  if (pipe2(report, O_CLOEXEC) != 0) return fail(errno);
  const pid_t parent = ::getpid();
  auto hold = lock_leftovers();
  if (run_is_stopping()) {
    close_fd(report[0]);
    close_fd(report[1]);
    return fail(EINTR);
  }
  pid_t pid = ::fork();
  if (pid == 0) {
    if (own_group) ::setpgid(0, 0);
    die_with_parent(death_signal);
    if (::getppid() != parent) _exit(127);  // the parent ended before the request took hold
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int sig : {SIGPIPE, SIGTERM, SIGINT}) sigaction(sig, &dfl, nullptr);
    for (int target = 0; target < 3; ++target) {
      int fd = ours[target];
      if (fd < 0) {
        fd = ::open("/dev/null", target == 0 ? O_RDONLY : O_WRONLY);
        if (fd < 0) break;
      }
      if (fd == target) ::fcntl(fd, F_SETFD, 0);
      else ::dup2(fd, target);
      if (ours[target] < 0 && fd != target) ::close(fd);
    }
    ::execve(program.c_str(), argv.data(), env);
    int e = errno;
    (void)!::write(report[1], &e, sizeof e);
    _exit(127);
  }
  if (pid < 0) {
    int e = errno;
    close_fd(report[0]);
    close_fd(report[1]);
    return fail(e);
  }
  if (own_group) ::setpgid(pid, pid);  // also from this side, so the group exists before anyone signals it
  track_child_group(pid);
  hold = {};
  close_fd(report[1]);
  int exec_error = 0;
  int got = 0;
  while ((got = static_cast<int>(::read(report[0], &exec_error, sizeof exec_error))) < 0 && errno == EINTR) {
  }
  close_fd(report[0]);
  if (got == static_cast<int>(sizeof exec_error)) {
    int status = 0;
    wait_child(pid, status);
    return fail(exec_error);
  }
  return pid;
}

}  // namespace

Result<pid_t> spawn_tool(const std::string& program, const std::vector<std::string>& args,
                         const ChildStreams& streams, const SpawnOptions& options) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  const int ours[3] = {streams.in, streams.out, streams.err};
  for (int target = 0; target < 3; ++target) {
    if (ours[target] >= 0) {
      posix_spawn_file_actions_adddup2(&actions, ours[target], target);
    } else {
      posix_spawn_file_actions_addopen(&actions, target, "/dev/null",
                                       target == 0 ? O_RDONLY : O_WRONLY, 0);
    }
  }

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  // The engine ignores SIGPIPE for its own output; children get the default back.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  short flags = POSIX_SPAWN_SETSIGDEF;
  if (options.new_process_group) {
    flags |= POSIX_SPAWN_SETPGROUP;
    posix_spawnattr_setpgroup(&attr, 0);
  }
  posix_spawnattr_setflags(&attr, flags);

  // The environment: ours, less the names the extra entries replace, then the extras.
  std::vector<char*> envp;
  if (!options.extra_env.empty()) {
    auto name_of = [](std::string_view entry) { return entry.substr(0, entry.find('=')); };
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
      bool replaced = false;
      for (const auto& extra : options.extra_env) {
        if (name_of(extra) == name_of(*e)) replaced = true;
      }
      if (!replaced) envp.push_back(*e);
    }
    for (const auto& extra : options.extra_env) envp.push_back(const_cast<char*>(extra.c_str()));
    envp.push_back(nullptr);
  }

  char* const* env = envp.empty() ? environ : envp.data();
  if (leftover_tracking_on()) {
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    return spawn_tracked(program, argv, env, ours, true, SIGKILL);
  }
  if (options.parent_death_signal != 0) {
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    return spawn_tracked(program, argv, env, ours, options.new_process_group, options.parent_death_signal);
  }
  pid_t pid = -1;
  int rc = posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), env);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return err(program + " failed to start: " + std::strerror(rc));
  return pid;
}

Result<ToolOutput> run_tool(const std::string& program, const std::vector<std::string>& args) {
  auto fail = [&](int code) { return err(program + " failed to start: " + std::strerror(code)); };
  int out_pipe[2] = {-1, -1};
  int err_pipe[2] = {-1, -1};
  if (pipe2(out_pipe, O_CLOEXEC) != 0) return fail(errno);
  if (pipe2(err_pipe, O_CLOEXEC) != 0) {
    int e = errno;
    close_fd(out_pipe[0]);
    close_fd(out_pipe[1]);
    return fail(e);
  }
  auto pid = spawn_tool(program, args, {-1, out_pipe[1], err_pipe[1]});
  close_fd(out_pipe[1]);
  close_fd(err_pipe[1]);
  if (!pid.ok()) {
    close_fd(out_pipe[0]);
    close_fd(err_pipe[0]);
    return err(pid.error());
  }

  ToolOutput result;
  // Read both pipes together so a chatty stderr never blocks the child.
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&result.stdout_bytes, &result.stderr_bytes};
  int open_count = 2;
  char buf[65536];
  int read_error = 0;
  while (open_count > 0) {
    int n = poll(fds, 2, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      read_error = errno;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
      if (got > 0) {
        sinks[i]->append(buf, static_cast<size_t>(got));
      } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
        if (got < 0) read_error = errno;
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open_count;
      }
    }
  }
  for (auto& f : fds) close_fd(f.fd);
  int status = 0;
  if (!wait_child(pid.value(), status)) return fail(errno);
  if (read_error != 0) return fail(read_error);
  result.exited_normally = WIFEXITED(status);
  result.exit_code = result.exited_normally ? static_cast<uint8_t>(WEXITSTATUS(status)) : 0;
  return result;
}

}  // namespace vl

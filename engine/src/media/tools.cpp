#include "media/tools.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <optional>

#include "base/jsnum.h"
#include "base/leftovers.h"
#include "base/privtmp.h"

extern char** environ;

namespace vl {

bool write_all_fd(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

size_t read_fully(int fd, void* buf, size_t want, int* error) {
  auto* bytes = static_cast<unsigned char*>(buf);
  size_t got = 0;
  while (got < want) {
    ssize_t n = ::read(fd, bytes + got, want - got);
    if (n > 0) {
      got += static_cast<size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      if (error != nullptr) *error = n < 0 ? errno : 0;
      break;
    }
  }
  return got;
}

std::optional<std::string> read_regular_file(const std::string& path, uint64_t cap,
                                             bool follow_links) {
  int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | (follow_links ? 0 : O_NOFOLLOW);
  int fd = ::open(path.c_str(), flags);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) > cap) {
    ::close(fd);
    return std::nullopt;
  }
  std::string out;
  out.reserve(static_cast<size_t>(st.st_size));  // one allocation for a file that does not grow meanwhile
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
    if (out.size() > cap) {
      ::close(fd);
      return std::nullopt;
    }
  }
  ::close(fd);
  return out;
}

std::string read_to_end(int fd, int* error) {
  std::string out;
  // A regular file's remaining length is known: one allocation instead of a growing copy
  // (the analysis result of a long clip runs to tens of megabytes).
  struct stat st;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    off_t at = ::lseek(fd, 0, SEEK_CUR);
    if (at >= 0 && st.st_size > at) out.reserve(static_cast<size_t>(st.st_size - at) + 1);
  }
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      if (n < 0 && error != nullptr) *error = errno;
      break;
    }
  }
  return out;
}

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

void FdGuard::reset() {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

bool StdoutWriter::write(std::string_view bytes) { return write_all_fd(1, bytes); }
bool StderrWriter::write(std::string_view bytes) { return write_all_fd(2, bytes); }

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

namespace {

struct KeptFolder {
  std::string path;
  dev_t dev = 0;
  ino_t ino = 0;
};

// Set once, at the start of an engine run, before any other thread exists.
std::optional<KeptFolder>& kept_folder() {
  static std::optional<KeptFolder> kept;
  return kept;
}

bool below_or_at(const std::string& path, const std::string& root) {
  return path.size() >= root.size() && path.compare(0, root.size(), root) == 0 &&
         (path.size() == root.size() || root.back() == '/' || path[root.size()] == '/');
}

}  // namespace

void keep_folder(const std::string& root) {
  struct stat st {};
  if (root.empty() || ::stat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
  kept_folder() = KeptFolder{root, st.st_dev, st.st_ino};
}

Status make_folders(const std::string& dir) {
  if (const auto& kept = kept_folder(); kept && below_or_at(dir, kept->path)) {
    struct stat st {};
    if (::stat(kept->path.c_str(), &st) != 0 || st.st_dev != kept->dev || st.st_ino != kept->ino) {
      return err(std::strerror(ENOENT));
    }
  }
  for (size_t i = 1; i <= dir.size(); ++i) {
    if (i != dir.size() && dir[i] != '/') continue;
    std::string part = dir.substr(0, i);
    if (::mkdir(part.c_str(), 0777) != 0 && errno != EEXIST) return err(std::strerror(errno));
  }
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return err(std::strerror(errno));
  if (!S_ISDIR(st.st_mode)) return err(std::strerror(ENOTDIR));
  return {};
}

void print_line(Writer& writer, std::string_view text) {
  std::string line;
  line.reserve(text.size() + 1);
  line.append(text);
  line += '\n';
  writer.write(line);
  writer.flush();
}

std::vector<JsonValue> parse_json_lines(const std::vector<std::string_view>& lines) {
  std::vector<JsonValue> out;
  for (auto line : lines) {
    if (trim_js_space(line).empty()) continue;
    auto parsed = parse_json(line);
    if (!parsed.ok()) continue;
    const JsonValue& v = parsed.value();
    if (v.is_null() || (v.is_bool() && !v.boolean)) continue;
    out.push_back(std::move(parsed.value()));
  }
  return out;
}

std::string default_cache_dir() {
  // The cache folder name (22 characters), stored scrambled.
  static const std::string name = unscramble_literal(
      "\x2c\x3f\x36\x36\x35\x28\x3b\x34\x77\x3b\x34\x3b\x36\x23\x29\x33\x29\x77\x39\x3b\x39\x32");
  return join_path({private_temp_dir(), name});
}

}  // namespace vl

/*
 * Gives tests their files, folders and child processes. run_process is the base: it starts a
 * program with a changed environment, collects both output streams and returns the exit status,
 * and the clip and folder helpers use it to render, copy and remove. Clips are cached by name in a
 * shared media folder, while scratch folders get a new name per call. Test processes running side
 * by side are kept apart by the process id in temporary names and, for clips, by a link into place
 * that never replaces a file. Making a folder or clip throws on failure, whereas reading a missing
 * path gives an empty result.
 */
#include "support/fixtures.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <chrono>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <poll.h>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace vltest {

std::string staged_exe() { return VL_STAGED_EXE; }
std::string stage_dir() { return VL_STAGE_DIR; }
std::string source_dir() { return VL_SOURCE_DIR; }

std::vector<std::string> environment_with(const std::vector<std::string>& changes) {
  std::map<std::string, std::string> vars;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string kv(*e);
    // Only the first '=' separates name from value, so "A=b=c" sets A to "b=c".
    auto eq = kv.find('=');
    if (eq != std::string::npos) vars[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  // Changes apply in order and the last one for a name wins. "NAME=" keeps the variable with an
  // empty value; only a bare "NAME" erases it.
  for (const auto& kv : changes) {
    auto eq = kv.find('=');
    if (eq == std::string::npos) {
      vars.erase(kv);
    } else {
      vars[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
  }
  std::vector<std::string> out;
  for (auto& [k, v] : vars) out.push_back(k + "=" + v);
  return out;
}

ProcessResult run_process(const std::string& program, const std::vector<std::string>& args,
                          const std::vector<std::string>& env, const std::string& cwd) {
  std::vector<std::string> env_strings = environment_with(env);
  std::vector<char*> envp;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);

  std::vector<std::string> argv_strings{program};
  argv_strings.insert(argv_strings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& s : argv_strings) argv.push_back(s.data());
  argv.push_back(nullptr);

  int out_pipe[2], err_pipe[2];
  if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0)
    throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err_pipe[1], 2);
  if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
  pid_t pid;
  int rc = posix_spawnp(&pid, program.c_str(), &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  // The parent's write ends must be closed before the loop below, or its reads would never see end
  // of file.
  close(out_pipe[1]);
  close(err_pipe[1]);
  ProcessResult result;
  if (rc != 0) {
    close(out_pipe[0]);
    close(err_pipe[0]);
    // posix_spawnp returns its error code instead of setting errno. The caller sees status -1 with
    // this text in err.
    result.err = std::string("spawn failed: ") + std::strerror(rc);
    return result;
  }
  // Both pipes are drained together, because a child blocked on a full error pipe would never
  // finish the output this side is waiting for. There is no time limit: the loop lasts until every
  // holder of the write ends has closed them.
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int open_count = 2;
  char buf[65536];
  while (open_count > 0) {
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        close(fds[i].fd);
        // poll skips negative descriptors and reports no events for them, so the finished stream
        // drops out while the other goes on.
        fds[i].fd = -1;
        --open_count;
      }
    }
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

ProcessResult run_velloran(const std::vector<std::string>& args, const std::vector<std::string>& env) {
  return run_process(staged_exe(), args, env);
}

void make_dirs(const std::string& path) {
  std::error_code error;
  std::filesystem::create_directories(path, error);
  if (error) throw std::runtime_error("could not create the folder " + path + ": " + error.message());
}

std::string app_support_dir(const std::string& home) {
  return home + "/Library/Application Support/com.dorwen.velloran.standalone";
}

std::string make_clip(const std::string& name, const std::vector<std::string>& ffmpeg_args, const std::string& program) {
  // The lock makes threads of this process take turns, so the second one asking for a name finds
  // the finished file. It also keeps the temporary name, which holds only the pid and the clip
  // name, from being used twice at once.
  static std::mutex mu;
  std::lock_guard<std::mutex> lock(mu);
  std::string dir = std::string(VL_FIXTURE_DIR) + "/media";
  make_dirs(dir);
  std::string path = dir + "/" + name;
  // The name alone decides a hit; changed ffmpeg_args under an old name still return the old file,
  // so new arguments need a new name.
  if (file_exists(path)) return path;
  std::string tmp = dir + "/.tmp-" + std::to_string(getpid()) + "-" + name;
  std::vector<std::string> args{"-y", "-hide_banner", "-loglevel", "error"};
  args.insert(args.end(), ffmpeg_args.begin(), ffmpeg_args.end());
  // Keep the container from the name's extension even with the temporary prefix.
  args.push_back(tmp);
  auto r = run_process(program.empty() ? stage_dir() + "/vl-render" : program, args);
  if (r.status != 0) {
    unlink(tmp.c_str());
    throw std::runtime_error("fixture " + name + " failed: " + r.err);
  }
  // Another test process may have made the same clip meanwhile: the first one stays, so a file that a
  // running test has already stamped never changes under it.
  int linked = link(tmp.c_str(), path.c_str());
  // Saved at once, because unlink may overwrite errno.
  int link_errno = errno;
  unlink(tmp.c_str());
  if (linked != 0 && link_errno != EEXIST) throw std::runtime_error("could not place fixture " + name);
  return path;
}

// The pid separates processes and the counter separates calls, whatever their label: in process
// 42, first calls with "a" and then "b" give a-42-0 and b-42-1.
std::string fresh_dir(const std::string& label) {
  static std::atomic<int> counter{0};
  std::string base = std::string(VL_FIXTURE_DIR) + "/scratch";
  make_dirs(base);
  std::string path = base + "/" + label + "-" + std::to_string(getpid()) + "-" +
                     std::to_string(counter++);
  std::string cmd;
  // Remove leftovers from an earlier run with the same pid.
  if (file_exists(path)) {
    auto r = run_process("rm", {"-rf", path});
    (void)r;
  }
  make_dirs(path);
  return path;
}

std::string clip_copies_folder(const std::string& clip, int count, const std::string& label) {
  std::string folder = fresh_dir(label) + "/Drop";
  make_dirs(folder);
  for (int i = 0; i < count; ++i) {
    char name[32];
    // Zero padding makes name order equal copy order up to 9999: index 7 gives clip0007.mov, which
    // sorts before clip0010.mov. The extension is .mov whatever the source clip is called.
    std::snprintf(name, sizeof name, "/clip%04d.mov", i);
    if (run_process("cp", {clip, folder + name}).status != 0) throw std::runtime_error("cannot copy " + clip);
  }
  return folder;
}

// The condition is tested before the clock, so it runs at least once even with a limit of zero
// seconds. It runs on the calling thread, and a slow check can overrun the limit.
bool eventually(const std::function<bool()>& condition, int seconds) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  for (;;) {
    if (condition()) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// The calling process is not left out, so it is listed too if its own command line holds the text.
std::vector<int> processes_mentioning(const std::string& text) {
  std::vector<int> found;
  DIR* proc = ::opendir("/proc");
  if (!proc) return found;
  while (dirent* entry = ::readdir(proc)) {
    const std::string name = entry->d_name;
    if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
    // A process can end between the directory read and this one; read_file then gives an empty
    // string, which matches no text worth searching for.
    std::string cmdline = read_file("/proc/" + name + "/cmdline");
    // The kernel separates arguments with zero bytes; as spaces, a search for "sleep 60" can match
    // across two arguments.
    std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
    if (cmdline.find(text) != std::string::npos) found.push_back(std::stoi(name));
  }
  ::closedir(proc);
  return found;
}

// Streams to the end without asking for a size, which also suits /proc files that report a size of
// zero. A file that cannot be opened reads as empty.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write_file(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

void place_file(const std::string& path, const std::string& bytes) {
  make_dirs(std::filesystem::path(path).parent_path().string());
  write_file(path, bytes);
}

namespace {

bool set_immutable(const std::string& path, bool on) {
  // O_NONBLOCK keeps the open from hanging on a named pipe that has no writer.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  int flags = 0;
  bool done = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  if (done) {
    // The flags are read first and only this bit is changed, so the file's other attributes
    // survive.
    flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
    done = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  }
  ::close(fd);
  return done;
}

}  // namespace

// Setting the flag needs a privilege that ordinary users lack, so a test has to look at held()
// before it relies on the file being locked.
Immutable::Immutable(std::string path) : path_(std::move(path)) { held_ = set_immutable(path_, true); }

Immutable::~Immutable() {
  if (held_) set_immutable(path_, false);
}

bool file_exists(const std::string& path) {
  struct stat st {};
  // lstat does not follow links, so a symbolic link counts as existing even when its target is
  // gone.
  return lstat(path.c_str(), &st) == 0;
}

// Hidden names are included. A folder that cannot be opened gives the same empty list as an empty
// one.
std::vector<std::string> list_dir(const std::string& path) {
  std::vector<std::string> names;
  DIR* d = opendir(path.c_str());
  if (d == nullptr) return names;
  while (dirent* e = readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(n);
  }
  closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

// Empty lines in the middle are kept: "a\n\nb\n" gives "a", "" and "b", and empty text gives no
// lines.
std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    lines.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return lines;
}

}  // namespace vltest

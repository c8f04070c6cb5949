#include "base/leftovers.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/prctl.h>
#endif

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <filesystem>
#include <thread>
#include <vector>

namespace vl {

namespace {

struct OwnedFile {
  std::string path;
  dev_t dev;
  ino_t ino;
  int folder = -1;   // the folder that held it, open as a path (-1: reached by path alone)
  std::string name;  // its name in that folder
};

struct Registry {
  std::mutex mutex;
  std::atomic<bool> on{false};
  std::atomic<bool> stopping{false};
  std::vector<pid_t> groups;
  std::vector<OwnedFile> files;
  std::vector<std::string> folders;
};

Registry& registry() {
  static Registry* r = new Registry;  // never destroyed: the stop thread may outlive main
  return *r;
}

bool still_ours(const OwnedFile& f) {
  struct stat st {};
  const int looked = f.folder >= 0 ? ::fstatat(f.folder, f.name.c_str(), &st, AT_SYMLINK_NOFOLLOW)
                                   : ::lstat(f.path.c_str(), &st);
  return looked == 0 && st.st_dev == f.dev && st.st_ino == f.ino;
}

void remove_if_ours(const OwnedFile& f) {
  if (!still_ours(f)) return;
  if (f.folder >= 0) {
    ::unlinkat(f.folder, f.name.c_str(), 0);
  } else {
    ::unlink(f.path.c_str());
  }
}

void let_go(OwnedFile& f) {
  if (f.folder >= 0) ::close(f.folder);
  f.folder = -1;
}

// Runs on the stop thread with the lock held for good: nothing new starts after this.
[[noreturn]] void stop_run(Registry& r, int sig) {
  std::unique_lock<std::mutex> hold(r.mutex);
  r.stopping = true;
  const pid_t own = ::getpgrp();
  for (pid_t g : r.groups)
    if (g > 1 && g != own) ::kill(-g, SIGKILL);  // groups we created, whose leader is unreaped
  for (const auto& f : r.files) remove_if_ours(f);
  for (const auto& folder : r.folders) {
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);  // removes links themselves, never their targets
  }
  std::signal(sig, SIG_DFL);
  sigset_t one;
  sigemptyset(&one);
  sigaddset(&one, sig);
  pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
  ::raise(sig);
  std::_Exit(128 + sig);  // not reached: the default action ends the process
}


// The stop signals reach the stop thread through a pipe: the handler may run on any thread
// and only writes one byte.
int g_stop_pipe[2] = {-1, -1};

void on_stop_signal(int sig) {
  int e = errno;
  unsigned char b = static_cast<unsigned char>(sig);
  (void)!::write(g_stop_pipe[1], &b, 1);
  errno = e;
}

}  // namespace

void end_run_cleanly_on_signals() {
  Registry& r = registry();
  if (r.on.exchange(true)) return;
  if (::pipe2(g_stop_pipe, O_CLOEXEC) != 0) return;
  for (int sig : {SIGTERM, SIGINT}) {
    struct sigaction now {};
    // A signal we were started to ignore (a background job's SIGINT) stays ignored.
    if (::sigaction(sig, nullptr, &now) == 0 && now.sa_handler == SIG_IGN) continue;
    struct sigaction act {};
    act.sa_handler = on_stop_signal;
    act.sa_flags = SA_RESTART;
    sigemptyset(&act.sa_mask);
    ::sigaction(sig, &act, nullptr);
  }
  std::thread([&r] {
    unsigned char b = 0;
    ssize_t n;
    while ((n = ::read(g_stop_pipe[0], &b, 1)) < 0 && errno == EINTR) {
    }
    if (n == 1) stop_run(r, b);
  }).detach();
}


bool leftover_tracking_on() { return registry().on; }

std::unique_lock<std::mutex> lock_leftovers() {
  Registry& r = registry();
  if (!r.on) return {};
  return std::unique_lock<std::mutex>(r.mutex);
}

bool run_is_stopping() { return registry().stopping; }

void track_child_group(pid_t pgid) {
  Registry& r = registry();
  if (r.on) r.groups.push_back(pgid);
}

void forget_child_group(pid_t pgid) {
  Registry& r = registry();
  if (!r.on) return;
  std::lock_guard<std::mutex> hold(r.mutex);
  std::erase(r.groups, pgid);
}

void track_file(const std::string& path, dev_t dev, ino_t ino) {
  Registry& r = registry();
  if (!r.on) return;
  // Entries whose file was renamed into place or removed need no keeping (nor their folder
  // kept open).
  if (r.files.size() >= 32 && (r.files.size() & (r.files.size() - 1)) == 0) {
    std::erase_if(r.files, [](OwnedFile& f) {
      if (still_ours(f)) return false;
      let_go(f);
      return true;
    });
  }
  const size_t slash = path.rfind('/');
  const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  OwnedFile owned{path, dev, ino, -1, slash == std::string::npos ? path : path.substr(slash + 1)};
#ifdef O_PATH
  owned.folder = ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
#else
  owned.folder = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
#endif
  r.files.push_back(std::move(owned));
}

void remove_own_file(const std::string& path) {
  Registry& r = registry();
  if (r.on) {
    std::lock_guard<std::mutex> hold(r.mutex);
    // Ours where it is now; what the path names once it is no longer ours is left alone.
    const size_t erased = std::erase_if(r.files, [&](OwnedFile& f) {
      if (f.path != path) return false;
      remove_if_ours(f);
      let_go(f);
      return true;
    });
    if (erased > 0) return;
  }
  ::unlink(path.c_str());
}

TrackedFolder::TrackedFolder(std::string path) : path_(std::move(path)) {
  Registry& r = registry();
  if (!r.on) return;
  std::lock_guard<std::mutex> hold(r.mutex);
  r.folders.push_back(path_);
}

TrackedFolder::~TrackedFolder() {
  Registry& r = registry();
  if (!r.on) return;
  std::lock_guard<std::mutex> hold(r.mutex);
  auto at = std::find(r.folders.begin(), r.folders.end(), path_);
  if (at != r.folders.end()) r.folders.erase(at);
}

bool process_exists(pid_t pid) {
  if (pid <= 0) return false;
#ifdef __linux__
  struct stat st {};
  if (::stat("/proc/self", &st) == 0) return ::stat(("/proc/" + std::to_string(pid)).c_str(), &st) == 0;
#endif
  // Signal 0 only asks whether the process exists; nothing is delivered.
  return ::kill(pid, 0) == 0 || errno == EPERM;
}

void die_with_parent(int sig) {
#ifdef __linux__
  ::prctl(PR_SET_PDEATHSIG, sig);
#else
  (void)sig;
#endif
}

pid_t pid_in_name(const std::string& name, size_t from, size_t to) {
  if (from >= to || to > name.size() || to - from > 9) return 0;
  pid_t pid = 0;
  for (size_t i = from; i < to; ++i) {
    if (name[i] < '0' || name[i] > '9') return 0;
    pid = pid * 10 + (name[i] - '0');
  }
  return pid;
}

size_t remove_files_of_dead_processes(const std::string& folder,
                                      const std::function<pid_t(const std::string& name)>& owner_of) {
  DIR* d = ::opendir(folder.c_str());
  if (d == nullptr) return 0;
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) names.emplace_back(e->d_name);
  ::closedir(d);
  size_t removed = 0;
  for (const auto& name : names) {
    pid_t pid = owner_of(name);
    if (pid <= 0 || pid == ::getpid() || process_exists(pid)) continue;
    std::string path = folder + "/" + name;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (::unlink(path.c_str()) == 0) ++removed;
  }
  return removed;
}

}  // namespace vl

// The platform services that need no display: the process list, the running executable's
// path, monotonic time and the system's random bytes.
#include <cerrno>
#include <chrono>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <limits.h>
#include <thread>
#include <unistd.h>

#include "platform/platform.h"

namespace vl::platform {

namespace {

// The target of a symbolic link; none when it cannot be read.
std::optional<std::string> read_link(const std::string& path, int* error = nullptr) {
  std::string buf(PATH_MAX, '\0');
  while (true) {
    ssize_t n = ::readlink(path.c_str(), buf.data(), buf.size());
    if (n < 0) {
      if (error) *error = errno;
      return std::nullopt;
    }
    if (static_cast<size_t>(n) < buf.size()) {
      buf.resize(static_cast<size_t>(n));
      return buf;
    }
    buf.resize(buf.size() * 2);  // possibly cut: try again with more room
  }
}

bool all_digits_system_services(const char* name) {
  if (!*name) return false;
  for (const char* p = name; *p; ++p)
    if (*p < '0' || *p > '9') return false;
  return true;
}

// /proc/<pid>/exe of every process: Linux cuts the command name at 15 bytes, so the full
// executable path is the only reliable name. Processes that vanish meanwhile or whose link we
// may not read are passed over.
class SystemProcesses final : public Processes {
 public:
  std::optional<std::vector<std::string>> executable_paths() override {
    DIR* dir = ::opendir("/proc");
    if (!dir) return std::nullopt;
    std::vector<std::string> paths;
    while (dirent* entry = ::readdir(dir)) {
      if (!all_digits_system_services(entry->d_name)) continue;
      if (auto target = read_link(std::string("/proc/") + entry->d_name + "/exe")) paths.push_back(std::move(*target));
    }
    ::closedir(dir);
    return paths;
  }

  std::optional<std::string> memory_table() override {
    DIR* dir = ::opendir("/proc");
    if (!dir) return std::nullopt;
    std::string table;
    while (dirent* entry = ::readdir(dir)) {
      if (!all_digits_system_services(entry->d_name)) continue;
      std::string base = std::string("/proc/") + entry->d_name;
      auto rss = resident_kib(base + "/status");
      if (!rss) continue;  // gone meanwhile, or a kernel thread
      auto path = read_link(base + "/exe");
      if (!path) path = first_line(base + "/comm");
      if (!path || path->empty()) continue;
      table += *rss + " " + *path + "\n";
    }
    ::closedir(dir);
    return table;
  }

 private:
  // The VmRSS figure (KiB) of a status file, as its digits.
  static std::optional<std::string> resident_kib(const std::string& status_path) {
    std::ifstream in(status_path);
    std::string line;
    while (std::getline(in, line)) {
      if (line.rfind("VmRSS:", 0) != 0) continue;
      size_t begin = line.find_first_of("0123456789");
      if (begin == std::string::npos) return std::nullopt;
      size_t end = line.find_first_not_of("0123456789", begin);
      return line.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
    }
    return std::nullopt;
  }
  static std::optional<std::string> first_line(const std::string& path) {
    std::ifstream in(path);
    std::string line;
    if (!std::getline(in, line)) return std::nullopt;
    return line;
  }
};

class SystemSelfExe final : public SelfExe {
 public:
  bool path(std::string* out, std::string* error) override {
    int code = 0;
    auto target = read_link("/proc/self/exe", &code);
    if (!target) {
      if (error) *error = std::strerror(code);
      return false;
    }
    if (out) *out = std::move(*target);
    return true;
  }
};

class SystemClock final : public Clock {
 public:
  int64_t now_ms() override {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
  }
  void sleep_ms(int64_t ms) override {
    // sleep_until resumes after interruptions until the whole time has passed.
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    std::this_thread::sleep_until(until);
  }
  void wait_until(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, int64_t deadline_ms) override {
    using namespace std::chrono;
    cv.wait_until(lock, steady_clock::time_point(milliseconds(deadline_ms)));
  }
};

class SystemEntropy final : public Entropy {
 public:
  bool fill(unsigned char* buf, size_t len) override {
    // getentropy hands out at most 256 bytes per call.
    while (len > 0) {
      size_t chunk = len < 256 ? len : 256;
      if (::getentropy(buf, chunk) != 0) return false;
      buf += chunk;
      len -= chunk;
    }
    return true;
  }
};

}  // namespace

Processes& system_processes() {
  static SystemProcesses instance;
  return instance;
}

SelfExe& system_self_exe() {
  static SystemSelfExe instance;
  return instance;
}

int64_t Clock::wall_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

Clock& system_clock() {
  static SystemClock instance;
  return instance;
}

Entropy& system_entropy() {
  static SystemEntropy instance;
  return instance;
}

}  // namespace vl::platform

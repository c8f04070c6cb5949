#pragma once
// Set-up shared by the benchmarks: the staged FFmpeg copies and generated source clips.
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "base/privtmp.h"
#include "base/files.h"
#include "base/process.h"
#include "platform/platform.h"
#include "platform/self_path.h"

namespace vlbench {

// The CPU seconds of this process's reaped children (and theirs).
inline double children_cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_CHILDREN, &usage);
  auto secs = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return secs(usage.ru_utime) + secs(usage.ru_stime);
}

inline double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// The executable the bundle's tools are found beside.
class StagedExe final : public vl::platform::SelfExe {
 public:
  explicit StagedExe(std::string path) : path_(std::move(path)) {}
  bool path(std::string* out, std::string*) override {
    *out = path_;
    return true;
  }

 private:
  std::string path_;
};

// An entropy source without bytes (the run id falls back to its fixed text).
class NoEntropy final : public vl::platform::Entropy {
 public:
  bool fill(unsigned char*, size_t) override { return false; }
};

// The staged FFmpeg copies beside the build tree's bundle (the benchmarks sit in the build tree).
inline std::string stage_dir() {
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  std::string exe = n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string(".");
  return exe.substr(0, exe.rfind('/')) + "/stage/Velloran.app/Contents/MacOS";
}

// A scratch folder "<private temp>/bench-<label>-<hex>" holding job/data, removed when the
// benchmark ends; portability workers started meanwhile run the staged app.
inline std::string job_scratch_dir(const std::string& label) {
  static std::string made;
  std::string dir = vl::private_temp_dir() + "/bench-" + label + "-" + vl::random_hex(6);
  (void)vl::make_folders(dir + "/job/data");
  made = dir;
  std::atexit([] { (void)vl::run_tool("/bin/rm", {"-rf", made}); });
  vl::set_self_executable_path(stage_dir() + "/velloran");
  return dir;
}

// Encodes a lavfi test source (e.g. "testsrc2=s=1920x1080:r=25:d=12") as H.264 4:2:0, a key
// frame every 25 frames, into `path`; false when FFmpeg failed.
inline bool make_test_clip(const std::string& ffmpeg, const std::string& source,
                           const std::string& path) {
  auto made = vl::run_tool(ffmpeg, {"-y", "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
                                    source, "-c:v", "libx264", "-preset", "ultrafast", "-g", "25",
                                    "-pix_fmt", "yuv420p", path});
  return made.ok() && made->success();
}

// The process's peak resident set so far, in MiB.
inline double peak_rss_mb() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

// "cores=<n> load=<1, 5 and 15 minute load averages>", for the line a ratio is printed on.
inline std::string machine_line() {
  double one = 0, five = 0, fifteen = 0;
  if (FILE* f = std::fopen("/proc/loadavg", "r")) {
    if (std::fscanf(f, "%lf %lf %lf", &one, &five, &fifteen) != 3) one = five = fifteen = -1;
    std::fclose(f);
  }
  char text[128];
  std::snprintf(text, sizeof text, "cores=%ld load=%.2f %.2f %.2f", ::sysconf(_SC_NPROCESSORS_ONLN), one, five, fifteen);
  return text;
}

// Runs every argument list with the program, `at_once` at a time, as a plain runner would: a
// direct start (outputs to /dev/null) and a wait.
inline void run_side_by_side(const std::string& program, const std::vector<std::vector<std::string>>& runs,
                             unsigned at_once) {
  std::atomic<size_t> next{0};
  auto work = [&] {
    for (size_t i = next++; i < runs.size(); i = next++) {
      std::vector<char*> argv{const_cast<char*>(program.c_str())};
      for (const auto& arg : runs[i]) argv.push_back(const_cast<char*>(arg.c_str()));
      argv.push_back(nullptr);
      posix_spawn_file_actions_t actions;
      posix_spawn_file_actions_init(&actions);
      posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
      posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
      posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
      pid_t pid = 0;
      if (posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ) == 0) {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
      }
      posix_spawn_file_actions_destroy(&actions);
    }
  };
  std::vector<std::thread> pool;
  for (unsigned t = 1; t < at_once; ++t) pool.emplace_back(work);
  work();
  for (auto& thread : pool) thread.join();
}

}  // namespace vlbench

// Cost of a page command through the dispatcher, measured through the test driver, against a
// bare driver echo ({"fn":"echo"}, answered on a thread of its own without the dispatcher).
//
// The driver runs with the staged executable and a fresh HOME. For each request kind, N
// requests are written in one stream (pipelined) and the time until the last answer is divided
// by N; then single calls are timed one at a time (round trip). Every answer is checked. Also
// reported: VmRSS / VmHWM of the idle driver 3 s after its start-up answered.
//
// Usage: bench_driver_dispatch [--calls N] [--rounds R] [--single M]
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "bench_support.h"
#include "base/files.h"
#include "base/process.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Kind {
  const char* label;
  std::string line_head;  // the request up to its id: {"fn":"echo","args":{},"id":
  bool expect_reply;      // true: a reply equal to {}; false: the error below
  std::string expected_error;
};

// One running driver: requests in through a pipe, answers counted by a reader thread.
class DriverProcess {
 public:
  DriverProcess(const std::string& driver, const std::string& staged) {
    int in[2], out[2], err[2];
    if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC)) fail("pipe failed");
    auto pid = vl::spawn_tool(driver, {"--exe", staged}, {in[0], out[1], err[1]});
    if (!pid.ok()) fail(pid.error());
    pid_ = *pid;
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    in_fd_ = in[1];
    reader_ = std::thread([this, fd = out[0]] { read_answers(fd); });
    err_reader_ = std::thread([this, fd = err[0]] {
      std::string text = vl::read_to_end(fd);
      ::close(fd);
      std::lock_guard<std::mutex> lock(mutex_);
      stderr_ = std::move(text);
    });
  }

  ~DriverProcess() {
    if (in_fd_ >= 0) ::close(in_fd_);
    int status = 0;
    vl::wait_child(pid_, status);
    if (reader_.joinable()) reader_.join();
    if (err_reader_.joinable()) err_reader_.join();
  }

  pid_t pid() const { return pid_; }

  // Sends the requests with ids [first, first + count) of one kind in one stream and waits for
  // all their answers. Returns the seconds from the first byte written to the last answer read.
  double run(const Kind& kind, long first, long count) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      kind_ = &kind;
      answered_ = 0;
    }
    std::string batch;
    batch.reserve(static_cast<size_t>(count) * (kind.line_head.size() + 12));
    for (long id = first; id < first + count; ++id) {
      batch += kind.line_head;
      batch += std::to_string(id);
      batch += "}\n";
    }
    auto start = Clock::now();
    if (!vl::write_all_fd(in_fd_, batch)) fail("the driver stopped reading");
    std::unique_lock<std::mutex> lock(mutex_);
    if (!answered_cv_.wait_for(lock, std::chrono::seconds(120), [&] { return answered_ >= count || ended_; }))
      fail(fmt::format("{}: {} of {} answers after 120 s", kind.label, answered_, count));
    if (answered_ < count) fail(fmt::format("the driver ended early; its standard error:\n{}", stderr_));
    auto seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (!wrong_.empty()) fail(fmt::format("{}: unexpected answer {}", kind.label, wrong_));
    return seconds;
  }

 private:
  [[noreturn]] static void fail(const std::string& why) {
    std::fprintf(stderr, "bench_driver_dispatch: %s\n", why.c_str());
    std::_Exit(1);
  }

  void read_answers(int fd) {
    std::string pending;
    char buf[65536];
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      pending.append(buf, static_cast<size_t>(n));
      size_t start = 0;
      long got = 0;
      for (size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
        auto line = nlohmann::json::parse(pending.begin() + static_cast<long>(start),
                                          pending.begin() + static_cast<long>(nl), nullptr, false);
        // Answers only; events and platform acts pass by.
        if (!line.is_object() || line.contains("platform") || line.contains("event") ||
            !(line.contains("reply") || line.contains("error")))
          continue;
        check(line);
        ++got;
      }
      pending.erase(0, start);
      if (got > 0) {
        std::lock_guard<std::mutex> lock(mutex_);
        answered_ += got;
        answered_cv_.notify_all();
      }
    }
    ::close(fd);
    std::lock_guard<std::mutex> lock(mutex_);
    ended_ = true;
    answered_cv_.notify_all();
  }

  void check(const nlohmann::json& line) {
    const Kind* kind;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      kind = kind_;
    }
    bool right = kind != nullptr &&
                 (kind->expect_reply
                      ? line.contains("reply") && line["reply"] == nlohmann::json::object()
                      : line.contains("error") && line["error"] == kind->expected_error);
    if (!right) {
      std::lock_guard<std::mutex> lock(mutex_);
      if (wrong_.empty()) wrong_ = line.dump();
    }
  }

  pid_t pid_ = -1;
  int in_fd_ = -1;
  std::thread reader_, err_reader_;
  std::mutex mutex_;
  std::condition_variable answered_cv_;
  const Kind* kind_ = nullptr;
  long answered_ = 0;
  bool ended_ = false;
  std::string wrong_;
  std::string stderr_;
};

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// "VmRSS" and "VmHWM" of a process, in kB.
std::pair<long, long> memory_kb(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  long rss = -1, hwm = -1;
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) rss = std::atol(line.c_str() + 6);
    if (line.rfind("VmHWM:", 0) == 0) hwm = std::atol(line.c_str() + 6);
  }
  return {rss, hwm};
}

long option(int argc, char** argv, const char* name, long fallback) {
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::string(argv[i]) == name) return std::max(1L, std::atol(argv[i + 1]));
  }
  return fallback;
}

}  // namespace

int main(int argc, char** argv) {
  const long calls = option(argc, argv, "--calls", 5000);
  const long rounds = option(argc, argv, "--rounds", 7);
  const long singles = option(argc, argv, "--single", 2000);

  std::string stage = vlbench::stage_dir();
  std::string build = stage.substr(0, stage.rfind("/stage/"));
  std::string driver = build + "/vl-test-driver";
  std::string staged = stage + "/velloran";
  for (const auto& path : {driver, staged}) {
    if (access(path.c_str(), X_OK) != 0) {
      std::fprintf(stderr, "bench_driver_dispatch: build first: %s is missing\n", path.c_str());
      return 1;
    }
  }

  // A fresh HOME for the driver's settings and support folders.
  std::string home_template = (std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp") + std::string("/vl-bench-home.XXXXXX");
  if (mkdtemp(home_template.data()) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  const std::string home = home_template;
  setenv("HOME", home.c_str(), 1);

  const std::vector<Kind> kinds = {
      {"echo (fn, own thread)", R"({"fn":"echo","args":{},"id":)", true, ""},
      {"ladybug_status (sync, not yet)", R"({"cmd":"ladybug_status","args":{},"id":)", false,
       "ladybug_status is not available in this build of Velloran yet."},
      {"flush_exports (async, not yet)", R"({"cmd":"flush_exports","args":{},"id":)", false,
       "flush_exports is not available in this build of Velloran yet."},
      // The driver's main-loop path and the dispatcher's lookup, without a queue hop.
      {"unknown name (not found)", R"({"cmd":"no_such_command","args":{},"id":)", false,
       "command no_such_command not found"},
  };

  long next_id = 1;
  std::pair<long, long> idle{};
  std::vector<std::vector<double>> pipelined(kinds.size()), single(kinds.size());
  {
    DriverProcess process(driver, staged);
    // The first answer comes once start-up is done; the driver then sits idle for 3 s.
    process.run(kinds[0], next_id, 1);
    next_id += 1;
    std::this_thread::sleep_for(std::chrono::seconds(3));
    idle = memory_kb(process.pid());

    for (size_t k = 0; k < kinds.size(); ++k) {  // warm-up: threads, pools, caches
      process.run(kinds[k], next_id, calls);
      next_id += calls;
    }
    // Rounds interleave the kinds so that a drift of the machine's speed touches all alike.
    for (long r = 0; r < rounds; ++r) {
      for (size_t k = 0; k < kinds.size(); ++k) {
        pipelined[k].push_back(process.run(kinds[k], next_id, calls) / static_cast<double>(calls) * 1e6);
        next_id += calls;
      }
    }
    for (long i = 0; i < singles; ++i) {
      for (size_t k = 0; k < kinds.size(); ++k) {
        single[k].push_back(process.run(kinds[k], next_id, 1) * 1e6);
        next_id += 1;
      }
    }
    auto peak = memory_kb(process.pid());
    fmt::print("driver dispatch ({} cores): {} pipelined calls x {} rounds; {} single calls per kind\n",
               std::thread::hardware_concurrency(), calls, rounds, singles);
    fmt::print("{:<36} {:>14} {:>8} {:>16} {:>8}\n", "request", "pipelined us", "ratio", "round trip us", "ratio");
    double echo_pipe = median(pipelined[0]), echo_single = median(single[0]);
    for (size_t k = 0; k < kinds.size(); ++k) {
      double p = median(pipelined[k]), s = median(single[k]);
      fmt::print("{:<36} {:>14.2f} {:>8.2f} {:>16.1f} {:>8.2f}\n", kinds[k].label, p, p / echo_pipe, s,
                 s / echo_single);
    }
    fmt::print("(pipelined: median over rounds of time per call; round trip: median of single calls)\n");
    fmt::print("idle driver (start-up + 3 s): VmRSS {} kB, VmHWM {} kB; after the runs: VmRSS {} kB, VmHWM {} kB\n",
               idle.first, idle.second, peak.first, peak.second);
  }
  std::error_code ignored;
  std::filesystem::remove_all(home, ignored);
  return 0;
}

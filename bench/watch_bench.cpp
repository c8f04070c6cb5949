// Watch folders: one pass of the watch task over a watched folder of 10,000 clips (the steady
// case: every file already seen), and the proxy search near an original whose folder holds more
// entries than the search's limit of 20,000.
//
// Counters: "us_per_file" (watch pass), "files_found" and "truncated" (proxy search).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/runtime_state.h"
#include "bench_support.h"
#include "base/process.h"
#include "originals/watch.h"
#include "platform/platform.h"

namespace {

constexpr int kWatchFiles = 10000;
constexpr int kProxyEntries = 25000;

const std::string& work_dir() {
  static const std::string dir = vlbench::job_scratch_dir("watch");
  return dir;
}

// A folder of `count` small files named clip00000.mov onwards.
std::string folder_of_clips(const std::string& name, int count) {
  std::string folder = work_dir() + "/" + name;
  (void)vl::run_tool("/bin/mkdir", {"-p", folder});
  for (int i = 0; i < count; ++i) {
    char file[32];
    std::snprintf(file, sizeof file, "/clip%05d.mov", i);
    int fd = ::open((folder + file).c_str(), O_CREAT | O_WRONLY | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) std::abort();
    if (::write(fd, "x", 1) != 1) std::abort();
    ::close(fd);
  }
  return folder;
}

void BM_WatchPass10kFiles(benchmark::State& state) {
  static const std::string watched = folder_of_clips("Watch", kWatchFiles);
  auto runtime = vl::create_runtime_state(vl::platform::system_entropy());
  runtime->watch_folder.set(vl::WatchConfig{watched, false});
  runtime->watch_generation.fetch_add(1);
  vl::WatchTask task;
  (void)task.run_pass(*runtime);  // the baseline
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    auto ready = task.run_pass(*runtime);
    if (!ready.empty()) {
      state.SkipWithError("files present at the start were reported");
      return;
    }
  }
  const double micros = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
  state.counters["us_per_file"] = micros / (static_cast<double>(kWatchFiles) * static_cast<double>(state.iterations()));
}
BENCHMARK(BM_WatchPass10kFiles)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

void BM_ProxySearchAtEntryLimit(benchmark::State& state) {
  static const std::string original = folder_of_clips("Shoot/A001", kProxyEntries);
  size_t found = 0;
  bool truncated = false;
  for (auto _ : state) {
    vl::MediaScan scan;
    vl::find_media_files(original, scan);
    found = scan.found.size();
    truncated = scan.truncated;
  }
  if (!truncated) state.SkipWithError("the search did not reach its limit");
  state.counters["files_found"] = static_cast<double>(found);
}
BENCHMARK(BM_ProxySearchAtEntryLimit)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

}  // namespace

BENCHMARK_MAIN();

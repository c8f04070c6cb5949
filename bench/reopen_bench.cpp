// Reopening a 10,000-row snapshot job (20 real small sources) with portable paths off and on:
// time per row and the ratio to a plain JSON parse of the same session file; the portability
// step alone per row; one recent-jobs rewrite (read, label 30 entries, write with fsync); and
// the peak memory of the 10,000-row open as a multiple of the session file's size.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "core/app.h"
#include "core/runtime_state.h"
#include "bench_support.h"
#include "jobfiles/gate.h"
#include "platform/platform.h"
#include "sessions/job_install.h"
#include "sessions/job_open.h"
#include "sessions/portability_rows.h"
#include "sessions/recent_jobs.h"

namespace {

using nlohmann::json;

// Measures opening a synthetic job and the separate steps that help explain its cost. One
// ReopenBench, built on first use and shared by the benchmarks, writes the session file and keeps
// the same text in memory for the plain parse, the portability step and the memory ratio. The
// timings per row go through per_row, so they can be compared directly. The recent-jobs benchmark
// borrows only the scratch folder and uses its own registry.
constexpr int kRows = 10000;

struct ReopenBench {
  std::string dir, job, session_text;
  vl::App app;
  ReopenBench() {
    dir = vlbench::job_scratch_dir("reopen");
    job = dir + "/job";
    ::setenv("HOME", dir.c_str(), 1);
    app.state = std::make_shared<vl::RuntimeState>();
    app.platform.clock = &vl::platform::system_clock();
    app.platform.self_exe = &vl::platform::system_self_exe();
    json rows = json::array();
    for (int i = 0; i < kRows; ++i) {
      // Rows cycle through 20 files while the moment rises every 20 rows, so each file and moment
      // pair is unique: row 45 is A5, moment 2, seq 46. Only the first 20 rows create a file, each
      // with different text.
      const std::string file = dir + "/footage/A" + std::to_string(i % 20) + ".mov";
      if (i < 20) std::ofstream(file.c_str()) << "clip " << i;
      rows.push_back({{"file", file}, {"clip", "A" + std::to_string(i % 20)}, {"moment", std::to_string(i / 20)},
                      {"seq", i + 1}, {"inS", 1.0}, {"outS", 3.0}, {"srcFps", 25}, {"srcDuration", 40.0},
                      {"score", 3.5}, {"flag", "ok"}, {"confident", true}, {"width", 1920}, {"height", 1080}});
    }
    session_text = json{{"projectName", "Bench"}, {"rows", rows}, {"editedKeys", json::array()},
                        {"approvedKeys", json::array()}}.dump();
    std::ofstream(job + "/data/session.json") << session_text;
  }
  // The variable is set before the open so that the open sees it. Waiting for the identity
  // refreshes keeps background work from running into the next iteration, and makes it part of the
  // measured open.
  void open(bool portable) {
    ::setenv("VL_PORTABLE_PATHS", portable ? "1" : "0", 1);
    auto reply = vl::open_job_session(app, job, std::nullopt, false);
    if (!reply || !reply->is_object()) std::abort();
    (void)vl::wait_identity_refreshes(std::chrono::minutes(5));
  }
};

// The object is never deleted, so its App is not torn down during static destruction at exit.
ReopenBench& bench() {
  static ReopenBench* made = new ReopenBench;
  return *made;
}

void per_row(benchmark::State& state) {
  // The inverted rate is time / (iterations * value). With value 10000 / 1e6 = 0.01, an open of 50
  // ms gives 0.05 / 0.01 = 5 microseconds per row.
  state.counters["us_per_row"] = benchmark::Counter(
      kRows / 1e6, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_OpenJobSession(benchmark::State& state) {
  auto& b = bench();
  for (auto _ : state) b.open(state.range(0) != 0);
  per_row(state);
}
// Arg 0 opens with portable paths off, Arg 1 with them on. UseRealTime also bases us_per_row on
// wall time, so waiting for the refreshes counts.
BENCHMARK(BM_OpenJobSession)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PlainParse(benchmark::State& state) {
  auto& b = bench();
  // Parses the text held in memory, so no file reading is included in this baseline.
  for (auto _ : state) benchmark::DoNotOptimize(json::parse(b.session_text));
  per_row(state);
}
BENCHMARK(BM_PlainParse)->Unit(benchmark::kMillisecond);

void BM_ApplyPortability(benchmark::State& state) {
  auto& b = bench();
  const json session = json::parse(b.session_text);
  vl::PortabilityReport report;
  report.enabled = true;
  // These are the same 20 paths that the rows name.
  for (int i = 0; i < 20; ++i) report.resolved_paths.push_back(b.dir + "/footage/A" + std::to_string(i) + ".mov");
  for (auto _ : state) {
    state.PauseTiming();
    // The step edits the session in place, so each iteration needs an unmodified copy, made while
    // the timer is paused.
    json copy = session;
    state.ResumeTiming();
    vl::apply_portability_to_session(copy, report);
  }
  per_row(state);
}
BENCHMARK(BM_ApplyPortability)->Unit(benchmark::kMillisecond);

void BM_RegistryRewrite(benchmark::State& state) {
  auto& b = bench();
  const std::string path = b.dir + "/registry/recent-jobs.json";
  vl::RecentJobsRegistry registry;
  for (int i = 0; i < 30; ++i) {
    vl::RecentJob job;
    job.manifest_path = "/Volumes/Card" + std::to_string(i % 3) + "/Job" + std::to_string(i) + "/Job.vlmoments";
    job.output_folder = "/Volumes/Card" + std::to_string(i % 3) + "/Job" + std::to_string(i);
    job.footage_folders = {"/Volumes/Card" + std::to_string(i % 3) + "/Day1/CARD"};
    registry.jobs.push_back(job);
  }
  // Written once before the loop, so each rewrite finds the 30 entries. The callback below changes
  // nothing and reports success, which leaves the cost of the rewrite itself.
  if (!vl::write_recent_jobs(path, registry)) std::abort();
  for (auto _ : state) {
    auto done = vl::rewrite_recent_jobs(path, [](vl::RecentJobsRegistry&) -> vl::Status { return {}; });
    if (!done) std::abort();
  }
}
BENCHMARK(BM_RegistryRewrite)->Unit(benchmark::kMicrosecond)->UseRealTime();

// Peak resident memory added by one open (VmHWM reset first), over the session file's size.
// A "Vm…:" figure of /proc/self/status in KiB.
long status_kb(const std::string& key) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    // The key includes its colon; stol then skips the blanks and stops before the unit. A missing
    // key gives 0.
    if (line.rfind(key, 0) == 0) return std::stol(line.substr(key.size()));
  }
  return 0;
}

void BM_OpenPeakMemory(benchmark::State& state) {
  auto& b = bench();
  double multiple = 0;
  for (auto _ : state) {
    // Writing 5 resets VmHWM to the current resident size. The temporary stream closes at the end
    // of this statement, so the reset is done before the starting size is read.
    std::ofstream("/proc/self/clear_refs") << "5";
    const long before = status_kb("VmRSS:");
    b.open(state.range(0) != 0);
    // A rise from 50,000 to 70,000 KiB with a 2,048,000-byte file gives 20,000 * 1024 / 2,048,000
    // = 10.
    multiple = static_cast<double>(status_kb("VmHWM:") - before) * 1024.0 / static_cast<double>(b.session_text.size());
  }
  state.counters["peak_x_file"] = multiple;
  state.counters["file_bytes"] = static_cast<double>(b.session_text.size());
}
// The value is overwritten rather than averaged, so a single iteration makes the counter describe
// exactly one open.
BENCHMARK(BM_OpenPeakMemory)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

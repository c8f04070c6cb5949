// Saving a session of 1,000 and 10,000 rows: the whole save (under the session lock, results
// rebuilt, rows deduplicated, identity fields off, serialised and written through the journalled
// transaction, exports queued), each step before "session written" per row, a bare
// write_job_file of the same bytes for the ratio, rebuild_results per row, write_report_csv per
// 1,000 results, and the extra peak memory of a 10,000-row save as a multiple of the file size.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <cstdlib>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "core/app.h"
#include "core/runtime_state.h"
#include "bench_support.h"
#include "jobfiles/journal.h"
#include "sessions/moment_results.h"
#include "timeline/report_table.h"
#include "sessions/session_file.h"
#include "sessions/session_save.h"

namespace {

using nlohmann::json;

// A snapshot as the page sends it: rows of 20 clips' moments with every session-row key.
json snapshot_of(int rows) {
  json list = json::array();
  for (int i = 0; i < rows; ++i) {
    const std::string file = "/Volumes/Shoot/Day 1/A" + std::to_string(i / 4) + ".mov";
    list.push_back({{"analysisWidth", 1920}, {"clip", "A" + std::to_string(i / 4) + ".mov"}, {"confident", i % 3 != 0},
                    {"dest", "/Volumes/Shoot/Velloran Output/A" + std::to_string(i) + ".mov"}, {"file", file},
                    {"flag", i % 3 ? "ok" : "review"}, {"height", 1080}, {"inS", 1.25 + i % 7}, {"keepSrc", 4.0},
                    {"moment", std::string(1, static_cast<char>('A' + i % 4))}, {"originalInS", 1.0},
                    {"originalOutS", 5.0}, {"originalSource", file}, {"outDur", 4.0}, {"outS", 5.25 + i % 7},
                    {"rampPaths", json::object()}, {"ramps", json::array()}, {"relativeDir", "Day 1"},
                    {"reversed", false}, {"score", 3.91}, {"seq", i + 1}, {"srcDuration", 42.5}, {"srcFps", 25},
                    {"stabilized", false}, {"width", 1920}, {"xmlImported", false}, {"fingerprint", "abc"},
                    {"sizeBytes", 123456}});
  }
  return json{{"appVersion", "0.3.206"}, {"approvedKeys", json::array()}, {"editedKeys", json::array()},
              {"projectName", "Shoot"}, {"rows", std::move(list)}, {"savedAt", "2026-01-05T10:00:00.000Z"},
              {"xmlLayout", "selects"}, {"xmlTimelines", "both"}};
}

struct SaveBench {
  std::string job;
  vl::App app;
  std::shared_ptr<vl::RuntimeState> state = std::make_shared<vl::RuntimeState>();
  SaveBench() {
    ::setenv("VL_PORTABLE_PATHS", "0", 1);
    job = vlbench::job_scratch_dir("session-save") + "/job";
    app.state = state;
    state->working_list_companion.set({job});
  }
};

SaveBench& bench() {
  static SaveBench b;
  return b;
}

long peak_kib() {
  struct rusage usage {};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

void per_row(benchmark::State& state, int rows) {
  state.counters["us_per_row"] =
      benchmark::Counter(static_cast<double>(rows) / 1e6, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_SaveSession(benchmark::State& state) {
  SaveBench& b = bench();
  const int rows = static_cast<int>(state.range(0));
  const json snapshot = snapshot_of(rows);
  // Previous results name every row's file, so the offline sources belong to the job.
  b.state->moment_results.set(vl::MomentResultList(vl::rebuild_results("", snapshot, {})));
  const long before = peak_kib();
  for (auto _ : state) {
    vl::SaveRequest request{b.job, snapshot, std::nullopt, b.state->job_generation.load()};
    vl::Status saved = vl::save_session_task(b.app, std::move(request));
    if (!saved) state.SkipWithError(saved.error().c_str());
  }
  const double file_bytes = static_cast<double>(vl::session_file_text(snapshot).size());
  per_row(state, rows);
  state.counters["file_MB"] = file_bytes / 1e6;
  state.counters["extra_peak_over_file"] = static_cast<double>(peak_kib() - before) * 1024.0 / file_bytes;
}
BENCHMARK(BM_SaveSession)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

void BM_BareWriteJobFile(benchmark::State& state) {
  SaveBench& b = bench();
  const int rows = static_cast<int>(state.range(0));
  const std::string bytes = vl::session_file_text(snapshot_of(rows));
  for (auto _ : state) {
    vl::Status written = vl::write_job_file(b.job, b.job + "/data/bare.json", bytes + std::to_string(state.iterations()));
    if (!written) state.SkipWithError(written.error().c_str());
  }
  per_row(state, rows);
}
BENCHMARK(BM_BareWriteJobFile)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

// The steps before "session written", one at a time.
void BM_StepRebuild(benchmark::State& state) {
  const int rows = static_cast<int>(state.range(0));
  const json snapshot = snapshot_of(rows);
  const std::vector<vl::MomentResult> previous = vl::rebuild_results("", snapshot, {});
  for (auto _ : state) benchmark::DoNotOptimize(vl::rebuild_results("", snapshot, previous));
  per_row(state, rows);
}
BENCHMARK(BM_StepRebuild)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

// Times `step` on a fresh copy of the snapshot (the copy not timed).
template <class Step>
void time_on_copies(benchmark::State& state, Step step) {
  const int rows = static_cast<int>(state.range(0));
  const json snapshot = snapshot_of(rows);
  for (auto _ : state) {
    state.PauseTiming();
    json copy = snapshot;
    state.ResumeTiming();
    step(copy);
  }
  per_row(state, rows);
}

void BM_StepDedupe(benchmark::State& state) { time_on_copies(state, [](json& s) { vl::dedupe_session_rows(s); }); }
BENCHMARK(BM_StepDedupe)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

void BM_StepIdentityOff(benchmark::State& state) {
  time_on_copies(state, [](json& s) { vl::refresh_row_identities(s, "/job", false); });
}
BENCHMARK(BM_StepIdentityOff)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

void BM_StepSerialise(benchmark::State& state) {
  const int rows = static_cast<int>(state.range(0));
  const json snapshot = snapshot_of(rows);
  for (auto _ : state) benchmark::DoNotOptimize(vl::session_file_text(snapshot));
  per_row(state, rows);
}
BENCHMARK(BM_StepSerialise)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

void BM_WriteReportCsv(benchmark::State& state) {
  SaveBench& b = bench();
  const std::vector<vl::MomentResult> results = vl::rebuild_results("", snapshot_of(1000), {});
  for (auto _ : state) vl::write_report_csv(b.job, results);
  state.counters["results"] = static_cast<double>(results.size());
}
BENCHMARK(BM_WriteReportCsv)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

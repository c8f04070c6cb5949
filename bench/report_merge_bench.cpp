// The engine report merge: 8 per-run reports of 1,000 rows each folded into a data/report.csv of
// 50,000 rows (half of the per-run rows replace existing rows, half are new), then written
// through the journalled job-file write. Reports ms per merge (wall time), µs per row read
// (58,000 rows) and the process's peak resident size.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <string>

#include "base/privtmp.h"
#include "bench_support.h"
#include "base/files.h"
#include "base/process.h"
#include "mediatools/report_merge.h"
#include "platform/self_path.h"

namespace {

std::string g_work_dir;
void remove_work_dir() {
  if (!g_work_dir.empty()) (void)vl::run_tool("/bin/rm", {"-rf", g_work_dir});
}

std::string row(int clip, int moment) {
  return "\"/Volumes/Shoot/Day 1/A" + std::to_string(clip) + ".mov\",25,42.5,3.25,9.75,1,3.91,true,ok,Day 1," +
         "\"/Volumes/Shoot/Velloran Output/footage/trims/A" + std::to_string(clip) + "_trim" + std::to_string(moment) +
         ".mov\"\n";
}

void write_text(const std::string& path, const std::string& text) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return;
  std::fwrite(text.data(), 1, text.size(), f);
  std::fclose(f);
}

void BM_MergeWorkerReports(benchmark::State& state) {
  static const std::string dir = [] {
    std::string d = vl::private_temp_dir() + "/bench-merge-" + vl::random_hex(6);
    (void)vl::make_folders(d + "/job/data");
    g_work_dir = d;
    std::atexit(remove_work_dir);
    vl::set_self_executable_path(vlbench::stage_dir() + "/velloran");
    return d;
  }();
  const std::string job = dir + "/job";
  std::string existing = "clip,source_fps,source_duration,in,out,keep,score,confident,flag,relative_dir,destination\n";
  for (int i = 0; i < 50000; ++i) existing += row(i, 1);
  std::vector<std::string> runs(8);
  for (int w = 0; w < 8; ++w) {
    for (int i = 0; i < 1000; ++i) runs[w] += i % 2 ? row(w * 1000 + i, 1) : row(60000 + w * 1000 + i, 2);
  }
  for (auto _ : state) {
    state.PauseTiming();
    write_text(job + "/data/report.csv", existing);
    for (int w = 0; w < 8; ++w) write_text(job + "/data/report-w" + std::to_string(w + 1) + ".csv", runs[w]);
    state.ResumeTiming();
    vl::merge_worker_reports(job);
  }
  struct rusage usage {};
  ::getrusage(RUSAGE_SELF, &usage);
  state.counters["us_per_row_read"] =
      benchmark::Counter(58000.0 * static_cast<double>(state.iterations()),
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["peak_rss_MB"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
}
// The fold alone (reading the texts, keying, composing), without the files and the write.
void BM_ComposeMergedReport(benchmark::State& state) {
  std::string existing = "clip,source_fps,source_duration,in,out,keep,score,confident,flag,relative_dir,destination\n";
  for (int i = 0; i < 50000; ++i) existing += row(i, 1);
  std::vector<std::string> runs(8);
  for (int w = 0; w < 8; ++w) {
    for (int i = 0; i < 1000; ++i) runs[w] += i % 2 ? row(w * 1000 + i, 1) : row(60000 + w * 1000 + i, 2);
  }
  for (auto _ : state) benchmark::DoNotOptimize(vl::compose_merged_report(existing, runs));
  state.counters["us_per_row_read"] = benchmark::Counter(58000.0 * static_cast<double>(state.iterations()),
                                                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_ComposeMergedReport)->Unit(benchmark::kMillisecond);

BENCHMARK(BM_MergeWorkerReports)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace

BENCHMARK_MAIN();

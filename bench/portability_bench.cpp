// The portability gate on a large job. Compare:
//   Gate500/in_place   with  Gate500/moved   (ms per open of a 500-source job whose sources are all
//                                             at their recorded paths, and of the same job after its
//                                             footage folder moved: a search without a root)
//   peakRssKiB         (the peak resident memory of a process that ran one open, in KiB)
//   SearchTree100k     (items_per_second: folder entries the relink search reads per second on a
//                       tree of 100,000 entries, searched from a root for a name it does not hold)
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench_support.h"
#include "jobfiles/gate.h"
#include "jobfiles/resolution_cache.h"
#include "jobfiles/worker_client.h"
#include "base/files.h"

namespace {

using nlohmann::json;

constexpr int kSources = 500;

void write_bytes(const std::string& path, const std::string& bytes) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return;
  std::fwrite(bytes.data(), 1, bytes.size(), f);
  std::fclose(f);
}

// root/job with 500 sources in root/footage (64 KiB each), recorded with sampled fingerprints.
const std::string& large_job_root() {
  static std::string root = [] {
    std::string dir = vlbench::job_scratch_dir("portability");
    (void)vl::make_folders(dir + "/footage");
    json rows = json::array();
    for (int i = 0; i < kSources; ++i) {
      std::string path = dir + "/footage/clip" + std::to_string(i) + ".mov";
      std::string bytes(65536, static_cast<char>('a' + i % 26));
      bytes.replace(0, std::to_string(i).size(), std::to_string(i));
      write_bytes(path, bytes);
      auto fingerprint = vl::fingerprint_via_worker(path, vl::FingerprintKind::sampled, std::chrono::seconds(8));
      rows.push_back({{"file", path},
                      {"source", path},
                      {"fingerprint", fingerprint.ok() ? *fingerprint : ""},
                      {"sizeBytes", bytes.size()},
                      {"durationSeconds", 1.0},
                      {"sourceRelative", "../footage/clip" + std::to_string(i) + ".mov"},
                      {"originalSource", path}});
    }
    write_bytes(dir + "/job/data/session.json", json{{"rows", rows}}.dump());
    write_bytes(dir + "/job/Job.vlmoments", json{{"moments", rows}}.dump());
    return dir;
  }();
  return root;
}

// Peak resident memory of a child process that runs one open (KiB).
long open_peak_rss(const std::string& job) {
  pid_t pid = ::fork();
  if (pid == 0) {
    auto report = vl::check_portable_job(job, std::nullopt, std::nullopt, true, vl::kGateOpen);
    ::_exit(report.ok() ? 0 : 1);
  }
  int status = 0;
  struct rusage usage {};
  if (pid < 0 || ::wait4(pid, &status, 0, &usage) != pid) return -1;
  return usage.ru_maxrss;
}

void BM_Gate500(benchmark::State& state) {
  const bool moved = state.range(0) == 1;
  const std::string root = large_job_root();
  const std::string job = root + "/job";
  const std::string footage = root + "/footage";
  const std::string elsewhere = root + "/moved footage";
  if (moved) std::rename(footage.c_str(), elsewhere.c_str());
  uint64_t resolved = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::remove(vl::resolution_cache_path(job).c_str());  // every open resolves afresh
    state.ResumeTiming();
    auto report = vl::check_portable_job(job, std::nullopt, std::nullopt, true, vl::kGateOpen);
    if (!report.ok()) {
      state.SkipWithError(report.error().c_str());
      break;
    }
    resolved = report->resolved_sources;
  }
  std::remove(vl::resolution_cache_path(job).c_str());
  state.counters["resolved"] = static_cast<double>(resolved);
  state.counters["peakRssKiB"] = static_cast<double>(open_peak_rss(job));
  std::remove(vl::resolution_cache_path(job).c_str());
  if (moved) std::rename(elsewhere.c_str(), footage.c_str());
}
BENCHMARK(BM_Gate500)->Arg(0)->Arg(1)->ArgName("moved")->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_SearchTree100k(benchmark::State& state) {
  const std::string dir = large_job_root() + "/search";
  const std::string tree = dir + "/tree";
  (void)vl::make_folders(dir + "/job/data");
  // 100 folders of 999 files: 100,000 entries.
  for (int f = 0; f < 100; ++f) {
    std::string folder = tree + "/f" + std::to_string(f);
    (void)vl::make_folders(folder);
    for (int i = 0; i < 999; ++i) write_bytes(folder + "/x" + std::to_string(i), "");
  }
  json rows = json::array({{{"file", "/nowhere/wanted.mov"}, {"fingerprint", "0123456789ab"}, {"sizeBytes", 1}}});
  write_bytes(dir + "/job/data/session.json", json{{"rows", rows}}.dump());
  for (auto _ : state) {
    auto report = vl::check_portable_job(dir + "/job", tree, std::nullopt, true, vl::kGateOpen);
    if (!report.ok() || report->search_truncated) {
      state.SkipWithError("search did not read the whole tree");
      break;
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * 100000);
}
BENCHMARK(BM_SearchTree100k)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();

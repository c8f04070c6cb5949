// The originals pass of a batch start over 500 dropped RED originals in 50 card folders
// (Shoot/DayNN/CardNN/RAW) with one proxy each beside them (…/RAW/Proxy, a small real ProRes
// Proxy clip, copied): the pass records the originals, finds and probes the proxies, appends
// them to the batch and matches them.
//
// Counters: "ms_per_clip_job" (the whole pass divided by the clip jobs it leaves), the same with
// the system ffprobe as the probe program and the ratio of the two ("bundle_over_system"), "clip_jobs",
// "probes" (vl-probe runs of the proxy search), "entries_listed" (directory entries examined by
// every folder scan of the pass), "outward_searches", "peak_rss_mb".
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "mediatools/collect.h"
#include "bench_support.h"
#include "base/process.h"
#include "originals/batch_pass.h"

namespace {

constexpr int kDays = 5;
constexpr int kCardsPerDay = 10;
constexpr int kClipsPerCard = 10;

struct Fixture {
  std::string root;
  std::vector<vl::SkippedFile> originals;
};

const Fixture& fixture() {
  static const Fixture f = [] {
    Fixture f;
    f.root = vlbench::job_scratch_dir("originals-pass");
    const std::string clip = f.root + "/clip.mov";
    (void)vl::run_tool(vlbench::stage_dir() + "/vl-render",
                       {"-y", "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i", "testsrc2=s=320x180:r=25:d=0.4",
                        "-c:v", "prores_ks", "-profile:v", "0", clip});
    std::ifstream in(clip, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (bytes.empty()) std::abort();
    for (int d = 0; d < kDays; ++d) {
      for (int c = 0; c < kCardsPerDay; ++c) {
        char card[64];
        std::snprintf(card, sizeof card, "/Shoot/Day%02d/Card%02d/RAW", d, c);
        const std::string raw = f.root + card;
        (void)vl::run_tool("/bin/mkdir", {"-p", raw + "/Proxy"});
        for (int n = 0; n < kClipsPerCard; ++n) {
          char stem[32];
          std::snprintf(stem, sizeof stem, "/D%02dC%02dN%02d", d, c, n);
          std::ofstream(raw + stem + ".R3D") << "RED1 frame data";
          std::ofstream(raw + "/Proxy" + stem + "_proxy.mov", std::ios::binary) << bytes;
          f.originals.push_back({raw + stem + ".R3D", raw, "RED REDCODE RAW (.R3D)"});
        }
      }
    }
    return f;
  }();
  return f;
}

// One whole pass with `probe` as the proxy search's probe program into a fresh job folder: its
// wall seconds, with the clip jobs it left and its counts in `stats`.
double timed_pass(const Fixture& f, const std::string& probe, int run, vl::OriginalsPassStats& stats,
                  size_t& jobs_left, std::string& error) {
  const std::string job = f.root + "/Job" + std::to_string(run);
  (void)vl::run_tool("/bin/mkdir", {"-p", job});
  vl::OriginalsRuntime originals;
  std::vector<vl::ClipJob> jobs;
  stats = {};
  auto start = std::chrono::steady_clock::now();
  auto result = vl::scan_and_link_originals(job, jobs, f.originals, probe, originals, &stats);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!result) error = result.error();
  jobs_left = jobs.size();
  return seconds;
}

// Each iteration runs the pass with the bundle's vl-probe and then with the system ffprobe, so
// "bundle_over_system" is the gain of the bundle's own FFmpeg build on the same machine state.
void BM_OriginalsPass(benchmark::State& state) {
  const Fixture& f = fixture();
  const std::string probe = vlbench::stage_dir() + "/vl-probe";
  const std::string system_probe = "/usr/bin/ffprobe";
  vl::OriginalsPassStats stats;
  vl::OriginalsPassStats system_stats;
  double seconds = 0;
  double system_seconds = 0;
  size_t jobs_left = 0;
  size_t system_jobs_left = 0;
  int run = 0;
  for (auto _ : state) {
    std::string error;
    seconds += timed_pass(f, probe, run++, stats, jobs_left, error);
    system_seconds += timed_pass(f, system_probe, run++, system_stats, system_jobs_left, error);
    if (!error.empty()) state.SkipWithError(error.c_str());
    if (system_jobs_left != jobs_left) state.SkipWithError("the two probe programs left different clip jobs");
  }
  const double per_job = 1000.0 / static_cast<double>(state.iterations()) / static_cast<double>(jobs_left ? jobs_left : 1);
  state.counters["clip_jobs"] = static_cast<double>(jobs_left);
  state.counters["ms_per_clip_job"] = seconds * per_job;
  state.counters["system_ffprobe_ms_per_clip_job"] = system_seconds * per_job;
  state.counters["bundle_over_system"] = system_seconds > 0 ? seconds / system_seconds : 0;
  state.counters["probes"] = static_cast<double>(stats.probes);
  state.counters["entries_listed"] = static_cast<double>(stats.entries_listed);
  state.counters["outward_searches"] = static_cast<double>(stats.outward_searches);
  state.counters["peak_rss_mb"] = vlbench::peak_rss_mb();
}
BENCHMARK(BM_OriginalsPass)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace

BENCHMARK_MAIN();

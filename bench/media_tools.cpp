// The media tools: draining a chatty child under a cap, walking a large shoot folder, and
// probing plus classifying one clip (the per-clip cost of a batch start).
//
// Counters: "rss_growth_MiB" (peak resident memory of this process above what it was before
// the runs), bytes_per_second (drain rate), "us_per_entry" (walk), "ms_per_clip" (probe).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "bench_support.h"
#include "mediatools/classify.h"
#include "mediatools/footage_walk.h"
#include "core/media_tool.h"
#include "base/privtmp.h"
#include "base/process.h"
#include "base/result.h"

namespace {

const std::string kStage = vlbench::stage_dir();
constexpr size_t kChildBytes = 100'000'000;
constexpr int kFolders = 1000;
constexpr int kEntriesPerFolder = 100;

std::string g_work_dir;
void remove_work_dir() {
  if (!g_work_dir.empty()) (void)vl::run_tool("/bin/rm", {"-rf", g_work_dir});
}

const std::string& work_dir() {
  static const std::string dir = [] {
    std::string d = vl::private_temp_dir() + "/bench-media-tools-" + vl::random_hex(6);
    (void)vl::run_tool("/bin/mkdir", {"-p", d});
    g_work_dir = d;
    std::atexit(remove_work_dir);
    return d;
  }();
  return dir;
}

// Peak resident memory so far (VmHWM), in KiB.
long peak_rss_kib() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return 0;
}

vl::MediaToolResult drain_once() {
  return vl::run_media_tool({"/usr/bin/head", {"-c", std::to_string(kChildBytes), "/dev/zero"}},
                            std::chrono::steady_clock::now() + std::chrono::seconds(60), 1 << 20);
}

void BM_RunMediaToolDrain100MB(benchmark::State& state) {
  // One run first, so that code pages and thread set-up touched once do not count as growth.
  (void)drain_once();
  const long before = peak_rss_kib();
  for (auto _ : state) {
    auto run = drain_once();
    if (!run || run->stdout_bytes.size() != (1u << 20) || !run->stdout_truncated) {
      state.SkipWithError("the run did not keep exactly its cap");
      return;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kChildBytes));
  state.counters["rss_growth_MiB"] = static_cast<double>(peak_rss_kib() - before) / 1024.0;
}
BENCHMARK(BM_RunMediaToolDrain100MB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

// 1,000 folders of 100 entries (a tenth of them video names), one link back to the top.
const std::string& shoot_tree() {
  static const std::string root = [] {
    std::string shoot = work_dir() + "/Shoot";
    ::mkdir(shoot.c_str(), 0755);
    for (int f = 0; f < kFolders; ++f) {
      std::string folder = shoot + "/F" + std::to_string(f);
      ::mkdir(folder.c_str(), 0755);
      for (int e = 0; e < kEntriesPerFolder; ++e) {
        std::string name = folder + "/" + std::to_string(e) + (e % 10 == 0 ? ".MOV" : ".txt");
        int fd = ::open(name.c_str(), O_CREAT | O_WRONLY | O_EXCL | O_CLOEXEC, 0644);
        if (fd >= 0) ::close(fd);
      }
    }
    (void)::symlink("..", (shoot + "/F0/loop").c_str());
    return shoot;
  }();
  return root;
}

void BM_CollectFootage100kEntries(benchmark::State& state) {
  const std::string& shoot = shoot_tree();
  std::vector<vl::FootageFile> warm;
  (void)vl::collect_footage_files(shoot, shoot, "", warm);  // warm cache
  size_t found = 0;
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    std::vector<vl::FootageFile> files;
    vl::Status walked = vl::collect_footage_files(shoot, shoot, "", files);
    if (!walked) {
      state.SkipWithError(walked.error().c_str());
      return;
    }
    found = files.size();
  }
  const double micros = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
  const double entries = static_cast<double>(kFolders) * kEntriesPerFolder;
  state.counters["files_found"] = static_cast<double>(found);
  state.counters["us_per_entry"] = micros / (entries * static_cast<double>(state.iterations()));
}
BENCHMARK(BM_CollectFootage100kEntries)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

const std::string& one_second_clip() {
  static const std::string clip = [] {
    std::string path = work_dir() + "/one-second.mov";
    if (!vlbench::make_test_clip(kStage + "/vl-render", "testsrc2=s=1920x1080:r=25:d=1", path)) std::abort();
    return path;
  }();
  return clip;
}

void BM_ProbeAndClassifyOneSecondClip(benchmark::State& state) {
  const std::string& clip = one_second_clip();
  for (auto _ : state) {
    auto classified = vl::probe_media_streams(kStage + "/vl-probe", clip);
    if (!classified) {
      state.SkipWithError(classified.error().c_str());
      return;
    }
    benchmark::DoNotOptimize(classified->fps);
  }
}
BENCHMARK(BM_ProbeAndClassifyOneSecondClip)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);

// The same probe run by hand (no deadline, no classification): the baseline of the above.
void BM_PlainProbeOneSecondClip(benchmark::State& state) {
  const std::string& clip = one_second_clip();
  for (auto _ : state) {
    auto run = vl::run_tool(kStage + "/vl-probe", {"-v", "error", "-show_format", "-show_streams", "-of", "json", clip});
    if (!run || !run->success()) {
      state.SkipWithError("the probe failed");
      return;
    }
  }
}
BENCHMARK(BM_PlainProbeOneSecondClip)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);

}  // namespace

BENCHMARK_MAIN();

// Preview benchmarks. Run them with bench/previews.sh, which makes the clips and calls the
// process-level modes under farm-bench; the in-process modes print their own figures.
//
//   bench_preview_bench reverse-onepass STAGE_DIR CLIP OUT   one run of the reversed 10 s "full"
//                                                           preview, as written (one process)
//   bench_preview_bench reverse-chunked STAGE_DIR CLIP OUT   the same window in chunks plus the join
//   bench_preview_bench costs STAGE_DIR CLIP WORK            proxy encode against plain FFmpeg,
//                                                           cache hits among 1,000 previews, key
//                                                           derivation, resident memory around 200
//                                                           prefetch targets
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/app.h"
#include "core/runtime_state.h"
#include "bench_support.h"
#include "platform/platform.h"
#include "previews/cache.h"
#include "previews/generate.h"
#include "previews/prefetch.h"

// Measures preview generation in two ways, chosen by the first argument. The reverse modes do one
// encode and exit, so that a harness outside the process can time it and read its memory. The
// costs mode takes its own timings and runs its four measurements in order on one app, one job
// folder and one proxy order. That order matters: the proxy left by the last encode of the first
// part is the one that the cache-hit part finds again.
extern char** environ;

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

using vlbench::NoEntropy;
using vlbench::StagedExe;

// The clock is steady, so an adjustment of the system time during a run can't distort an interval.
double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// min / median / max of a list.
std::string spread(std::vector<double> values, const char* unit, int digits = 2) {
  // Sorting the by-value copy leaves the caller's samples in order. The list must hold at least
  // one value, since front() and back() are read below.
  std::sort(values.begin(), values.end());
  char text[160];
  // With 7 samples the median is index 3, the true middle; with 300 it is index 150, the upper of
  // the two middle values.
  std::snprintf(text, sizeof text, "min %.*f / median %.*f / max %.*f %s (n=%zu)", digits, values.front(), digits,
                values[values.size() / 2], digits, values.back(), unit, values.size());
  return text;
}

long resident_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    // Matches the label only at the start of a line. stol skips the padding after it and stops at
    // the unit, so "VmRSS:   5120 kB" gives 5120.
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  // Reached when the status file can't be opened or has no such line, as on a system without
  // /proc.
  return -1;
}

// Runs a program (no shell) with standard input and outputs on /dev/null and waits for it.
int run_plain(const std::string& program, const std::vector<std::string>& args) {
  // The array borrows the strings' storage, so program and args must stay alive and unchanged
  // until the spawn returns. The closing null marks the end of the list.
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  for (int fd : {0, 1, 2}) posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawn returns its error number directly, and no child exists to wait for in that case.
  if (rc != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  // This is the raw wait status, not an exit code; decode it with WIFEXITED and WEXITSTATUS.
  return status;
}

const vl::PreviewWindow kTenSeconds{0, 10};

// Both variants write the same partial file with the same filter and bitrate, so they differ just
// in how the window is encoded. The return value is the process exit code.
int reverse(bool chunked, const std::string& stage, const std::string& clip, const std::string& out) {
  const vl::PreviewQuality* full = vl::preview_quality("full");
  std::string render = stage + "/vl-render";
  // Reversal comes last in the chain, so it buffers frames that the quality's own filter has
  // already processed. FFmpeg's reverse filter holds its whole input before it emits a frame,
  // which is why memory depends on the length of a run.
  std::string filter = std::string(full->filter) + ",reverse";
  fs::create_directories(out);
  std::string partial = out + "/bench.partial.mp4";
  vl::MediaToolResult run = [&] {
    if (!chunked) return vl::run_preview_encode(render, kTenSeconds, clip, filter, partial, full->bitrate, true, false);
    // The frame rate and size are fixed here, not probed from the clip: 30000/1001 is about 29.97
    // fps, so 10 s comes to roughly 300 frames to divide into runs. A clip of another rate or size
    // would be split by the wrong figures.
    auto chunks = vl::reverse_chunks(kTenSeconds, 30000.0 / 1001, vl::reverse_frames_per_run(1920, 1080, "full"));
    return vl::run_reversed_in_chunks(render, chunks, kTenSeconds, clip, filter, out, "bench", partial, full->bitrate);
  }();
  // A result only means that there is a wait status to inspect; the encode succeeded if the
  // program also exited normally with 0.
  bool ok = run.ok() && WIFEXITED(run->wait_status) && WEXITSTATUS(run->wait_status) == 0;
  if (!ok) std::fprintf(stderr, "reverse run failed: %s\n", run.ok() ? run->stderr_bytes.c_str() : run.error().message.c_str());
  return ok ? 0 : 1;
}

// A sparse preview of `size` bytes.
void sparse(const std::string& path, off_t size) {
  // ftruncate sets the length without writing data, so hundreds of these files cost little time or
  // disk space.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd >= 0) {
    (void)::ftruncate(fd, size);
    ::close(fd);
  }
}

// Returns 1 as soon as a preview can't be made, since the later figures build on the earlier ones.
int costs(const std::string& stage, const std::string& clip, const std::string& work) {
  vl::App app;
  StagedExe exe(stage + "/velloran");
  NoEntropy entropy;
  app.platform.self_exe = &exe;
  app.platform.entropy = &entropy;
  app.state = vl::create_runtime_state(entropy);
  std::string job = work + "/Job";
  // Starts from an empty job, so no preview from an earlier run can satisfy the first request.
  fs::remove_all(job);
  fs::create_directories(job + "/data");
  app.state->output_folder.set(job);
  app.state->working_list.set({clip});
  vl::PreviewOrder order{"source", clip, "proxy", std::nullopt, false};

  // 1. A proxy encode through the generator against plain FFmpeg with the same arguments.
  auto first = vl::generate_preview(app, *app.state, order);  // learns the program's version once
  if (!first) {
    std::fprintf(stderr, "proxy failed: %s\n", first.error().c_str());
    return 1;
  }
  const vl::PreviewQuality* proxy = vl::preview_quality("proxy");
  std::string plain_out = work + "/plain.mp4";
  auto plain_args = vl::adapt_render_args(
      stage + "/vl-render", vl::preview_encode_args(std::nullopt, clip, proxy->filter, plain_out, proxy->bitrate, false, true));
  std::vector<double> ratios, overhead;
  for (int i = 0; i < 7; ++i) {
    // Removes the finished proxy so that the next call must encode again instead of returning the
    // cached file.
    fs::remove(*first);
    auto start = Clock::now();
    auto made = vl::generate_preview(app, *app.state, order);
    double ours = ms_since(start);
    start = Clock::now();
    run_plain(stage + "/vl-render", plain_args);
    double plain = ms_since(start);
    if (!made) return 1;
    // Each ratio pairs two encodes made back to back, so slow drift in machine load affects both
    // sides about equally. With 120 ms against 100 ms, the ratio is 1.2 and the overhead 20 ms.
    ratios.push_back(ours / plain);
    overhead.push_back(ours - plain);
  }
  std::printf("proxy encode (4 s 320x240 clip with audio), generator / plain FFmpeg: %s\n", spread(ratios, "x", 3).c_str());
  std::printf("proxy encode, generator minus plain FFmpeg: %s\n", spread(overhead, "ms").c_str());

  // 2. Cache hits with 1,000 complete previews in the folder.
  std::string proxies = job + "/data/cache/proxies";
  // The names run from 100000 to 100998; these 999 files and the real proxy from the last encode
  // make up the 1,000.
  for (int i = 0; i < 999; ++i) sparse(proxies + "/" + std::to_string(100000 + i) + ".mp4", 2048);
  std::vector<double> hits;
  for (int i = 0; i < 300; ++i) {
    auto start = Clock::now();
    auto hit = vl::generate_preview(app, *app.state, order);
    hits.push_back(ms_since(start));
    if (!hit) return 1;
  }
  std::printf("cache hit with 1,000 previews in the folder: %s\n", spread(hits, "ms", 3).c_str());

  // 3. Key derivation.
  std::vector<double> keys;
  std::string sink;
  for (int round = 0; round < 7; ++round) {
    const int n = 100000;
    auto start = Clock::now();
    for (int i = 0; i < n; ++i) {
      // The timestamp grows by one and the flag alternates on every pass, so no two calls in a
      // round have the same inputs.
      sink = vl::preview_cache_key_windowed("/Volumes/Footage/Day 1/A001C007_230101_R1AB.mov", 1700000000123 + i,
                                            "source", "proxy", vl::PreviewWindow{12.4, 5.2}, (i & 1) != 0);
    }
    // Milliseconds times 1e6 are nanoseconds: a round of 50 ms over 100,000 keys is 500 ns per
    // key.
    keys.push_back(ms_since(start) * 1e6 / n);
  }
  std::printf("key derivation: %s\n", spread(keys, "ns per key", 0).c_str());

  // 4. Resident memory around 200 prefetch targets (4 windows of the clip, cycled).
  std::vector<vl::PrefetchWindowTarget> targets;
  // The second field cycles through 0, 0.5, 1.0 and 1.5, so each distinct window appears 50 times
  // in the list.
  for (int i = 0; i < 200; ++i) targets.push_back({clip, static_cast<double>(i % 4) * 0.5, 1.0});
  long before = resident_kib();
  // fetch_add returns the old value, so adding 1 gives the number the counter now holds. The
  // worker is thus handed the current generation.
  uint64_t generation = app.state->prefetch_generation.fetch_add(1) + 1;
  auto start = Clock::now();
  vl::prefetch_proxies_worker(app, app.state, 1, generation, targets, {});
  double took = ms_since(start);
  // A snapshot taken once the worker has returned: the difference shows what stayed resident, not
  // the peak in between.
  long after = resident_kib();
  std::printf("resident memory around 200 prefetch targets: before %ld KiB, after %ld KiB (%+ld KiB), %.0f ms\n", before,
              after, after - before, took);
  // Prints no characters of the key, just a line end, but it gives the result of the key loop a
  // use.
  std::printf("%s\n", sink.substr(0, 0).c_str());
  return 0;
}

}  // namespace

// Each mode needs exactly three paths after its name. Exit code 2 means wrong usage, while 1 means
// that a run failed.
int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 4 && (args[0] == "reverse-onepass" || args[0] == "reverse-chunked")) {
    return reverse(args[0] == "reverse-chunked", args[1], args[2], args[3]);
  }
  if (args.size() == 4 && args[0] == "costs") return costs(args[1], args[2], args[3]);
  std::fprintf(stderr, "usage: bench_preview_bench reverse-onepass|reverse-chunked|costs STAGE_DIR CLIP DIR\n");
  return 2;
}

// Batch speed-up at the engine ceiling: N distinct 10-second 1280x720 clips (default 8), outputMode
// "xml", run as one batch through the staged executable and the test driver, against the same
// clips run one after another as bare `velloran --engine-child` commands.
//
//   speed-up = sum of the bare runs / batch wall time (start_batch request to batch-finished)
//   efficiency = speed-up / engine ceiling
//
// The batch runs with Auto engines and then pinned at each count from 1 to 8 (--pinned 0 skips
// the pinned series). Every run gets fresh folders, so no run finds another's analysis cache.
//
// Usage: bench_batch_speedup [--clips N] [--pinned 0|1]
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "batch/engine_args.h"
#include "core/pressure.h"
#include "core/batch_settings.h"
#include "media/tools.h"
#include "support/driver.h"
#include "support/fixtures.h"

namespace {

using Clock = std::chrono::steady_clock;
using nlohmann::json;

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// N clips of distinct content (each with its own hue), so that no two share an analysis.
std::vector<std::string> make_clips(int n, std::string& folder) {
  folder = vltest::fresh_dir("bench-speedup") + "/Drop";
  if (vltest::run_process("mkdir", {"-p", folder}).status != 0) std::exit(1);
  std::vector<std::string> clips;
  for (int i = 0; i < n; ++i) {
    std::string name = fmt::format("speedup-10s-720p-{:02}.mov", i);
    std::string made = vltest::make_clip(
        name, {"-f", "lavfi", "-i", "testsrc2=s=1280x720:r=25:d=10", "-vf", fmt::format("hue=h={}", i * 11),
               "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p"});
    std::string to = folder + "/" + name;
    if (vltest::run_process("cp", {made, to}).status != 0) std::exit(1);
    clips.push_back(to);
  }
  return clips;
}

// One clip through the bare engine command, in a fresh run folder; seconds.
double bare_engine_run(const std::string& clip, int n) {
  const std::string stage = vltest::stage_dir();
  std::string root = vltest::fresh_dir(fmt::format("bench-speedup-bare-{}", n));
  if (vltest::run_process("mkdir", {"-p", root + "/data"}).status != 0) std::exit(1);
  vl::BatchSettings settings = vl::default_batch_settings();
  settings.output_mode = "xml";
  vl::ClipJob job;
  job.source = clip;
  job.media.fps = 25;
  vl::EngineArgsInputs inputs;
  inputs.run_root = root;
  inputs.report_number = 200000 + static_cast<uint64_t>(n);
  std::vector<std::string> argv = {"--engine-child"};
  auto args = vl::build_engine_args(settings, job, inputs);
  argv.insert(argv.end(), args.begin(), args.end());
  vl::SpawnOptions options;
  options.new_process_group = true;
  options.extra_env = {"VELLORAN_CACHE_DIR=" + root + "/data/analysis-cache", "FFMPEG=" + stage + "/vl-analysis",
                       "FFPROBE=" + stage + "/vl-probe", "FFMPEG_ENC=" + stage + "/vl-render"};
  auto t0 = Clock::now();
  auto pid = vl::spawn_tool(stage + "/velloran", argv, {-1, -1, -1}, options);
  int status = 0;
  if (pid) (void)vl::wait_child(*pid, status);
  return seconds_since(t0);
}

// One batch of the folder; wall seconds from the request to batch-finished (negative: failed).
double batch_run(const std::string& folder, const json& workers, int n) {
  vltest::Driver driver;
  json args = {{"paths", {folder}},
               {"settings",
                {{"outputMode", "xml"}, {"workers", workers},
                 {"outputDir", vltest::fresh_dir(fmt::format("bench-speedup-out-{}", n))}}}};
  const long id = 910000 + n;
  auto t0 = Clock::now();
  driver.send_line(json({{"id", id}, {"cmd", "start_batch"}, {"args", args}}).dump());
  const auto guard = t0 + std::chrono::minutes(30);
  for (size_t seen = 0; Clock::now() < guard;) {
    for (const auto& a : driver.answers())
      if (a.value("id", 0L) == id && !a.contains("reply")) {
        std::printf("start refused: %s\n", a.dump().c_str());
        return -1;
      }
    auto notes = driver.notes();
    for (; seen < notes.size(); ++seen)
      if (notes[seen].value("event", "") == "batch-finished") {
        double wall = seconds_since(t0);
        driver.close_and_wait();
        return wall;
      }
    ::usleep(2000);
  }
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  int n = 8;
  bool pinned = true;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::string(argv[i]) == "--clips") n = std::atoi(argv[i + 1]);
    if (std::string(argv[i]) == "--pinned") pinned = std::atoi(argv[i + 1]) != 0;
  }
  setenv("VL_PORTABLE_PATHS", "0", 1);
  std::string folder;
  std::vector<std::string> clips = make_clips(n, folder);
  const unsigned ceiling = vl::default_engine_ceiling(vl::physical_cpu_count());

  double sequential = 0;
  for (int i = 0; i < n; ++i) sequential += bare_engine_run(clips[i], i);
  std::printf("%d clips of 10 s 1280x720: bare engine runs one after another %.1f s (%.2f s per clip)\n", n,
              sequential, sequential / n);

  int run = 0;
  double automatic = batch_run(folder, "auto", run++);
  const double speedup = sequential / automatic;
  std::printf("batch, Auto engines (ceiling %u): %.1f s, speed-up %.2f, efficiency %.2f\n", ceiling, automatic,
              speedup, speedup / ceiling);
  if (!pinned) return 0;
  double best = automatic;
  int best_count = 0;
  for (int workers = 1; workers <= 8; ++workers) {
    double wall = batch_run(folder, workers, run++);
    std::printf("batch, workers %d: %.1f s, speed-up %.2f\n", workers, wall, sequential / wall);
    if (wall > 0 && wall < best) {
      best = wall;
      best_count = workers;
    }
  }
  std::printf("best: %s at %.1f s; Auto is %.0f %% slower than the best\n",
              best_count == 0 ? "Auto" : fmt::format("workers {}", best_count).c_str(), best,
              (automatic / best - 1) * 100);
  return 0;
}

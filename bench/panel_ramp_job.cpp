// A panel ramp job end to end against the same engine run started alone.
//
// The job is ordered over the loopback service of the test driver (POST /v1/ramp-jobs) and timed
// until its status reads "done". The driver runs on a copy of the staged bundle whose velloran is
// a small wrapper that records the arguments of each --engine-child start and then runs the real
// program; the recorded engine command is then run again by itself, in a fresh copy of the job's
// staging folder, with the same tool environment, and timed from spawn to exit.
//
//   ratio = job end to end / engine alone (medians)
//
// Usage: bench_panel_ramp_job [--runs N]     (default 5; one job and one bare run per round)
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/process.h"
#include "panel/panel_client.h"
#include "support/batch_driver.h"
#include "support/driver.h"
#include "support/fixtures.h"
#include "support/render_fixtures.h"

namespace {

using Clock = std::chrono::steady_clock;
using nlohmann::json;
namespace fs = std::filesystem;

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// A bundle folder: the wrapper velloran and hard links to the staged tools (the sidecar check
// takes no symbolic links).
std::string make_recording_bundle() {
  const std::string macos = vltest::fresh_dir("bench-ramp-job-bundle") + "/Velloran.app/Contents/MacOS";
  fs::create_directories(macos);
  const std::string stage = vltest::stage_dir();
  for (const char* tool : {"vl-analysis", "vl-probe", "vl-render"}) {
    std::error_code linked;
    fs::create_hard_link(stage + "/" + tool, macos + "/" + tool, linked);
    if (linked) fs::copy_file(stage + "/" + tool, macos + "/" + tool);
  }
  const std::string exe = macos + "/velloran";
  vltest::write_file(exe,
                     "#!/bin/sh\n"
                     "if [ \"$1\" = --engine-child ]; then\n"
                     "  rec=''\n"
                     "  for a in \"$@\"; do rec=\"$rec$a\n\"; done\n"
                     "  printf '%s@@END@@\\n' \"$rec\" >> '" + macos + "/calls-engine.log'\n"
                     "fi\n"
                     "exec '" + vltest::staged_exe() + "' \"$@\"\n");
  ::chmod(exe.c_str(), 0755);
  return exe;
}

struct Round {
  double job = -1;
  std::vector<std::string> engine_args;  // the recorded --engine-child command
};

Round one_job(const std::string& exe, const std::string& source, int n) {
  vltest::DriverOptions options;
  options.exe = exe;
  vltest::Driver driver(options);
  vltest::ClockPump pump(driver);
  (void)driver.fn("echo");
  auto discovery = vltest::read_panel_discovery(driver.home());
  if (!discovery) {
    std::fprintf(stderr, "the panel service did not start\n");
    std::exit(1);
  }
  const std::string out = vltest::fresh_dir(fmt::format("bench-ramp-job-out-{}", n));
  json order = {{"sourcePath", source}, {"sourceCodec", false}, {"inSeconds", 2}, {"outSeconds", 8},
                {"ramps", {"easein"}},  {"pace", "fast"},       {"outputDir", out}};
  const std::string log = fs::path(exe).parent_path().string() + "/calls-engine.log";
  ::unlink(log.c_str());
  Round round;
  auto t0 = Clock::now();
  auto posted = vltest::panel_request(discovery->port, "POST", "/v1/ramp-jobs", discovery->token, order.dump());
  const std::string id = posted.json().value("jobId", std::string());
  for (;;) {
    json status = vltest::panel_request(discovery->port, "GET", "/v1/ramp-jobs/" + id, discovery->token).json();
    const std::string state = status.value("state", "");
    if (state == "done") {
      round.job = seconds_since(t0);
      break;
    }
    if (state != "queued" && state != "rendering" && state != "publishing") {
      std::fprintf(stderr, "the job ended %s\n", status.dump().c_str());
      std::exit(1);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  auto calls = vltest::read_tool_calls(log);
  if (calls.size() != 1) {
    std::fprintf(stderr, "expected one engine start, saw %zu\n", calls.size());
    std::exit(1);
  }
  round.engine_args = calls[0];
  return round;
}

// The value that follows `flag` in the engine command.
std::string arg_after(const std::vector<std::string>& args, const std::string& flag) {
  auto it = std::find(args.begin(), args.end(), flag);
  return it != args.end() && it + 1 != args.end() ? *(it + 1) : std::string();
}

double bare_engine(const std::vector<std::string>& args) {
  // The job's staging folder is gone once published: the run gets a fresh one at the same place.
  std::string root = arg_after(args, "--out");
  if (root.empty()) {
    std::fprintf(stderr, "the engine command names no --out folder\n");
    std::exit(1);
  }
  fs::remove_all(root);
  fs::create_directories(root + "/data");
  const std::string stage = vltest::stage_dir();
  vl::SpawnOptions options;
  options.new_process_group = true;
  options.extra_env = {"VELLORAN_CACHE_DIR=" + root + "/data/analysis-cache", "FFMPEG=" + stage + "/vl-analysis",
                       "FFPROBE=" + stage + "/vl-probe", "FFMPEG_ENC=" + stage + "/vl-render"};
  auto t0 = Clock::now();
  auto pid = vl::spawn_tool(vltest::staged_exe(), args, {-1, -1, -1}, options);
  int status = 0;
  if (pid) (void)vl::wait_child(*pid, status);
  double wall = seconds_since(t0);
  fs::remove_all(root);
  if (!pid || status != 0) {
    std::fprintf(stderr, "the bare engine run failed (status %d)\n", status);
    std::exit(1);
  }
  return wall;
}

struct Spread {
  double min, median, max;
};
Spread spread(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return {v.front(), v[v.size() / 2], v.back()};
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 5;
  for (int i = 1; i + 1 < argc; i += 2)
    if (std::string(argv[i]) == "--runs") runs = std::max(1, std::atoi(argv[i + 1]));
  const std::string source = vltest::make_clip(
      "panel-ramp-12s-640x360.mov", {"-f", "lavfi", "-i", "testsrc2=s=640x360:r=25:d=12", "-c:v", "libx264", "-preset",
                                     "ultrafast", "-g", "12", "-pix_fmt", "yuv420p"});
  const std::string exe = make_recording_bundle();
  std::vector<double> jobs, bare;
  for (int n = 0; n < runs; ++n) {
    Round round = one_job(exe, source, n);
    jobs.push_back(round.job);
    bare.push_back(bare_engine(round.engine_args));
    std::printf("round %d: job %.3f s, engine alone %.3f s\n", n + 1, jobs.back(), bare.back());
  }
  Spread j = spread(jobs), b = spread(bare);
  std::printf("panel ramp job (6 s window of a 12 s 640x360 clip, easein fast), %d rounds\n", runs);
  std::printf("  job end to end: min %.3f  median %.3f  max %.3f s\n", j.min, j.median, j.max);
  std::printf("  engine alone:   min %.3f  median %.3f  max %.3f s\n", b.min, b.median, b.max);
  std::printf("  ratio of medians: %.2f\n", j.median / b.median);
  return 0;
}

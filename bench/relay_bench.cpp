// The engine output relay and the engine-child wrapper.
//
// Relay throughput: a forked child writes 200,000 lines to its standard output (every other line
// an "@JSON " moment result, the rest progress text) and 20,000 to its standard error as fast as
// it can; both pumps relay them into a counting event sink (a desktop stand-in that counts
// delivered events after their serialisation). Reported: lines per second, CPU time per 1,000
// lines, and the growth of the peak resident size over the run. A second run paces the writer at
// 10,000 lines/s for 3 s and reports the resident size at its start and end (it must stay flat).
// A third run relays 20,000 lines (10,000 moment results with an Auto preset) into a session
// that already holds 10,000 results: the per-line cost of storing a result and finding the
// clip's earlier Auto choice among many rows.
//
// Wrapper overhead: run_engine_child on a 1-second clip with the xml output mode (the engine's
// --dry-run), against the same `velloran --engine-child …` command started and waited for
// directly. Reported: the median ms of each over the rounds and the difference per clip.
//
// Usage: bench_relay_bench [--lines N] [--rounds R]
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "core/app.h"
#include "core/runtime_state.h"
#include "batch/engine_args.h"
#include "batch/engine_child.h"
#include "batch/relay.h"
#include "bench_support.h"
#include "base/files.h"
#include "base/process.h"
#include "platform/platform.h"

namespace {

using Clock = std::chrono::steady_clock;

// Counts what reaches the page; everything posted to the main loop runs at once.
class CountingDesktop : public vl::platform::Desktop {
 public:
  std::atomic<uint64_t> delivered{0};
  bool init(std::string*) override { return true; }
  void create_window(const vl::platform::WindowConfig&, vl::platform::DesktopHooks) override {}
  bool has_window() const override { return true; }
  void show_window() override {}
  void hide_window() override {}
  void unminimize_window() override {}
  void focus_window() override {}
  bool window_visible() const override { return true; }
  bool window_focused() const override { return true; }
  void set_activation_policy(vl::platform::ActivationPolicy) override {}
  void unhide_app() override {}
  bool evaluate(const std::string&, std::string*) override { return true; }
  bool deliver_events(const std::vector<std::pair<std::string, std::string>>& events, std::string*) override {
    delivered += events.size();
    return true;
  }
  void post_to_main(std::function<void()> fn) override { fn(); }
  int run_loop() override { return 0; }
  void quit(int) override {}
  void show_dialog(const std::string&, const nlohmann::json&, vl::platform::ReplyFn) override {}
  void allow_asset_folder(const std::string&) override {}
  void allow_asset_file(const std::string&) override {}
  void set_progress(std::optional<unsigned>) override {}
};

long rss_kib(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + std::strlen(field));
  }
  return -1;
}

double cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto sec = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
  return sec(usage.ru_utime) + sec(usage.ru_stime);
}

// Forks a writer of `lines` stdout lines (and a tenth as many stderr lines); `per_second` 0 is
// as fast as it can. With `auto_preset` the results carry an Auto preset.
pid_t fork_writer(int out_fd, int err_fd, uint64_t lines, uint64_t per_second, bool auto_preset = false) {
  pid_t pid = ::fork();
  if (pid != 0) return pid;
  std::string chunk;
  auto start = Clock::now();
  for (uint64_t i = 0; i < lines; ++i) {
    if (i % 2 == 0) {
      chunk += fmt::format(
          "@JSON {{\"file\":\"/Volumes/Shoot/A{}.mov\",\"clip\":\"A{}.mov\",\"moment\":\"A\",\"in\":1.25,\"out\":4.5,"
          "\"score\":3.2,\"flag\":\"ok\",\"width\":1920,\"height\":1080,\"srcFps\":25,\"srcDuration\":12.5{}}}\n",
          i % 500, i % 500, auto_preset ? ",\"autoPreset\":\"property\"" : "");
    } else {
      chunk += fmt::format("frame {} of 300 (analysing)\n", i);
    }
    if (i % 10 == 0) {
      std::string err = fmt::format("[vl-analysis] frame={} fps=250\n", i);
      (void)vl::write_all_fd(err_fd, err);
    }
    if (chunk.size() > 6000 || i + 1 == lines) {
      (void)vl::write_all_fd(out_fd, chunk);
      chunk.clear();
      if (per_second) {
        auto due = start + std::chrono::microseconds((i + 1) * 1000000 / per_second);
        std::this_thread::sleep_until(due);
      }
    }
  }
  ::_exit(0);
}

struct RelayRun {
  double seconds = 0;
  double cpu = 0;
  uint64_t events = 0;
  long rss_start = 0, rss_end = 0, hwm_end = 0;
};

RelayRun relay_run(vl::App& app, uint64_t lines, uint64_t per_second, std::vector<vl::MomentResult> stored = {}) {
  int out[2], err[2];
  if (::pipe2(out, O_CLOEXEC) || ::pipe2(err, O_CLOEXEC)) std::exit(1);
  auto* desktop = static_cast<CountingDesktop*>(app.platform.desktop);
  desktop->delivered = 0;
  const bool auto_preset = !stored.empty();
  app.state->moment_results.set(std::move(stored));
  RelayRun run;
  run.rss_start = rss_kib("VmRSS:");
  double cpu0 = cpu_seconds();
  auto t0 = Clock::now();
  pid_t pid = fork_writer(out[1], err[1], lines, per_second, auto_preset);
  ::close(out[1]);
  ::close(err[1]);
  vl::ClipJob job;
  job.source = "/Volumes/Shoot/A1.mov";
  auto previews = std::make_shared<vl::PreviewRequestList>();
  auto tail = std::make_shared<vl::StderrTail>();
  std::thread o(vl::engine_stdout_pump, std::ref(app), job, app.state, previews, out[0], nullptr);
  std::thread e(vl::engine_stderr_pump, std::ref(app), job.source, std::nullopt, tail, err[0]);
  o.join();
  e.join();
  int status = 0;
  (void)vl::wait_child(pid, status);
  run.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  run.cpu = cpu_seconds() - cpu0;
  run.events = desktop->delivered;
  run.rss_end = rss_kib("VmRSS:");
  run.hwm_end = rss_kib("VmHWM:");
  return run;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  uint64_t lines = 200000;
  int rounds = 5;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::string(argv[i]) == "--lines") lines = std::stoull(argv[i + 1]);
    if (std::string(argv[i]) == "--rounds") rounds = std::stoi(argv[i + 1]);
  }
  CountingDesktop desktop;
  vl::App app;
  app.platform.desktop = &desktop;
  app.state = std::make_shared<vl::RuntimeState>();

  long hwm_before = rss_kib("VmHWM:");
  RelayRun fast = relay_run(app, lines, 0);
  uint64_t relayed = lines + lines / 10;
  std::printf("relay: %llu stdout + %llu stderr lines in %.3f s: %.0f lines/s, %.3f ms CPU per 1,000 lines, "
              "%llu events; peak RSS growth %ld KiB\n",
              static_cast<unsigned long long>(lines), static_cast<unsigned long long>(lines / 10), fast.seconds,
              relayed / fast.seconds, fast.cpu * 1000.0 / (relayed / 1000.0),
              static_cast<unsigned long long>(fast.events), fast.hwm_end - hwm_before);
  RelayRun paced = relay_run(app, 30000, 10000);
  std::printf("relay at 10,000 lines/s for %.1f s: RSS %ld KiB at start, %ld KiB at end\n", paced.seconds,
              paced.rss_start, paced.rss_end);
  std::vector<vl::MomentResult> stored;
  for (int i = 0; i < 10000; ++i) {
    vl::MomentResult row;
    row.file = "/Volumes/Shoot/Day " + std::to_string(i % 7) + "/S" + std::to_string(i / 3) + ".mov";
    row.moment = std::string(1, static_cast<char>('A' + i % 3));
    row.auto_choice = vl::AutoChoice{"property", "balanced property", false};
    stored.push_back(std::move(row));
  }
  const uint64_t stored_lines = 20000;
  RelayRun many = relay_run(app, stored_lines, 0, std::move(stored));
  uint64_t many_relayed = stored_lines + stored_lines / 10;
  std::printf("relay with 10,000 stored results: %llu lines in %.3f s: %.2f us per line, %.2f us CPU per line\n",
              static_cast<unsigned long long>(many_relayed), many.seconds, many.seconds * 1e6 / many_relayed,
              many.cpu * 1e6 / many_relayed);

  // Wrapper overhead against the bare command.
  std::string scratch = vlbench::job_scratch_dir("relay");
  std::string stage = vlbench::stage_dir();
  std::string clip = scratch + "/one-second.mp4";
  if (!vlbench::make_test_clip(stage + "/vl-analysis", "testsrc2=s=640x360:r=25:d=1", clip)) {
    std::fprintf(stderr, "could not make the clip\n");
    return 1;
  }
  setenv("VL_PORTABLE_PATHS", "0", 1);
  vl::ToolPaths tools{stage + "/velloran", stage + "/vl-analysis", stage + "/vl-render", stage + "/vl-probe"};
  vl::BatchSettings settings = vl::default_batch_settings();
  settings.output_mode = "xml";
  vl::ClipJob job;
  job.source = clip;
  job.media.fps = 25;
  std::vector<double> wrapped, direct;
  for (int r = 0; r < rounds; ++r) {
    // Fresh folders, so neither run finds the other's analysis cache.
    std::string root = scratch + "/wrapped-" + std::to_string(r);
    std::string direct_root = scratch + "/direct-" + std::to_string(r);
    (void)vl::make_folders(root + "/data");
    (void)vl::make_folders(direct_root + "/data");
    vl::EngineRunRequest request;
    request.settings = settings;
    request.job = job;
    request.app = &app;
    request.run_root = root;
    request.tools = tools;
    request.state = app.state;
    auto t0 = Clock::now();
    auto outcome = vl::run_engine_child(std::move(request));
    wrapped.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    if (!outcome.success) std::fprintf(stderr, "wrapped run failed\n");

    std::vector<std::string> argv_direct = {"--engine-child"};
    vl::EngineArgsInputs inputs;
    inputs.run_root = direct_root;
    inputs.report_number = 100000 + static_cast<uint64_t>(r);
    auto args = vl::build_engine_args(settings, job, inputs);
    argv_direct.insert(argv_direct.end(), args.begin(), args.end());
    vl::SpawnOptions options;
    options.new_process_group = true;
    options.extra_env = {"VELLORAN_CACHE_DIR=" + direct_root + "/data/analysis-cache", "FFMPEG=" + tools.analysis,
                         "FFPROBE=" + tools.probe, "FFMPEG_ENC=" + tools.render};
    t0 = Clock::now();
    auto pid = vl::spawn_tool(tools.exe, argv_direct, {-1, -1, -1}, options);
    int status = 0;
    if (pid) (void)vl::wait_child(*pid, status);
    direct.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  std::printf("engine child, 1-second clip, dry run: wrapped %.1f ms, direct %.1f ms (medians of %d): "
              "%.1f ms extra per clip\n",
              median(wrapped), median(direct), rounds, median(wrapped) - median(direct));
  return 0;
}

// Premiere Pro detection, the headless watchdog and the headless quit.
#include <chrono>
#include <cstdio>
#include <string_view>
#include <thread>
#include <unistd.h>

#include "core/app.h"
#include "panel/window_events.h"
#include "panel/panel.h"
#include "base/utf8.h"
#include "base/files.h"
#include "jobfiles/worker_client.h"

namespace vl {

namespace {

constexpr std::string_view kBundleMarker = ".app/Contents/MacOS/";
constexpr std::string_view kPremiereName = "Adobe Premiere Pro";
constexpr int64_t kWatchIntervalMs = 5000;

}  // namespace

bool is_premiere_executable(const std::string& path) {
  std::string_view line = trim_unicode_space(path);
  size_t at = line.find(kBundleMarker);
  if (at == std::string_view::npos) return false;
  // The executable's name and the bundle's name (without ".app") must both begin with it.
  std::string_view executable = line.substr(at + kBundleMarker.size());
  if (!executable.starts_with(kPremiereName)) return false;
  std::string_view before = line.substr(0, at);
  size_t slash = before.rfind('/');
  std::string_view bundle = slash == std::string_view::npos ? before : before.substr(slash + 1);
  return bundle.starts_with(kPremiereName);
}

bool premiere_is_running(App& app) {
  auto paths = app.platform.processes->executable_paths();
  // A list we cannot read counts as Premiere Pro running: never quit on a failed look.
  if (!paths) return true;
  for (const auto& path : *paths)
    if (is_premiere_executable(path)) return true;
  return false;
}

bool premiere_watch_step(App& app, PremiereWatch& watch) {
  if (premiere_is_running(app)) {
    watch.misses = 0;
    watch.seen = true;
  } else {
    ++watch.misses;
  }
  if (!headless_mode.load() || main_window_shown.load()) return false;
  if (!watch.seen || watch.misses < 2) return false;
  if (app.state->running_engines.load() != 0) return false;
  auto lock = app.state->batch_jobs.lock();
  return app.state->batch_jobs.value.empty();
}

void headless_premiere_watchdog(App& app) {
  PremiereWatch watch;
  while (true) {
    app.platform.clock->sleep_ms(kWatchIntervalMs);
    if (premiere_watch_step(app, watch)) {
      (void)write_all_fd(2, "Velloran: Premiere quit, closing headless app\n");
      quit_headless_app(app);
    }
  }
}

void quit_headless_app(App& app) {
  if (!request_exit(app)) {
    end_portability_workers();
    std::fflush(stdout);
    std::fflush(stderr);
    ::_exit(0);
  }
  // The main loop now ends the process; this thread has nothing left to do.
  while (true) std::this_thread::sleep_for(std::chrono::hours(1));
}

}  // namespace vl

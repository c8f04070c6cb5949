#include "panel/window_events.h"

#include <thread>

#include "core/app.h"
#include "core/events.h"
#include "panel/panel.h"

namespace vl {

std::atomic<bool> main_window_shown{false};
std::atomic<bool> headless_mode{false};
std::atomic<bool> quit_requested{false};

namespace {

// Body of the exit-wait thread: the process ends once the exports pending at the first exit
// request are done (the one being written and the one queued then), at the latest about 600
// seconds after that request. Saves that keep coming meanwhile are on disk already; their
// exports are not waited for (the next open finds them stale and writes them again), so the
// quit comes a few seconds after the export in flight, well inside a desktop's shutdown grace.
void quit_after_exports(App& app, int64_t requested_ms, uint64_t finished_target) {
  (void)wait_for_exports_idle(app, app.state->exports_monitor, requested_ms, finished_target);
  quit_headless_app(app);
}

}  // namespace

// Every step is best effort: the desktop forms ignore their own failures.
void show_main_window(App& app) {
  platform::Desktop& desktop = *app.platform.desktop;
  desktop.set_activation_policy(platform::ActivationPolicy::regular);
  desktop.unhide_app();
  if (desktop.has_window()) {
    desktop.show_window();
    desktop.unminimize_window();
    desktop.focus_window();
  }
}

void enter_headless(App& app) {
  headless_mode = true;
  main_window_shown = false;
  platform::Desktop& desktop = *app.platform.desktop;
  if (desktop.has_window()) desktop.hide_window();
  desktop.set_activation_policy(platform::ActivationPolicy::accessory);
}

bool handle_close_request(App& app) {
  if (premiere_is_running(app)) {
    enter_headless(app);
    return false;
  }
  return true;
}

void handle_reopen(App& app) {
  main_window_shown = true;
  show_main_window(app);
}

bool handle_exit_request(App& app) {
  if (!app.state) return true;
  ExportsMonitor& monitor = app.state->exports_monitor;
  bool pending;
  uint64_t finished_target;
  {
    std::lock_guard<std::mutex> lock(monitor.mutex);
    pending = monitor.pending();
    finished_target = monitor.finished_when_pending_done();
  }
  if (!pending) return true;
  // A second request always goes through.
  if (quit_requested.exchange(true)) return true;
  // The limit counts from the request, not from whenever the thread gets to run.
  const int64_t requested_ms = app.platform.clock->now_ms();
  // No page yet is fine: the wait starts anyway.
  (void)emit_event(app, Event::exports_state, nlohmann::ordered_json{{"state", "writing"}, {"quitting", true}});
  std::thread([&app, requested_ms, finished_target] { quit_after_exports(app, requested_ms, finished_target); }).detach();
  return false;
}

bool request_exit(App& app) {
  platform::Desktop* desktop = app.platform.desktop;
  if (desktop == nullptr) return false;
  desktop->post_to_main([&app, desktop] {
    if (handle_exit_request(app)) desktop->quit(0);
  });
  return true;
}

}  // namespace vl

#include "app/run_app.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

#include <fmt/format.h>

#include "core/app.h"
#include "app/boot.h"
#include "app/dispatcher.h"
#include "panel/window_events.h"
#include "batch/controls.h"
#include "core/log.h"
#include "jobfiles/worker_client.h"
#include "mediatools/job_guards.h"
#include "mediatools/sidecar.h"
#include "panel/panel.h"
#include "panel/ramp_jobs.h"
#include "batch/panel_ramp_runner.h"
#include "base/result.h"
#include "base/writer.h"

namespace vl {

namespace {

using SteadyClock = std::chrono::steady_clock;

// Nanoseconds of the steady clock at the process start instant; 0 while unset.
std::atomic<int64_t> g_process_start_ns{0};

int64_t steady_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(SteadyClock::now().time_since_epoch())
      .count();
}

int64_t whole_ms_since(SteadyClock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - start).count();
}

[[noreturn]] void end_process(int status) {
  // A portability worker still running (a read that the quit cut short) is ended with its
  // result file, or it would write that file after we are gone.
  end_portability_workers();
  std::fflush(stdout);
  std::fflush(stderr);
  // Detached threads (watchdog, pools, the panel service) may still run: end without static
  // destructors so none of them races the teardown.
  _exit(status);
}

// The panel steps of start-up: the settings file, the location, then start or record. A location
// that cannot be worked out starts and records nothing (the app starts without the service).
void start_panel_at_launch(App& app) {
  // Settings that cannot be read fail safe: the network service stays off and the user hears
  // why, once (the file is set aside and a new one says off).
  auto read = read_panel_service_config();
  std::optional<std::string> damaged;
  PanelServiceConfig config;
  if (read) {
    config = *read;
  } else {
    config.enabled = false;
    damaged = set_damaged_panel_settings_aside(read.error());
    print_stderr_line(fmt::format("Velloran: {}", *damaged));
  }
  auto requested = panel_ramps_folder(config.output_dir);
  auto relink_cache = relink_cache_dir();
  Result<PanelRampsFolders> folders = err(std::string());
  if (requested && relink_cache) folders = ensure_private_panel_ramps(*requested, *relink_cache);
  if (!requested || !relink_cache || !folders) {
    std::string why = !requested ? requested.error() : !relink_cache ? relink_cache.error() : folders.error();
    print_stderr_line(fmt::format("Velloran: Premiere panel service not started: {}", why));
    return;
  }
  if (config.enabled) {
    Status started = start_panel_service(app, *folders);
    if (!started) {
      record_panel_without_service(app, true, *folders, started.error());
      print_stderr_line(fmt::format("Velloran: Premiere panel service did not start: {}", started.error()));
    }
  } else {
    record_panel_without_service(app, false, *folders, damaged);
  }
}

}  // namespace

void mark_process_start() {
  int64_t unset = 0;
  g_process_start_ns.compare_exchange_strong(unset, steady_ns());
}

int64_t process_elapsed_ms() {
  int64_t start = g_process_start_ns.load();
  if (start == 0) return 0;
  return (steady_ns() - start) / 1000000;
}

void open_from_tray(App& app, const std::string& item_id) {
  if (item_id != "tray-open") return;
  main_window_shown = true;
  show_main_window(app);
}

void queue_fit_clips_command(App& app, bool pressed) {
  if (!pressed) return;
  nlohmann::ordered_json command = {{"command", "fit-clips"}};
  (void)enqueue_panel_command(app, std::move(command));
}

Status setup_app(App& app) {
  const auto setup_start = SteadyClock::now();

  // The probe program beside the executable; a missing one only costs the media facts of
  // timeline imports (the resolver has written its reason).
  if (auto probe = resolve_sidecar_tool(app, "vl-probe")) set_probe_location_once(*probe);

  RuntimeState& state = *app.state;
  const auto panel_start = SteadyClock::now();

  start_panel_at_launch(app);

  spawn_panel_ramp_runner(app);

  print_stderr_line(fmt::format("startup-native: panel={}ms setup={}ms process={}ms", whole_ms_since(panel_start),
                                whole_ms_since(setup_start), process_elapsed_ms()));

  log_diagnostic_event(app, state, LogEventCode::SESSION_STARTED);

  // Only an argument equal to the ten bytes "--headless" counts; arguments that are not valid
  // UTF-8 are compared as bytes and simply are not the switch.
  bool headless = false;
  for (const auto& arg : app.args) {
    if (arg == "--headless") headless = true;
  }
  if (headless) {
    enter_headless(app);
    print_stderr_line("Velloran: started headless by the Premiere panel");
  } else {
    show_main_window(app);
  }

  // Acts only while headless with no window shown, so it runs in both cases.
  std::thread([&app] { headless_premiere_watchdog(app); }).detach();

  std::string error;
  if (!app.platform.tray->create(
          "velloran", "Velloran", "tray-open", "Open Velloran",
          [&app](const std::string& item_id) { open_from_tray(app, item_id); }, &error)) {
    print_stderr_line(fmt::format("Velloran: menu-bar item unavailable: {}", error));
  }

  error.clear();
  if (!app.platform.shortcut->register_shortcut(
          "Cmd+Option+A", [&app](bool pressed) { queue_fit_clips_command(app, pressed); }, &error)) {
    print_stderr_line(fmt::format("Velloran: could not register the Cmd+Option+A global shortcut: {}", error));
  }
  return {};
}

void run_app(platform::Platform& platform, std::vector<std::string> args,
             const std::function<void(App&)>& started) {
  mark_process_start();
  print_stderr_line(fmt::format("startup-native: run={}ms", process_elapsed_ms()));

  std::string init_error;
  if (!platform.desktop->init(&init_error)) {
    print_stderr_line("Velloran failed to start: cannot open display");
    end_process(1);
  }

  // Lives until the process ends (which never runs destructors).
  App* app = new App;
  app->platform = platform;
  app->state = create_runtime_state(*platform.entropy);
  app->args = std::move(args);
  app->dispatcher = new Dispatcher(*app);

  platform::WindowConfig config;
  config.title = "Velloran v" VL_APP_VERSION;
  for (const auto& arg : app->args) {
    if (arg == "--automation") config.automation = true;
  }
  platform::DesktopHooks hooks;
  hooks.on_invoke = [app](const std::string& cmd, const nlohmann::json& call_args, platform::ReplyFn reply) {
    app->dispatcher->invoke(cmd, call_args, std::move(reply));
  };
  hooks.on_page_finished = [app] { inject_frontend(*app); };
  hooks.on_close_request = [app] { return handle_close_request(*app); };
  hooks.on_exit_requested = [app] { return handle_exit_request(*app); };
  hooks.on_reopen = [app] { handle_reopen(*app); };
  platform.desktop->create_window(config, std::move(hooks));

  Status setup = setup_app(*app);
  if (!setup) {
    print_stderr_line(fmt::format("Velloran failed to start: {}", setup.error()));
    end_process(1);
  }
  if (started) started(*app);

  int status = platform.desktop->run_loop();
  // The quit is decided: engines run in their own process groups and would go on rendering into
  // the job after us. They are told to stop; quitting does not wait for them.
  terminate_running_engines(*app->state);
  end_process(status);
}

}  // namespace vl

#pragma once
// The Premiere panel service as the shell needs it at start-up: settings, folders, status,
// the pending-command queue, Premiere detection, the headless watchdog and the headless quit.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/command.h"
#include "panel/panel_state.h"
#include "base/result.h"

namespace vl {

struct App;
struct RuntimeState;

// app_support_dir() with its error wrapped as "App support folder unavailable: {}".
Result<std::string> resolve_app_support_dir();
// premiere-panel-service-settings.json in the application-support folder; any problem gives
// the defaults (enabled, no output folder).
PanelServiceConfig read_panel_service_config();
// The same rules for a settings file at the given path.
PanelServiceConfig read_panel_service_config_at(const std::string& path);
// The settings file's bytes: {"enabled":…,"outputDir":…} written compactly in that order.
std::string panel_service_config_json(const PanelServiceConfig& config);
// Saves the settings file in the application-support folder (created when missing): the bytes go
// to a new temporary file beside it, are synced and renamed over it, so a crash or a full disk
// leaves the previous file whole. The system's error text on failure.
Status write_panel_service_config(const PanelServiceConfig& config);
// <app support>/premiere-panel-service.json
Result<std::string> panel_discovery_file_path();
// The configured output folder, else <app support>/Panel Ramps (app support checked either way).
Result<std::string> panel_ramps_folder(const std::optional<std::string>& output_dir);

struct PanelRampsFolders {
  std::string effective;   // the folder rendering uses
  std::string requested;   // the configured or default folder
  std::optional<std::string> notice;
};
// The folder rendering uses for the requested Panel Ramps folder: with portable paths on and the
// folder in a shared or cloud folder, <relink cache>/panel-ramps/<sha256 of its canonical path>
// (created), with a notice; otherwise the requested folder itself.
Result<PanelRampsFolders> ensure_private_panel_ramps(const std::string& requested,
                                                      const std::string& relink_cache);
// Starts the local HTTP service; the error text when it cannot (start-up records it).
Status start_panel_service(App& app, const PanelServiceConfig& config, const PanelRampsFolders& folders);
// Replaces the body of start_panel_service (the test driver's stand-in for the service); an
// empty function restores the built-in body.
using PanelServiceStarter = std::function<Status(App&, const PanelServiceConfig&, const PanelRampsFolders&)>;
void set_panel_service_starter(PanelServiceStarter starter);
// The panel ramp-job task (runs for the life of the process).
void run_panel_ramp_job(App& app);
// A copy of the status under the panel-state lock, and its JSON record
// {enabled, running, port, discoveryFile, outputDir, connected, notice, error}.
PanelStatus panel_status_snapshot(RuntimeState& state);
nlohmann::ordered_json panel_status_json(const PanelStatus& status);
// Queues the command for the panel with "id" (the next id) and "target": "panel" set in it and
// the time of queueing (app.platform.clock); drops commands 10 s old or older; keeps at most
// 256 (the oldest go). Returns the id.
uint64_t enqueue_panel_command(App& app, nlohmann::ordered_json command);
// Removes every queued command with the id; whether the queue became shorter.
bool acknowledge_panel_command(App& app, uint64_t id);
// Command body (asynchronous): queues "reload-panel" for the panel and waits up to 10 s,
// checking every 100 ms, for the panel to acknowledge it; answers whether it did.
Outcome recover_panel(App& app, const CallArgs& args);
// Whether one of the executable paths is Premiere Pro's (the rule of the process check).
bool is_premiere_executable(const std::string& path);
// Premiere Pro among the running processes; true when the list cannot be read.
bool premiere_is_running(App& app);
// What the watchdog remembers between its checks.
struct PremiereWatch {
  int misses = 0;     // consecutive checks without Premiere Pro
  bool seen = false;  // Premiere Pro was found at least once
};
// One check of the watchdog: asks premiere_is_running, updates the watch and answers whether
// the headless app should quit now.
bool premiere_watch_step(App& app, PremiereWatch& watch);
// Thread body: every 5 s one check; quits a headless app once Premiere Pro has quit.
void headless_premiere_watchdog(App& app);
// Posts an exit request to the main loop; when that cannot be done, flushes and exits 0.
[[noreturn]] void quit_headless_app(App& app);

}  // namespace vl

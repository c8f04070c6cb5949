#pragma once
// The Premiere panel service as the rest of the app sees it: settings, folders, start and stop,
// status, the pending-command queue, learned hotkeys, ramp orders, project caches, Premiere
// detection, the headless watchdog and the headless quit.
#include <cstdint>
#include <optional>
#include <variant>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/command.h"
#include "base/result.h"
#include "core/panel_state.h"

namespace vl {

struct App;
struct RuntimeState;
struct RecentJobsRegistry;

// ---- service: settings, folders, start, status ----

// app_support_dir() with its error wrapped as "App support folder unavailable: {}".
Result<std::string> resolve_app_support_dir();
// premiere-panel-service-settings.json in the application-support folder: the defaults
// (enabled, no output folder) when there is no file (or no folder to hold one), else the file's
// settings. A file that is damaged (not a readable regular file under 64 KiB, not valid JSON, a
// member given twice or of the wrong type) is an error: a clause saying what is wrong with it.
Result<PanelServiceConfig> read_panel_service_config();
// The same rules for a settings file at the given path.
Result<PanelServiceConfig> read_panel_service_config_at(const std::string& path);
// A damaged settings file (the clause of read_panel_service_config) fails safe: it is set aside
// as "<name>.damaged-<stamp>" and a new file says the service is off. The sentence to tell the
// user.
std::string set_damaged_panel_settings_aside(const std::string& reason);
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
// n random bytes as 2n lower-case hex digits, or "Secure random token unavailable: {}".
Result<std::string> secure_random_token(size_t n);
// Binds 127.0.0.1 on a port the system chooses, makes a fresh token, publishes the discovery
// file (0600), records the status and starts the loop; the error text when it cannot.
Status start_panel_service(App& app, const PanelRampsFolders& folders);
// Stops the service: raises the generation, forgets the contact, removes the discovery file and
// records the folders with enabled false.
void stop_panel_service(App& app, const PanelRampsFolders& folders);
// Records the folders (and the failure) of a service that start-up did not start.
void record_panel_without_service(App& app, bool enabled, const PanelRampsFolders& folders,
                                  const std::optional<std::string>& error);
// Only the folders of a running service change.
void record_panel_folders(App& app, const PanelRampsFolders& folders);
// A copy of the status out of its lock, and its JSON record
// {enabled, running, port, discoveryFile, outputDir, connected, notice, error}.
PanelStatus panel_status_snapshot(RuntimeState& state);
nlohmann::ordered_json panel_status_json(const PanelStatus& status);

// ---- pending commands, hotkeys, recovery ----

// Queues the command for the panel (target "panel") and answers its id; drops entries 10 s old
// or older and keeps at most 256 (the oldest go).
uint64_t enqueue_panel_command(App& app, nlohmann::ordered_json command);
// The oldest live command for the consumer with "id" and "target" set in it, or {"command":null}.
nlohmann::json take_pending_command(App& app, const std::string& consumer);
// Removes every queued command with the id; whether the queue became shorter.
bool acknowledge_panel_command(App& app, uint64_t id);
// Command body (asynchronous): queues "reload-panel" for the panel and waits up to 10 s,
// checking every 100 ms, for the panel to acknowledge it; answers whether it did.
Outcome recover_panel(App& app, const CallArgs& args);
// Replaces the learned hotkeys with the chords; answers {"failed": […], "registered": […]}.
// Never called on the main thread (it waits for it).
nlohmann::json register_learned_hotkeys(App& app, const std::vector<std::string>& chords);
// The handler of a learned hotkey: a press queues {"chord", "type": "hotkey"}.
void on_learned_hotkey(App& app, const std::string& chord, bool pressed);

// ---- ramp orders ----

// Nothing, or the 400 message of the first rule the order breaks.
std::optional<std::string> validate_ramp_job(const RampJobRequest& request);
// Records a queued job and answers its id, or the random source's message.
Result<std::string> enqueue_ramp_job(RuntimeState& state, RampJobRequest request);
// The id in a status path: every leading "/v1/ramp-jobs/" removed.
std::string ramp_job_id_from_path(const std::string& path);
struct RampJobSnapshot {
  std::string state;
  std::vector<std::string> outputs;
  std::optional<std::string> error;
  std::optional<std::string> notice;
};
std::optional<RampJobSnapshot> ramp_job_snapshot(RuntimeState& state, const std::string& id);
// {error?, notice?, outputs, state}
nlohmann::json panel_ramp_job_status(const RampJobSnapshot& snapshot);

// The recent-jobs registry with every entry marked missing or present and its labels refreshed,
// written back before it is returned; a damaged registry set aside on the way is told to the
// window as a batch warning.
Result<RecentJobsRegistry> panel_recent_manifests(App& app);
// Command body: the refreshed registry {version, jobs} for the page.
Outcome recent_manifests(App& app, const CallArgs& args);

// ---- project caches ----

struct PanelFailure {
  uint16_t status = 400;
  std::string message;
};
// The canonical project folder holding an imported manifest, or the 400 refusal.
std::variant<std::string, PanelFailure> resolve_panel_project_folder(const std::string& output_dir);
// {analysisBytes, projectDataBytes, rememberedBytes}
nlohmann::json project_cache_sizes(const std::string& folder);
// Clears one kind ("remembered" or "analysis"); the bytes freed, or the failure.
std::variant<uint64_t, PanelFailure> panel_clear_project_cache(RuntimeState& state, const std::string& folder,
                                                               const std::string& kind);

// ---- Premiere Pro, headless ----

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

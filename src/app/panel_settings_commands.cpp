#include "app/panel_settings_commands.h"

#include <unistd.h>

#include "app/app.h"
#include "mediatools/job_guards.h"
#include "panel/panel.h"
#include "base/utf8.h"
#include "sessions/paths.h"

namespace vl {

namespace {

// Records a configuration and its folders in the panel state (the caller holds the lock).
void record_configuration(PanelState& panel, const PanelServiceConfig& config, const PanelRampsFolders& folders) {
  panel.config = config;
  panel.ramps_folder = folders.effective;
  panel.requested_ramps_folder = folders.requested;
  panel.status.output_dir = folders.requested;
  panel.status.notice = folders.notice;
}

}  // namespace

Outcome panel_service_status(App& app, const CallArgs&) {
  return Outcome::value_of(panel_status_json(panel_status_snapshot(*app.state)));
}

Outcome configure_panel_service(App& app, const CallArgs& args) {
  RuntimeState& state = *app.state;
  PanelServiceConfig config;
  config.enabled = args.boolean("enabled");
  if (auto given = args.opt_text("outputDir")) {
    auto resolved = resolve_existing_path(*given, "Panel output folder");
    if (!resolved) return Outcome::fail(resolved.error());
    if (!stat_is_folder(*resolved)) return Outcome::fail("Panel output folder is not a folder.");
    if (!trim_unicode_space(*resolved).empty()) {
      if (resolved->front() != '/') return Outcome::fail("Panel Ramps output folder must be an absolute path.");
      config.output_dir = *resolved;
    }
  }

  auto requested = panel_ramps_folder(config.output_dir);
  if (!requested) return Outcome::fail(requested.error());
  auto relink_cache = relink_cache_dir();
  if (!relink_cache) return Outcome::fail(relink_cache.error());
  auto folders = ensure_private_panel_ramps(*requested, *relink_cache);
  if (!folders) return Outcome::fail(folders.error());

  if (Status saved = write_panel_service_config(config); !saved) return Outcome::fail(saved.error());

  if (config.enabled) {
    bool running = false;
    {
      auto lock = state.panel_state.lock();
      PanelState& panel = state.panel_state.value;
      running = panel.status.port.has_value();
      // A running service keeps its port and token; only its folders change.
      if (running) record_configuration(panel, config, *folders);
    }
    if (!running) {
      if (Status started = start_panel_service(app, config, *folders); !started) return Outcome::fail(started.error());
    }
  } else {
    {
      auto lock = state.panel_state.lock();
      PanelState& panel = state.panel_state.value;
      ++panel.service_generation;  // the listener sees the change and stops
      panel.status.port.reset();
    }
    // A discovery file that cannot be removed is left; no service answers behind it.
    if (auto discovery = panel_discovery_file_path()) (void)::unlink(discovery->c_str());
    auto lock = state.panel_state.lock();
    PanelState& panel = state.panel_state.value;
    record_configuration(panel, config, *folders);
    panel.status.enabled = false;
    panel.status.running = false;
    panel.status.port.reset();
    panel.status.discovery_file.reset();
    panel.status.error.reset();
    panel.status.notice.reset();
    panel.status.connected = false;
  }
  return Outcome::value_of(panel_status_json(panel_status_snapshot(state)));
}

}  // namespace vl

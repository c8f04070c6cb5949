/*
 * Reports the panel service's status and applies the user's on/off choice with its output folder.
 * configure_panel_service checks the given folder, prepares the panel folders, saves the settings
 * and only then touches the service, so a refused folder changes neither the saved settings nor
 * the service. Both commands dereference app.state, which must be set before they run.
 */
#include "app/panel_settings_commands.h"

#include <unistd.h>

#include "core/app.h"
#include "mediatools/job_guards.h"
#include "panel/panel.h"
#include "base/utf8.h"
#include "core/paths.h"

namespace vl {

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
    if (Status named = require_utf8_name(*resolved, "render panel ramps into a folder"); !named) {
      return Outcome::fail(named.error());
    }
    // A blank path leaves output_dir at its default, as when no folder is given.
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

  // Saved before the service is started or stopped, so the choice stays on disk even when the
  // start below returns an error.
  if (Status saved = write_panel_service_config(config); !saved) return Outcome::fail(saved.error());

  if (config.enabled) {
    // A port in the status snapshot is what marks the service as running.
    bool running = state.panel_state.panel_status.snapshot().port.has_value();
    if (running) {
      // A running service keeps its port and token; only its folders change.
      record_panel_folders(app, *folders);
    } else if (Status started = start_panel_service(app, *folders); !started) {
      return Outcome::fail(started.error());
    }
  } else {
    stop_panel_service(app, *folders);
  }
  // Takes a new snapshot so the answer shows the state after the change.
  return Outcome::value_of(panel_status_json(panel_status_snapshot(state)));
}

}  // namespace vl

// The small handlers the router answers itself: identity, hotkeys, ramp orders and their status,
// the project-cache glue and the panel's diagnostic context.
#include "core/app.h"
#include "core/events.h"
#include "core/log.h"
#include "diagnostics/panel_context.h"
#include "panel/panel.h"
#include "panel/routes.h"

namespace vl {

namespace {

// The refusal text below repeats this number, so both change together; exactly 256 chords are
// accepted.
constexpr size_t kMaxHotkeys = 256;

}  // namespace

PanelReply panel_ping_reply() {
  return PanelReply::success(200, nlohmann::json{{"app", "Velloran"},
                                                 {"core", VL_CORE_VERSION},
                                                 {"ladybug", ladybug_enabled()},
                                                 {"version", VL_APP_VERSION}});
}

PanelReply panel_hotkeys_reply(App& app, const HotkeyRegistrationRequest& request) {
  if (request.chords.size() > kMaxHotkeys) return PanelReply::failure(400, "At most 256 hotkeys may be registered.");
  return PanelReply::success(200, register_learned_hotkeys(app, request.chords));
}

PanelReply panel_ramp_job_reply(App& app, RampJobRequest request) {
  // Checked before the job is queued, since the request is moved away there. A failed check is the
  // caller's 400, a failed enqueue a 500.
  if (auto refusal = validate_ramp_job(request)) return PanelReply::failure(400, *refusal);
  auto id = enqueue_ramp_job(*app.state, std::move(request));
  if (!id) return PanelReply::failure(500, id.error());
  // 202 means accepted, not finished; the id is what the status route takes.
  return PanelReply::success(202, nlohmann::json{{"jobId", *id}});
}

PanelReply panel_ramp_job_status_reply(App& app, const std::string& id) {
  auto snapshot = ramp_job_snapshot(*app.state, id);
  if (!snapshot) return PanelReply::failure(404, "Ramp job not found.");
  nlohmann::json status = panel_ramp_job_status(*snapshot);
  try {
    (void)status.dump();  // texts that are not UTF-8 cannot be sent
  } catch (const nlohmann::json::exception& e) {
    // dump() throws on invalid UTF-8 by default, so the trial run above, whose text is discarded,
    // turns such a job into a 500 here instead of passing on a value that cannot be serialised.
    return PanelReply::failure(500, e.what());
  }
  return PanelReply::success(200, std::move(status));
}

PanelReply panel_diagnostic_context_reply(App& app, std::string_view body) {
  if (!ladybug_enabled()) return PanelReply::failure(404, "Ladybug is disabled.");
  auto request = read_panel_diagnostic_request(body);
  if (!request) return PanelReply::failure(400, "Invalid panel diagnostic JSON.");
  // The limits are inclusive (128 reason codes pass, 129 do not) and are tested before the merge,
  // so an oversized request changes no stored context.
  if (request->recent_reason_codes.size() > 128 || request->last_operations.size() > 64 ||
      request->event_codes.size() > 128) {
    return PanelReply::failure(400, "Panel diagnostic context is too large.");
  }
  auto merged = merge_panel_diagnostic_context(request->panel_version, request->premiere_version,
                                               request->recent_reason_codes, request->last_operations);
  if (!merged) return PanelReply::failure(400, merged.error());
  // The counts in the reply come from the merged context, not from the lists in the request.
  const size_t operations = merged->last_operations.size();
  const size_t reasons = merged->recent_reason_codes.size();
  store_panel_diagnostic_context(*app.state, clone_panel_diagnostic_context(*merged));
  if (auto folder = diagnostics_dir()) {
    // Held until the loop ends, so reading the run id and appending the events under it form one
    // locked stretch; it is released before emit_event runs.
    auto guard = app.state->diagnostics.lock();
    const std::string run_id = app.state->diagnostics.value.run_id;
    for (const auto& name : request->event_codes) {
      // Names that map to no code are skipped without failing the request or being reported.
      if (auto code = log_event_code_from_name(name)) append_ladybug_event(*folder, run_id, *code);
    }
  }
  (void)emit_event(app, Event::ladybug_open, nlohmann::ordered_json{{"source", "panel"}});
  return PanelReply::success(200, nlohmann::json{{"merged", true},
                                                 {"operationCount", operations},
                                                 {"reasonCodeCount", reasons}});
}

PanelReply panel_project_cache_reply(App& app, std::string_view body, bool clear) {
  auto request = read_project_cache_request(body);
  if (!request) return PanelReply::failure(400, "Invalid project cache request.");
  auto resolved = resolve_panel_project_folder(request->output_dir);
  if (auto* refusal = std::get_if<PanelFailure>(&resolved)) return PanelReply::failure(refusal->status, refusal->message);
  // Refers into resolved, which must therefore outlive every use of folder below.
  const std::string& folder = std::get<std::string>(resolved);
  if (!clear) return PanelReply::success(200, project_cache_sizes(folder));
  // The status route ignores kind, so only clearing insists on it.
  if (!request->kind) return PanelReply::failure(400, "Cache kind is required.");
  auto cleared = panel_clear_project_cache(*app.state, folder, *request->kind);
  if (auto* refusal = std::get_if<PanelFailure>(&cleared)) return PanelReply::failure(refusal->status, refusal->message);
  // Measured after the clearing, so the sizes show what is left; the cleared byte count is added
  // beside them.
  nlohmann::json sizes = project_cache_sizes(folder);
  sizes["clearedBytes"] = std::get<uint64_t>(cleared);
  return PanelReply::success(200, std::move(sizes));
}

}  // namespace vl

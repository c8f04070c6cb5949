// The Premiere panel service and the window's run events: panel commands and state, the panel's
// ramp jobs and verification budget, exit, reopen, close, tray, shortcut and Premiere running.

#include <cstdint>
#include <string>
#include <utility>

#include "driver/driver.h"
#include "core/panel_state.h"
#include "panel/media.h"
#include "panel/panel.h"
#include "panel/ramp_jobs.h"
#include "panel/window_events.h"

namespace vl::driver {
namespace {

// Drives the panel service and the window from outside and reports their state as JSON. The panel
// operations work on the app's shared panel_state, taking the lock of the list they walk or
// change; a ramp job put in by panel_ramp_job_add can be read back with panel_ramp_job_get, which
// uses this converter. The window, tray and shortcut operations go through on_main to the
// recording platform and wait for its result where they report one. Exit is different: it is
// requested after the answer has been written.
ordered_json panel_ramp_job_json(const vl::PanelRampJob& job) {
  const auto& r = job.request;
  ordered_json request{{"sourcePath", r.source_path}, {"inSeconds", r.in_seconds},   {"outSeconds", r.out_seconds},
                       {"speed", r.speed},            {"speedFactor", r.speed_factor}, {"clock", optional_text(r.clock)},
                       {"conformFps", r.conform ? ordered_json(r.conform->fps) : ordered_json(nullptr)},
                       {"outputDir", optional_text(r.output_dir)}};
  // Source path and in and out points appear twice on purpose of the data: the job stores its own
  // values beside those of its request, and both are shown as stored.
  return ordered_json{{"id", job.id},
                      {"label", job.label},
                      {"request", request},
                      {"sourcePath", job.source_path},
                      {"inSeconds", job.in_seconds},
                      {"outSeconds", job.out_seconds},
                      {"stagedOutputs", job.staged_outputs},
                      {"status", job.status},
                      {"outputs", job.outputs},
                      {"skipNotes", job.skip_notes},
                      {"stagingDir", optional_text(job.staging_dir)},
                      {"publishDir", optional_text(job.publish_dir)},
                      {"jobLog", optional_text(job.job_log)},
                      {"error", optional_text(job.error)},
                      {"notice", optional_text(job.notice)}};
}

}  // namespace

// ---- panel commands, state, ramp jobs and the verification budget ----

VL_DRIVER_FN("ack_panel_command", [](App& app, RecordingPlatform&, const json& args) {
  // Requires an unsigned JSON number, so 7 is accepted while -1, 7.0 and "7" are refused before
  // the conversion to uint64_t.
  if (!args.is_object() || !args.contains("id") || !args["id"].is_number_unsigned()) {
    return needs("ack_panel_command", "id (a whole number)");
  }
  return Outcome::value_of(vl::acknowledge_panel_command(app, args["id"].get<uint64_t>()));
});

VL_DRIVER_FN("enqueue_panel_command", [](App& app, RecordingPlatform&, const json& args) {
  // Only the presence of command is checked; its content goes to the queue function unchanged, and
  // that function's result is the reply.
  if (!args.is_object() || !args.contains("command")) return needs("enqueue_panel_command", "command");
  return Outcome::value_of(vl::enqueue_panel_command(app, ordered_json(args["command"])));
});

// The queued panel commands, oldest first, as the panel receives them.
VL_DRIVER_FN("panel_commands", [](App& app, RecordingPlatform&, const json&) {
  ordered_json list = ordered_json::array();
  auto& commands = app.state->panel_state.pending_commands;
  // Held until the function returns, so the list cannot change under the loop by way of code that
  // takes the same lock.
  auto lock = commands.lock();
  for (const auto& pending : commands.value) {
    // The round trip through text makes a separate plain json copy, so adding id and target leaves
    // the queued command untouched. If the command has keys of those names, the queue's own values
    // replace them in the reply.
    json entry = json::parse(pending.command.dump());
    entry["id"] = pending.id;
    entry["target"] = pending.target;
    list.push_back(ordered_json(entry));
  }
  return Outcome::value_of(std::move(list));
});

VL_DRIVER_FN("panel_state", [](App& app, RecordingPlatform&, const json&) {
  vl::PanelState& panel = app.state->panel_state;
  // Readers still reading: those answered busy and about to end are not counted.
  size_t readers = 0;
  // With three readers of which one is marked evicted, the count is 2.
  for (const auto& reader : panel.readers.snapshot()) readers += reader.evicted->load() ? 0 : 1;
  // These figures are read one after another with no lock across them, so during traffic they may
  // belong to slightly different moments.
  return Outcome::value_of(ordered_json{{"serviceGeneration", panel.service_generation.load()},
                                        {"requestsInFlight", panel.requests_in_flight.load()},
                                        {"connectionsOpen", panel.connections_open.load()},
                                        {"readers", readers},
                                        {"learnedHotkeys", ordered_json(panel.learned_hotkeys.snapshot())}});
});

VL_DRIVER_FN("panel_ramp_job_add", [](App& app, RecordingPlatform&, const json& args) {
  auto id = text_arg(args, "id");
  if (!id) return needs("panel_ramp_job_add", "id");
  // Just the id and the optional staging directory are filled in; the other fields keep the
  // defaults of PanelRampJob.
  vl::PanelRampJob job;
  job.id = *id;
  job.staging_dir = text_arg(args, "stagingDir");
  // The job is complete before the lock is taken, so the lock covers no more than the append.
  auto guard = app.state->panel_state.ramp_jobs.lock();
  app.state->panel_state.ramp_jobs.value.push_back(std::move(job));
  return Outcome::null();
});

VL_DRIVER_FN("panel_ramp_job_get", [](App& app, RecordingPlatform&, const json& args) {
  auto id = text_arg(args, "id");
  if (!id) return needs("panel_ramp_job_get", "id");
  // Must be held until the JSON is built: job points at the stored entry, which is read field by
  // field below.
  auto guard = app.state->panel_state.ramp_jobs.lock();
  auto* job = vl::find_panel_ramp_job(*app.state, *id);
  // An unknown id is answered with null, not with an error.
  return job ? Outcome::value_of(panel_ramp_job_json(*job)) : Outcome::null();
});

// The panel's verification budget, held from outside a request: {cost} → granted.
VL_DRIVER_FN("verification_acquire", [](App& app, RecordingPlatform&, const json& args) {
  if (!args.contains("cost") || !args["cost"].is_number_unsigned()) return needs("verification_acquire", "cost");
  // Nothing here gives the slot back, so a granted one outlasts this request; verification_release
  // is the counterpart.
  return Outcome::value_of(vl::acquire_verification_slot(*app.state, args["cost"].get<uint64_t>()));
});

VL_DRIVER_FN("verification_release", [](App& app, RecordingPlatform&, const json&) {
  vl::release_verification_slot(*app.state);
  return Outcome::null();
});

// ---- the window's run events ----

VL_DRIVER_FN("request_exit", [](App& app, RecordingPlatform&, const json&) {
  // Posted once the answer is out: with nothing pending the process ends at once.
  t_after_answer = [&app] { (void)vl::request_exit(app); };
  // The reply tells whether a desktop is present, not how the exit went. The callback is
  // thread-local and runs on this request's thread before the request is counted as finished, so
  // the end of input cannot stop the loop ahead of it.
  return Outcome::value_of(app.platform.desktop != nullptr);
});

VL_DRIVER_FN("reopen", [](App&, RecordingPlatform& rec, const json&) {
  on_main(rec, [&rec] { rec.desktop.reopen(); });
  return Outcome::null();
});

VL_DRIVER_FN("window_close_request", [](App&, RecordingPlatform& rec, const json&) {
  // A window that stays open is a normal result, reported as closed false and not as an error.
  bool closed = on_main(rec, [&rec] { return rec.desktop.close_request(); });
  return Outcome::value_of(ordered_json{{"closed", closed}});
});

VL_DRIVER_FN("tray_menu", [](App&, RecordingPlatform& rec, const json& args) {
  if (!args.is_object() || !args.contains("id") || !args["id"].is_string()) {
    return needs("tray_menu", "id (a string)");
  }
  std::string id = args["id"].get<std::string>();
  // The id is captured by value, and the result of choose decides between a null reply and the
  // error.
  bool chosen = on_main(rec, [&rec, id] { return rec.tray.choose(id); });
  return chosen ? Outcome::null() : Outcome::fail("no menu-bar item was created");
});

// {state: "pressed" | "released", shortcut (default "Cmd+Option+A")}: the recording
// shortcut layer delivers the event to the handlers registered for that shortcut.
VL_DRIVER_FN("shortcut", [](App&, RecordingPlatform& rec, const json& args) {
  // Missing or non-text input becomes an empty string, which the check below refuses along with
  // every other unknown state.
  std::string state = args.is_object() && args.contains("state") && args["state"].is_string()
                          ? args["state"].get<std::string>()
                          : "";
  if (state != "pressed" && state != "released") return needs("shortcut", "state \"pressed\" or \"released\"");
  std::string shortcut = text_arg(args, "shortcut").value_or("Cmd+Option+A");
  // Only two states get past the check, so false here means released.
  bool pressed = state == "pressed";
  bool done = on_main(rec, [&rec, pressed, shortcut] { return rec.shortcut.trigger(shortcut, pressed); });
  return done ? Outcome::null() : Outcome::fail("no global shortcut was registered for " + shortcut);
});

VL_DRIVER_FN("set_premiere_running", [](App&, RecordingPlatform& rec, const json& args) {
  bool running = false;
  if (!read_bool(args, "running", &running)) return needs("set_premiere_running", "running (true or false)");
  // Set directly on the recorded process list, without on_main as the window operations use.
  rec.processes.set_premiere_running(running);
  return Outcome::null();
});

}  // namespace vl::driver

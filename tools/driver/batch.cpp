// The batch runner: progress and its runtime, the engine's command line, one clip through an
// engine and its relay, the engine-count governor, the engine log and the engine diagnostic.

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <sodium.h>

#include "driver/driver.h"
#include "batch/clip_run.h"
#include "batch/engine_args.h"
#include "batch/engine_capacity.h"
#include "batch/engines_log.h"
#include "batch/governor.h"
#include "batch/queue_tables.h"
#include "batch/relay.h"
#include "core/pressure.h"
#include "base/files.h"
#include "mediatools/classify.h"
#include "mediatools/sidecar.h"

namespace vl::driver {
namespace {

// Raw bytes from base64 text (standard alphabet, padding allowed); none when it is not base64.
std::optional<std::string> base64_bytes(const json& value) {
  if (!value.is_string()) return std::nullopt;
  const std::string text = value.get<std::string>();
  // Base64 turns four characters into at most three bytes, so a buffer as long as the text is
  // always large enough: "QUJD" gets four bytes of room and fills three, "ABC". The resize after
  // decoding cuts the rest.
  std::string bytes(text.size(), '\0');
  size_t length = 0;
  // No characters to ignore and no end pointer are passed, so a stray character, a line break
  // included, makes sodium refuse the whole text instead of decoding the part before it.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(bytes.data()), bytes.size(), text.data(), text.size(),
                        nullptr, &length, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0) {
    return std::nullopt;
  }
  bytes.resize(length);
  return bytes;
}

// The writer side of a real pipe: the bytes go in from a thread of their own, then it closes.
int feed_pipe(std::string bytes, std::thread* writer) {
  int fds[2];
  // With O_CLOEXEC a program started meanwhile does not inherit the write end. An inherited copy
  // would hold the pipe open, and the reader would wait for an end of file that does not come. On
  // failure no thread is started and *writer stays empty.
  if (::pipe2(fds, O_CLOEXEC) != 0) return -1;
  *writer = std::thread([fd = fds[1], bytes = std::move(bytes)] {
    (void)vl::write_all_fd(fd, bytes);
    ::close(fd);
  });
  // The caller takes over the read end and has to join *writer. A pipe holds a limited amount, so
  // with long input the writer blocks until something reads from this end; joining it before a
  // reader runs could hang.
  return fds[0];
}

ordered_json preview_requests_json(const std::vector<vl::PreviewRequest>& requests) {
  ordered_json list = ordered_json::array();
  for (const auto& r : requests) {
    list.push_back(ordered_json{{"source", r.source}, {"moment", r.moment}, {"dest", r.dest}, {"kind", r.kind},
                                {"ramp", optional_text(r.ramp)}, {"pace", optional_text(r.pace)}});
  }
  return list;
}

// A sample in the replay's form: {pressure (level or null), swapUsed (bytes or null),
// cpu ({"idle":x}, {"load":x}, "warming-up" or "unavailable"), thermal (0–4)}.
vl::PressureSample sample_arg(const json& j) {
  vl::PressureSample s;
  if (!j.is_object()) return s;
  // Null, a negative number and a fraction all fail this test and are treated like a missing key:
  // the known flag and the level keep the values of a new sample.
  if (j.contains("pressure") && j["pressure"].is_number_unsigned()) {
    s.pressure_known = true;
    s.pressure_level = j["pressure"].get<uint8_t>();
  }
  if (j.contains("swapUsed") && j["swapUsed"].is_number_unsigned()) {
    s.swap_known = true;
    s.swap_used = j["swapUsed"].get<uint64_t>();
  }
  // A missing cpu is read as "unavailable". That text has no branch below, and neither has any
  // other unmatched form, so s.cpu then stays as the new sample has it.
  const json cpu = j.value("cpu", json("unavailable"));
  // When an object carries both keys, idle wins and load is not looked at.
  if (cpu.is_object() && cpu.contains("idle")) {
    s.cpu = {vl::CpuReading::Kind::IdlePercent, cpu["idle"].get<double>()};
  } else if (cpu.is_object() && cpu.contains("load")) {
    s.cpu = {vl::CpuReading::Kind::LoadAverage, cpu["load"].get<double>()};
  } else if (cpu == "warming-up") {
    s.cpu.kind = vl::CpuReading::Kind::WarmingUp;
  }
  s.thermal = j.value("thermal", 0);
  return s;
}

// Writes the form that sample_arg reads, so a reading of this machine can be put into a replay as
// a tick's sample: an idle share of 42.5 becomes {"idle":42.5}. An unknown pressure or swap figure
// is written as null, which sample_arg in turn takes as not known.
ordered_json sample_json(const vl::PressureSample& s) {
  ordered_json cpu;
  switch (s.cpu.kind) {
    case vl::CpuReading::Kind::IdlePercent: cpu = {{"idle", s.cpu.value}}; break;
    case vl::CpuReading::Kind::LoadAverage: cpu = {{"load", s.cpu.value}}; break;
    case vl::CpuReading::Kind::WarmingUp: cpu = "warming-up"; break;
    case vl::CpuReading::Kind::Unavailable: cpu = "unavailable"; break;
  }
  return ordered_json{{"pressure", s.pressure_known ? ordered_json(s.pressure_level) : ordered_json(nullptr)},
                      {"swapUsed", s.swap_known ? ordered_json(s.swap_used) : ordered_json(nullptr)},
                      {"cpu", cpu},
                      {"thermal", s.thermal}};
}

// "HH:MM" advanced by whole seconds, round the clock.
std::string clock_after(const std::string& start, int64_t seconds) {
  // Both start at 0, so a text that sscanf cannot read counts from midnight.
  int hours = 0, minutes = 0;
  std::sscanf(start.c_str(), "%d:%d", &hours, &minutes);
  // The sum is made in seconds, cut to whole minutes and wrapped at 1440 minutes. "23:59" plus 90
  // seconds is 86340 + 90 = 86430 seconds, or 1440 whole minutes, which wraps to 0 and prints
  // "00:00"; plus 59 seconds it is still minute 1439, "23:59".
  int64_t total = ((hours * 60 + minutes) * 60 + seconds) / 60 % (24 * 60);
  char text[8];
  std::snprintf(text, sizeof text, "%02d:%02d", static_cast<int>(total / 60), static_cast<int>(total % 60));
  return text;
}

}  // namespace

// ---- progress and the batch runtime ----

// {running}: the flag alone, as a running batch sets it.
VL_DRIVER_FN("set_batch_running", [](App& app, RecordingPlatform&, const json& args) {
  bool running = false;
  if (!read_bool(args, "running", &running)) return needs("set_batch_running", "running (true or false)");
  app.state->batch_running.store(running);
  return Outcome::null();
});

VL_DRIVER_FN("set_dock_progress", [](App& app, RecordingPlatform&, const json& args) {
  // The object test has to come first, because value() throws on anything else. The null default
  // makes a missing key fail the same number test as a value of the wrong type, so one refusal
  // covers both.
  if (!args.is_object() || !args.value("completed", json()).is_number_unsigned() ||
      !args.value("total", json()).is_number_unsigned()) {
    return needs("set_dock_progress", "completed and total");
  }
  vl::set_dock_progress(app, args["completed"].get<uint64_t>(), args["total"].get<uint64_t>());
  return Outcome::null();
});

// {path, pass, n}
VL_DRIVER_FN("update_batch_progress", [](App& app, RecordingPlatform&, const json& args) {
  auto path = text_arg(args, "path");
  // text_arg gives none when args is not an object, and the || then stops before value() is called
  // on it.
  if (!path || !args.value("pass", json()).is_number_unsigned() || !args.value("n", json()).is_number_unsigned()) {
    return needs("update_batch_progress", "path, pass and n");
  }
  vl::update_batch_progress(app, *path, args["pass"].get<unsigned>(), args["n"].get<uint64_t>());
  return Outcome::null();
});

VL_DRIVER_FN("announce_engine_count", [](App& app, RecordingPlatform&, const json& args) {
  if (!args.is_object() || !args.value("running", json()).is_number_unsigned() ||
      !args.value("ceiling", json()).is_number_unsigned()) {
    return needs("announce_engine_count", "running and ceiling");
  }
  vl::announce_engine_count(app, args["running"].get<uint64_t>(), args["ceiling"].get<uint64_t>());
  return Outcome::null();
});

VL_DRIVER_FN("reset_batch_runtime", [](App& app, RecordingPlatform&, const json&) {
  vl::reset_batch_runtime(app);
  return Outcome::null();
});

// ---- one clip through an engine: command line, clip run, relay ----

// {settings, job, runRoot} → {args}
VL_DRIVER_FN("build_engine_args", [](App& app, RecordingPlatform&, const json& args) {
  std::string error;
  // Settings left out are read as an empty object, and the settings reader decides whether that
  // will do. Its reason for refusing is not passed on: refused settings get the same "needs"
  // answer as a missing runRoot.
  auto settings = settings_arg(args.contains("settings") ? args["settings"] : json::object(), &error);
  auto run_root = text_arg(args, "runRoot");
  if (!settings || !run_root || !args.contains("job")) return needs("build_engine_args", "settings, job and runRoot");
  vl::ClipJob job = job_arg(args["job"]);
  // A ramp job works with settings of its own. When the job brought none, it takes the batch
  // settings of this call; settings it did bring are kept.
  if (job.panel_ramp_id && !job.settings) job.settings = *settings;
  return Outcome::value_of(
      ordered_json{{"args", vl::engine_args_for_run(*app.state, *settings, job, *run_root, nullptr)}});
});

// {source, relativeDir, settings, clipFolder, momentLabel?, panelRampId?, rampsOnly?, media?}
// → {success, skipped, elapsed}; events stream out meanwhile.
VL_DRIVER_FN("run_clip", [](App& app, RecordingPlatform&, const json& args) {
  std::string error;
  auto settings = settings_arg(args.contains("settings") ? args["settings"] : json::object(), &error);
  auto source = text_arg(args, "source");
  auto clip_folder = text_arg(args, "clipFolder");
  if (!settings || !source || !clip_folder) return needs("run_clip", "source, settings and clipFolder");
  // The job is read from one object: the media fields form the base and the keys of the call are
  // laid over them, so a source given in both places takes the call's value. A key given as null
  // also replaces the one in media.
  json job_fields = args.contains("media") && args["media"].is_object() ? args["media"] : json::object();
  for (const char* key : {"source", "relativeDir", "momentLabel", "panelRampId", "rampsOnly"}) {
    if (args.contains(key)) job_fields[key] = args[key];
  }
  vl::ClipJob job = job_arg(job_fields);
  // The key's absence alone starts the probe. Media given as null or as some other non-object
  // skips the probe too, and the job keeps its default media values.
  if (!args.contains("media")) {
    auto probe = vl::resolve_sidecar_tool(app, "vl-probe");
    if (!probe) return Outcome::fail(probe.error());
    auto media = vl::probe_media_streams(*probe, *source);
    if (!media) return Outcome::fail(media.error());
    job.media = *media;
  }
  // Unlike build_engine_args, this replaces settings the job already has, so a ramp clip runs with
  // exactly the settings of this call.
  if (job.panel_ramp_id) job.settings = *settings;
  auto tools = vl::locate_sidecar(app);
  if (!tools) return Outcome::fail(tools.error());
  // A clip that does not succeed still gives a value, with success false. The failures answered
  // above come from reading the arguments, finding the tools or probing the source, before the
  // clip is run.
  auto outcome = vl::run_clip_job(*settings, job, app, *tools, *clip_folder, app.state);
  return Outcome::value_of(
      ordered_json{{"success", outcome.success}, {"skipped", outcome.skipped}, {"elapsed", outcome.elapsed}});
});

// {job, settings, batchSettings, stdout, stderr} (outputs as base64 of raw bytes)
// → {previewRequests, stderrTail}; both pumps read real pipes.
VL_DRIVER_FN("relay_replay", [](App& app, RecordingPlatform&, const json& args) {
  auto out_bytes = base64_bytes(args.value("stdout", json("")));
  auto err_bytes = base64_bytes(args.value("stderr", json("")));
  if (!args.contains("job") || !out_bytes || !err_bytes) return needs("relay_replay", "job, stdout and stderr");
  vl::ClipJob job = job_arg(args["job"]);
  std::string error;
  // Without settings here, or with null, the job keeps what job_arg read from its own object.
  if (args.contains("settings") && !args["settings"].is_null()) {
    job.settings = settings_arg(args["settings"], &error);
    if (!job.settings) return Outcome::fail(error);
  }
  // The runtime state outlives this call, so the batch settings are written in both branches.
  // Without the clearing in the else branch, a replay that gives none would run with those of an
  // earlier replay.
  if (args.contains("batchSettings") && !args["batchSettings"].is_null()) {
    auto batch = settings_arg(args["batchSettings"], &error);
    if (!batch) return Outcome::fail(error);
    app.state->batch_settings.set(*batch);
  } else {
    app.state->batch_settings.set(std::nullopt);
  }
  // The pump threads get their own shared pointers to these two, and the answer reads from them
  // after the threads have been joined.
  auto previews = std::make_shared<vl::PreviewRequestList>();
  auto tail = std::make_shared<vl::StderrTail>();
  std::thread out_writer, err_writer;
  int out_fd = feed_pipe(std::move(*out_bytes), &out_writer);
  int err_fd = feed_pipe(std::move(*err_bytes), &err_writer);
  if (out_fd < 0 || err_fd < 0) return Outcome::fail("relay_replay could not make its pipes");
  // std::thread copies its arguments, so app is wrapped in std::ref to reach the pump as the same
  // object. The job is copied, and the pump does not depend on the local one.
  std::thread out_reader(vl::engine_stdout_pump, std::ref(app), job, app.state, previews, out_fd, nullptr);
  std::thread err_reader(vl::engine_stderr_pump, std::ref(app), job.source, job.panel_ramp_id, tail, err_fd);
  // The order of the joins does not matter, since all four threads already run side by side: a
  // writer closes its end when its bytes are in, and that gives the pump its end of file. The
  // answer must wait for all of them, because tail->value is read below without a lock.
  for (auto* t : {&out_writer, &err_writer, &out_reader, &err_reader}) t->join();
  return Outcome::value_of(ordered_json{{"previewRequests", preview_requests_json(previews->snapshot())},
                                        {"stderrTail", std::vector<std::string>(tail->value.begin(), tail->value.end())}});
});

// ---- the engine-count governor, the engine log and the engine diagnostic ----

// {ceiling, auto, running, windowFocused, startClock, ticks: [{at, completed, pressure, swapUsed, cpu, thermal}]}
VL_DRIVER_FN("governor_replay", [](App&, RecordingPlatform&, const json& args) {
  if (!args.is_object() || !args.contains("ticks") || !args["ticks"].is_array()) {
    return needs("governor_replay", "ticks (a list)");
  }
  // One state runs through the whole list, so a tick is judged with what the earlier ticks left
  // behind, and changing their order can change the answer.
  vl::GovernorState state = vl::start_governor(args.value("ceiling", uint64_t{8}));
  const bool focused = args.value("windowFocused", false);
  const std::string start = args.value("startClock", std::string("00:00"));
  ordered_json targets = ordered_json::array(), events = ordered_json::array(), err = ordered_json::array(),
               log = ordered_json::array(), notes = ordered_json::array();
  std::optional<std::string> notice;
  for (const auto& t : args["ticks"]) {
    vl::GovernorTick tick;
    tick.sample = sample_arg(t);
    // Three clocks follow from the one "at" value. With startClock "23:59" and at 90, now is 90,
    // monotonic_ms is 90000 and local_time is "00:00".
    tick.now = t.value("at", int64_t{0});
    tick.monotonic_ms = tick.now * 1000;
    tick.local_time = clock_after(start, tick.now);
    tick.completed = t.value("completed", uint64_t{0});
    // The mode, the running count and the window focus are read from the call, not from the tick,
    // so they are the same throughout. In particular, a new target does not change the running
    // count of the next tick.
    tick.automatic = args.value("auto", true);
    tick.running = args.value("running", uint64_t{0});
    tick.window_focused = [focused] { return focused; };
    vl::GovernorActions actions = vl::govern_engine_count(state, tick);
    // Added on every tick, changed or not, so targets[i] belongs to ticks[i]. The other lists grow
    // only when a tick has something to report and cannot be matched by index.
    targets.push_back(state.target);
    // Takes one character off the end whatever it is, so the lines are expected to end in their
    // newline. For an empty line size() - 1 wraps to the largest size_t, and substr still gives an
    // empty text.
    for (const auto& line : actions.stderr_lines) err.push_back(line.substr(0, line.size() - 1));
    for (const auto& change : actions.changes) log.push_back(change.time + " · " + change.line);
    for (const auto& payload : actions.events) events.push_back(payload);
    if (actions.notification) {
      notes.push_back({{"title", actions.notification->title}, {"body", actions.notification->body}});
    }
    // The last notice wins; a tick without one leaves the earlier notice in place.
    if (actions.notice) notice = actions.notice;
  }
  return Outcome::value_of(ordered_json{{"targets", targets},
                                        {"events", events},
                                        {"stderr", err},
                                        {"enginesLog", log},
                                        {"notifications", notes},
                                        {"notice", optional_text(notice)}});
});

VL_DRIVER_FN("format_pressure_metrics", [](App&, RecordingPlatform&, const json& args) {
  if (!args.is_object() || !args.contains("sample")) return needs("format_pressure_metrics", "sample");
  // Growth left out counts as not asked for, with 0 bytes.
  return Outcome::value_of(vl::format_pressure_metrics(sample_arg(args["sample"]), args.value("withGrowth", false),
                                                       args.value("growth", uint64_t{0})));
});

VL_DRIVER_FN("sample_system_pressure", [](App&, RecordingPlatform&, const json&) {
  static vl::CpuBaseline baseline;  // kept between calls, as the governor keeps it between ticks
  return Outcome::value_of(sample_json(vl::sample_system_pressure(baseline)));
});

VL_DRIVER_FN("engine_diagnostic_from_ps", [](App&, RecordingPlatform&, const json& args) {
  auto text = text_arg(args, "text");
  if (!text) return needs("engine_diagnostic_from_ps", "text");
  return Outcome::value_of(ordered_json{{"processes", vl::memory_users(*text)}});
});

// {folder}: the end-of-batch rewrite of data/engines.log; answers the summary line.
VL_DRIVER_FN("batch_engine_log_line", [](App& app, RecordingPlatform&, const json& args) {
  auto folder = text_arg(args, "folder");
  if (!folder) return needs("batch_engine_log_line", "folder");
  return Outcome::value_of(vl::batch_engine_log_line(*folder, *app.state));
});

// {time, line}: one engine-log append to the current output folder.
VL_DRIVER_FN("append_engines_log", [](App& app, RecordingPlatform&, const json& args) {
  auto time = text_arg(args, "time");
  auto line = text_arg(args, "line");
  if (!time || !line) return needs("append_engines_log", "time and line");
  // The null answer says that the call was made, not that the line reached the file.
  vl::append_engines_log(*app.state, *time, *line);
  return Outcome::null();
});

}  // namespace vl::driver

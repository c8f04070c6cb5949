/*
 * Carries what an engine process prints to the page and into the batch's results. The stdout pump
 * feeds lines to relay_stdout_line, which drops those of skipped clips, logs plain text and parses
 * marked JSON. enrich_event then adds what the job and batch know; it must run before the event is
 * sent or a row is built, since both use the fields it fills in. Rows go to staged_results when
 * the clip has an entry there, otherwise to moment_results. The stderr pump logs lines and keeps a
 * bounded tail. Panel ramp jobs share the parsing but send no events and store no rows.
 */
#include "batch/relay.h"

#include <algorithm>

#include "core/app.h"
#include "core/events.h"
#include "core/runtime_state.h"
#include "batch/engine_args.h"
#include "jobfiles/disk_room.h"
#include "base/utf8.h"
#include "panel/ramp_jobs.h"
#include "core/paths.h"

namespace vl {

using nlohmann::ordered_json;

namespace {

// May stand anywhere in a line, and text before it is ignored. In "x @JSON {}" it is found at 2
// and is 6 long with its blank, so parsing starts at 8.
constexpr std::string_view kMarker = "@JSON ";

// The path as text, or empty when it is not UTF-8.
std::string utf8_or_empty(const std::string& path) { return utf8_lossy(path) == path ? path : std::string(); }

// A value of the wrong type counts as absent, here and in the readers below, so get is not reached
// with a type it would throw on.
std::optional<std::string> string_at(const ordered_json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::optional<double> number_at(const ordered_json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_number()) return std::nullopt;
  return it->get<double>();
}

std::optional<bool> bool_at(const ordered_json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_boolean()) return std::nullopt;
  return it->get<bool>();
}

// A non-negative JSON integer, its low 32 bits.
std::optional<uint32_t> dimension_at(const ordered_json& object, const char* key) {
  // Negative and fractional numbers, 1920.0 among them, give nothing, and the caller uses its own
  // fallback.
  auto it = object.find(key);
  if (it == object.end() || !it->is_number_unsigned()) return std::nullopt;
  return static_cast<uint32_t>(it->get<uint64_t>());
}

// The clip's own settings, else the batch's (copied under their lock).
std::optional<BatchSettings> settings_for(const ClipJob& job, RuntimeState& state) {
  if (job.settings) return job.settings;
  return state.batch_settings.snapshot();
}

std::optional<std::string> requested_pace(const ClipJob& job, RuntimeState& state) {
  // Own settings without ramps do not end the search: the batch's pace is tried next. With no
  // ramps in either there is no pace, and enrich_event adds no requestedPace.
  if (job.settings && !job.settings->ramps.empty()) return job.settings->ramp_pace;
  auto guard = state.batch_settings.lock();
  const auto& batch = state.batch_settings.value;
  if (batch && !batch->ramps.empty()) return batch->ramp_pace;
  return std::nullopt;
}

// Expects an event that enrich_event has been through. A required field that is missing or of the
// wrong type falls back to the job, its probed media or a fixed default, so a sparse event still
// gives a usable row.
MomentResult build_moment_result(const ClipJob& job, RuntimeState& state, const ordered_json& e) {
  MomentResult r;
  r.file = string_at(e, "file").value_or(utf8_or_empty(job.source));
  r.clip = string_at(e, "clip").value_or("");
  r.moment = string_at(e, "moment").value_or("");
  r.src_fps = number_at(e, "srcFps").value_or(job.media.fps);
  r.width = dimension_at(e, "width").value_or(job.media.width);
  r.height = dimension_at(e, "height").value_or(job.media.height);
  r.analysis_width = dimension_at(e, "analysisWidth").value_or(1920);
  r.src_duration = number_at(e, "srcDuration").value_or(job.media.duration_seconds);
  r.in = number_at(e, "in").value_or(0.0);
  r.out = number_at(e, "out").value_or(0.0);
  r.score = number_at(e, "score").value_or(0.0);
  r.confident = bool_at(e, "confident").value_or(false);
  r.flag = string_at(e, "flag").value_or("low");
  r.dest = string_at(e, "dest");
  r.primary = bool_at(e, "primary");
  r.moment_min = number_at(e, "momentMin");
  r.aqua = bool_at(e, "aqua").value_or(false);
  if (auto it = e.find("autoChoice"); it != e.end() && it->is_object()) {
    r.auto_choice = AutoChoice{string_at(*it, "preset").value_or(""), string_at(*it, "allowed").value_or(""),
                               bool_at(*it, "steppedUp").value_or(false)};
  }
  r.relative_dir = relative_dir_text(job.relative_dir);
  r.creation_time = job.media.creation_time;
  r.colour = job.media.colour;
  r.drone = job.media.drone;
  if (auto settings = settings_for(job, state)) {
    r.substrate = (settings->output_mode == "xml" && !settings->ramps.empty()) || settings->erase_substrate;
  }
  return r;
}

// Whether the job renders a window given to the engine (a pick, or the whole clip as it is).
bool renders_given_window(const ClipJob& job, RuntimeState& state) {
  auto settings = settings_for(job, state);
  return settings && (settings->pick.has_value() || settings->ramp_as_is);
}

void store_moment_result(const ClipJob& job, RuntimeState& state, MomentResult row, bool given_window) {
  auto results = state.moment_results.lock();
  // Asked again under the results lock, because the clip may have been skipped since the line
  // arrived.
  if (is_clip_skipped(state, job)) return;
  // The engine grades a given window "ok" with score 0 whatever it holds; a moment that has a
  // grade keeps it, which the page sets with the window (a window the user set counts as
  // chosen) and saves with the session. A ramp, stabilisation or undo never grades.
  if (given_window) {
    if (const MomentResult* before = state.moment_results.value.find(row.file, row.moment)) {
      row.flag = before->flag;
      row.score = before->score;
      row.confident = before->confident;
    }
  }
  auto staged = state.staged_results.lock();
  // An entry for the source must exist already to divert the row; none is made here.
  auto entry = state.staged_results.value.find(job.source);
  if (entry != state.staged_results.value.end()) {
    upsert_moment_result(entry->second, std::move(row));
  } else {
    state.moment_results.value.upsert(std::move(row));
  }
}

void enrich_event(const ClipJob& job, RuntimeState& state, PreviewRequestList& previews, ordered_json& e) {
  e["relativeDir"] = relative_dir_text(job.relative_dir);
  e["creationTime"] = job.media.creation_time ? ordered_json(*job.media.creation_time) : ordered_json(nullptr);
  if (job.media.drone) e["drone"] = true;
  if (job.moment_label) {
    auto moment = string_at(e, "moment");
    if (!moment || moment->empty()) e["moment"] = *job.moment_label;
  }
  if (auto pace = requested_pace(job, state)) e["requestedPace"] = *pace;
  // The result of a given window: its grade is the moment's own, not the engine's "ok".
  if (e.contains("in") && !e.contains("stage") && renders_given_window(job, state)) e["manual"] = true;
  // A moment picked under Auto goes out with its whole choice, which the page keeps and saves.
  if (auto preset = string_at(e, "autoPreset"); preset && e.contains("in")) {
    AutoChoice choice = build_auto_choice(job, state, e, *preset);
    e["autoChoice"] = ordered_json{{"preset", choice.preset}, {"allowed", choice.allowed}, {"steppedUp", choice.stepped_up}};
  }
  auto ramp = string_at(e, "ramp");
  auto dest = string_at(e, "dest");
  // The pace in the file name comes first, then the requested one, then "fast": a dest ending in
  // "_slow_002.mov" is slow even when fast was asked for.
  if (ramp) {
    std::optional<std::string> word = dest ? ramp_pace_word(*dest) : std::nullopt;
    if (!word) word = string_at(e, "requestedPace");
    e["pace"] = word.value_or("fast");
  }
  if (dest && !dest->empty()) {
    // Built after the steps above, so that file, moment and pace are read with the values they
    // filled in.
    PreviewRequest request;
    request.source = string_at(e, "file").value_or(utf8_or_empty(job.source));
    request.moment = string_at(e, "moment").value_or("");
    request.dest = *dest;
    request.kind = ramp ? "ramp" : "result";
    request.ramp = ramp;
    request.pace = string_at(e, "pace");
    {
      auto guard = previews.lock();
      previews.value.push_back(std::move(request));
    }
    e["previewReady"] = true;
    // A panel ramp's file is reported by its id here, because relay_stdout_line sends no event for
    // a panel job.
    if (ramp && job.panel_ramp_id) accept_staged_ramp_output(state, *job.panel_ramp_id, *dest);
  } else if (auto skipped = string_at(e, "skipped"); skipped && ramp && job.panel_ramp_id) {
    record_panel_ramp_event(state, *job.panel_ramp_id, *ramp, *skipped);
  }
}

}  // namespace

bool is_clip_skipped(RuntimeState& state, const ClipJob& job) {
  if (job.panel_ramp_id) return false;
  {
    auto guard = state.skip_killed.lock();
    if (state.skip_killed.value.count(job.source)) return true;
  }
  auto guard = state.skipped_files.lock();
  return state.skipped_files.value.count(job.source) > 0;
}

std::optional<AutoChoice> find_stored_auto_choice(RuntimeState& state, const std::string& clip_path,
                                                  const std::string& allowed) {
  // Resolved before the lock is taken, so the path lookup does not hold up other users of the
  // results.
  std::string canonical = canonical_or_given(clip_path);
  auto guard = state.moment_results.lock();
  // The rows filed under either spelling; the test below is the whole rule.
  const MomentResult* row = state.moment_results.value.first_of_file(clip_path, &canonical, [&](const MomentResult& r) {
    if (!r.auto_choice || r.auto_choice->allowed != allowed) return false;
    return r.file == clip_path || PathEqual{}(r.file, clip_path) || r.file == canonical;
  });
  if (row == nullptr) return std::nullopt;
  // Copied out while the lock is still held, because row points into the table.
  return row->auto_choice;
}

AutoChoice build_auto_choice(const ClipJob& job, RuntimeState& state, const ordered_json& event,
                             const std::string& auto_preset) {
  // Only the Auto list matters here; without settings of its own the job has the default list.
  auto own = settings_for(job, state);
  AutoChoice choice;
  choice.preset = auto_preset;
  if (!own) {
    own.emplace();
    own->auto_presets = default_auto_presets();
  }
  choice.allowed = auto_allowed_text(*own);
  // An event that says it stepped up wins. Otherwise a stored choice for the same list and preset
  // passes its flag on: after a stepped-up choice of P, a re-run that picks P without the flag
  // stays stepped up, and one that picks Q does not inherit it.
  auto earlier = find_stored_auto_choice(state, job.source, choice.allowed);
  if (bool_at(event, "autoSteppedUp") == std::optional<bool>(true)) {
    choice.stepped_up = true;
  } else if (earlier && earlier->preset == auto_preset) {
    choice.stepped_up = earlier->stepped_up;
  }
  return choice;
}

// Traced for "out/A_slow_002.mov": the folder and extension go, leaving A, slow and 002; the
// three-digit part is dropped and "slow" is returned. With "A_slow_02.mov" the last part is "02",
// which is not dropped, so there is no pace.
std::optional<std::string> ramp_pace_word(std::string_view dest) {
  size_t slash = dest.find_last_of('/');
  std::string_view name = slash == std::string_view::npos ? dest : dest.substr(slash + 1);
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  size_t dot = name.find_last_of('.');
  if (dot != std::string_view::npos && dot != 0) name = name.substr(0, dot);
  std::vector<std::string_view> parts;
  for (size_t start = 0;;) {
    size_t cut = name.find('_', start);
    parts.push_back(name.substr(start, cut == std::string_view::npos ? std::string_view::npos : cut - start));
    if (cut == std::string_view::npos) break;
    start = cut + 1;
  }
  auto is_three_digits = [](std::string_view p) {
    return p.size() == 3 && std::all_of(p.begin(), p.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  // The size test keeps at least one part for back() to read, even for a name like "002".
  if (parts.size() > 1 && is_three_digits(parts.back())) parts.pop_back();
  std::string_view last = parts.back();
  if (last == "slow" || last == "medium" || last == "fast") return std::string(last);
  return std::nullopt;
}

// Replaces in place, so the order of the rows holds. The key is the exact text of file and moment.
void upsert_moment_result(std::vector<MomentResult>& rows, MomentResult row) {
  auto it = std::find_if(rows.begin(), rows.end(),
                         [&](const MomentResult& r) { return r.file == row.file && r.moment == row.moment; });
  if (it != rows.end()) {
    *it = std::move(row);
  } else {
    rows.push_back(std::move(row));
  }
}

namespace {

// An engine that ran out of room says so in the system's words somewhere in its error: the
// user is told the disk is full, and where, as a save is.
void tell_full_disk(RuntimeState& state, ordered_json& event) {
  auto error = event.find("error");
  if (error == event.end() || !error->is_string() || !names_full_disk(error->get_ref<const std::string&>())) return;
  auto folder = state.output_folder.snapshot();
  if (!folder) return;
  *error = disk_full_opening(*folder) + ", so this clip could not be finished.";
}

}  // namespace

// The answer is true just for a JSON object with error and no stage; a skipped clip, plain text,
// bad JSON and a stored result answer false.
bool relay_stdout_line(App& app, const ClipJob& job, RuntimeState& state, PreviewRequestList& previews,
                       const std::string& line) {
  if (is_clip_skipped(state, job)) return false;
  const bool panel_job = job.panel_ramp_id.has_value();
  size_t marker = line.find(kMarker);
  if (marker == std::string::npos) {
    if (!panel_job) {
      (void)emit_event(app, Event::engine_log,
                       ordered_json{{"file", utf8_lossy(job.source)}, {"line", line}, {"stream", "stdout"}});
    }
    return false;
  }
  ordered_json value = ordered_json::parse(line.begin() + static_cast<std::ptrdiff_t>(marker + kMarker.size()),
                                           line.end(), nullptr, false);
  // Parsing runs with exceptions off, so broken JSON arrives here as discarded and the line is
  // dropped without a log entry.
  if (value.is_discarded()) return false;
  // The engine's report of a clip it could not deliver: the run failed, whatever its exit status.
  const bool clip_error = value.is_object() && value.contains("error") && !value.contains("stage");
  if (clip_error) tell_full_disk(state, value);
  if (value.is_object()) enrich_event(job, state, previews, value);
  if (!panel_job) (void)emit_event(app, Event::engine_event, value);
  // To be stored, an event needs in and must have no stage, ramp or error, and the job must not be
  // a panel job. clip_error still goes back for panel jobs, so their failures are noticed too.
  if (panel_job || !value.is_object() || value.contains("stage") || value.contains("ramp") ||
      value.contains("error") || !value.contains("in")) {
    return clip_error;
  }
  store_moment_result(job, state, build_moment_result(job, state, value), bool_at(value, "manual").value_or(false));
  return false;
}

void relay_stderr_line(App& app, const std::string& clip_path, const std::optional<std::string>& panel_ramp_id,
                       StderrTail& tail, const std::string& line) {
  if (!panel_ramp_id) {
    (void)emit_event(app, Event::engine_log,
                     ordered_json{{"file", utf8_lossy(clip_path)}, {"line", line}, {"stream", "stderr"}});
  }
  auto guard = tail.lock();
  // Panel lines join the tail too, though they were not logged. Pushing before trimming leaves the
  // newest kStderrTailLines lines.
  tail.value.push_back(line);
  while (tail.value.size() > kStderrTailLines) tail.value.pop_front();
}

// The flag is raised and not lowered here, so one error line marks the run even if good lines
// follow; a null reported_error is allowed and skips the mark. The job is held by value and the
// tables by shared pointer, so they last as long as the pump, while app is a reference and must
// outlive it.
void engine_stdout_pump(App& app, ClipJob job, std::shared_ptr<RuntimeState> state,
                        std::shared_ptr<PreviewRequestList> previews, int fd,
                        std::shared_ptr<std::atomic<bool>> reported_error) {
  read_pipe_lines(fd, [&](const std::string& line) {
    if (relay_stdout_line(app, job, *state, *previews, line) && reported_error) reported_error->store(true);
  });
}

void engine_stderr_pump(App& app, std::string clip_path, std::optional<std::string> panel_ramp_id,
                        std::shared_ptr<StderrTail> tail, int fd) {
  read_pipe_lines(fd, [&](const std::string& line) { relay_stderr_line(app, clip_path, panel_ramp_id, *tail, line); });
}

}  // namespace vl

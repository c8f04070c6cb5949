// The core: the runtime state (read, set and seen whole), events, the batch settings reader,
// the media-tool runner and the machine readings.

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "driver/driver.h"
#include "core/batch_types.h"
#include "core/events.h"
#include "core/media_tool.h"
#include "core/paths.h"
#include "core/pressure.h"
#include "core/runtime_state.h"
#include "core/watch_config.h"
#include "panel/panel.h"
#include "panel/window_events.h"
#include "sessions/moment_result.h"

namespace vl::driver {
namespace {

// Settings are cut down to a flag and the media values are left out, so a job does not survive a
// trip through this and job_arg unchanged: hasSettings true comes back as the default settings,
// not as those the job had.
ordered_json job_json(const vl::ClipJob& job) {
  return ordered_json{{"source", job.source},
                      {"relativeDir", job.relative_dir},
                      {"sequence", job.sequence},
                      {"rampsOnly", job.ramps_only},
                      {"momentLabel", optional_text(job.moment_label)},
                      {"panelRampId", optional_text(job.panel_ramp_id)},
                      {"hasSettings", job.settings.has_value()}};
}

// The parameter is a template because the batch queue is kept as a deque and the deferred ramps as
// a vector; the order of the jobs is kept.
ordered_json jobs_json(const auto& jobs) {
  ordered_json list = ordered_json::array();
  for (const auto& job : jobs) list.push_back(job_json(job));
  return list;
}

// Each of the three is a pair of counts and comes out as a two-number array, the form
// set_runtime_field expects back for file_queue_state.
ordered_json tally_json(const vl::SkipTally& t) {
  return ordered_json{{"skipped", t.skipped}, {"credited", t.credited}, {"carried", t.carried}};
}

// Path-keyed tables come out sorted by key so that answers are stable.
template <class Map, class Fn>
ordered_json keyed_json(const Map& map, Fn value) {
  // ordered_json keeps the order of insertion, so the entries pass through a std::map first: keys
  // met as "b", "a" are written as "a", "b".
  std::map<std::string, ordered_json> sorted;
  for (const auto& [key, v] : map) sorted[key] = value(v);
  ordered_json out = ordered_json::object();
  for (auto& [key, v] : sorted) out[key] = std::move(v);
  return out;
}

template <class Set>
ordered_json sorted_texts(const Set& set) {
  // Copied into a vector so that the answer does not depend on the order in which the set type
  // happens to be walked.
  std::vector<std::string> texts(set.begin(), set.end());
  std::sort(texts.begin(), texts.end());
  return ordered_json(texts);
}

// The parts of the loaded job that sessions keep: generated-media roots, row order, job
// settings, footage folders, the generations and the save and export sequences.
std::optional<ordered_json> session_runtime_field(vl::RuntimeState& s, const std::string& name) {
  if (name == "working_list_companion") return ordered_json(s.working_list_companion.snapshot());
  // Two names for one field. The setter accepts both as well, so a value set under one name is
  // read back under the other.
  if (name == "active_job" || name == "job_settings") {
    auto settings = s.active_job.snapshot();
    return settings ? settings_json(*settings) : ordered_json(nullptr);
  }
  if (name == "job_generation") return ordered_json(s.job_generation.load());
  if (name == "prefetch_generation") return ordered_json(s.prefetch_generation.load());
  if (name == "watch_generation") return ordered_json(s.watch_generation.load());
  if (name == "last_save_seq") return ordered_json(s.last_save_seq.load());
  if (name == "watch_folder") {
    // One snapshot serves both the test and the read, so a folder cleared by another thread in
    // between cannot pull the value away.
    auto watch = s.watch_folder.snapshot();
    return watch ? ordered_json(watch->folder) : ordered_json(nullptr);
  }
  if (name == "swept_sources") return sorted_texts(s.swept_sources.snapshot());
  if (name == "last_exports_seq" || name == "queued_exports_seq" || name == "retry_export_request") {
    // The three export fields live behind one plain mutex instead of a snapshot. It stays locked
    // until the return, because last below is a reference into the monitor and its rows are read
    // while the answer is built.
    std::lock_guard<std::mutex> lock(s.exports_monitor.mutex);
    if (name == "last_exports_seq") return ordered_json(s.exports_monitor.last_seq);
    if (name == "queued_exports_seq") return ordered_json(s.exports_monitor.queued_seq);
    const auto& last = s.exports_monitor.last_finished;
    // Null stands for no finished export on record; the name itself is known.
    if (!last) return ordered_json(nullptr);
    ordered_json rows = ordered_json::array();
    for (const auto& row : last->rows) rows.push_back(vl::moment_result_json(row));
    return ordered_json{{"outputDir", last->job_folder}, {"seq", last->seq}, {"rows", std::move(rows)}};
  }
  // No value means that the name is unknown. That is a different answer from a JSON null, which
  // means a known field that is empty, and runtime_get fails the request only for the first.
  return std::nullopt;
}

// Sets one of those parts: none for a name it does not know, "" when set, else the refusal.
std::optional<std::string> set_session_runtime_field(vl::RuntimeState& s, const std::string& name, const json& v) {
  std::vector<std::string> list;
  // read_texts looks up a key in an object, so the bare value is wrapped as {"v": value} to go
  // through the same checks as an operation's arguments.
  auto texts = [&] { return read_texts(json{{"v", v}}, "v", &list); };
  if (name == "working_list_companion" || name == "generated_media_roots") {
    // A list field of the wrong form gets a refusal of its own here. Most other branches test the
    // type in their condition instead, so a wrong type falls through to the none at the end.
    if (!texts()) return "runtime_set needs a list of folders for " + name;
    s.working_list_companion.set(list);
  } else if (name == "job_path_list") {
    if (!texts()) return "runtime_set needs a list of folders for " + name;
    s.job_path_list.set(list);
  } else if (name == "swept_sources") {
    if (!texts()) return "runtime_set needs a list of files for " + name;
    // The set drops repeated paths.
    s.swept_sources.set(std::set<std::string>(list.begin(), list.end()));
  } else if (name == "watch_folder" && (v.is_null() || v.is_string())) {
    // Null clears the field, while a text is stored as a new configuration built from that folder.
    s.watch_folder.set(v.is_null() ? std::nullopt : std::optional<vl::WatchConfig>(vl::WatchConfig{v.get<std::string>()}));
  } else if (name == "job_clips" && v.is_array()) {
    // The pairs are gathered in a local list and stored after the last one has passed, so a bad
    // pair leaves the earlier job_clips untouched.
    std::vector<std::pair<std::string, std::string>> pairs;
    for (const auto& pair : v) {
      if (!pair.is_array() || pair.size() != 2 || !pair[0].is_string() || !pair[1].is_string()) {
        return "runtime_set needs [file, moment] pairs for job_clips";
      }
      pairs.emplace_back(pair[0].get<std::string>(), pair[1].get<std::string>());
    }
    s.job_clips.set(std::move(pairs));
  } else if (name == "active_job" || name == "job_settings") {
    if (v.is_null()) {
      s.active_job.set(std::nullopt);
    } else {
      std::string error;
      auto settings = settings_arg(v, &error);
      // Returning before the set keeps the settings already in place when the new ones are
      // refused.
      if (!settings) return error;
      s.active_job.set(*settings);
    }
  } else if ((name == "job_generation" || name == "prefetch_generation" || name == "watch_generation" ||
              name == "last_save_seq") &&
             v.is_number_unsigned()) {
    (name == "job_generation"        ? s.job_generation
     : name == "prefetch_generation" ? s.prefetch_generation
     : name == "watch_generation"    ? s.watch_generation
                                     : s.last_save_seq)
        .store(v.get<uint64_t>());
  } else if ((name == "last_exports_seq" || name == "queued_exports_seq") && v.is_number_unsigned()) {
    // The same lock as in session_runtime_field, so a reader does not meet a half-made change. The
    // third export field there, retry_export_request, can be read but not set.
    std::lock_guard<std::mutex> lock(s.exports_monitor.mutex);
    (name == "last_exports_seq" ? s.exports_monitor.last_seq : s.exports_monitor.queued_seq) = v.get<uint64_t>();
  } else {
    // Also reached by a known name with a value of the wrong type: watch_folder given as 5 ends
    // here, and the caller then answers that it cannot be set from 5.
    return std::nullopt;
  }
  return std::string();
}

// One field of the runtime state as JSON; none for an unknown name.
std::optional<ordered_json> runtime_field(vl::RuntimeState& s, const std::string& name) {
  if (name == "working_list") return sorted_texts(s.working_list.snapshot());
  if (name == "job_folders") return ordered_json(s.job_folders.snapshot());
  if (name == "output_folder") return optional_text(s.output_folder.snapshot());
  // The same list as working_list_companion, under a second name.
  if (name == "generated_media_roots") return ordered_json(s.working_list_companion.snapshot());
  if (name == "working_list_order") {
    ordered_json list = ordered_json::array();
    // Kept in stored order and not sorted, unlike working_list, since the order is what this field
    // records. An entry is a [path, folder] pair.
    for (const auto& [path, folder] : s.working_list_order.snapshot()) list.push_back(ordered_json::array({path, folder}));
    return list;
  }
  if (name == "moment_results") {
    ordered_json rows = ordered_json::array();
    for (const auto& r : s.moment_results.snapshot()) rows.push_back(vl::moment_result_json(r));
    return rows;
  }
  if (name == "batch_phase") return ordered_json(s.batch_phase.load());
  if (name == "batch_total") return ordered_json(s.batch_total.load());
  if (name == "batch_completed") return ordered_json(s.batch_completed.load());
  if (name == "ramps_pass") return ordered_json(s.ramps_pass.load());
  if (name == "engine_target") return ordered_json(s.engine_target.load());
  if (name == "running_engines") return ordered_json(s.running_engines.load());
  if (name == "engines_auto") return ordered_json(s.engines_auto.load());
  // Reads the same counter as running_engines, but only this name is accepted by
  // set_runtime_field.
  if (name == "engines_running") return ordered_json(s.running_engines.load());
  if (name == "completed_clips") return ordered_json(s.completed_clips.load());
  if (name == "completion_targets") return ordered_json(s.completion_targets.snapshot());
  if (name == "last_engine_notice") return optional_text(s.last_engine_notice.snapshot());
  if (name == "engine_history") {
    ordered_json list = ordered_json::array();
    for (const auto& c : s.engine_history.snapshot()) {
      list.push_back({{"time", c.time}, {"cause", c.cause}, {"line", c.line}, {"from", c.from}, {"to", c.to}});
    }
    return list;
  }
  if (name == "batch_queue") return jobs_json(s.batch_queue.snapshot());
  if (name == "deferred_ramps") return jobs_json(s.deferred_ramps.snapshot());
  if (name == "skipped_files") return sorted_texts(s.skipped_files.snapshot());
  if (name == "skip_killed") return sorted_texts(s.skip_killed.snapshot());
  if (name == "queue_skipped") {
    return keyed_json(s.queue_skipped.snapshot(), [](const auto& jobs) { return jobs_json(jobs); });
  }
  if (name == "file_queue_state") return keyed_json(s.file_queue_state.snapshot(), tally_json);
  if (name == "batch_jobs") {
    ordered_json keys = ordered_json::array();
    for (const auto& key : s.batch_jobs.snapshot()) {
      keys.push_back(ordered_json{{"source", key.source}, {"panelRampId", optional_text(key.panel_ramp_id)}});
    }
    return keys;
  }
  if (name == "engine_children") {
    // Just the process id is shown; the rest of the child's record is left out.
    return keyed_json(s.engine_children.snapshot(), [](const vl::EngineChild& c) { return ordered_json(c.pid); });
  }
  if (name == "live_analysis_width") return ordered_json(s.live_analysis_width.snapshot());
  if (name == "batch_output_folders") return ordered_json(s.batch_output_folders.snapshot());
  if (name == "job_path_list") return ordered_json(s.job_path_list.snapshot());
  if (name == "job_clips") {
    ordered_json list = ordered_json::array();
    for (const auto& [file, moment] : s.job_clips.snapshot()) list.push_back(ordered_json::array({file, moment}));
    return list;
  }
  if (name == "batch_settings") {
    auto settings = s.batch_settings.snapshot();
    return settings ? settings_json(*settings) : ordered_json(nullptr);
  }
  // The two halves do not divide the names alike for reading and setting: generated_media_roots,
  // job_path_list and job_clips are read in this function but set through
  // set_session_runtime_field. A new field needs a look at both pairs.
  if (auto field = session_runtime_field(s, name)) return field;
  return std::nullopt;
}

// Sets one field from JSON; an error text for an unknown name or a value of the wrong form.
std::optional<std::string> set_runtime_field(vl::RuntimeState& s, const std::string& name, const json& v) {
  // Mind the return values: none means success in this function, but an unknown name in
  // set_session_runtime_field.
  auto texts = [&](std::vector<std::string>* out) { return read_texts(json{{"v", v}}, "v", out); };
  std::vector<std::string> list;
  // The name is tested before texts() runs, so list is filled for the matching branch alone; that
  // matters because read_texts appends. A value that is no list of texts fails the condition and
  // falls through to the refusal at the end.
  if (name == "working_list" && texts(&list)) {
    // The paths are stored as given. The set_working_list operation passes them through
    // canonical_or_given first, so the two can leave different entries for the same file.
    s.working_list.set(std::set<std::string>(list.begin(), list.end()));
  } else if (name == "job_folders" && texts(&list)) {
    s.job_folders.set(list);
  } else if (name == "batch_output_folders" && texts(&list)) {
    s.batch_output_folders.set(list);
  } else if (name == "output_folder" && (v.is_null() || v.is_string())) {
    s.output_folder.set(v.is_null() ? std::nullopt : std::optional<std::string>(v.get<std::string>()));
  } else if (name == "moment_results" && v.is_array()) {
    std::vector<vl::MomentResult> rows;
    for (const auto& row : v) rows.push_back(vl::moment_result_from_json(row));
    s.moment_results.set(std::move(rows));
  } else if ((name == "batch_phase" || name == "ramps_pass") && v.is_number_unsigned()) {
    (name == "batch_phase" ? s.batch_phase : s.ramps_pass).store(v.get<uint8_t>());
  } else if ((name == "batch_total" || name == "batch_completed" || name == "engine_target") && v.is_number_unsigned()) {
    (name == "batch_total" ? s.batch_total : name == "batch_completed" ? s.batch_completed : s.engine_target)
        .store(v.get<uint64_t>());
  } else if (name == "engines_auto" && v.is_boolean()) {
    s.engines_auto.store(v.get<bool>());
  } else if ((name == "engines_running" || name == "completed_clips") && v.is_number_unsigned()) {
    (name == "engines_running" ? s.running_engines : s.completed_clips).store(v.get<uint64_t>());
  } else if (name == "completion_targets" && v.is_array()) {
    std::vector<uint64_t> targets;
    // An item that is not an unsigned number becomes 0 instead of being dropped, so the later ones
    // keep their index: [3, "x", 5] is stored as 3, 0, 5.
    for (const auto& t : v) targets.push_back(t.is_number_unsigned() ? t.get<uint64_t>() : 0);
    s.completion_targets.set(std::move(targets));
  } else if (name == "last_engine_notice" && (v.is_null() || v.is_string())) {
    s.last_engine_notice.set(v.is_null() ? std::nullopt : std::optional<std::string>(v.get<std::string>()));
  } else if (name == "engine_history" && v.is_array()) {
    std::vector<vl::EngineChange> history;
    for (const auto& c : v) {
      // Missing keys become an empty text or 0, so a test can give just the fields it cares about.
      history.push_back({c.value("time", ""), c.value("cause", ""), c.value("line", ""), c.value("from", uint64_t{0}),
                         c.value("to", uint64_t{0})});
    }
    s.engine_history.set(std::move(history));
  } else if (name == "batch_queue" && v.is_array()) {
    auto jobs = jobs_arg(v);
    // jobs_arg answers with a vector, and the queue is a deque, so the jobs are copied over in
    // order.
    s.batch_queue.set(std::deque<vl::ClipJob>(jobs.begin(), jobs.end()));
  } else if (name == "deferred_ramps" && v.is_array()) {
    s.deferred_ramps.set(jobs_arg(v));
  } else if ((name == "skipped_files" || name == "skip_killed") && texts(&list)) {
    (name == "skipped_files" ? s.skipped_files : s.skip_killed).set(vl::PathSet(list.begin(), list.end()));
  } else if (name == "queue_skipped" && v.is_object()) {
    vl::PathMap<std::vector<vl::ClipJob>> map;
    // A value that is not a list gives its key an empty list of jobs, not a refusal.
    for (const auto& [key, jobs] : v.items()) map[key] = jobs_arg(jobs);
    s.queue_skipped.set(std::move(map));
  } else if (name == "file_queue_state" && v.is_object()) {
    vl::PathMap<vl::SkipTally> map;
    for (const auto& [key, t] : v.items()) {
      vl::SkipTally tally;
      // Each key is paired with a pointer to the tally member it fills, so one check serves all
      // three.
      for (auto [field, out] : {std::pair{"skipped", &tally.skipped}, {"credited", &tally.credited}, {"carried", &tally.carried}}) {
        // A field that is missing or is not an array of two keeps the tally's initial value. With
        // "skipped": [2, 1] and "credited": [4], skipped is taken and credited is left alone.
        if (t.contains(field) && t[field].is_array() && t[field].size() == 2) *out = t[field].get<std::array<uint64_t, 2>>();
      }
      map[key] = tally;
    }
    s.file_queue_state.set(std::move(map));
  } else if (name == "batch_jobs" && v.is_array()) {
    vl::RunningSet keys;
    // A missing panelRampId stays none, which runtime_field writes back as null, while a missing
    // source becomes an empty text. Equal keys collapse into one entry.
    for (const auto& k : v) keys.insert(vl::RunningKey{text_arg(k, "source").value_or(""), text_arg(k, "panelRampId")});
    s.batch_jobs.set(std::move(keys));
  } else if (name == "engine_children" && v.is_object()) {
    vl::PathMap<vl::EngineChild> map;
    // A value that is not a whole number is stored as process id 0. The id is recorded as given;
    // this code neither starts the process nor checks that it exists.
    for (const auto& [key, pid] : v.items()) map[key] = vl::EngineChild{pid.is_number_integer() ? pid.get<int>() : 0, std::nullopt};
    s.engine_children.set(std::move(map));
  } else if (name == "batch_settings") {
    // Null clears the batch settings. Anything else has to pass the settings reader first, and a
    // refusal returns its reason with the old settings still in place.
    if (v.is_null()) {
      s.batch_settings.set(std::nullopt);
    } else {
      std::string error;
      auto settings = settings_arg(v, &error);
      if (!settings) return error;
      s.batch_settings.set(*settings);
    }
  } else if (auto handled = set_session_runtime_field(s, name, v)) {
    // Turns one return convention into the other. None from the session setter skips this branch
    // and reaches the refusal below, an empty text means the field was set and becomes none, and
    // any other text is passed on as the reason for refusing.
    return handled->empty() ? std::nullopt : handled;
  } else {
    // The value is quoted as JSON because the cause may be its form and not the name: engines_auto
    // given as 1 ends here just as an unknown name does.
    return "runtime_set cannot set " + name + " from " + v.dump();
  }
  return std::nullopt;
}

}  // namespace

// The keys come out in the order of these assignments, as ordered_json keeps it. Optional values
// that are not set are written as null and not left out, so the answer has the same keys whatever
// the settings hold.
ordered_json settings_json(const vl::BatchSettings& s) {
  ordered_json out;
  out["outputDir"] = optional_text(s.output_dir);
  out["projectName"] = s.project_name;
  out["rampsFolder"] = optional_text(s.ramps_folder);
  out["outputMode"] = s.output_mode;
  out["preset"] = s.preset;
  out["autoPresets"] = s.auto_presets;
  out["autoSingleShot"] = s.auto_single_shot;
  out["wobbleSensitivity"] = s.wobble_sensitivity;
  out["directionSensitivity"] = s.direction_sensitivity;
  out["shortestMoment"] = s.shortest_moment;
  out["conformFps"] = s.conform_fps;
  out["mediaOriginal"] = s.media_original;
  out["stabilization"] = s.stabilization;
  out["codec"] = s.codec;
  out["moments"] = s.moments;
  // One key carries two forms: "auto", or the number when it was chosen by hand. In automatic mode
  // workers.count is not shown at all.
  out["workers"] = s.workers.automatic ? ordered_json("auto") : ordered_json(s.workers.count);
  out["workerCeiling"] = s.worker_ceiling;
  out["analysisWidth"] = s.analysis_width;
  out["ramps"] = s.ramps;
  out["rampPace"] = s.ramp_pace;
  out["rampAsIs"] = s.ramp_as_is;
  out["rampRequest"] = s.ramp_request;
  out["forceStabilize"] = s.force_stabilize;
  // The two ends are written together or not at all: no pick is a single null, not an object with
  // empty ends.
  out["pick"] = s.pick ? ordered_json{{"inS", s.pick->in_s}, {"outS", s.pick->out_s}} : ordered_json(nullptr);
  out["trimsFirst"] = s.trims_first;
  out["outputLayout"] = s.output_layout;
  out["playStride"] = s.play_stride;
  out["reversePlay"] = s.reverse_play;
  out["barSeconds"] = optional_json(s.bar_seconds);
  out["xmlLayout"] = s.xml_layout;
  out["xmlTimelines"] = s.xml_timelines;
  out["colorTag"] = optional_text(s.color_tag);
  out["eraseSubstrate"] = s.erase_substrate;
  return out;
}

// Settings given as a JSON value (or a JSON text); none when they are refused.
std::optional<vl::BatchSettings> settings_arg(const json& value, std::string* error) {
  // A text goes to the reader untouched, while a JSON value is written back to text first, so both
  // forms pass through the same checks. Repeated keys survive only in the text form, since a
  // parsed object holds a key once.
  auto read = vl::deserialize_batch_settings(value.is_string() ? value.get<std::string>() : value.dump());
  if (!read) {
    *error = read.error();
    return std::nullopt;
  }
  return *read;
}

// {source, relativeDir, sequence, rampsOnly, momentLabel, panelRampId, hasSettings or settings,
// duration, width, height}: missing keys keep the job's defaults.
vl::ClipJob job_arg(const json& j) {
  vl::ClipJob job;
  // Nothing is refused in this function. A value that is not an object gives a default job, and a
  // field of the wrong type is passed over like a missing one, so callers have to check what they
  // cannot do without.
  if (!j.is_object()) return job;
  job.source = text_arg(j, "source").value_or("");
  job.relative_dir = text_arg(j, "relativeDir").value_or("");
  if (j.contains("sequence") && j["sequence"].is_number_unsigned()) job.sequence = j["sequence"].get<uint64_t>();
  (void)read_bool(j, "rampsOnly", &job.ramps_only);
  job.moment_label = text_arg(j, "momentLabel");
  job.panel_ramp_id = text_arg(j, "panelRampId");
  bool has_settings = false;
  // Real settings go before the flag. If they are refused, the job is left without settings, the
  // reason is dropped and hasSettings is not consulted; relay_replay therefore reads its own
  // settings argument separately, to be able to report the error.
  if (j.contains("settings") && !j["settings"].is_null()) {
    std::string error;
    job.settings = settings_arg(j["settings"], &error);
  } else if (read_bool(j, "hasSettings", &has_settings) && has_settings) {
    // job_json writes only the flag, so there is nothing to restore the real settings from. The
    // defaults make has_value() true again, which is what the flag stands for.
    job.settings = vl::default_batch_settings();
  }
  // Duration and fps take any JSON number, 30 as well as 29.97. Width and height must be whole and
  // not negative, or the default stays.
  if (j.contains("duration") && j["duration"].is_number()) job.media.duration_seconds = j["duration"].get<double>();
  if (j.contains("width") && j["width"].is_number_unsigned()) job.media.width = j["width"].get<uint32_t>();
  if (j.contains("height") && j["height"].is_number_unsigned()) job.media.height = j["height"].get<uint32_t>();
  if (j.contains("fps") && j["fps"].is_number()) job.media.fps = j["fps"].get<double>();
  (void)read_bool(j, "drone", &job.media.drone);
  job.media.creation_time = text_arg(j, "creationTime");
  return job;
}

// Items that are not objects become default jobs, so the count matches the list; a value that is
// not a list gives no jobs.
std::vector<vl::ClipJob> jobs_arg(const json& list) {
  std::vector<vl::ClipJob> jobs;
  if (list.is_array()) {
    for (const auto& j : list) jobs.push_back(job_arg(j));
  }
  return jobs;
}

// ---- batch settings and the runtime state ----

// {text}: the settings JSON as text, so that repeated keys reach the reader.
VL_DRIVER_FN("deserialize_batch_settings", [](App&, RecordingPlatform&, const json& args) {
  auto text = text_arg(args, "text");
  if (!text) return needs("deserialize_batch_settings", "text (the settings as JSON text)");
  auto settings = vl::deserialize_batch_settings(*text);
  return settings ? Outcome::value_of(settings_json(*settings)) : Outcome::fail(settings.error());
});

VL_DRIVER_FN("normalize_auto_presets", [](App&, RecordingPlatform&, const json& args) {
  std::vector<std::string> list;
  // One item that is not a text refuses the whole request, so the partly filled list is never
  // used.
  if (!read_texts(args, "list", &list)) return needs("normalize_auto_presets", "list (texts)");
  return Outcome::value_of(ordered_json(vl::normalize_auto_presets(list)));
});

// {fields: [name, …]} → {name: value, …}
VL_DRIVER_FN("runtime_get", [](App& app, RecordingPlatform&, const json& args) {
  std::vector<std::string> fields;
  if (!read_texts(args, "fields", &fields)) return needs("runtime_get", "fields (names)");
  ordered_json out = ordered_json::object();
  for (const auto& name : fields) {
    // Each field is read by itself, so while a batch is running the values in one answer may come
    // from slightly different moments.
    auto value = runtime_field(*app.state, name);
    // One unknown name fails the request as a whole, and the values already gathered are dropped.
    if (!value) return Outcome::fail("runtime_get does not know " + name);
    out[name] = std::move(*value);
  }
  return Outcome::value_of(std::move(out));
});

// {name: value, …}
VL_DRIVER_FN("runtime_set", [](App& app, RecordingPlatform&, const json& args) {
  if (!args.is_object()) return needs("runtime_set", "an object of fields");
  for (const auto& [name, value] : args.items()) {
    // The fields are set one after the other and nothing is rolled back: when one is refused,
    // those handled before it keep their new values and the rest are not tried.
    if (auto error = set_runtime_field(*app.state, name, value)) return Outcome::fail(*error);
  }
  return Outcome::null();
});

VL_DRIVER_FN("runtime_snapshot", [](App& app, RecordingPlatform&, const json&) {
  vl::RuntimeState& state = *app.state;
  ordered_json snapshot;
  snapshot["outputFolder"] = optional_text(state.output_folder.snapshot());
  auto watch = state.watch_folder.snapshot();
  snapshot["watchFolder"] = watch ? ordered_json(watch->folder) : ordered_json(nullptr);
  // The tools are one record, so the answer has either all four paths or a single null.
  auto tools = state.batch_tools.snapshot();
  snapshot["batchTools"] = tools ? ordered_json{{"selfExe", tools->exe},
                                                {"analysis", tools->analysis},
                                                {"render", tools->render},
                                                {"probe", tools->probe}}
                                 : ordered_json(nullptr);
  ordered_json working = ordered_json::array();
  for (const auto& path : state.working_list.snapshot()) working.push_back(path);
  snapshot["workingList"] = working;
  ordered_json results = ordered_json::array();
  for (const auto& result : state.moment_results.snapshot()) results.push_back(vl::moment_result_json(result));
  snapshot["momentResults"] = results;
  ordered_json swept = ordered_json::array();
  for (const auto& path : state.swept_sources.snapshot()) swept.push_back(path);
  snapshot["sweptSources"] = swept;
  snapshot["liveAnalysisWidth"] = state.live_analysis_width.snapshot();
  snapshot["runId"] = state.run_id;
  snapshot["panelStatus"] = vl::panel_status_json(vl::panel_status_snapshot(state));
  // These three flags belong to the process and not to RuntimeState, so they are loaded from vl
  // directly; the state's own fields above do not cover them.
  snapshot["mainWindowShown"] = vl::main_window_shown.load();
  snapshot["headlessMode"] = vl::headless_mode.load();
  snapshot["quitRequested"] = vl::quit_requested.load();
  return Outcome::value_of(std::move(snapshot));
});

VL_DRIVER_FN("set_swept_sources", [](App& app, RecordingPlatform&, const json& args) {
  std::vector<std::string> files;
  if (!read_texts(args, "files", &files)) return needs("set_swept_sources", "files (a list of paths)");
  // The set drops repeated paths, and the new list replaces the old one completely.
  app.state->swept_sources.set(std::set<std::string>(files.begin(), files.end()));
  return Outcome::null();
});

VL_DRIVER_FN("set_output_folder", [](App& app, RecordingPlatform&, const json& args) {
  // A missing folder, a null or a value that is not a text clears the output folder; this
  // operation has no refusal.
  app.state->output_folder.set(text_arg(args, "folder"));
  return Outcome::null();
});

// ---- events, the working list and job folders ----

VL_DRIVER_FN("emit", [](App& app, RecordingPlatform&, const json& args) {
  if (!args.is_object() || !args.contains("name") || !args["name"].is_string()) {
    return needs("emit", "name (an event name)");
  }
  std::string name = args["name"].get<std::string>();
  // The name is looked up by walking all event values and asking event_name for each, so there is
  // no second table here to keep in step when an event is added.
  for (int i = 0; i < vl::kEventCount; ++i) {
    auto event = static_cast<vl::Event>(i);
    if (name != vl::event_name(event)) continue;
    // An event sent without a payload carries null.
    ordered_json payload = args.contains("payload") ? ordered_json(args["payload"]) : ordered_json(nullptr);
    vl::Status sent = vl::emit_event(app, event, payload);
    // The first match ends the search, and the refusal after the loop is reached only when no
    // event has that name. A failed send is reported with its own error.
    return sent ? Outcome::null() : Outcome::fail(sent.error());
  }
  return Outcome::fail("unknown event " + name);
});

VL_DRIVER_FN("set_working_list", [](App& app, RecordingPlatform&, const json& args) {
  std::vector<std::string> files;
  if (!read_texts(args, "files", &files)) return needs("set_working_list", "files (a list of paths)");
  std::set<std::string> list;
  for (const auto& file : files) list.insert(vl::canonical_or_given(file));  // as the working list keeps it
  app.state->working_list.set(std::move(list));
  return Outcome::null();
});

VL_DRIVER_FN("set_job_folders", [](App& app, RecordingPlatform&, const json& args) {
  std::vector<std::string> folders;
  if (!read_texts(args, "folders", &folders)) return needs("set_job_folders", "folders (a list of paths)");
  // Stored as a list, so the order given and any repeats are kept.
  app.state->job_folders.set(std::move(folders));
  return Outcome::null();
});

// ---- the media-tool runner and the machine readings ----

VL_DRIVER_FN("run_media_tool", [](App&, RecordingPlatform&, const json& args) {
  vl::MediaToolCommand command;
  auto program = text_arg(args, "program");
  // The order of these tests matters. text_arg gives none unless args is an object, so the later
  // contains and [] calls can rely on one; read_texts fills command.args while it checks them.
  if (!program || !read_texts(args, "args", &command.args) || !args.contains("deadlineMs") ||
      !args["deadlineMs"].is_number_integer() || !args.contains("stdoutCap") ||
      !args["stdoutCap"].is_number_unsigned()) {
    return needs("run_media_tool", "program, args, deadlineMs and stdoutCap");
  }
  command.program = *program;
  // The time allowed becomes a point on the steady clock, which changes of the system time do not
  // move. 250 means a quarter of a second from here, and zero or a negative number gives a
  // deadline that has already passed.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(args["deadlineMs"].get<int64_t>());
  auto run = vl::run_media_tool(command, deadline, args["stdoutCap"].get<size_t>());
  // A run that fails is an answer and not a refusal, so a test can compare its message and status;
  // Outcome::fail stays reserved for bad arguments.
  if (!run) return Outcome::value_of(ordered_json{{"message", run.error().message}, {"status", run.error().status}});
  // The lengths count the raw bytes. They are given apart from the texts because bytes that are
  // not valid UTF-8 cannot go into JSON as they are, so a text may differ in length from what the
  // tool wrote.
  return Outcome::value_of(ordered_json{{"stdout", vl::utf8_lossy(run->stdout_bytes)},
                                        {"stdoutLen", run->stdout_bytes.size()},
                                        {"stderr", vl::utf8_lossy(run->stderr_bytes)},
                                        {"stderrLen", run->stderr_bytes.size()},
                                        {"waitStatus", run->wait_status},
                                        {"stdoutTruncated", run->stdout_truncated},
                                        {"stderrTruncated", run->stderr_truncated}});
});

VL_DRIVER_FN("kill_process_group", [](App&, RecordingPlatform&, const json& args) {
  if (!args.is_object() || !args.contains("pid") || !args["pid"].is_number_integer()) {
    return needs("kill_process_group", "pid (a whole number)");
  }
  // Null is answered whatever came of the signal; a test has to look at the processes themselves.
  vl::kill_process_group(static_cast<pid_t>(args["pid"].get<int64_t>()));
  return Outcome::null();
});

VL_DRIVER_FN("physical_cpu_count", [](App&, RecordingPlatform&, const json&) {
  return Outcome::value_of(ordered_json(vl::physical_cpu_count()));
});

VL_DRIVER_FN("sysctl_value", [](App&, RecordingPlatform&, const json& args) {
  auto key = text_arg(args, "key");
  if (!key) return needs("sysctl_value", "key");
  // A key without a value is answered with null, not with a failure.
  return Outcome::value_of(optional_text(vl::sysctl_value(*key)));
});

}  // namespace vl::driver

#include "sessions/job_open.h"
#include "sessions/run_report_rows.h"

#include <cstdio>
#include <mutex>
#include <set>
#include <vector>

#include <fmt/core.h>

#include "core/app.h"
#include "core/exports_monitor.h"
#include "core/runtime_state.h"
#include "base/utf8.h"
#include "jobfiles/cloud.h"
#include "jobfiles/gate.h"
#include "base/result.h"
#include "mediatools/output_folders.h"
#include "mediatools/report_merge.h"
#include "mediatools/sidecar.h"
#include "core/batch_types.h"
#include "core/file_names.h"
#include "jobfiles/job_folder.h"
#include "jobfiles/job_hold.h"
#include "jobfiles/job_place.h"
#include "jobfiles/originals_store.h"
#include "sessions/damaged_files.h"
#include "sessions/job_leftovers.h"
#include "sessions/job_install.h"
#include "jobfiles/manifest_locate.h"
#include "sessions/manifest_results.h"
#include "sessions/moment_result.h"
#include "sessions/moment_results.h"
#include "core/paths.h"
#include "sessions/portability_rows.h"
#include "sessions/project_move.h"
#include "sessions/recent_jobs.h"
#include "timeline/report_table.h"
#include "core/time_text.h"
#include "timeline/rates.h"
#include "core/events.h"
#include "core/json_text.h"

namespace vl {

namespace {

using nlohmann::json;

bool is_manifest_name(std::string_view name) { return lower_extension(name) == "vlmoments"; }

std::string last_name(const std::string& path) { return file_name_of(path).value_or(std::string()); }

// Whether the data folder holds per-run engine reports: the output of a batch that never
// reached its end, which makes the folder a job as much as its report does.
bool holds_run_reports(const std::string& data) {
  auto job = parent_path(data);
  return job && !job->empty() && !worker_report_paths(*job).empty();
}

// The folder when its data folder holds job data.
std::optional<std::string> with_job_data(const std::optional<std::string>& folder) {
  if (!folder) return std::nullopt;
  return job_root_from_data_markers(*folder);
}

std::optional<std::string> root_of_file(const std::string& path) {
  auto name = file_name_of(path);
  if (!name) return std::nullopt;
  auto folder = parent_path(path);
  if (!folder) return std::nullopt;
  if (is_manifest_name(*name)) {
    if (last_name(*folder) == "VL Moments" && !job_data_markers(child_path(*folder, "data"))) {
      folder = parent_path(*folder);
    }
    return with_job_data(folder);
  }
  if (*name == "report.csv" || *name == "session.json" || *name == "originals.json") return parent_path(*folder);
  if (is_worker_report_name(*name) && last_name(*folder) == "data") return parent_path(*folder);
  if (*name == kLegacySessionFile) return folder;
  const std::string lower = ascii_lower(*name);
  const bool timeline = lower.size() >= 4 && (lower.ends_with(".xml") || lower.ends_with(".fcpxml"));
  if (timeline && lower.find("_selects") != std::string::npos) {
    const std::string& a = *folder;
    auto b = parent_path(a);
    auto c = b ? parent_path(*b) : std::nullopt;
    std::optional<std::string> candidate = a;
    const std::string a_name = last_name(a);
    if (b && last_name(*b) == "XML") candidate = parent_path(*b);
    else if ((a_name == "Premiere Pro" || a_name == "Final Cut Pro" || a_name == "DaVinci Resolve") && c &&
             last_name(*c) == "XML")
      candidate = parent_path(*c);
    return with_job_data(candidate);
  }
  return std::nullopt;
}

// A job file as text: regular, within the cap, UTF-8.
std::optional<std::string> read_job_text_quietly(const std::string& path, uint64_t cap = kJobFileReadCap) {
  auto bytes = read_job_file_limited(path, cap);
  if (!bytes || !is_valid_utf8(*bytes)) return std::nullopt;
  return std::move(*bytes);
}

std::optional<json> read_job_json(const std::string& path, uint64_t cap = kJobFileReadCap) {
  auto text = read_job_text_quietly(path, cap);
  if (!text) return std::nullopt;
  json value = parse_json_or_discarded(*text);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

bool non_empty_text(const json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() && !it->get_ref<const std::string&>().empty();
}

std::optional<uint64_t> non_negative_integer(const json& value) {
  if (value.is_number_unsigned()) return value.get<uint64_t>();
  return std::nullopt;
}

}  // namespace

std::optional<std::string> recognise_job_root(const std::string& path) {
  if (stat_is_regular(path)) return root_of_file(path);
  if (stat_is_folder(path)) {
    if (job_root_from_data_markers(path)) return path;
    if (stat_is_regular(child_path(path, kLegacySessionFile))) return path;
    if (last_name(path) == "data" && job_data_markers(path)) return parent_path(path);
    if (holds_run_reports(child_path(path, "data"))) return path;
    if (last_name(path) == "data" && holds_run_reports(path)) return parent_path(path);
  }
  return std::nullopt;
}

std::string prefer_recorded_path(const std::string& recorded, const std::string& relinked) {
  if (!stat_exists(recorded)) return relinked;
  auto a = canonical_path(recorded);
  auto b = canonical_path(relinked);
  if (a && b && same_path(*a, *b)) return recorded;
  return relinked;
}

json session_timeline_from_json(const std::optional<std::string>& manifest) {
  if (manifest) {
    auto doc = read_job_json(*manifest);
    if (doc && doc->is_object()) {
      auto fps = doc->find("conformFps");
      if (fps != doc->end() && fps->is_number() && fps->get<double>() > 0) {
        StandardRate rate = snap_frame_rate(fps->get<double>());
        return json{{"conformFps", frame_rate_text(rate.num, static_cast<uint64_t>(rate.den))}, {"mediaRate", "conform"}};
      }
    }
  }
  return json{{"unrecorded", true}};
}

std::optional<std::string> recorded_project_name(const std::string& manifest) {
  auto path = recent_jobs_path();
  if (!path) return std::nullopt;
  auto registry = read_recent_jobs(*path);
  if (!registry) return std::nullopt;
  label_recent_jobs(registry->jobs);
  fill_recent_project_names(registry->jobs);
  const std::string key = registry_path_text(manifest);
  const auto folder = parent_path(manifest);
  for (const auto& job : registry->jobs) {
    if (job.manifest_path == key || (folder && same_path(job.output_folder, *folder))) return job.project_name;
  }
  return std::nullopt;
}

uint64_t read_exports_written_seq(const std::string& job_folder) {
  auto doc = read_job_json(child_path(job_folder, "data/exports-written.json"), kExportsWrittenReadCap);
  if (!doc || !doc->is_object()) return 0;
  auto seq = doc->find("seq");
  if (seq == doc->end()) return 0;
  return non_negative_integer(*seq).value_or(0);
}

void raise_exports_seq(ExportsMonitor& monitor, uint64_t value) {
  std::lock_guard<std::mutex> lock(monitor.mutex);
  monitor.last_seq = std::max(monitor.last_seq, value);
  monitor.queued_seq = std::max(monitor.queued_seq, value);
}

void remember_app_handle(ExportsMonitor& monitor, App& app) {
  std::lock_guard<std::mutex> lock(monitor.mutex);
  if (monitor.app == nullptr) monitor.app = &app;
}

namespace {

// Another instance working in the job keeps this one out before anything of the job is read,
// mended or recovered: its journals are its own, not ones left by a crash. A save's export still
// writing (the one a batch queues at its end, say) rewrites the moments manifest that the job
// identity and its relink cache key on: the open reads the job after it. A damaged job file is
// set aside (a good copy put back where there is one) before anything reads the job, so one bad
// file never blocks the rest; what killed runs left goes only while nothing of ours works in the
// job.
struct HeldJob {
  std::shared_ptr<JobHold> hold;
  MendedFiles mended;
};
Result<HeldJob> hold_and_mend_job(App& app, const std::string& job) {
  RuntimeState& state = *app.state;
  auto held = hold_job(job);
  if (!held) return err(held.error());
  HeldJob out{std::move(*held), {}};
  (void)wait_for_exports_idle(app, state.exports_monitor, app.platform.clock->now_ms());
  auto mended = mend_damaged_job_files(job);
  if (!mended) return err(mended.error());
  out.mended = std::move(*mended);
  remove_dead_worker_results();
  const auto loaded = state.output_folder.snapshot();
  if (state.batch_phase.load() == static_cast<uint8_t>(BatchPhase::idle) && !(loaded && same_path(*loaded, job))) {
    sweep_job_leftovers(job);
  }
  return out;
}

// A fold that could not be written at the open is told once, on stderr and to the page.
void warn_unwritten_fold(App& app, const UnwrittenFold& unwritten) {
  std::string cause = unwritten.why;
  if (!cause.empty() && cause.back() == '.') cause.pop_back();
  if (!cause.empty() && cause[0] >= 'A' && cause[0] <= 'Z') cause[0] = static_cast<char>(cause[0] - 'A' + 'a');
  const std::string sentence = fmt::format(
      "The job opened with the clips its last batch finished, but data/report.csv could not be brought up to date "
      "({}); that is done at its next open or batch start.", cause);
  std::fprintf(stderr, "Velloran: %s\n", sentence.c_str());
  (void)emit_event(app, Event::batch_warning, nlohmann::ordered_json{{"message", sentence}});
}

// The manifest's moments, with relinked sources moved, are the previous results; `sources`
// takes their files.
std::vector<MomentResult> manifest_moment_rows(const std::string& manifest, const PortabilityReport& report,
                                               std::set<std::string>& sources) {
  std::vector<MomentResult> manifest_rows;
  auto text = read_job_text_quietly(manifest);
  if (!text) return manifest_rows;
  json parsed = parse_moments_manifest(*text);
  auto* doc = &parsed;
  if (doc->is_object()) {
    if (auto moments = doc->find("moments"); moments != doc->end() && moments->is_array()) {
      for (auto& element : *moments) {
        if (!element.is_object()) continue;
        auto source = element.find("source");
        std::string text = source != element.end() && source->is_string() ? source->get<std::string>() : "";
        auto moved = report.resolved_source_paths.find(text);
        if (moved != report.resolved_source_paths.end()) element["source"] = prefer_recorded_path(text, moved->second);
      }
    }
  }
  manifest_rows = moments_manifest_to_rows(doc->dump(-1, ' ', false, json::error_handler_t::replace));
  for (const auto& row : manifest_rows) {
    if (auto canonical = canonical_path(row.file)) sources.insert(*canonical);
  }
  return manifest_rows;
}

// The manifest's own Ramps folder, when it names one.
std::optional<json> manifest_ramps_folder(const std::string& manifest) {
  if (auto doc = read_job_json(manifest); doc && doc->is_object()) {
    if (auto it = doc->find("rampsFolder"); it != doc->end() && it->is_string()) return *it;
  }
  return std::nullopt;
}

// What the open has found of the job, for the reply.
struct OpenedJobFiles {
  std::string job;
  std::string canonical_job;
  std::string default_ramps;
  std::optional<std::string> manifest;
  std::string manifest_warning;
};

// The reply from the job's saved session (the fold's unwritten session first): its folders
// brought to where the job is now, what it lacks taken from the manifest. Answers the session's
// path, empty when the job has no readable session.
std::string session_snapshot_reply(const OpenedJobFiles& files, const std::optional<UnwrittenFold>& unwritten,
                                   json& reply) {
  const std::string& job = files.job;
  std::string session_path;
  for (const std::string& candidate : {child_path(job, kSessionFile), child_path(job, kLegacySessionFile)}) {
    auto doc = unwritten && unwritten->session_text && candidate == child_path(job, kSessionFile)
                   ? std::optional<json>(parse_json_or_discarded(*unwritten->session_text))
                   : read_job_json(candidate);
    if (!doc || doc->is_discarded()) continue;
    reply = std::move(*doc);
    session_path = candidate;
    break;
  }
  if (session_path.empty()) return session_path;
  if (!reply.is_object()) reply = json::object();  // a session that is valid JSON but no object
  reply["outputDir"] = utf8_lossy(job);
  reply["outputFolder"] = files.canonical_job;
  if (!non_empty_text(reply, "rampsFolder")) {
    std::optional<json> ramps;
    if (files.manifest) ramps = manifest_ramps_folder(*files.manifest);
    reply["rampsFolder"] = ramps ? *ramps : json(files.default_ramps);
  }
  reply["source"] = "snapshot";
  reply["sessionPath"] = canonical_or_given(session_path);
  if (files.manifest) {
    reply["manifestPath"] = canonical_or_given(*files.manifest);
    if (!non_empty_text(reply, "projectName")) {
      reply["projectName"] = recorded_project_name(*files.manifest).value_or(manifest_stem_name(*files.manifest));
    }
    if (!files.manifest_warning.empty()) reply["manifestWarning"] = files.manifest_warning;
  }
  if (!reply.contains("timeline") || !reply["timeline"].is_object()) reply["timeline"] = session_timeline_from_json(files.manifest);
  return session_path;
}

// The reply of a job without a session: its report table, the manifest's moments when the
// session was set aside as damaged and no report was written yet, or an empty job that holds
// only originals.
Result<json> report_table_reply(const OpenedJobFiles& files, const std::optional<UnwrittenFold>& unwritten,
                                const MendedFiles& mended, const std::vector<MomentResult>& manifest_rows) {
  const std::string& job = files.job;
  const bool originals_only = stat_is_regular(child_path(job, "data/originals.json")) &&
                              !stat_is_regular(child_path(job, "data/report.csv"));
  std::optional<Result<json>> table;
  if (!originals_only) table = read_report_csv(job, unwritten ? &unwritten->table_text : nullptr);
  const bool from_manifest = !mended.notes.empty() && !manifest_rows.empty() && !(table && table->ok());
  json reply;
  if (from_manifest) {
    json rows = json::array();
    for (const auto& row : manifest_rows) rows.push_back(json::parse(moment_result_json(row).dump()));
    reply = json{{"outputDir", utf8_lossy(job)}, {"source", "manifest"}, {"rows", std::move(rows)}};
  } else if (originals_only) {
    reply = json{{"rows", json::array()},
                 {"outputDir", utf8_lossy(job)},
                 {"outputFolder", files.canonical_job},
                 {"rampsFolder", files.default_ramps},
                 {"sessionPath", canonical_or_given(child_path(job, kSessionFile))},
                 {"source", "originals"}};
  } else if (!table->ok()) {
    return err(table->error());
  } else {
    reply = std::move(**table);
  }
  if (Status stored = originals_store_value(job, reply); !stored) return err(stored.error());
  if (files.manifest) {
    reply["manifestPath"] = canonical_or_given(*files.manifest);
    reply["projectName"] = recorded_project_name(*files.manifest).value_or(manifest_stem_name(*files.manifest));
    if (auto ramps = manifest_ramps_folder(*files.manifest)) reply["rampsFolder"] = *ramps;
  }
  reply["outputFolder"] = files.canonical_job;
  reply["timeline"] = session_timeline_from_json(files.manifest);
  if (!non_empty_text(reply, "rampsFolder")) reply["rampsFolder"] = files.default_ramps;
  return reply;
}

// The files of the reply's rows join `sources`.
void add_reply_row_sources(const json& reply, std::set<std::string>& sources) {
  auto rows = reply.find("rows");
  if (rows == reply.end() || !rows->is_array()) return;
  for (const auto& row : *rows) {
    if (!row.is_object()) continue;
    auto file = row.find("file");
    if (file == row.end() || !file->is_string()) continue;
    if (auto canonical = canonical_path(file->get<std::string>())) sources.insert(*canonical);
  }
}

// A reopened snapshot's exports sequence: the monitor continues from the higher of the saved and
// the written one; a session saved past what was written is stale.
void resume_exports_seq(App& app, const std::string& job, bool merge, json& reply) {
  RuntimeState& state = *app.state;
  remember_app_handle(state.exports_monitor, app);
  uint64_t saved = 0;
  if (auto it = reply.find("exportsSeq"); it != reply.end()) saved = non_negative_integer(*it).value_or(0);
  const uint64_t written = read_exports_written_seq(job);
  if (!merge) raise_exports_seq(state.exports_monitor, std::max(saved, written));
  if (saved > written) reply["exportsStale"] = true;
}

}  // namespace

Result<json> open_job_session(App& app, const std::string& path, const std::optional<std::string>& search_root, bool merge) {
  RuntimeState& state = *app.state;
  auto resolved = resolve_existing_path(path, "Session path");
  if (!resolved) return err(resolved.error());
  auto recognised = recognise_job_root(*resolved);
  if (!recognised) {
    // A folder too deep for a job's files cannot even show what it holds: that is said rather
    // than taking it for no job.
    if (stat_is_folder(*resolved)) {
      if (Status room = check_job_path_room(*resolved, deepest_job_files("Velloran")); !room) return err(room.error());
    }
    return json(nullptr);
  }
  // Its folder's path goes into the reply and every later save: it must be the folder's own.
  if (Status named = require_utf8_name(*recognised, "open a job in a folder", "open it again"); !named) {
    return err(named.error());
  }
  auto held = hold_and_mend_job(app, *recognised);
  if (!held) return err(held.error());
  std::shared_ptr<JobHold> hold = std::move(held->hold);
  const MendedFiles& mended = held->mended;
  const std::string hold_note = hold->repair_note();

  std::optional<std::string> probe;
  if (auto tools = locate_sidecar(app); tools.ok()) {
    probe = tools->probe;
    state.batch_tools.set(*tools);
  }
  auto report = check_portable_job(*recognised, search_root, probe, portable_paths_enabled(), kGateOpen);
  if (!report) return err(report.error());
  const std::string job = report->effective_root.empty() ? *recognised : report->effective_root;
  if (!same_path(job, *recognised)) {
    auto moved = hold_job(job);
    if (!moved) return err(moved.error());
    hold = std::move(*moved);
  }
  // A move of this project that a crash cut off between its rename and its path records is
  // finished before anything is read from those records.
  if (auto finished = finish_interrupted_move(app, job); !finished) return err(finished.error());
  // A batch that never reached its end left its finished clips in per-run reports only: they
  // join the job's table now, so the reopen shows them and nothing deletes them unread, and
  // those that finished after the session's last save join its rows.
  // One that cannot be written now (a full disk) does not keep the job shut: it opens with the
  // rows the fold would have written, and the reports wait for the next open or batch start.
  auto folded = fold_run_reports_at_open(job);
  if (!folded) return err(folded.error());
  const std::optional<UnwrittenFold>& unwritten = *folded;
  if (unwritten) warn_unwritten_fold(app, *unwritten);

  std::optional<std::string> preferred;
  if (auto name = file_name_of(*resolved); name && is_manifest_name(*name)) preferred = *resolved;
  auto located = locate_job_manifest(job, preferred);
  if (!located) return err(located.error());
  const OpenedJobFiles files{job, canonical_or_given(job), canonical_or_given(child_path(job, "Ramps")), located->path,
                             located->warning};
  if (files.manifest && !located->warning.empty()) std::fprintf(stderr, "Velloran: %s\n", located->warning.c_str());
  std::set<std::string> sources;
  std::vector<MomentResult> manifest_rows;
  if (files.manifest) manifest_rows = manifest_moment_rows(*files.manifest, *report, sources);

  json reply;
  const bool snapshot = !session_snapshot_reply(files, unwritten, reply).empty();
  if (snapshot) {
    if (Status stored = originals_store_value(job, reply); !stored) return err(stored.error());
  } else {
    auto table = report_table_reply(files, unwritten, mended, manifest_rows);
    if (!table) return err(table.error());
    reply = std::move(*table);
  }

  std::vector<std::string> damaged_notes = mended.notes;
  if (!hold_note.empty()) damaged_notes.insert(damaged_notes.begin(), hold_note);
  if (!damaged_notes.empty()) reply["damagedFiles"] = std::move(damaged_notes);
  apply_portability_to_session(reply, *report);
  std::vector<MomentResult> results = rebuild_results(job, reply, manifest_rows);
  for (const auto& result : results) {
    if (auto canonical = canonical_path(result.file)) sources.insert(*canonical);
  }
  add_reply_row_sources(reply, sources);
  if (mended.report_set_aside) {
    // The table set aside as damaged is written again from the moments the job opened with.
    std::vector<MomentResult> table = results;
    sort_report_rows(table);
    write_report_csv(job, table);
  }
  install_opened_job(app, job, merge, std::move(sources), std::move(results), reply, std::move(hold));
  if (snapshot) resume_exports_seq(app, job, merge, reply);
  return reply;
}

}  // namespace vl

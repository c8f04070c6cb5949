/*
 * Takes the page's snapshot of a job through one save: it checks that the snapshot belongs to the
 * loaded job, rebuilds the moment results, writes the session file, queues the XML exports and
 * last replaces the job state in memory. save_session builds the request, save_session_task holds
 * the lock, and run_save does the steps in that order. save_job_session needs only a folder and a
 * session object, and completes and writes them in one transaction. The order matters: a failed
 * write queues no exports and leaves the results in memory as they were.
 */
#include "sessions/session_save.h"

#include <chrono>
#include <exception>
#include <map>
#include <set>

#include <fmt/format.h>

#include "core/app.h"
#include "core/runtime_state.h"
#include "base/utf8.h"
#include "jobfiles/job_place.h"
#include "jobfiles/cloud.h"
#include "jobfiles/guards.h"
#include "jobfiles/journal.h"
#include "core/json_text.h"
#include "jobfiles/xml_listing.h"
#include "mediatools/working_list.h"
#include "jobfiles/originals_store.h"
#include "sessions/export_hand_off.h"
#include "core/file_names.h"
#include "jobfiles/job_folder.h"
#include "jobfiles/job_hold.h"
#include "sessions/job_sources.h"
#include "jobfiles/manifest_locate.h"
#include "sessions/moment_results.h"
#include "core/paths.h"
#include "sessions/run_report_rows.h"
#include "sessions/session_file.h"
#include "core/time_text.h"
#include "sessions/exports_queue.h"
#include "timeline/rates.h"
#include "timeline/refresh_timing.h"

namespace vl {

namespace {

using nlohmann::json;

constexpr const char* kNoOutputFolder = "No output folder for this session.";

// The snapshot's shape is not an object (or null): the save stops like an aborted task.
struct SnapshotShape : std::runtime_error {
  using std::runtime_error::runtime_error;
};

bool shared_job_skipped(const std::string& job_folder) {
  return portable_paths_enabled() && is_shared_cloud_job(job_folder);
}

// The sanitised stem of the job's located manifest; none when there is none or it is unusable.
std::optional<std::string> manifest_project_name(const std::string& job_folder) {
  auto found = locate_job_manifest(job_folder);
  if (!found || !found->path) return std::nullopt;
  auto name = file_name_of(*found->path);
  if (!name || *name == ".." || !is_valid_utf8(*name)) return std::nullopt;
  // A leading dot does not start an extension: "Film.v2.json" gives "Film.v2", while ".json" stays
  // whole.
  const size_t dot = name->rfind('.');
  std::string stem = dot == std::string::npos || dot == 0 ? *name : name->substr(0, dot);
  return sanitize_file_name(stem);
}

// Applies the session's confirmed timeline rate to the settings.
void apply_timeline(BatchSettings& settings, const json& timeline) {
  // A timeline that is missing a part, or has one of an unknown kind, returns early and leaves the
  // rate that the settings already have.
  if (!timeline.is_object()) return;
  auto rate = timeline.find("mediaRate");
  if (rate == timeline.end() || !rate->is_string()) return;
  if (*rate == "original") {
    settings.media_original = true;
    return;
  }
  if (*rate != "conform") return;
  auto fps = timeline.find("conformFps");
  if (fps == timeline.end()) return;
  std::string text;
  if (fps->is_string()) {
    text = fps->get<std::string>();
  } else if (fps->is_number()) {
    // A number becomes its JSON text, 25 becoming "25", so that numbers and texts go through the
    // same lookup of rate names.
    text = fps->dump();
  } else {
    return;
  }
  if (auto standard = conform_fps_name(text)) {
    settings.media_original = false;
    settings.conform_fps = frame_rate_text(standard->num, static_cast<uint64_t>(standard->den));
  }
}

// Steps 4 to 6 of the task: the job folder and every row's source belong to the loaded job.
Status check_rows_belong(RuntimeState& state, const std::string& job_folder, const json& snapshot) {
  // Other shapes pass here because run_save deals with them later: null becomes an empty object,
  // the rest stop the save.
  if (!snapshot.is_object()) return {};
  auto rows = snapshot.find("rows");
  if (rows == snapshot.end() || !rows->is_array()) return {};
  std::optional<std::set<std::string>> known;
  for (const json& row : *rows) {
    if (!row.is_object()) continue;
    auto file = row.find("file");
    if (file == row.end() || !file->is_string() || file->get_ref<const std::string&>().empty()) continue;
    const std::string& path = file->get_ref<const std::string&>();
    if (stat_exists(path)) {
      auto member = is_working_list_source(state, path);
      if (!member) return err(member.error());
      continue;
    }
    // Only a path that is not on disk gets this far, so the set is built at most once per save,
    // and not at all when every file exists. The path must match an entry exactly.
    if (!known) known = job_source_set(state, job_folder);
    if (!known->count(path)) return err(fmt::format("{} is not a clip of this job.", path));
  }
  return {};
}

// Works under the lock that save_session_task takes. The checks run from cheap to costly, and the
// snapshot is not changed until all of them have passed. An empty Status also covers a dropped
// save, so a caller cannot read from it that something was written.
Status run_save(App& app, SaveRequest& request) {
  RuntimeState& state = *app.state;
  const std::string& job_folder = request.output_dir;
  json& snapshot = request.snapshot;
  if (auto deep = json_nesting_error(snapshot)) return err(*deep);

  // Another job was loaded after this command arrived: the save is stale, which is not an error.
  if (state.job_generation.load() != request.job_generation) return {};
  if (request.save_seq) {
    // With 7 as the last number, 6 and 7 are dropped and 8 goes on. The load and the store are
    // separate steps, and it is the lock held around run_save that keeps another save from coming
    // between them.
    if (*request.save_seq <= state.last_save_seq.load()) return {};
    state.last_save_seq.store(*request.save_seq);
  }
  if (job_folder.empty() || !stat_is_folder(job_folder)) return err(kNoOutputFolder);
  // A job on a read-only volume was refused at its open: a save into it says why, as that did.
  if (auto read_only = read_only_job_refusal(job_folder)) return err(*read_only);
  if (!is_in_working_list(state, job_folder, false)) {
    // A job this instance could not open because another holds it: that is what to say.
    if (auto held = job_held_elsewhere(job_folder)) return err(*held);
    return err("Session folder is not part of the current job.");
  }
  if (Status rows = check_rows_belong(state, job_folder, snapshot); !rows) return rows;
  // Placed after the row checks, so a snapshot with foreign rows is still reported for a shared
  // job; one that passes is dropped without a message.
  if (shared_job_skipped(job_folder)) return {};
  // Another instance working in the job keeps this save out of it (held until the save ends).
  auto hold = hold_job(job_folder);
  if (!hold) return err(hold.error());

  // The job's own "Ramps" folder is the default; a "rampsFolder" that is not text or is only white
  // space does not replace it.
  std::string ramps = child_path(job_folder, "Ramps");
  if (snapshot.is_object()) {
    auto given = snapshot.find("rampsFolder");
    if (given != snapshot.end() && given->is_string() && !trim_unicode_space(given->get_ref<const std::string&>()).empty()) {
      ramps = given->get<std::string>();
    }
  }
  if (ramps.empty() || ramps.front() != '/') return err("Ramps folder must be an absolute folder path.");
  if (snapshot.is_null()) snapshot = json::object();
  // save_session catches this exception and turns it into a failed outcome; a direct caller of
  // save_session_task has to expect it.
  if (!snapshot.is_object()) throw SnapshotShape("the snapshot is not an object");
  snapshot["outputFolder"] = canonical_or_given(job_folder);
  snapshot["rampsFolder"] = canonical_or_given(ramps);

  TimingRecord timing = start_timing_record(job_folder, "session save");
  std::vector<MomentResult> previous;
  {
    // The rows are copied out and the lock released at the end of this block, so it is not held
    // while the results are rebuilt.
    auto lock = state.moment_results.lock();  // the rows alone: the list's index is not needed
    previous = state.moment_results.value.rows();
  }
  std::vector<RowKey> order = ordered_row_keys(snapshot);
  std::vector<MomentResult> results = rebuild_results(job_folder, snapshot, previous);
  timing_lap(timing, "results rebuilt");

  // The layout, timelines, rate and name are copied out here because the snapshot is moved into
  // save_job_session before the settings need them.
  std::optional<std::string> xml_layout, xml_timelines;
  if (auto it = snapshot.find("xmlLayout"); it != snapshot.end() && it->is_string()) xml_layout = it->get<std::string>();
  if (auto it = snapshot.find("xmlTimelines"); it != snapshot.end() && it->is_string()) xml_timelines = it->get<std::string>();
  std::optional<json> timeline;
  if (auto it = snapshot.find("timeline"); it != snapshot.end()) timeline = *it;
  // The name the session is saved under names the job's files too: the manifest path the
  // session records and the files the export writes are one name.
  std::optional<std::string> project_name;
  if (auto it = snapshot.find("projectName"); it != snapshot.end() && it->is_string()) {
    project_name = sanitize_file_name(it->get<std::string>());
  }
  // The flag steers this save only and is erased, so that it does not end up in the session file.
  // A value that is not a boolean counts as false.
  bool session_only = false;
  if (auto it = snapshot.find("sessionOnly"); it != snapshot.end()) session_only = it->is_boolean() && it->get<bool>();
  snapshot.erase("sessionOnly");

  dedupe_session_rows(snapshot);
  // A session-only save queues no exports, so it keeps the current number. A full save takes the
  // next one, and the same number goes into the session file and to the export queue. Zero is not
  // recorded.
  const uint64_t seq = session_only ? current_exports_seq(state.exports_monitor) : next_exports_seq(state.exports_monitor);
  if (seq != 0) snapshot["exportsSeq"] = seq;

  if (Status written = save_job_session(job_folder, std::move(snapshot)); !written) return written;
  timing_lap(timing, "session written");

  // The settings build up in layers: the loaded job or the defaults, then the manifest, then what
  // the snapshot says. The snapshot has to come last, or the manifest's older values would win
  // over the page's.
  BatchSettings settings = export_settings_for_job(state, job_folder);
  settings.ramps_folder = canonical_or_given(ramps);
  if (timeline) apply_timeline(settings, *timeline);
  if (project_name) settings.project_name = *project_name;
  // Text other than these two becomes empty, which the timeline builder reads as its master
  // choice. A snapshot without the key leaves the setting alone.
  if (xml_timelines) settings.xml_timelines = (*xml_timelines == "both" || *xml_timelines == "folders") ? *xml_timelines : "";
  if (xml_layout) settings.xml_layout = *xml_layout == "fullClips" ? "fullClips" : "";

  if (session_only) {
    timing_lap(timing, "exports left as they are (safety save)");
  } else {
    queue_exports(app.state, job_folder, export_request_rows(results, order), settings, seq);
    timing_lap(timing, "XML files queued");
  }
  append_refresh_timing(std::move(timing));

  // Asked again because another job may have been loaded during the write. Without this test, a
  // save that finishes late would put its settings, results and clip order over those of the new
  // job.
  if (state.job_generation.load() == request.job_generation && is_in_working_list(state, job_folder, false)) {
    state.active_job.set(std::move(settings));
    state.moment_results.set(MomentResultList(std::move(results)));
    state.job_clips.set(std::move(order));
  }
  return {};
}

}  // namespace

// Works in two passes: the first finds the winning position for each key, the second moves the
// winners into a new array in their old order.
void dedupe_session_rows(json& session) {
  if (!session.is_object()) return;
  auto rows = session.find("rows");
  if (rows == session.end() || !rows->is_array()) return;
  std::map<std::pair<std::string, std::string>, std::pair<int64_t, size_t>> best;  // key → (seq, position)
  std::vector<std::pair<std::string, std::string>> keys;
  keys.reserve(rows->size());
  for (size_t i = 0; i < rows->size(); ++i) {
    const json& row = (*rows)[i];
    // Rows with neither a text "file" nor a text "moment", non-objects included, share the empty
    // pair and compete for one place.
    std::pair<std::string, std::string> key;
    int64_t seq = -1;
    if (row.is_object()) {
      if (auto file = row.find("file"); file != row.end() && file->is_string()) key.first = canonical_or_given(file->get<std::string>());
      if (auto moment = row.find("moment"); moment != row.end() && moment->is_string()) key.second = moment->get<std::string>();
      if (auto s = row.find("seq"); s != row.end() && s->is_number_integer()) {
        if (s->is_number_unsigned()) {
          const uint64_t value = s->get<uint64_t>();
          // A larger value does not fit the signed type and would turn negative in the cast, so it
          // counts as having no seq.
          if (value <= static_cast<uint64_t>(INT64_MAX)) seq = static_cast<int64_t>(value);
        } else {
          seq = s->get<int64_t>();
        }
      }
    }
    auto [it, inserted] = best.try_emplace(key, seq, i);
    // The >= is what lets the later row win a tie: seqs 3, 5 and 5 at positions 0, 1 and 2 leave
    // position 2.
    if (!inserted && seq >= it->second.first) it->second = {seq, i};
    keys.push_back(std::move(key));
  }
  // As many keys as rows means there are no duplicates, and the array stays untouched.
  if (best.size() == rows->size()) return;
  json kept = json::array();
  for (size_t i = 0; i < rows->size(); ++i) {
    if (best[keys[i]].second == i) kept.push_back(std::move((*rows)[i]));
  }
  *rows = std::move(kept);
}

BatchSettings export_settings_for_job(RuntimeState& state, const std::string& job_folder) {
  std::optional<BatchSettings> loaded = state.active_job.snapshot();
  BatchSettings settings = loaded ? *loaded : default_batch_settings();
  // XML files in the job settle the mode even against the loaded settings. Without them, loaded
  // settings keep their mode and only the defaults are switched to "renders".
  if (!list_job_xml_files(job_folder).empty()) {
    settings.output_mode = "both";
  } else if (!loaded) {
    settings.output_mode = "renders";
  }
  auto found = locate_job_manifest(job_folder);
  // Each early return from here on hands back what is filled in so far: a manifest that is found
  // but cannot be read still sets the project name, but not the ramps folder or the rate.
  if (!found || !found->path) return settings;
  settings.project_name = manifest_project_name(job_folder).value_or("Velloran");
  auto bytes = read_job_file_limited(*found->path, kJobFileReadCap);
  if (!bytes || !is_valid_utf8(*bytes)) return settings;
  json manifest = parse_json_or_discarded(*bytes);
  if (manifest.is_discarded()) return settings;
  // Valid JSON of another kind counts as an empty manifest, which gives the default ramps folder
  // and the original media rate.
  if (!manifest.is_object()) manifest = json::object();
  auto ramps = manifest.find("rampsFolder");
  if (ramps != manifest.end() && ramps->is_string() && !trim_unicode_space(ramps->get_ref<const std::string&>()).empty()) {
    settings.ramps_folder = ramps->get<std::string>();
  } else {
    settings.ramps_folder = canonical_or_given(child_path(job_folder, "Ramps"));
  }
  auto conform = manifest.find("conformFps");
  // A missing or null rate means the media keeps its own. A value that is neither null nor a
  // number leaves both rate settings as they were.
  if (conform == manifest.end() || conform->is_null()) {
    settings.media_original = true;
  } else if (conform->is_number()) {
    StandardRate rate = snap_frame_rate(conform->get<double>());
    settings.conform_fps = frame_rate_text(rate.num, static_cast<uint64_t>(rate.den));
    settings.media_original = false;
  }
  return settings;
}

// Takes the session by value and completes its own copy. Name and manifest path are set from the
// same sanitised name, so the two agree in the file. A session that is not an object is replaced
// by an empty one.
Status save_job_session(const std::string& job_folder, json session) {
  if (job_folder.empty() || !stat_is_folder(job_folder)) return err(kNoOutputFolder);
  if (shared_job_skipped(job_folder)) return {};
  if (!session.is_object()) session = json::object();
  std::string name;
  if (auto given = session.find("projectName"); given != session.end() && given->is_string()) {
    name = sanitize_file_name(given->get<std::string>());
  } else {
    name = manifest_project_name(job_folder).value_or("Velloran");
  }
  auto manifest = job_manifest_path(job_folder, name);
  if (!manifest) return err(manifest.error());
  session["projectName"] = name;
  session["outputFolder"] = canonical_or_given(job_folder);
  auto ramps = session.find("rampsFolder");
  if (ramps == session.end() || !ramps->is_string() || ramps->get_ref<const std::string&>().empty()) {
    session["rampsFolder"] = canonical_or_given(child_path(job_folder, "Ramps"));
  }
  session["manifestPath"] = canonical_or_given(*manifest);
  refresh_row_identities(session, job_folder, portable_paths_enabled());
  // The clips whose rows this save saw: the next open adds only rows of reports written later.
  session[kRunReportsSeenKey] = run_reports_seen(job_folder);
  const auto stamp = std::chrono::system_clock::now();
  // Asked a second time just before anything is created, so that an answer that changed during the
  // fingerprinting still stops the write.
  if (shared_job_skipped(job_folder)) return {};
  const std::string data = child_path(job_folder, "data");
  if (Status made = create_job_directory(job_folder, data); !made) return made;

  // The originals records and the session being replaced are read under the job lock, so that
  // an originals save meanwhile is neither undone nor left out of the backup.
  const std::string target = child_path(job_folder, kSessionFile);
  auto build = [&]() -> Result<std::vector<WriteRequest>> {
    if (Status originals = originals_store_value(job_folder, session); !originals) return err(originals.error());
    // originals_store_value gets the session with this key still in it. The key goes afterwards,
    // so it is not written to the session file.
    session.erase("originalsStore");
    std::vector<WriteRequest> writes;
    // A previous file that is absent, unreadable or over the read cap gives no backup, and the
    // save goes on.
    if (auto previous = read_job_file_limited(target, kJobFileReadCap); previous && session_backup_needed(*previous, session)) {
      // The old bytes travel in the same transaction as the new session. They are moved only after
      // session_backup_needed has compared them.
      writes.push_back({child_path(data, session_backup_name(stamp)), std::move(*previous)});
    }
    writes.push_back({target, session_file_text(session)});
    return writes;
  };
  if (auto written = rewrite_job_files(job_folder, build); !written) return err(written.error());
  // Runs after the transaction, so an error from here comes back although the session is already
  // written; run_save then returns before it queues exports.
  return prune_session_backups(job_folder);
}

// One mutex is held for the whole of run_save, so saves that come through here run one at a time.
Status save_session_task(App& app, SaveRequest request) {
  std::lock_guard<std::mutex> session_lock(export_queue_lock());
  return run_save(app, request);
}

Outcome save_session(App& app, const CallArgs& args) {
  snapshot_job_context(app.state->exports_monitor, app);
  // The generation is the one from the command's arrival, not the current one. That lets run_save
  // notice a job change that happened while this save waited for the lock.
  SaveRequest request{args.text("outputDir"), args.value("snapshot"), args.opt_count("saveSeq"),
                      args.job_generation_at_dispatch()};
  try {
    Status saved = save_session_task(app, std::move(request));
    return saved ? Outcome::null() : Outcome::fail(saved.error());
  } catch (const std::exception& error) {
    return Outcome::fail(fmt::format("Session save stopped: {}", error.what()));
  }
}

}  // namespace vl

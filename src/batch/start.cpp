#include "batch/start.h"


#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <limits>
#include <mutex>

#include <fmt/format.h>

#include "core/app.h"
#include "core/events.h"
#include "core/runtime_state.h"
#include "base/utf8.h"
#include "base/result.h"
#include "mediatools/collect.h"
#include "batch/engine_args.h"
#include "batch/queue_tables.h"
#include "batch/runner.h"
#include "core/log.h"
#include "jobfiles/job_hold.h"
#include "jobfiles/job_place.h"
#include "jobfiles/journal.h"
#include "mediatools/job_guards.h"
#include "mediatools/output_folders.h"
#include "mediatools/sidecar.h"
#include "mediatools/size_estimate.h"
#include "originals/watch.h"
#include "originals/decisions.h"
#include "originals/batch_pass.h"
#include "originals/payloads.h"
#include "originals/store_save.h"
#include "jobfiles/originals_store.h"
#include "platform/free_space.h"
#include "core/file_names.h"
#include "core/paths.h"
#include "core/time_text.h"
#include "timeline/report_table.h"
#include "timeline/rates.h"
#include "timeline/xmeml_import.h"

namespace vl {

namespace {

// One start at a time, from the phase test to the runner's spawn.
std::mutex& start_lock() {
  static std::mutex lock;
  return lock;
}

// How long a start waits for the previous batch's runner to end.
constexpr std::chrono::seconds kRunnerEndWait{10};

uint64_t clamp_count(uint64_t n) { return std::clamp<uint64_t>(n, 1, 8); }

bool is_blank(const std::string& text) { return trim_unicode_space(text).empty(); }

bool contains_path(const std::vector<std::string>& list, const std::string& path) {
  return std::any_of(list.begin(), list.end(), [&](const std::string& p) { return same_path(p, path); });
}

void append_unique(std::vector<std::string>& list, const std::string& path) {
  if (!contains_path(list, path)) list.push_back(path);
}

// The folder a resolved path stands for: itself when it is a folder or has no parent, else its
// parent.
std::string remembered_folder_of(const std::string& path) {
  if (stat_is_folder(path)) return path;
  auto parent = parent_path(path);
  return parent && !parent->empty() ? *parent : path;
}

std::string derived_project_name(const std::vector<std::string>& resolved, size_t given) {
  std::string name = "Velloran";
  if (!resolved.empty()) {
    auto last = file_name_of(resolved.front());
    if (last && is_valid_utf8(*last)) name = *last;
  }
  if (given > 1) name += fmt::format(" +{}", given - 1);
  return name;
}

void emit_ignoring(App& app, Event event, const nlohmann::ordered_json& payload) { (void)emit_event(app, event, payload); }

// Empty files and files the probe cannot read hold no video to analyse: they are damaged.
bool holds_no_readable_video(const SkippedFile& file) {
  return file.format == kEmptyFileFormat || file.format == kUnreadableVideoFormat;
}

// The damaged files a batch leaves out, named.
std::string damaged_footage_sentence(const std::vector<SkippedFile>& damaged) {
  if (damaged.size() == 1) return fmt::format("{} was left out: the video is damaged or empty.", damaged.front().file);
  std::string names;
  for (const auto& file : damaged) names += (names.empty() ? "" : ", ") + file.file;
  return fmt::format("{} videos were left out, each damaged or empty: {}.", damaged.size(), names);
}

// The proxies the originals pass found beside the dropped originals (the jobs after the first
// `dropped`) that already have results in the loaded job are linked, not analysed again: only a
// drop of the file itself or a re-analysis asks for that.
void leave_analysed_proxies(RuntimeState& state, std::vector<ClipJob>& jobs, size_t dropped) {
  if (jobs.size() <= dropped) return;
  auto guard = state.moment_results.lock();
  const MomentResultList& results = state.moment_results.value;
  auto analysed = [&](const ClipJob& job) {
    const std::string canonical = canonical_or_given(job.source);
    return results.first_of_file(job.source, &canonical, [](const MomentResult&) { return true; }) != nullptr;
  };
  jobs.erase(std::remove_if(jobs.begin() + static_cast<std::ptrdiff_t>(dropped), jobs.end(), analysed), jobs.end());
}

// The deepest files a clip's engine writes below its output folder: the work files of its trims
// and of its ramps, as long as their names come (a two-digit moment, the longest ramp names).
std::vector<std::string> deepest_clip_files(const ClipJob& job) {
  std::string stem = file_name_of(job.source).value_or("clip");
  if (const size_t dot = stem.rfind('.'); dot != std::string::npos && dot > 0) stem.resize(dot);
  const std::string relative = relative_dir_text(job.relative_dir);
  auto below = [&](const char* kind) {
    return relative.empty() ? fmt::format("footage/{}", kind) : fmt::format("footage/{0}/{1} \u2014 {0}", kind, relative);
  };
  return {fmt::format("{}/.{}_trim99.4194304.qcfix.part.mov", below("trims"), stem),
          fmt::format("{}/.staging/{}_trim99_easeinout_x16_reverse_smooth.mov", below("ramps"), stem)};
}

}  // namespace

EngineStartCount engine_start_count(unsigned cores, const BatchSettings& settings) {
  EngineStartCount count;
  uint64_t half = default_engine_ceiling(cores);
  count.ceiling = std::min<uint64_t>(half, clamp_count(settings.worker_ceiling));
  count.target = settings.workers.automatic ? count.ceiling : clamp_count(settings.workers.count);
  return count;
}

void normalize_start_settings(BatchSettings& settings) {
  settings.workers.count = clamp_count(settings.workers.count);
  settings.worker_ceiling = clamp_count(settings.worker_ceiling);
  settings.analysis_width = settings.analysis_width == 1280 ? 1280 : 1920;
  auto rate = conform_fps_name(settings.conform_fps);
  int64_t num = rate ? rate->num : 25;
  int64_t den = rate ? rate->den : 1;
  settings.conform_fps = frame_rate_text(static_cast<uint32_t>(num), static_cast<uint32_t>(den));
}

Result<uint64_t> output_free_bytes(const std::string& folder) {
  auto free_bytes = platform::volume_free_bytes(folder);
  if (!free_bytes) return err(fmt::format("Cannot inspect output disk space: {}", free_bytes.error()));
  return *free_bytes;
}

Status check_output_space(uint64_t estimate, uint64_t free_bytes) {
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  uint64_t need = estimate > kMax / 12 ? kMax / 10 : estimate * 12 / 10;
  if (need > free_bytes) {
    return err(fmt::format("The output needs approximately {} but only {} is free.", format_decimal_size(need),
                           format_decimal_size(free_bytes)));
  }
  return {};
}

namespace {

// A stop asked for since the start was (`stops_seen`): no runner lives any more (the start
// waited for it), so the phase the stop left goes back to idle and nothing of the start is set
// up. `to_running` makes the last check and the change to running one step that a stop cannot
// fall between.
bool stopped_since(RuntimeState& state, uint64_t stops_seen, bool to_running) {
  std::lock_guard<std::mutex> lock(state.start_stop_mutex);
  if (state.stop_requests.load() != stops_seen) {
    state.batch_phase.store(static_cast<uint8_t>(BatchPhase::idle));
    return true;
  }
  if (to_running) state.batch_phase.store(static_cast<uint8_t>(BatchPhase::running));
  return false;
}

// Idle and stopping let a start go on; a runner that is still ending (a stopped batch, or a
// finished one that has not let go yet) is waited for before any batch state changes, so its end
// never touches the new batch.
Status check_start_phase(RuntimeState& state, uint64_t stops_seen) {
  auto phase = static_cast<BatchPhase>(state.batch_phase.load());
  if (phase == BatchPhase::running || phase == BatchPhase::paused || phase == BatchPhase::finishing) {
    return err(kBatchAlreadyActive);
  }
  if (!wait_runner_ended(state, kRunnerEndWait)) return err(kBatchAlreadyActive);
  if (stopped_since(state, stops_seen, false)) return err(kStoppedBeforeStart);
  return {};
}

// The folders of the dropped footage join the remembered folders.
void remember_footage_folders(RuntimeState& state, const std::vector<std::string>& resolved) {
  std::vector<std::string> folders;
  for (const auto& path : resolved) append_unique(folders, remembered_folder_of(path));
  auto guard = state.job_path_list.lock();
  for (const auto& folder : folders) append_unique(state.job_path_list.value, folder);
}

// The name given, else the loaded job's, else one derived from the footage; always a safe file
// name.
std::string start_project_name(RuntimeState& state, const BatchSettings& settings, const std::vector<std::string>& resolved,
                               size_t given) {
  std::string name;
  if (!is_blank(settings.project_name)) {
    name = settings.project_name;
  } else if (auto previous = state.batch_settings.snapshot(); previous && !is_blank(previous->project_name)) {
    name = previous->project_name;
  } else {
    name = derived_project_name(resolved, given);
  }
  return sanitize_file_name(name);
}

// The tools and the job files take paths as text: a name that is not UTF-8 (Latin-1 from a card
// or a share written elsewhere) is refused here, each named, rather than failing later unseen.
Status refuse_non_utf8_footage(const std::vector<CollectedEntry>& entries, const std::vector<std::string>& resolved) {
  std::vector<std::string> named;
  for (const auto& entry : entries)
    if (!is_valid_utf8(entry.path)) named.push_back(entry.path);
  if (named.empty()) {
    for (const auto& path : resolved)
      if (!is_valid_utf8(path)) named.push_back(path);
  }
  if (!named.empty()) return err(non_utf8_name_refusal("analyse footage", "drop it again", named));
  return {};
}

// The batch's output folder: the loaded job's, else the one chosen for the footage. Another
// instance working in it keeps this batch out, before anything of the batch is set up (its hold
// joins `holds`; each job folder of the batch is held again once it exists); a folder the job
// cannot be written in (a read-only volume, a path too deep for the job's files) is refused
// before anything of the batch is made there.
Result<std::string> batch_output_folder(RuntimeState& state, const std::vector<std::string>& resolved,
                                        const BatchSettings& settings, bool panel_start,
                                        std::vector<std::shared_ptr<JobHold>>& holds) {
  auto chosen = choose_output_folder(resolved, settings.output_dir);
  if (!chosen) return err(chosen.error());
  std::string output = *chosen;
  if (!panel_start) {
    if (auto loaded = state.output_folder.snapshot()) output = *loaded;
  }
  // The job folder's path is written into the job files and handed back to the page.
  if (Status named = require_utf8_name(output, "write into an output folder"); !named) return err(named.error());
  if (stat_is_folder(output)) {
    auto hold = hold_job(output);
    if (!hold) return err(hold.error());
    holds.push_back(std::move(*hold));
  }
  if (auto read_only = read_only_job_refusal(output)) return err(*read_only);
  if (Status room = check_job_path_room(output, deepest_job_files(panel_start ? "Velloran" : settings.project_name));
      !room) {
    return err(room.error());
  }
  return output;
}

// The Ramps folder: the one chosen (it must exist) or the project's own, as a canonical UTF-8
// path; the layout mirrors the footage.
Status settle_ramps_folder(BatchSettings& settings, const std::string& output) {
  std::string default_ramps = child_path(output, "Ramps");
  std::string ramps = settings.ramps_folder && !is_blank(*settings.ramps_folder) ? *settings.ramps_folder : default_ramps;
  if (ramps.empty() || ramps[0] != '/') return err("Ramps folder must be an absolute folder path.");
  if (!same_path(ramps, default_ramps) && !stat_is_folder(ramps)) {
    return err("The chosen Ramps folder is missing. Choose an existing folder or reset it to the project.");
  }
  settings.ramps_folder = canonical_or_given(ramps);
  if (Status named = require_utf8_name(*settings.ramps_folder, "render ramps into a folder"); !named) return err(named.error());
  settings.output_layout = "mirror";
  return {};
}

// The originals pass of a plain start: proxies found beside the dropped originals join the
// jobs, and what still needs a proxy is what the footage leaves out. The page hears the
// originals' state and the watch task searches near the originals that wait.
Result<OriginalsPassResult> run_originals_pass(App& app, const std::string& runtime, CollectedFootage& footage,
                                               const ToolPaths& tools) {
  RuntimeState& state = *app.state;
  std::vector<ClipJob>& jobs = footage.jobs;
  // The proxy search's probes run before the lock; under it the pass only decides.
  ProbedFiles ahead = probe_proxies_ahead(jobs, footage.skipped, tools.probe);
  const size_t dropped = jobs.size();
  OriginalsPassResult originals;
  {
    auto guard = state.originals_store.lock();
    Status decisions = read_originals_decisions(state.originals_store.value, runtime);
    if (!decisions) return err(decisions.error());
    auto pass = scan_and_link_originals(runtime, jobs, footage.skipped, tools.probe, state.originals_store.value, nullptr,
                                        &ahead);
    if (!pass) return err(pass.error());
    originals = std::move(*pass);
  }
  leave_analysed_proxies(state, jobs, dropped);
  footage.skipped = originals.needs;
  // A damaged file waits for no proxy: the page is not told that it does.
  std::erase_if(originals.needs, holds_no_readable_video);
  emit_ignoring(app, Event::originals_state, originals_state_payload(originals));
  spawn_watch_task(app, state);
  return originals;
}

// The problem report's view of the batch's media: the first 8 files summarised, each probe
// logged.
void record_probe_diagnostics(App& app, RuntimeState& state, const std::vector<ClipJob>& jobs) {
  {
    auto guard = state.diagnostics.lock();
    auto& record = state.diagnostics.value;
    record.processing_stage = ProcessingStage::probe;
    record.media_summaries.clear();
    for (size_t i = 0; i < jobs.size() && i < 8; ++i) record.media_summaries.push_back(media_summary(jobs[i]));
  }
  for (const auto& job : jobs) {
    log_diagnostic_event(app, state,
                         job.media.width != 0 && job.media.height != 0 ? LogEventCode::MEDIA_PROBE_OK
                                                                       : LogEventCode::MEDIA_PROBE_FAILED);
  }
}

// A batch with no clip to analyse is refused with what kept each file out; damaged files beside
// clips that can go on are told as a warning.
Status refuse_empty_batch(App& app, const std::vector<ClipJob>& jobs, const std::vector<SkippedFile>& needs,
                          const std::vector<SkippedFile>& damaged) {
  if (jobs.empty() && needs.empty() && !damaged.empty()) {
    if (damaged.size() == 1) return err(fmt::format("{} cannot be analysed: the video is damaged or empty.", damaged.front().file));
    return err(fmt::format("None of the {} videos can be analysed: each is damaged or empty.", damaged.size()));
  }
  if (!damaged.empty()) emit_ignoring(app, Event::batch_warning, {{"message", damaged_footage_sentence(damaged)}});
  if (jobs.empty()) {
    if (!needs.empty()) {
      return err("Needs proxies \u2014 make full-length proxies at the same frame rate, then drop the proxy folder.");
    }
    return err("No supported video files were found.");
  }
  return {};
}

// Each job's place in the batch and its settings; a single clip carries the moment or panel
// ramp it was started for.
void number_jobs(RuntimeState& state, const BatchStartRequest& request, bool panel_start, std::vector<ClipJob>& jobs) {
  const BatchSettings& settings = request.settings;
  for (size_t i = 0; i < jobs.size(); ++i) {
    ClipJob& job = jobs[i];
    job.sequence = i + 1;
    job.ramp_request = settings.ramp_request;
    if (panel_start || settings.ramp_request) job.settings = settings;
  }
  if (jobs.size() == 1) {
    if (request.moment_label && !panel_start) {
      adopt_result_relative_dir(state.moment_results.snapshot().rows(), jobs, jobs.front().source);
    }
    jobs.front().moment_label = request.moment_label;
    jobs.front().panel_ramp_id = request.panel_ramp_id;
  }
}

// Each clip's deepest files (its renders' work files) must fit where they go, or the clip would
// fail only once its engine got there.
Status check_clip_file_room(const std::string& output, const BatchSettings& settings, const std::vector<ClipJob>& jobs) {
  for (const auto& job : jobs) {
    const auto [folder, relative] = clip_output_folder(output, effective_settings(job, settings), job);
    if (auto read_only = read_only_job_refusal(folder)) return err(*read_only);
    if (Status room = check_job_path_room(folder, deepest_clip_files(job)); !room) return err(room.error());
  }
  return {};
}

// The batch's output folders (the output first, then each clip's) and their job folders.
struct BatchJobFolders {
  std::vector<std::string> clip_folders;
  std::vector<std::string> runtime_folders;
  std::string batch_runtime;  // the output folder's own
};

// The job folders of the output and of every clip's output folder, each held (the holds join
// `holds`) and prepared for the batch, with the originals the pass recorded (or the start
// carried) written into each.
Result<BatchJobFolders> prepare_batch_job_folders(const BatchStartRequest& request, bool plain_start,
                                                  const std::string& output, const std::vector<ClipJob>& jobs,
                                                  const OriginalsPassResult& originals,
                                                  std::vector<std::shared_ptr<JobHold>>& holds) {
  BatchJobFolders made;
  made.clip_folders.push_back(output);
  for (const auto& job : jobs) {
    append_unique(made.clip_folders, clip_output_folder(output, effective_settings(job, request.settings), job).first);
  }
  auto relink_cache = relink_cache_dir();
  if (!relink_cache) return err(relink_cache.error());
  for (size_t i = 0; i < made.clip_folders.size(); ++i) {
    auto folder_runtime = import_runtime_folder(made.clip_folders[i], *relink_cache);
    if (!folder_runtime) return err(folder_runtime.error());
    if (i == 0) made.batch_runtime = *folder_runtime;
    std::shared_ptr<JobHold> folder_hold;
    if (stat_is_folder(*folder_runtime)) {
      auto hold = hold_job(*folder_runtime);
      if (!hold) return err(hold.error());
      folder_hold = std::move(*hold);
    }
    // Per-run reports that a batch left without reaching its end hold finished clips: their rows
    // go into the folder's table before the folders are prepared for this batch.
    if (Status folded = fold_run_reports_into_table(*folder_runtime); !folded) return err(folded.error());
    Status prepared = ensure_job_folders(*folder_runtime);
    if (!prepared) return err(prepared.error());
    if (!folder_hold) {
      auto hold = hold_job(*folder_runtime);
      if (!hold) return err(hold.error());
      folder_hold = std::move(*hold);
    }
    holds.push_back(std::move(folder_hold));
    Status recorded = plain_start ? (originals.has_records ? merge_recorded_originals(*folder_runtime, originals.store)
                                                          : Status{})
                      : request.recorded_originals ? carry_originals_store(*folder_runtime, made.batch_runtime)
                                                   : Status{};
    if (!recorded) return err(recorded.error());
    append_unique(made.runtime_folders, *folder_runtime);
  }
  return made;
}

// The loaded job takes in the batch: its output folders, its files on the working list, its job
// folders and its clips.
void register_with_loaded_job(RuntimeState& state, const std::vector<ClipJob>& jobs, const BatchJobFolders& made) {
  state.batch_output_folders.set(made.clip_folders);
  {
    auto guard = state.working_list.lock();
    for (const auto& job : jobs) {
      if (auto canonical = canonical_path(job.source)) state.working_list.value.insert(*canonical);
    }
  }
  std::vector<std::string> folders = made.clip_folders;
  folders.insert(folders.end(), made.runtime_folders.begin(), made.runtime_folders.end());
  std::sort(folders.begin(), folders.end());
  folders.erase(std::unique(folders.begin(), folders.end()), folders.end());
  {
    auto guard = state.job_folders.lock();
    for (const auto& folder : folders) append_unique(state.job_folders.value, folder);
  }
  auto guard = state.job_clips.lock();
  auto& clips = state.job_clips.value;
  for (const auto& job : jobs) {
    bool known = std::any_of(clips.begin(), clips.end(), [&](const auto& c) { return c.first == job.source; });
    if (!known) clips.emplace_back(job.source, std::string());
  }
}

// The shared batch state set for a new batch of `jobs` at `engines.target` engines.
void reset_batch_state(RuntimeState& state, size_t jobs, const EngineStartCount& engines, const BatchSettings& settings) {
  push_recent_action(state, RecentAction::BATCH_STARTED);
  {
    auto guard = state.diagnostics.lock();
    state.diagnostics.value.processing_stage = ProcessingStage::analysis;
  }
  state.batch_completed.store(0);
  state.batch_total.store(jobs);
  state.ramps_pass.store(0);
  state.engine_target.store(engines.target);
  state.running_engines.store(0);
  state.engines_auto.store(settings.workers.automatic);
  state.completed_clips.store(0);
  state.engine_history.set({});
  state.last_engine_notice.set(std::nullopt);
  state.completion_targets.set({engines.target});
  state.batch_jobs.set({});
  state.skipped_files.set({});
  state.skip_killed.set({});
  state.queue_skipped.set({});
  state.file_queue_state.set({});
  state.staged_results.set({});
}

// Transactional re-analysis: new results of these files are held back until the end.
void stage_reanalysis(RuntimeState& state, const std::vector<std::string>& files, std::vector<ClipJob>& jobs) {
  auto results = state.moment_results.lock();
  auto staged = state.staged_results.lock();
  for (const auto& file : files) {
    adopt_result_relative_dir(state.moment_results.value.rows(), jobs, file);
    state.staged_results.value[file];
  }
}

// The batch's queue, and the ramps deferred to a pass of their own when trims come first.
void queue_batch_jobs(RuntimeState& state, const std::vector<ClipJob>& jobs, const BatchSettings& settings) {
  state.batch_queue.set(std::deque<ClipJob>(jobs.begin(), jobs.end()));
  std::vector<ClipJob> deferred;
  if (settings.trims_first && !settings.ramps.empty() && !settings.ramp_as_is && !settings.pick) {
    for (const auto& job : jobs) {
      ClipJob ramps = job;
      ramps.settings.reset();
      ramps.ramps_only = true;
      deferred.push_back(std::move(ramps));
    }
  }
  state.deferred_ramps.set(std::move(deferred));
}

// The batch's engines log starts empty; a log that cannot be written does not stop the batch.
void clear_engines_log(const std::string& output) {
  std::string engines_log = child_path(child_path(output, "data"), "engines.log");
  auto written = write_job_file_transactional(output, {WriteRequest{engines_log, ""}});
  if (!written) {
    std::fprintf(stderr, "Velloran: cannot initialise engines.log: %s\n", written.error().c_str());
    std::fflush(stderr);
  }
}

// The page hears that the batch runs, and at how many engines.
void announce_batch(App& app, const BatchSummary& summary, const EngineStartCount& engines, const BatchSettings& settings) {
  emit_ignoring(app, Event::batch_state, {{"phase", "running"}, {"summary", batch_summary_json(summary)}});
  emit_ignoring(app, Event::engine_count,
                {{"running", 0},
                 {"target", engines.target},
                 {"mode", settings.workers.automatic ? "auto" : "manual"},
                 {"ceiling", engines.ceiling},
                 {"initial", true}});
}

}  // namespace

Result<BatchSummary> start_batch_core(App& app, BatchStartRequest request) {
  RuntimeState& state = *app.state;
  const uint64_t stops_seen = request.stop_requests_seen.value_or(state.stop_requests.load());
  if (request.paths.empty()) return err("No footage was supplied.");

  // One start at a time: held from the phase test to the runner's spawn, so a second start sees
  // the first one's batch running.
  std::unique_lock<std::mutex> one_start(start_lock());
  if (Status phase = check_start_phase(state, stops_seen); !phase) return err(phase.error());

  const bool panel_start = request.panel_ramp_id.has_value();
  const bool plain_start = !request.moment_label && !panel_start && !request.reanalyze_files &&
                           !request.recorded_originals && !request.settings.ramp_request;
  BatchSettings& settings = request.settings;
  normalize_start_settings(settings);
  auto tools = locate_sidecar(app);
  if (!tools) return err(tools.error());
  auto resolved = resolve_footage_paths(request.paths);
  if (!resolved) return err(resolved.error());
  if (plain_start) remember_footage_folders(state, *resolved);
  if (!panel_start) settings.project_name = start_project_name(state, settings, *resolved, request.paths.size());

  // Collection and classification; the probes take a while: a stop during them ends the start.
  auto entries = collect_footage(*resolved);
  if (!entries) return err(entries.error());
  if (Status named = refuse_non_utf8_footage(*entries, *resolved); !named) return err(named.error());
  if (stopped_since(state, stops_seen, false)) return err(kStoppedBeforeStart);
  CollectedFootage footage = classify_footage(*entries, tools->probe);
  std::vector<ClipJob>& jobs = footage.jobs;
  if (stopped_since(state, stops_seen, false)) return err(kStoppedBeforeStart);

  // The output, Ramps and job folders.
  std::vector<std::shared_ptr<JobHold>> holds;
  auto chosen_output = batch_output_folder(state, *resolved, settings, panel_start, holds);
  if (!chosen_output) return err(chosen_output.error());
  const std::string output = std::move(*chosen_output);
  if (!panel_start) {
    if (Status ramps = settle_ramps_folder(settings, output); !ramps) return err(ramps.error());
  }
  auto relink_cache = relink_cache_dir();
  if (!relink_cache) return err(relink_cache.error());
  auto runtime = import_runtime_folder(output, *relink_cache);
  if (!runtime) return err(runtime.error());
  // Proxies the proxy check matched join the folder of the proxies found before them; a store
  // that cannot be read leaves them where they were dropped.
  if (request.recorded_originals) {
    auto guard = state.originals_store.lock();
    if (auto store = read_originals_registry(*runtime)) name_recorded_proxy_folders(*store, jobs);
  }

  // The originals pass, then the files left out: camera RAW originals wait for proxies; files
  // that hold no readable video (empty or damaged, a truncated copy say) are damaged, and no
  // proxy helps them: they are named as damaged instead.
  OriginalsPassResult originals;
  if (plain_start) {
    auto pass = run_originals_pass(app, *runtime, footage, *tools);
    if (!pass) return err(pass.error());
    originals = std::move(*pass);
  }
  std::vector<SkippedFile> damaged;
  std::vector<SkippedFile> needs;
  for (auto& file : footage.skipped) (holds_no_readable_video(file) ? damaged : needs).push_back(std::move(file));
  if (!needs.empty()) emit_ignoring(app, Event::needs_proxies, needs_proxies_payload(needs));
  record_probe_diagnostics(app, state, jobs);
  if (Status some = refuse_empty_batch(app, jobs, needs, damaged); !some) return err(some.error());

  number_jobs(state, request, panel_start, jobs);
  if (Status room = check_clip_file_room(output, settings, jobs); !room) return err(room.error());
  auto folders = prepare_batch_job_folders(request, plain_start, output, jobs, originals, holds);
  if (!folders) return err(folders.error());
  if (!panel_start) register_with_loaded_job(state, jobs, *folders);

  uint64_t estimate = estimate_output_bytes(jobs, settings);
  auto free_bytes = output_free_bytes(folders->batch_runtime.empty() ? output : folders->batch_runtime);
  if (!free_bytes) return err(free_bytes.error());
  if (Status room = check_output_space(estimate, *free_bytes); !room) return err(room.error());

  // The batch state, from here on the new batch's.
  if (stopped_since(state, stops_seen, true)) return err(kStoppedBeforeStart);
  EngineStartCount engines = engine_start_count(physical_cpu_count(), settings);
  uint64_t batch_id = state.batch_counter.fetch_add(1) + 1;
  reset_batch_state(state, jobs.size(), engines, settings);
  if (request.reanalyze_files) stage_reanalysis(state, *request.reanalyze_files, jobs);
  queue_batch_jobs(state, jobs, settings);

  BatchRun run;
  run.batch_id = batch_id;
  run.quiet = panel_start;
  if (panel_start) {
    run.settings = std::make_pair(settings, output);
  } else {
    state.batch_settings.set(settings);
    state.output_folder.set(output);
    state.job_hold.set(holds.front());
  }
  run.holds = std::move(holds);
  state.job_generation.fetch_add(1);
  state.batch_tools.set(*tools);
  clear_engines_log(output);

  BatchSummary summary = build_batch_summary(jobs, batch_id, estimate, output, settings.analysis_width);
  if (!panel_start) announce_batch(app, summary, engines, settings);
  // The runner, marked alive before it exists so that the next start waits for its end.
  mark_runner_alive(state);
  spawn_batch_runner(app, std::move(run));
  return summary;
}

Outcome start_batch(App& app, const CallArgs& args) {
  auto settings = deserialize_batch_settings(args.value("settings").dump());
  if (!settings) return Outcome::fail(settings_argument_error("start_batch", settings.error()));
  std::vector<std::string> paths = args.texts("paths");
  if (args.opt_boolean("updateOnly").value_or(false)) {
    if (!paths.empty()) return Outcome::fail("A live settings update cannot include footage.");
    app.state->live_analysis_width.set(settings->analysis_width == 1280 ? 1280 : 1920);
    return Outcome::null();
  }
  // `append` carries the page's own choice; the core has nothing to do with it.
  BatchStartRequest request;
  request.settings = std::move(*settings);
  request.paths = std::move(paths);
  request.recorded_originals = args.opt_boolean("recordedOriginals").value_or(false);
  request.stop_requests_seen = args.stop_requests_at_dispatch();
  auto summary = start_batch_core(app, std::move(request));
  if (!summary) return Outcome::fail(summary.error());
  return Outcome::value_of(batch_summary_json(*summary));
}

}  // namespace vl

/*
 * Brings a batch to its end, whether it ran through or was stopped. Both ways first commit the
 * staged rows of clips that passed their required passes, because reports and exports are built
 * from the moment results. A completed batch then writes its report and queues exports under one
 * session lock, while a stopped one fails its waiting panel ramps and writes neither. Each resets
 * the batch state before telling the page, and the runner's resources are released after that. The
 * destructor covers a runner that ends early.
 */
#include "batch/batch_end.h"

#include <algorithm>
#include <cstdio>
#include <map>

#include <fmt/format.h>

#include "core/app.h"
#include "core/events.h"
#include "core/user_notice.h"
#include "batch/engines_log.h"
#include "batch/queue_tables.h"
#include "batch/runner.h"
#include "base/utf8.h"
#include "jobfiles/job_file_read.h"
#include "mediatools/report_merge.h"
#include "panel/ramp_jobs.h"
#include "platform/keep_awake.h"
#include "sessions/export_hand_off.h"
#include "core/paths.h"
#include "timeline/report_table.h"
#include "sessions/exports_queue.h"
#include "timeline/refresh_timing.h"

namespace vl {

namespace {

std::string file_name_of(const std::string& path) {
  auto parts = path_components(path);
  return parts.empty() ? std::string() : std::string(parts.back());
}

}  // namespace

RunnerHold::~RunnerHold() { release_runner(*this); }

void stop_governor(RunnerHold& hold) {
  // The flag must be set before the join, which otherwise waits for a thread that was not told to
  // end. The joinable test makes a second call harmless.
  if (hold.governor_stop) hold.governor_stop->store(true);
  if (hold.governor.joinable()) hold.governor.join();
}

void release_runner(RunnerHold& hold) {
  if (hold.released) return;
  // Set before the work starts, so the destructor does nothing after finish_batch has already
  // released the hold.
  hold.released = true;
  stop_governor(hold);
  hold.governor_stop.reset();
  if (hold.keep_awake && hold.app) {
    platform::KeepAwake* keep_awake = hold.app->platform.keep_awake;
    // The status is -1 when the platform offers no keep-awake service.
    const int status = keep_awake ? keep_awake->release(*hold.keep_awake) : -1;
    std::fprintf(stderr, "Velloran: keep-awake assertion %u released (status %d)\n", *hold.keep_awake, status);
    hold.keep_awake.reset();
  }
  hold.reanalysis_required.clear();
  hold.reanalysis_passed.clear();
  // Comes after the governor is joined and the assertion released, so a cleared mark means this
  // runner holds neither.
  if (hold.app && hold.app->state) clear_runner_alive(*hold.app->state);
}

std::vector<std::string> reanalyzed_files(const RunnerHold& hold) {
  std::vector<std::string> files;
  for (const auto& [path, required] : hold.reanalysis_required) {
    auto passed = hold.reanalysis_passed.find(path);
    const uint8_t bits = passed == hold.reanalysis_passed.end() ? 0 : passed->second;
    // All required bits must be present and extra ones do not matter. Required 3 with passed 1
    // gives 1 and leaves the clip out; required 2 with passed 3 gives 2 and lists it.
    if ((bits & required) == required) files.push_back(path);
  }
  // The map's iteration order is not relied on; sorting gives the page a stable list.
  std::sort(files.begin(), files.end());
  return files;
}

void commit_staged_families(RuntimeState& state, const std::vector<std::string>& reanalyzed) {
  // Both locks are held to the end, so no reader of the results sees a clip with its old rows
  // removed and the new ones not yet added. Other code that needs both must take them in this
  // order.
  auto results_lock = state.moment_results.lock();
  auto staged_lock = state.staged_results.lock();
  PathMap<std::vector<MomentResult>> staged = std::move(state.staged_results.value);
  // A moved-from container has no guaranteed content, so it is emptied explicitly.
  state.staged_results.value.clear();
  MomentResultList& results = state.moment_results.value;
  PathEqual same_path;
  // Only staged clips are visited: a re-analysed clip without a staged entry keeps its old rows,
  // while one with an empty entry loses them.
  for (auto& [path, rows] : staged) {
    const bool committed = std::any_of(reanalyzed.begin(), reanalyzed.end(),
                                       [&](const std::string& file) { return same_path(file, path); });
    if (!committed) continue;  // the clip keeps its old rows
    std::optional<std::string> canonical;
    if (auto real = canonical_path(path)) canonical = *real;
    const std::string name = file_name_of(path);
    auto same_clip = [&](const MomentResult& row) {
      if (row.file == path || same_path(row.file, path)) return true;
      // Comparing file names first avoids resolving the path of every row. Only a row with the
      // same name is resolved, to catch one folder reached by two paths.
      if (!canonical || file_name_of(row.file) != name) return false;
      auto real = canonical_path(row.file);
      return real && *real == *canonical;
    };
    results.erase_if(same_clip);
    for (MomentResult& row : rows) results.upsert(std::move(row));
  }
}

size_t write_batch_report(RuntimeState& state, const std::string& output_folder, bool quiet,
                          std::vector<MomentResult>* rows_out, TimingRecord* timing) {
  if (!quiet) {
    auto lock = state.batch_output_folders.lock();
    for (const std::string& folder : state.batch_output_folders.value) {
      // The batch's own folder is left out here because its reports are handled separately below.
      if (!PathEqual{}(folder, output_folder)) merge_worker_reports(folder);
    }
  }
  // The job's own folder: its per-run reports hold the rows the engines reported, which the
  // results already carry. The table is written from the results and those reports are removed
  // in one journalled step, so a crash leaves the old table and its per-run reports, or the new
  // table, never a half-merged mix.
  std::vector<std::string> consumed;
  for (const std::string& report : worker_report_paths(output_folder)) {
    auto bytes = read_job_file_limited(report, kJobFileReadCap);
    // A report that cannot be read or is not valid UTF-8 is left off the list of consumed reports.
    if (bytes && is_valid_utf8(*bytes)) consumed.push_back(report);
  }
  if (timing) timing_lap(*timing, "reports merged");
  std::vector<MomentResult> rows = state.moment_results.snapshot().rows();
  sort_report_rows(rows);
  write_report_csv(output_folder, rows, consumed);
  if (timing) timing_lap(*timing, "summary written");
  // Taken before the rows are moved out, which would leave the count unreliable.
  const size_t count = rows.size();
  if (rows_out) *rows_out = std::move(rows);
  return count;
}

std::vector<MomentResult> queue_job_exports(RuntimeState& state) {
  std::vector<MomentResult> rows = state.moment_results.snapshot().rows();
  std::vector<std::pair<std::string, std::string>> pairs = state.job_clips.snapshot();
  return export_request_rows(rows, pairs);
}

void queue_batch_exports(App& app, const std::string& output_folder, const BatchSettings& settings,
                         TimingRecord* timing) {
  RuntimeState& state = *app.state;
  // The job context is captured and the sequence number drawn before the request is queued, as the
  // request carries that number.
  snapshot_job_context(state.exports_monitor, app);
  const uint64_t seq = next_exports_seq(state.exports_monitor);
  queue_exports(app.state, output_folder, queue_job_exports(state), settings, seq);
  if (timing) timing_lap(*timing, "XML files queued");
}

size_t report_and_queue_exports(RunnerHold& hold, bool quiet, std::vector<MomentResult>* rows, TimingRecord* timing) {
  // One hold of the session lock from the report merge to the export hand-off, so that no
  // session save interleaves with them.
  std::lock_guard<std::mutex> session_lock(export_queue_lock());
  const size_t results = write_batch_report(*hold.app->state, hold.output_folder, quiet, rows, timing);
  if (!quiet) queue_batch_exports(*hold.app, hold.output_folder, hold.settings, timing);
  return results;
}

void finish_batch(RunnerHold& hold) {
  App& app = *hold.app;
  RuntimeState& state = *app.state;
  stop_governor(hold);
  // Read once before the runtime is reset, since the reset would lose the difference between a
  // stopped and a completed batch.
  const bool stopped = state.batch_phase.load() == static_cast<uint8_t>(BatchPhase::stopping);
  // Must be computed before release_runner, which clears both pass maps.
  const std::vector<std::string> reanalyzed = reanalyzed_files(hold);
  TimingRecord timing = start_timing_record(hold.output_folder, "batch end");
  commit_staged_families(state, reanalyzed);
  timing_lap(timing, "staged families committed");

  if (stopped) {
    {
      auto lock = state.batch_queue.lock();
      for (const ClipJob& job : state.batch_queue.value) {
        if (job.panel_ramp_id) {
          // Each queued panel ramp is reported as failed with a reason while the queue still
          // exists, so none is left pending after the reset.
          publish_panel_ramp(state, *job.panel_ramp_id, false,
                             std::string("The app batch stopped before this panel ramp could render."));
        }
      }
    }
    if (!hold.job_moved) (void)batch_engine_log_line(hold.output_folder, state);
    reset_batch_runtime(app);
    if (!hold.quiet) {
      nlohmann::ordered_json payload{{"batchId", hold.batch_id},
                                     {"stopped", true},
                                     {"outputDir", hold.output_folder},
                                     {"reanalyzedFiles", reanalyzed}};
      (void)emit_event(app, Event::batch_finished, payload);
    }
  } else {
    std::vector<MomentResult> rows;
    const size_t results = report_and_queue_exports(hold, hold.quiet, &rows, &timing);
    // The counts are taken here because the rows are dropped before the event and the notification
    // are built.
    const auto review = std::count_if(rows.begin(), rows.end(), [](const MomentResult& r) { return r.flag == "review"; });
    const auto low = std::count_if(rows.begin(), rows.end(), [](const MomentResult& r) { return r.flag == "low"; });
    rows.clear();
    // Read before the reset so the page and the notification get this batch's number.
    const size_t queue_skipped = state.skipped_files.snapshot().size();
    (void)batch_engine_log_line(hold.output_folder, state);
    timing_lap(timing, "engine report written");
    append_refresh_timing(std::move(timing));
    // The state is reset before the event goes out, so a page that reacts by asking for the batch
    // state finds it already reset.
    reset_batch_runtime(app);
    if (!hold.quiet) {
      nlohmann::ordered_json payload{{"batchId", hold.batch_id},         {"outputDir", hold.output_folder},
                                     {"results", results},               {"review", review},
                                     {"low", low},                       {"queueSkipped", queue_skipped},
                                     {"reanalyzedFiles", reanalyzed}};
      (void)emit_event(app, Event::batch_finished, payload);
      // The text calls rows flagged "review" medium; a quiet batch sends neither the event nor
      // this notification.
      send_notification(app, "Velloran — batch finished",
                        fmt::format("{} moments prepared · {} medium · {} low · {} skipped", results, review, low,
                                    queue_skipped));
    }
  }
  // The runner-alive mark is cleared only now, after the report, the exports and the event, and
  // before the ended panel staging is discarded.
  release_runner(hold);
  discard_ended_panel_staging(state, hold.output_folder);
}

}  // namespace vl

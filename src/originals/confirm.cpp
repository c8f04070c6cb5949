/*
 * Applies reviewed matches to the jobs that contain the analysed files, rewriting each job's
 * exports and originals store together. It works in two passes over the batch's output folders and
 * the requested one: the first builds every job's update without writing, to find the jobs that
 * change and any failure; the second builds each update again and writes it. The in-memory store
 * and the recent-jobs entry follow only after a job's files are written.
 */
#include "originals/confirm.h"

#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/app.h"
#include "core/command.h"
#include "core/runtime_state.h"
#include "core/batch_settings.h"
#include "jobfiles/cloud.h"
#include "jobfiles/guards.h"
#include "jobfiles/journal.h"
#include "originals/candidates.h"
#include "jobfiles/originals_store.h"
#include "originals/proxy_check.h"
#include "mediatools/raw_format.h"
#include "core/paths.h"
#include "sessions/recent_jobs.h"
#include "sessions/recent_jobs_updates.h"
#include "core/time_text.h"
#include "timeline/builder.h"

namespace vl {

namespace {

// One job's rewrite: its files and the store they hold.
struct PendingUpdate {
  std::string job_folder;
  std::vector<WriteRequest> writes;
  OriginalsStore store;
};

// The job's rewrite made from its files as they are now (its published moments and its store),
// or none when no confirmed row concerns it.
Result<std::optional<PendingUpdate>> job_update(const std::string& job, bool chosen, const std::vector<MatchRow>& rows,
                                                const std::vector<MomentResult>& loaded, const BatchSettings& settings) {
  std::vector<MomentResult> moments = published_manifest_moments(job);
  // Loaded moments stand in only for the requested job, and only when it has none published;
  // another job without published moments is left alone.
  if (moments.empty() && chosen) moments = loaded;
  auto read = read_originals_registry(job);
  if (!read) return err(read.error());
  OriginalsStore store = std::move(*read);
  if (rows.empty() || moments.empty()) return std::optional<PendingUpdate>();

  bool changed = false;
  for (const MatchRow& row : rows) {
    bool analysed = false;
    for (const auto& moment : moments) {
      if (moment.file == row.analysed_path) {
        analysed = true;
        break;
      }
    }
    // A row counts only if it is reviewed and its file is among this job's moments, so the same
    // rows can be offered to every job.
    if (!analysed || !row.reviewed) continue;
    // A reviewed row without an original links the file to itself.
    const std::string target = row.original_path.value_or(row.analysed_path);
    // One missing target fails the whole update, and in the first pass the whole call, before
    // anything is written.
    if (!stat_exists(target)) return err("Original is offline: " + target);
    store.links[row.analysed_path] = Link{target, row.matched_by, rfc3339_now(), "confirmed"};
    // The row is reviewed, so record_match_row will not replace it with a later automatic grade.
    MatchRow confirmed = row;
    confirmed.confidence = "confirmed";
    store.reviews[row.analysed_path] = std::move(confirmed);
    // A file linked to itself is not recorded as an original.
    if (target != row.analysed_path) {
      store.originals[target] = build_original_record(target, raw_format_label(target).value_or("video"));
    }
    changed = true;
  }
  if (!changed) return std::optional<PendingUpdate>();
  // Checked only once a row has changed something, so a cloud job that no row concerns does not
  // block the others.
  if (is_shared_cloud_path(job)) return err("Copy this job to a local folder before linking originals.");

  // Takes every link in the store, not just those confirmed now, so the exports keep the earlier
  // ones.
  std::map<std::string, std::string> originals;
  for (const auto& [analysed, link] : store.links) originals[analysed] = link.original_path;
  auto files = export_full_clips_and_selects(job, moments, settings, originals);
  if (!files) return err(files.error());
  // Must be serialised before the store is moved into the update below.
  auto store_bytes = originals_store_json(store);
  if (!store_bytes) return err(store_bytes.error());
  PendingUpdate update{job, {}, std::move(store)};
  for (auto& [path, bytes] : *files) update.writes.push_back({std::move(path), std::move(bytes)});
  update.writes.push_back({child_path(job, "data/originals.json"), std::move(*store_bytes)});
  return std::optional<PendingUpdate>(std::move(update));
}

}  // namespace

Outcome confirm_originals(App& app, const CallArgs& args) {
  RuntimeState& state = *app.state;
  if (static_cast<BatchPhase>(state.batch_phase.load()) != BatchPhase::idle) {
    return Outcome::fail("Let the current batch finish before linking originals.");
  }
  auto resolved = resolve_existing_path(args.text("outputDir"), "Job folder");
  if (!resolved) return Outcome::fail(resolved.error());
  auto settings = deserialize_batch_settings(args.value("settings").dump());
  if (!settings) return Outcome::fail(settings_argument_error("confirm_originals", settings.error()));

  std::vector<MatchRow> rows;
  uint64_t requested = 0;
  for (const auto& value : args.value("rows")) {
    auto row = match_row_from_value(value);
    if (!row) return Outcome::fail(row.error());
    // This count is the call's result. It depends on the rows alone: of two reviewed rows, one
    // without an original, it counts one, whether or not a job contains the file.
    if (row->reviewed && row->original_path) ++requested;
    rows.push_back(std::move(*row));
  }

  std::vector<std::string> jobs = state.batch_output_folders.snapshot();
  bool listed = false;
  // Compared with same_path so that the requested folder is not added again when the batch already
  // lists it.
  for (const auto& job : jobs) listed = listed || same_path(job, *resolved);
  if (!listed) jobs.push_back(*resolved);
  const std::vector<MomentResult> snapshot = state.moment_results.snapshot().rows();

  // Every job's changes first: a failure here leaves every job as it was.
  std::vector<std::string> changing;
  for (const std::string& job : jobs) {
    auto update = job_update(job, same_path(job, *resolved), rows, snapshot, *settings);
    if (!update) return Outcome::fail(update.error());
    if (*update) changing.push_back(job);
  }

  // Then each job in one transaction, made again from its files under the job lock (and with the
  // store held against the other originals writers of this process), so that a manifest or store
  // written meanwhile is built on rather than put back; jobs written before a failure stay written.
  const std::vector<std::string> footage = state.job_path_list.snapshot();
  // Held until the function returns, covering both the file rewrites and the updates of
  // job_stores.
  auto guard = state.originals_store.lock();
  for (const std::string& job : changing) {
    if (Status made = create_job_directory(job, child_path(job, "data")); !made) return Outcome::fail(made.error());
    std::optional<OriginalsStore> written_store;
    auto written = rewrite_job_files(job, [&]() -> Result<std::vector<WriteRequest>> {
      auto update = job_update(job, same_path(job, *resolved), rows, snapshot, *settings);
      if (!update) return err(update.error());
      // The files may have changed since the first pass so that no row applies any more; then
      // nothing is written and written_store stays empty.
      if (!*update) return std::vector<WriteRequest>();
      written_store = std::move((*update)->store);
      return std::move((*update)->writes);
    });
    if (!written) return Outcome::fail(written.error());
    Status recent = [&]() -> Status {
      auto registry = recent_jobs_path();
      if (!registry) return err(registry.error());
      return recent_job_from_manifest(*registry, job, footage);
    }();
    // The job's files are already written at this point, so a failed recent-jobs update is logged
    // and does not fail the call.
    if (!recent) std::fprintf(stderr, "Velloran: linked manifest recent-jobs update failed: %s\n", recent.error().c_str());
    // Reached only after the rewrite succeeded, so the in-memory store does not run ahead of the
    // one on disk.
    if (written_store) state.originals_store.value.job_stores[job] = std::move(*written_store);
  }
  return Outcome::value_of(requested);
}

}  // namespace vl

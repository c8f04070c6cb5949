#include "originals/confirm.h"

#include <cstdio>
#include <map>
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

// One job's rewrite, collected before anything is written.
struct PendingUpdate {
  std::string job_folder;
  std::vector<WriteRequest> writes;
  OriginalsStore store;
};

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
    if (row->reviewed && row->original_path) ++requested;
    rows.push_back(std::move(*row));
  }

  std::vector<std::string> jobs = state.batch_output_folders.snapshot();
  bool listed = false;
  for (const auto& job : jobs) listed = listed || same_path(job, *resolved);
  if (!listed) jobs.push_back(*resolved);
  const std::vector<MomentResult> snapshot = state.moment_results.snapshot().rows();

  // Every job's changes first: a failure here leaves every job as it was.
  std::vector<PendingUpdate> pending;
  for (const std::string& job : jobs) {
    std::vector<MomentResult> moments = published_manifest_moments(job);
    if (moments.empty() && same_path(job, *resolved)) moments = snapshot;
    auto read = read_originals_registry(job);
    if (!read) return Outcome::fail(read.error());
    OriginalsStore store = std::move(*read);
    if (rows.empty() || moments.empty()) continue;

    bool changed = false;
    for (const MatchRow& row : rows) {
      bool analysed = false;
      for (const auto& moment : moments) {
        if (moment.file == row.analysed_path) {
          analysed = true;
          break;
        }
      }
      if (!analysed || !row.reviewed) continue;
      const std::string target = row.original_path.value_or(row.analysed_path);
      if (!stat_exists(target)) return Outcome::fail("Original is offline: " + target);
      store.links[row.analysed_path] = Link{target, row.matched_by, rfc3339_now(), "confirmed"};
      MatchRow confirmed = row;
      confirmed.confidence = "confirmed";
      store.reviews[row.analysed_path] = std::move(confirmed);
      if (target != row.analysed_path) {
        store.originals[target] = build_original_record(target, raw_format_label(target).value_or("video"));
      }
      changed = true;
    }
    if (!changed) continue;
    if (is_shared_cloud_path(job)) return Outcome::fail("Copy this job to a local folder before linking originals.");

    std::map<std::string, std::string> originals;
    for (const auto& [analysed, link] : store.links) originals[analysed] = link.original_path;
    auto files = export_full_clips_and_selects(job, moments, *settings, originals);
    if (!files) return Outcome::fail(files.error());
    auto store_bytes = originals_store_json(store);
    if (!store_bytes) return Outcome::fail(store_bytes.error());
    PendingUpdate update{job, {}, std::move(store)};
    for (auto& [path, bytes] : *files) update.writes.push_back({std::move(path), std::move(bytes)});
    update.writes.push_back({child_path(job, "data/originals.json"), std::move(*store_bytes)});
    pending.push_back(std::move(update));
  }

  // Then each job in one transaction; jobs written before a failure stay written.
  const std::vector<std::string> footage = state.job_path_list.snapshot();
  for (PendingUpdate& update : pending) {
    if (Status made = create_job_directory(update.job_folder, child_path(update.job_folder, "data")); !made) {
      return Outcome::fail(made.error());
    }
    auto written = write_job_file_transactional(update.job_folder, update.writes);
    if (!written) return Outcome::fail(written.error());
    Status recent = [&]() -> Status {
      auto registry = recent_jobs_path();
      if (!registry) return err(registry.error());
      return recent_job_from_manifest(*registry, update.job_folder, footage);
    }();
    if (!recent) std::fprintf(stderr, "Velloran: linked manifest recent-jobs update failed: %s\n", recent.error().c_str());
    auto guard = state.originals_store.lock();
    state.originals_store.value.job_stores[update.job_folder] = std::move(update.store);
  }
  return Outcome::value_of(requested);
}

}  // namespace vl

/*
 * Turns a page request into one clip job with its own settings and puts it near the front of a
 * live batch's queue. priority_rerun copies the batch settings, lays the request over them and
 * probes the clip with no queue lock held. It then takes the batch_queue lock to check phase and
 * skip state, drop the jobs the new one replaces and insert it. Deferred ramps are pruned after
 * that lock is released, and batch_total is corrected after both. The in-flight count and the
 * phase checks work together, so the count must be raised before the second check.
 */
#include "batch/priority.h"

#include <sys/stat.h>

#include <algorithm>

#include <nlohmann/json.hpp>

#include "core/app.h"
#include "core/events.h"
#include "core/runtime_state.h"
#include "batch/queue_tables.h"
#include "mediatools/classify.h"
#include "core/paths.h"

namespace vl {

namespace {

bool is_pace(const std::string& pace) { return pace == "slow" || pace == "medium" || pace == "fast"; }
bool is_output_mode(const std::string& mode) { return mode == "xml" || mode == "renders" || mode == "both"; }

// Two ramp requests of one moment at different paces are different renders.
bool different_ramp_requests(const ClipJob& queued, const ClipJob& job) {
  if (!queued.ramp_request || !job.ramp_request) return false;
  if (!queued.settings || !job.settings) return false;
  if (queued.settings->ramps.empty() || job.settings->ramps.empty()) return false;
  return queued.settings->ramp_pace != job.settings->ramp_pace;
}

bool superseded_by(const ClipJob& queued, const ClipJob& job) {
  if (queued.panel_ramp_id || !PathEqual{}(queued.source, job.source)) return false;
  // Tested before the label, so a ramps-only job of this source goes whatever moment or pace it
  // has.
  if (queued.ramps_only) return true;
  if (queued.moment_label.value_or("") != job.moment_label.value_or("")) return false;
  return !different_ramp_requests(queued, job);
}

uint64_t file_size_or_zero(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

// batch_total + 1 - removed, never below 0.
void adjust_total(RuntimeState& state, size_t removed) {
  // With 10 jobs counted and 3 removed the new total is 10 + 1 - 3 = 8; with 0 counted and 2
  // removed it is 0. A failed exchange reloads total, so the sum is redone from the current value.
  uint64_t total = state.batch_total.load();
  for (;;) {
    uint64_t raised = total + 1;
    uint64_t next = raised > removed ? raised - removed : 0;
    if (state.batch_total.compare_exchange_weak(total, next)) return;
  }
}

}  // namespace

bool accepts_priority_work(uint8_t phase) {
  return phase == static_cast<uint8_t>(BatchPhase::running) || phase == static_cast<uint8_t>(BatchPhase::paused);
}

PriorityPreparation::PriorityPreparation(RuntimeState& state) : state_(state) { state_.priority_in_flight.fetch_add(1); }
PriorityPreparation::~PriorityPreparation() { state_.priority_in_flight.fetch_sub(1); }

uint64_t take_priority_seq(RuntimeState& state) { return state.priority_seq.fetch_add(1); }

bool relative_dir_stays_inside(std::string_view relative_dir) {
  if (!relative_dir.empty() && relative_dir.front() == '/') return false;
  size_t start = 0;
  // The bound includes size() so that an empty text, or the part after a trailing slash, gets its
  // turn; the last part sets start to size() + 1, which ends the loop. "a/../b" fails at its
  // second part, while "a..b" passes because parts are compared whole.
  while (start <= relative_dir.size()) {
    size_t end = relative_dir.find('/', start);
    if (end == std::string_view::npos) end = relative_dir.size();
    if (relative_dir.substr(start, end - start) == "..") return false;
    start = end + 1;
  }
  return true;
}

size_t supersede_queued_jobs(std::deque<ClipJob>& queue, const ClipJob& job) {
  const size_t before = queue.size();
  std::erase_if(queue, [&](const ClipJob& queued) { return superseded_by(queued, job); });
  return before - queue.size();
}

Outcome priority_rerun(App& app, const CallArgs& args) {
  RuntimeState& state = *app.state;
  if (!accepts_priority_work(state.batch_phase.load())) return Outcome::fail(kPriorityRetry);
  PriorityPreparation in_flight(state);
  // The phase may have changed between the first check and the raised count, so it is read again
  // with the count held.
  if (!accepts_priority_work(state.batch_phase.load())) return Outcome::fail(kPriorityRetry);

  std::optional<BatchTools> tools = state.batch_tools.snapshot();
  if (!tools) return Outcome::fail("Batch tools unavailable.");
  std::optional<BatchSettings> settings = state.batch_settings.snapshot();
  if (!settings) return Outcome::fail("Batch settings unavailable.");

  const std::string file = args.text("file");
  auto path = is_working_list_source(state, file);
  if (!path) return Outcome::fail(path.error());
  auto media = probe_media_streams(tools->probe, *path);
  if (!media) return Outcome::fail(media.error());
  const uint64_t size = file_size_or_zero(*path);

  settings->pick = PickRange{args.number("inS"), args.number("outS")};
  settings->ramps = args.texts("ramps");
  if (std::string pace = args.text("rampPace"); is_pace(pace)) settings->ramp_pace = pace;
  settings->force_stabilize = args.boolean("forceStabilize");
  if (auto mode = args.opt_text("outputMode"); mode && is_output_mode(*mode)) settings->output_mode = *mode;
  // Unlike pace and mode, a flag left out of the request becomes false here and does not fall back
  // to the batch's value.
  settings->erase_substrate = args.opt_boolean("eraseSubstrate").value_or(false);
  settings->reverse_play = args.opt_boolean("reversePlay").value_or(false);

  const uint64_t seq = take_priority_seq(state);
  const std::string relative_dir = args.text("relativeDir");
  if (!relative_dir_stays_inside(relative_dir)) return Outcome::fail(kOutsideJob);

  ClipJob job;
  job.settings = std::move(*settings);
  job.source = *path;
  job.relative_dir = relative_dir;
  job.media = std::move(*media);
  job.moment_label = args.text("moment");
  job.sequence = seq + 500;
  job.source_size = size;
  job.ramp_request = args.opt_boolean("rampRequest").value_or(false);

  size_t removed = 0;
  {
    auto queue = state.batch_queue.lock();
    // The probe above can take long, so the phase is read once more under the queue lock, where
    // the insert happens.
    const uint8_t phase = state.batch_phase.load();
    if (phase == static_cast<uint8_t>(BatchPhase::stopping)) return Outcome::fail(kPriorityStopped);
    if (!accepts_priority_work(phase)) return Outcome::fail(kPriorityRetry);
    if (is_job_file_skipped(state, job)) return Outcome::fail(kPrioritySkipped);
    // Must come before the insert: the new job matches its own source and label and would remove
    // itself.
    removed = supersede_queued_jobs(state.batch_queue.value, job);
    insert_behind_own_settings_jobs(state.batch_queue.value, job);
  }
  {
    auto deferred = state.deferred_ramps.lock();
    std::erase_if(state.deferred_ramps.value,
                  [&](const ClipJob& queued) {
                    return queued.ramps_only && !queued.panel_ramp_id && PathEqual{}(queued.source, job.source);
                  });
  }
  adjust_total(state, removed);
  (void)emit_event(app, Event::queue_jumped, nlohmann::ordered_json{{"file", file}});
  return Outcome::null();
}

}  // namespace vl

/*
 * Carries one clip through a single engine run and the work around it. run_clip_job settles the
 * folder to write into, marks a panel ramp as rendering, runs the engine on a separate thread and
 * waits for it, then records the timing and prepares previews. The skip mark in the shared
 * RuntimeState is read again between these steps, because a file can be skipped while the engine
 * or a preview is at work. The engine_ended callback comes before the previews, so slow preview
 * work does not hold up whoever waits for the engine.
 */
#include "batch/clip_run.h"

#include <chrono>
#include <cmath>
#include <future>
#include <set>
#include <thread>

#include "core/app.h"
#include "core/events.h"
#include "core/runtime_state.h"
#include "core/log.h"
#include "jobfiles/cloud.h"
#include "base/result.h"
#include "base/utf8.h"
#include "mediatools/clip_cleanup.h"
#include "mediatools/job_guards.h"
#include "panel/ramp_jobs.h"
#include "previews/generate.h"
#include "jobfiles/cloud_runtime.h"

namespace vl {

using nlohmann::ordered_json;

namespace {

constexpr auto kPagePreviewWait = std::chrono::milliseconds(120);

ordered_json optional_json(const std::optional<std::string>& text) {
  return text ? ordered_json(*text) : ordered_json(nullptr);
}

// sourcePath carries the file to preview, not the clip it came from. A missing ramp or pace stays
// in the object as null, so the keys are the same in each event.
ordered_json preview_payload(const PreviewRequest& r) {
  return ordered_json{{"file", r.source},          {"moment", r.moment},        {"sourcePath", utf8_lossy(r.dest)},
                      {"kind", r.kind},            {"ramp", optional_json(r.ramp)}, {"pace", optional_json(r.pace)}};
}

// The folder the engine writes into, or the refusal of a shared/cloud job's private folder.
Result<std::string> run_root_for(const std::string& clip_folder) {
  if (!portable_paths_enabled() || !is_shared_cloud_job(clip_folder)) return clip_folder;
  auto base = relink_cache_dir();
  if (!base) return Error{base.error()};
  return cloud_runtime_folder(clip_folder, *base);
}

// The engine run on a thread of its own; an internal failure there is a failed outcome.
ClipOutcome run_engine_blocking(EngineRunRequest request) {
  ClipJob job = request.job;
  // The packaged task carries an exception out of the thread, and get() throws it again inside the
  // try block. Without it, an exception leaving the thread function would end the whole process.
  std::packaged_task<ClipOutcome(EngineRunRequest)> task(run_engine_child);
  auto result = task.get_future();
  try {
    std::thread runner(std::move(task), std::move(request));
    runner.join();
    return result.get();
  } catch (const std::exception&) {
    return ClipOutcome{std::move(job), 0, false, false};
  }
}

void prepare_previews(App& app, RuntimeState& state, const ClipJob& job, const PreviewRequestList& reported) {
  std::vector<PreviewRequest> list;
  list.push_back(PreviewRequest{utf8_lossy(job.source), "", job.source, "source", std::nullopt, std::nullopt});
  {
    // The list is copied under its lock, so the lock is free again during the slow generation
    // below.
    auto guard = reported.lock();
    list.insert(list.end(), reported.value.begin(), reported.value.end());
  }
  std::set<std::string> seen;
  std::vector<PreviewRequest> unique;
  for (auto& request : list) {
    // Kind and path together form the key, and the first request wins. A clip reported again as
    // kind "source" with the same path is dropped.
    if (seen.insert(request.kind + ":" + request.dest).second) unique.push_back(std::move(request));
  }
  for (const auto& request : unique) {
    if (is_clip_skipped(state, job)) break;
    (void)emit_event(app, Event::preview_preparing, preview_payload(request));
  }
  for (const auto& request : unique) {
    if (is_clip_skipped(state, job)) break;
    // Previews counted as foreground go first; batch previews wait until that count is back at
    // zero.
    while (state.foreground_previews_in_flight.load(std::memory_order_acquire) > 0) {
      std::this_thread::sleep_for(kPagePreviewWait);
    }
    auto preview = generate_preview(app, state, PreviewOrder{request.kind, request.dest, "proxy", std::nullopt, false});
    ordered_json payload = preview_payload(request);
    if (preview) {
      payload["proxyPath"] = utf8_lossy(*preview);
      (void)emit_event(app, Event::prepared_preview, payload);
    } else {
      payload["error"] = preview.error();
      (void)emit_event(app, Event::prepared_preview_error, payload);
    }
  }
}

}  // namespace

ClipOutcome run_clip_job(const BatchSettings& settings, const ClipJob& job, App& app, const ToolPaths& tools,
                         const std::string& clip_folder, std::shared_ptr<RuntimeState> state,
                         const std::function<void()>& engine_ended) {
  const bool renders = settings.output_mode != "xml" || !settings.ramps.empty();
  log_diagnostic_event(app, *state, LogEventCode::ANALYSIS_START);
  if (renders) log_diagnostic_event(app, *state, LogEventCode::RENDER_START);

  auto run_root = run_root_for(clip_folder);
  if (!run_root) {
    // No engine will run for this ramp, so its failure has to be published here.
    if (job.panel_ramp_id) publish_panel_ramp(*state, *job.panel_ramp_id, false, run_root.error());
    return ClipOutcome{job, 0, false, false};
  }
  if (job.panel_ramp_id) {
    auto guard = state->panel_state.ramp_jobs.lock();
    if (auto* record = find_panel_ramp_job(*state, *job.panel_ramp_id)) {
      record->status = "rendering";
      record->error.reset();
    }
  }
  // A skip that arrives before the start costs no engine run, and engine_ended is not called.
  if (is_clip_skipped(*state, job)) return ClipOutcome{job, 0, false, true};

  EngineRunRequest request;
  request.settings = settings;
  request.job = job;
  request.app = &app;
  request.run_root = *run_root;
  request.tools = tools;
  request.state = state;
  request.renders = renders;
  auto previews = request.preview_requests;
  ClipOutcome outcome = run_engine_blocking(std::move(request));
  if (engine_ended) engine_ended();

  {
    auto guard = state->diagnostics.lock();
    auto& record = state->diagnostics.value;
    record.processing_stage = renders ? ProcessingStage::render : ProcessingStage::validation;
    double ms = outcome.elapsed * 1000.0;
    // NaN or a negative time is stored as 0, since the field is unsigned. An elapsed time of
    // 2.0006 s becomes 2000.6 ms and is stored as 2001.
    record.elapsed_ms = std::isnan(ms) || ms < 0 ? 0 : static_cast<uint64_t>(std::llround(ms));
  }

  if (outcome.success && !outcome.skipped && !job.panel_ramp_id) prepare_previews(app, *state, job, *previews);

  // The skip may have come during the engine run or the previews. Even a successful run then
  // counts as skipped, and its outputs are discarded from the folder the engine really wrote into.
  if (is_clip_skipped(*state, job)) {
    outcome.success = false;
    outcome.skipped = true;
    discard_clip_outputs(*run_root, job, std::nullopt);
  }
  return outcome;
}

}  // namespace vl

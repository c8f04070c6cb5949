/*
 * Turns the page's batch controls into changes of the shared RuntimeState, signals to engine
 * processes and events back to the page. Pause, resume and stop work through the atomic
 * batch_phase, while pinning replaces the engine target and turns automatic control off. Skip and
 * include are counterparts for one file: skip takes its jobs out of the waiting lists and drops
 * its results, include hands recorded jobs back and withdraws the progress credited for them. Both
 * change the skip mark while holding the batch_queue lock, and that lock is taken before the other
 * locks nested in it.
 */
#include "batch/controls.h"

#include <algorithm>
#include <cstdio>
#include <deque>
#include <vector>

#include <fmt/format.h>

#include "core/app.h"
#include "core/events.h"
#include "core/runtime_state.h"
#include "batch/engines_log.h"
#include "batch/governor.h"
#include "core/pressure.h"
#include "batch/queue_tables.h"
#include "core/media_tool.h"
#include "mediatools/working_list.h"
#include "panel/ramp_jobs.h"
#include "core/paths.h"

namespace vl {

namespace {

using nlohmann::ordered_json;

uint8_t phase_value(BatchPhase phase) { return static_cast<uint8_t>(phase); }

BatchPhase current_phase(const RuntimeState& state) { return static_cast<BatchPhase>(state.batch_phase.load()); }

bool accepts_queue_changes(BatchPhase phase) { return phase == BatchPhase::running || phase == BatchPhase::paused; }

void send_phase(App& app, const char* phase) {
  (void)emit_event(app, Event::batch_state, ordered_json{{"phase", phase}});
}

// A job of the file that a skip takes out: same path, not a panel ramp job.
bool skippable_job_of(const ClipJob& job, const std::string& path) {
  return !job.panel_ramp_id && PathEqual{}(job.source, path);
}

// Takes the file's skippable jobs out of the list, keeping the order of both.
template <class List>
std::vector<ClipJob> take_jobs_of(List& list, const std::string& path) {
  // Splits the list in two and puts the kept part back, so the caller must hold the lock that
  // guards the list. It serves both the queue and the deferred ramps.
  std::vector<ClipJob> taken;
  List kept;
  for (ClipJob& job : list) {
    if (skippable_job_of(job, path)) {
      taken.push_back(std::move(job));
    } else {
      kept.push_back(std::move(job));
    }
  }
  list = std::move(kept);
  return taken;
}

// The clip path of the file a skip or include names, while the batch takes queue changes.
Result<std::string> queue_change_source(RuntimeState& state, const CallArgs& args, const char* refusal) {
  if (!accepts_queue_changes(current_phase(state))) return err(refusal);
  auto source = require_working_list_source(state, args.text("file"));
  if (!source) return err(source.error());
  // The path comes from the working list entry, not from the page's text, so later lookups use the
  // stored spelling.
  return source->first;
}

}  // namespace

ordered_json batch_progress_json(const BatchProgress& progress) {
  return ordered_json{{"completed", progress.completed}, {"total", progress.total}, {"active", progress.active}};
}

void terminate_running_engines(RuntimeState& state) {
  auto children = state.engine_children.lock();
  for (const auto& [source, child] : state.engine_children.value) kill_process_group(child.pid);
}

Outcome pause_batch(App& app, const CallArgs&) {
  uint8_t expected = phase_value(BatchPhase::running);
  // Only a running batch can be paused. In another phase the exchange fails, so no signal or event
  // goes out and the reply is still null. The phase changes before the signals, so code that sees
  // an engine end because of them can already read "paused".
  if (app.state->batch_phase.compare_exchange_strong(expected, phase_value(BatchPhase::paused))) {
    terminate_running_engines(*app.state);
    send_phase(app, "paused");
  }
  return Outcome::null();
}

Outcome resume_batch(App& app, const CallArgs&) {
  uint8_t expected = phase_value(BatchPhase::paused);
  if (app.state->batch_phase.compare_exchange_strong(expected, phase_value(BatchPhase::running))) {
    send_phase(app, "running");
  }
  return Outcome::null();
}

Outcome stop_batch(App& app, const CallArgs&) {
  RuntimeState& state = *app.state;
  // The phase goes first: a priority request checks it under the queue lock, so it is either
  // refused or queued before the queue is taken here. A start still on its way cancels itself.
  {
    // The request counter and the phase change as a pair for other code that takes this mutex.
    std::lock_guard<std::mutex> lock(state.start_stop_mutex);
    state.stop_requests.fetch_add(1);
    state.batch_phase.store(phase_value(BatchPhase::stopping));
  }
  std::deque<ClipJob> taken;
  {
    auto queue = state.batch_queue.lock();
    // Swapping empties the queue in one short step. The ramps are then published from the private
    // copy, with the queue lock already released.
    taken.swap(state.batch_queue.value);
  }
  for (const ClipJob& job : taken) {
    if (job.panel_ramp_id) publish_panel_ramp(state, *job.panel_ramp_id, false, std::string(kStoppedPanelRamp));
  }
  terminate_running_engines(state);
  send_phase(app, "stopping");
  return Outcome::null();
}

Outcome pin_batch_engines(App& app, const CallArgs& args) {
  RuntimeState& state = *app.state;
  // A count of 0 becomes 1 and a count of 20 becomes 8.
  const uint64_t n = std::clamp<uint64_t>(args.count("count"), 1, 8);
  const BatchPhase phase = current_phase(state);
  if (phase != BatchPhase::running && phase != BatchPhase::paused && phase != BatchPhase::finishing) {
    return Outcome::fail(kNoBatchToPin);
  }
  // The exchange sets the new target and fetches the old one in one step, so the "from" value in
  // the messages is the one really replaced.
  const uint64_t previous = state.engine_target.exchange(n);
  state.engines_auto.store(false);
  const std::string at = local_clock_text();
  const uint64_t running = state.running_engines.load();

  // The pressure sample only feeds the log line and has no effect on the pin. The governor's
  // latest one is reused; if it has none yet, one is measured against an empty baseline.
  std::optional<PressureSample> sample = state.engine_governor.snapshot().latest;
  if (!sample) {
    CpuBaseline none;
    sample = sample_system_pressure(none);
  }
  const std::string line = fmt::format("engines: running {} target {} → {} (pinned; {})", running, previous, n,
                                       format_pressure_metrics(*sample, false, 0));
  state.last_engine_notice.set(fmt::format("Pinned {} → {} at {}: manual override for this batch.", previous, n, at));
  std::fprintf(stderr, "Velloran: %s\n", line.c_str());
  {
    auto history = state.engine_history.lock();
    state.engine_history.value.push_back(EngineChange{at, "pinned", line, previous, n});
  }
  append_engines_log(state, at, line);
  (void)emit_event(app, Event::engine_count,
                   ordered_json{{"running", running},
                                {"target", n},
                                {"mode", "manual"},
                                {"from", previous},
                                {"history", fmt::format("{} at {}", line, at)},
                                {"pinned", true}});
  return Outcome::null();
}

Outcome skip_batch_file(App& app, const CallArgs& args) {
  RuntimeState& state = *app.state;
  auto source = queue_change_source(state, args, kQueueClosed);
  if (!source) return Outcome::fail(source.error());
  const std::string path = *source;

  std::vector<ClipJob> from_queue;
  {
    auto queue = state.batch_queue.lock();
    {
      // The mark is set and the jobs are taken under one hold of the queue lock, so a reader
      // holding that lock never finds the file marked as skipped with its skippable jobs still
      // queued.
      auto skipped = state.skipped_files.lock();
      state.skipped_files.value.insert(path);
    }
    from_queue = take_jobs_of(state.batch_queue.value, path);
  }
  std::vector<ClipJob> from_deferred;
  {
    auto deferred = state.deferred_ramps.lock();
    from_deferred = take_jobs_of(state.deferred_ramps.value, path);
  }
  const unsigned pass = state.ramps_pass.load();
  const uint64_t n = mark_file_queue_state(state, path, from_queue, pass);
  // Deferred ramps jobs always belong to the ramps pass.
  (void)mark_file_queue_state(state, path, from_deferred, 1);

  {
    auto results = state.moment_results.lock();
    auto staged = state.staged_results.lock();
    auto entry = state.staged_results.value.find(path);
    // The staged entry is emptied but its key stays, while the file's rows in moment_results are
    // removed altogether.
    if (entry != state.staged_results.value.end()) entry->second.clear();
    state.moment_results.value.erase_if([&](const MomentResult& row) { return PathEqual{}(row.file, path); });
  }

  bool active = false;
  {
    auto running = state.batch_jobs.lock();
    active = std::any_of(state.batch_jobs.value.begin(), state.batch_jobs.value.end(),
                         [&](const RunningKey& key) { return !key.panel_ramp_id && PathEqual{}(key.source, path); });
  }
  if (active) {
    {
      auto killed = state.skip_killed.lock();
      // The mark goes in before the signal, so whoever handles the engine's end can already tell
      // that a skip caused it.
      state.skip_killed.value.insert(path);
    }
    auto children = state.engine_children.lock();
    for (const auto& [child_source, child] : state.engine_children.value) {
      if (!child.panel_ramp_id && PathEqual{}(child_source, path)) kill_process_group(child.pid);
    }
  }
  // Only the jobs taken from the queue move the progress here; the count for the deferred ramps is
  // discarded above.
  if (n > 0) update_batch_progress(app, path, pass, n);
  return Outcome::value_of(
      batch_progress_json(BatchProgress{state.batch_completed.load(), state.batch_total.load(), active}));
}

Outcome include_batch_file(App& app, const CallArgs& args) {
  RuntimeState& state = *app.state;
  auto source = queue_change_source(state, args, kIncludeAfterEnd);
  if (!source) return Outcome::fail(source.error());
  const std::string path = *source;

  SkipTally tally;
  {
    auto queue = state.batch_queue.lock();
    {
      auto skipped = state.skipped_files.lock();
      state.skipped_files.value.erase(path);
    }
    std::vector<ClipJob> jobs;
    {
      auto recorded = state.queue_skipped.lock();
      auto entry = state.queue_skipped.value.find(path);
      if (entry != state.queue_skipped.value.end()) {
        // The recorded jobs are moved out and their entry erased, so a second include cannot queue
        // them twice. With no entry the list stays empty.
        jobs = std::move(entry->second);
        state.queue_skipped.value.erase(entry);
      }
    }
    {
      auto tallies = state.file_queue_state.lock();
      auto entry = state.file_queue_state.value.find(path);
      if (entry != state.file_queue_state.value.end()) {
        tally = entry->second;
        state.file_queue_state.value.erase(entry);
      }
    }
    include_file_in_batch(state, state.batch_queue.value, std::move(jobs));
  }

  // Masking keeps the index at 0 or 1, the two passes a tally has slots for.
  const unsigned pass = state.ramps_pass.load() & 1;
  uint64_t completed = withdraw_batch_completed(state, tally.credited[pass]);
  // In the ramps pass the total also grows by what the tally carried for both passes: 2 and 1
  // carried add 3.
  if (pass == 1) state.batch_total.fetch_add(tally.carried[0] + tally.carried[1]);
  uint64_t total = state.batch_total.load();
  // Raises the total to at least the completed count, so 5 completed of 4 becomes 5 of 5. A failed
  // exchange reloads total, and the loop ends by itself if another thread has already raised it
  // far enough.
  while (total < completed && !state.batch_total.compare_exchange_weak(total, completed)) {
  }
  completed = state.batch_completed.load();
  total = state.batch_total.load();

  bool active = false;
  {
    auto killed = state.skip_killed.lock();
    // Here active means that the mark of a skip that hit a running engine is still set. It is only
    // read, not cleared.
    active = state.skip_killed.value.count(path) > 0;
  }
  set_dock_progress(app, completed, total);
  (void)emit_event(app, Event::job_included, ordered_json{{"file", path}, {"completed", completed}, {"total", total}});
  return Outcome::value_of(batch_progress_json(BatchProgress{completed, total, active}));
}

}  // namespace vl

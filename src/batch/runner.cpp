#include "batch/runner.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "core/app.h"
#include "core/events.h"
#include "core/user_notice.h"
#include "batch/batch_end.h"
#include "batch/controls.h"
#include "batch/governor.h"
#include "core/pressure.h"
#include "batch/queue_tables.h"
#include "batch/start.h"
#include "jobfiles/disk_room.h"
#include "mediatools/output_folders.h"
#include "mediatools/size_estimate.h"
#include "mediatools/substrate_erase.h"
#include "core/panel_state.h"
#include "core/unicode_text.h"
#include "jobfiles/job_hold.h"
#include "panel/ramp_jobs.h"
#include "platform/free_space.h"
#include "platform/keep_awake.h"

namespace vl {

namespace {

constexpr auto kPausedNap = std::chrono::milliseconds(200);
constexpr auto kQueuedNap = std::chrono::milliseconds(50);
constexpr auto kPriorityNap = std::chrono::milliseconds(25);

uint8_t phase_of(BatchPhase phase) { return static_cast<uint8_t>(phase); }

uint64_t clamp_engines(uint64_t n) { return std::clamp<uint64_t>(n, 1, 8); }

// Where clip tasks post their ends, and the ends of their engines (a clip task goes on with its
// previews after its engine has ended; the engine's slot is free from then on). The runner waits
// on it without polling.
struct CompletionPost {
  RunningKey key;
  ClipOutcome outcome;
  bool engine_only = false;      // the engine ended; the task goes on
  bool engine_released = false;  // a task end whose engine end was posted before
};

struct CompletionQueue {
  std::mutex mutex;
  std::condition_variable posted;
  std::deque<CompletionPost> ended;

  void post(CompletionPost entry) {
    std::lock_guard<std::mutex> lock(mutex);
    ended.push_back(std::move(entry));
    posted.notify_all();
  }
  CompletionPost wait() {
    std::unique_lock<std::mutex> lock(mutex);
    posted.wait(lock, [&] { return !ended.empty(); });
    auto next = std::move(ended.front());
    ended.pop_front();
    return next;
  }
  // The next post, or none when nothing came within `limit`.
  std::optional<CompletionPost> wait_for(std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(mutex);
    if (!posted.wait_for(lock, limit, [&] { return !ended.empty(); })) return std::nullopt;
    auto next = std::move(ended.front());
    ended.pop_front();
    return next;
  }
};

// How often a running batch looks whether its job folders are still where it holds them.
constexpr auto kPlaceCheck = std::chrono::milliseconds(500);

class Runner {
 public:
  Runner(App& app, BatchRun run) : app_(app), state_(*app.state), run_(std::move(run)) {
    hold_.app = &app;
    hold_.batch_id = run_.batch_id;
    hold_.quiet = run_.quiet;
    if (!run_.clip_body) {
      run_.clip_body = [](const ClipTaskInput& in) {
        return run_clip_job(in.settings, in.job, *in.app, in.tools, in.clip_folder, in.state, in.engine_ended);
      };
    }
  }

  void run() {
    if (!start_up()) {
      reset_batch_runtime(app_);
      release_runner(hold_);
      return;
    }
    for (;;) {
      if (!scheduling_loop()) {
        drain();
        break;
      }
      if (!retry_pass()) break;
      if (pass_ != 0 || phase() == phase_of(BatchPhase::stopping) || !pass_change()) break;
    }
    finish_batch(hold_);
  }

 private:
  uint8_t phase() const { return state_.batch_phase.load(); }

  bool start_up() {
    if (run_.settings) {
      hold_.settings = run_.settings->first;
      hold_.output_folder = run_.settings->second;
    } else {
      {
        auto lock = state_.batch_settings.lock();
        hold_.settings = state_.batch_settings.value ? *state_.batch_settings.value : default_batch_settings();
      }
      auto folder = state_.output_folder.snapshot();
      if (!folder) {
        std::fprintf(stderr, "Velloran: the batch has no output folder; it ends without running\n");
        return false;
      }
      hold_.output_folder = *folder;
    }
    auto tools = state_.batch_tools.snapshot();
    if (!tools) {
      std::fprintf(stderr, "Velloran: the batch has no located tools; it ends without running\n");
      return false;
    }
    hold_.tools = *tools;

    const uint64_t cores = physical_cpu_count();
    const uint64_t cap = cores < 2 ? 1 : cores < 16 ? cores / 2 : 8;
    ceiling_ = std::min(cap, clamp_engines(hold_.settings.worker_ceiling));
    state_.engine_target.store(hold_.settings.workers.automatic ? ceiling_
                                                                : clamp_engines(hold_.settings.workers.count));

    uint32_t id = 0;
    platform::KeepAwake* keep_awake = app_.platform.keep_awake;
    const int status = keep_awake ? keep_awake->acquire(&id) : -ENOSYS;
    if (status == 0) {
      hold_.keep_awake = id;
      std::fprintf(stderr, "Velloran: keep-awake assertion %u acquired\n", id);
    } else {
      std::fprintf(stderr, "Velloran: keep-awake assertion unavailable (status %d)\n", status);
    }

    hold_.governor_stop = std::make_shared<std::atomic<bool>>(false);
    try {
      hold_.governor = std::thread(governor_thread_main, std::ref(app_), hold_.governor_stop, ceiling_);
    } catch (const std::system_error& error) {
      std::fprintf(stderr, "Velloran: the engine-count governor could not start: %s\n", error.what());
    }

    {
      auto lock = state_.staged_results.lock();
      for (const auto& [path, rows] : state_.staged_results.value) hold_.reanalysis_required[path] |= 1;
    }
    {
      auto lock = state_.deferred_ramps.lock();
      for (const ClipJob& job : state_.deferred_ramps.value) {
        auto it = hold_.reanalysis_required.find(job.source);
        if (it != hold_.reanalysis_required.end()) it->second |= 2;
      }
    }
    pass_ = 0;
    state_.ramps_pass.store(0);
    return true;
  }

  void announce(uint64_t running) {
    if (run_.quiet) {
      state_.running_engines.store(running);
    } else {
      announce_engine_count(app_, running, ceiling_);
    }
  }

  ClipTaskInput task_input(const ClipJob& job, const RunningKey& key) {
    ClipTaskInput input;
    input.settings = effective_settings(job, hold_.settings);
    input.job = job;
    input.key = key;
    input.app = &app_;
    input.tools = hold_.tools;
    input.clip_folder = clip_output_folder(hold_.output_folder, input.settings, job).first;
    input.state = app_.state;
    return input;
  }

  static RunningKey key_of(const ClipJob& job) { return RunningKey{job.source, job.panel_ramp_id}; }

  void forget_running(const RunningKey& key) {
    auto lock = state_.batch_jobs.lock();
    state_.batch_jobs.value.erase(key);
  }

  // Records a job of a skipped file; the caller holds the queue lock.
  void record_skipped(const ClipJob& job) {
    const uint64_t n = mark_file_queue_state(state_, job.source, {job}, pass_);
    update_batch_progress(app_, job.source, pass_, n);
  }

  bool in_skipped_files(const std::string& path) {
    auto lock = state_.skipped_files.lock();
    return state_.skipped_files.value.count(path) > 0;
  }

  void empty_staged_rows(const ClipJob& job) {
    if (job.ramps_only || !hold_.reanalysis_required.count(job.source)) return;
    auto lock = state_.staged_results.lock();
    auto it = state_.staged_results.value.find(job.source);
    if (it != state_.staged_results.value.end()) it->second.clear();
  }

  void mark_panel_queued(const ClipJob& job) {
    auto lock = state_.panel_state.ramp_jobs.lock();
    if (PanelRampJob* record = find_panel_ramp_job(state_, *job.panel_ramp_id)) record->status = "queued";
  }

  // Spawns the clip task of the job onto the blocking pool. The task posts its engine's end as
  // soon as the engine is over, then its own end after the previews.
  void start_clip(ClipJob job, RunningKey key) {
    started_files_.insert(job.source);
    ClipTaskInput input = task_input(job, key);
    ++in_flight_;
    ++engines_;
    auto completions = completions_;
    auto body = run_.clip_body;
    auto released = std::make_shared<std::atomic<bool>>(false);
    input.engine_ended = [completions, released, key] {
      if (!released->exchange(true)) completions->post(CompletionPost{key, ClipOutcome{}, true, false});
    };
    auto task = [completions, body, released, input = std::move(input)]() mutable {
      ClipOutcome outcome;
      try {
        outcome = body(input);
      } catch (const std::exception& error) {
        std::fprintf(stderr, "Velloran: the clip task of %s ended without a result: %s\n", input.job.source.c_str(),
                     error.what());
        outcome = ClipOutcome{input.job, NAN, false, false};
      }
      const bool engine_released = released->exchange(true);
      completions->post(CompletionPost{std::move(input.key), std::move(outcome), false, engine_released});
    };
    spawn_blocking(app_, std::move(task));
  }

  // Takes one post from the clip tasks: an engine's end frees its slot; a task's end also frees
  // it when its engine's end was not posted. False for an engine's end (the task goes on).
  bool next_task_end(CompletionPost& post) {
    post = completions_->wait();
    return took_post(post);
  }

  // next_task_end, giving up after `limit` (false then, with nothing taken).
  bool next_task_end_within(CompletionPost& post, std::chrono::milliseconds limit) {
    auto taken = completions_->wait_for(limit);
    if (!taken) return false;
    post = std::move(*taken);
    return took_post(post);
  }

  bool took_post(const CompletionPost& post) {
    if (post.engine_only || !post.engine_released) --engines_;
    if (post.engine_only) return false;
    --in_flight_;
    return true;
  }

  // Starts clips while the running engines are below the target.
  void take_jobs() {
    while (engines_ < clamp_engines(state_.engine_target.load())) {
      if (stop_if_job_moved()) return;
      ClipJob job;
      RunningKey key;
      {
        auto queue_lock = state_.batch_queue.lock();
        auto& queue = state_.batch_queue.value;
        if (queue.empty() || started_files_.count(queue.front().source)) return;
        job = std::move(queue.front());
        queue.pop_front();
        if (!job.panel_ramp_id && in_skipped_files(job.source)) {
          record_skipped(job);
          continue;
        }
        key = key_of(job);
        auto running_lock = state_.batch_jobs.lock();
        state_.batch_jobs.value.insert(key);
      }
      start_clip(std::move(job), std::move(key));
      announce(engines_);
    }
  }

  // False when the phase turned to stopping (go to the drain); true when the loop ended.
  bool scheduling_loop() {
    for (;;) {
      uint8_t now = phase();
      if (now == phase_of(BatchPhase::stopping)) return false;
      if (now == phase_of(BatchPhase::running)) take_jobs();
      if (in_flight_ > 0) {
        // The wait wakes now and then to see that the job folders are still in place: a folder
        // moved away while an engine works in it stops the batch there, not at the clip's end.
        CompletionPost post;
        if (next_task_end_within(post, kPlaceCheck)) {
          handle_end(post.key, std::move(post.outcome));
        } else {
          stop_if_job_moved();
        }
        continue;
      }
      if (phase() == phase_of(BatchPhase::paused)) {
        std::this_thread::sleep_for(kPausedNap);
        continue;
      }
      if (queue_length() > 0) {
        std::this_thread::sleep_for(kQueuedNap);
        continue;
      }
      if (state_.priority_in_flight.load() > 0) {
        std::this_thread::sleep_for(kPriorityNap);
        continue;
      }
      if (run_.before_loop_end) run_.before_loop_end();
      if (phase() != phase_of(BatchPhase::running)) return true;
      uint8_t expected = phase_of(BatchPhase::running);
      if (!state_.batch_phase.compare_exchange_strong(expected, phase_of(BatchPhase::finishing))) return true;
      if (state_.priority_in_flight.load() == 0 && queue_length() == 0) return true;
      // Work came in: running again, unless a stop got there first.
      expected = phase_of(BatchPhase::finishing);
      state_.batch_phase.compare_exchange_strong(expected, phase_of(BatchPhase::running));
      if (phase() == phase_of(BatchPhase::stopping)) return false;
    }
  }

  size_t queue_length() {
    auto lock = state_.batch_queue.lock();
    return state_.batch_queue.value.size();
  }

  // Waits for every clip task left and drops what each returns; a panel ramp still rendering
  // is ended with the stop's sentence.
  void drain() {
    CompletionPost post;
    while (in_flight_ > 0) {
      if (next_task_end(post)) end_stopped_panel_ramp(post.outcome.job);
    }
  }

  void end_stopped_panel_ramp(const ClipJob& job) {
    if (!job.panel_ramp_id) return;
    publish_panel_ramp(state_, *job.panel_ramp_id, false,
                       std::string("The app batch was stopped while this panel ramp was rendering."));
  }

  void handle_end(const RunningKey& key, ClipOutcome outcome) {
    announce(engines_);
    started_files_.erase(key.source);
    forget_running(key);
    const ClipJob& job = outcome.job;
    const bool panel = job.panel_ramp_id.has_value();
    const uint8_t now = phase();
    if (now == phase_of(BatchPhase::stopping)) {
      end_stopped_panel_ramp(job);
      return;
    }
    if (!panel && outcome.skipped) {
      auto queue_lock = state_.batch_queue.lock();
      {
        auto lock = state_.skip_killed.lock();
        state_.skip_killed.value.erase(job.source);
      }
      if (in_skipped_files(job.source)) {
        record_skipped(job);
      } else {
        include_file_in_batch(state_, state_.batch_queue.value, {job});
      }
      return;
    }
    if (now == phase_of(BatchPhase::paused)) {
      put_back(job);
      return;
    }
    if (outcome.success) {
      if (hold_.reanalysis_required.count(job.source)) hold_.reanalysis_passed[job.source] |= pass_bit();
      if (panel) publish_panel_ramp(state_, *job.panel_ramp_id, true, std::nullopt);
    } else {
      failed_jobs_.push_back(job);
    }
    count_clip_end(outcome, false);
    if (stop_if_job_moved()) return;
    if (!panel) stop_on_full_disk();
  }

  // A job folder of the batch that is no longer where the batch holds it (moved or renamed away,
  // removed, its disk unplugged) stops the batch with one sentence: the engines are ended (their
  // work files go with them) and nothing more is written at the old place, so no job is made
  // there again. True once the batch stopped for it.
  bool stop_if_job_moved() {
    if (hold_.job_moved) return true;
    for (const auto& held : run_.holds) {
      if (!held || held->in_place()) continue;
      hold_.job_moved = true;
      (void)emit_event(app_, Event::batch_warning,
                       nlohmann::ordered_json{
                           {"message", fmt::format("The job folder {} was moved or removed while the batch ran, so "
                                                   "the batch stopped and nothing more was written at its old "
                                                   "place; open the job where it is now to see its finished clips.",
                                                   utf8_lossy(held->folder()))}});
      (void)stop_batch(app_, CallArgs(nlohmann::json::object()));
      return true;
    }
    return false;
  }

  // What the batch still has to write, by the start's own estimate: the clips queued, those
  // waiting for their retry and those of the ramps pass, each clip once.
  uint64_t bytes_still_to_write() {
    std::vector<ClipJob> left(failed_jobs_.begin(), failed_jobs_.end());
    {
      auto lock = state_.batch_queue.lock();
      left.insert(left.end(), state_.batch_queue.value.begin(), state_.batch_queue.value.end());
    }
    {
      auto lock = state_.deferred_ramps.lock();
      left.insert(left.end(), state_.deferred_ramps.value.begin(), state_.deferred_ramps.value.end());
    }
    PathSet seen;
    std::erase_if(left, [&](const ClipJob& job) { return !seen.insert(job.source).second; });
    return estimate_output_bytes(left, hold_.settings);
  }

  // A clip ended and what the batch still has to write no longer fits on its output disk: every
  // clip after it, and every retry, would fail the same way (whatever the engine said of this
  // one), so the batch stops with one sentence that says why.
  void stop_on_full_disk() {
    if (disk_full_) return;
    auto free_bytes = platform::volume_free_bytes(hold_.output_folder);
    if (!free_bytes || check_output_space(bytes_still_to_write(), *free_bytes)) return;
    disk_full_ = true;
    (void)emit_event(app_, Event::batch_warning,
                     nlohmann::ordered_json{{"message", disk_full_opening(hold_.output_folder) +
                                                            ", so the batch stopped; free some space, then run "
                                                            "the remaining clips again."}});
    (void)stop_batch(app_, CallArgs(nlohmann::json::object()));
  }

  // A clip that ended under a pause goes back to the queue, uncounted.
  void put_back(const ClipJob& job) {
    empty_staged_rows(job);
    {
      auto queue_lock = state_.batch_queue.lock();
      insert_behind_own_settings_jobs(state_.batch_queue.value, job);
    }
    if (job.panel_ramp_id) {
      mark_panel_queued(job);
    } else {
      (void)emit_event(app_, Event::job_paused, nlohmann::ordered_json{{"file", job.source}});
    }
  }

  uint8_t pass_bit() const { return static_cast<uint8_t>(1u << pass_); }

  void count_clip_end(const ClipOutcome& outcome, bool retry) {
    state_.completed_clips.fetch_add(1);
    {
      auto lock = state_.completion_targets.lock();
      state_.completion_targets.value.push_back(state_.engine_target.load());
    }
    const ClipJob& job = outcome.job;
    if (job.panel_ramp_id) return;
    const uint64_t completed = credit_batch_completed(state_, 1);
    const uint64_t total = state_.batch_total.load();
    set_dock_progress(app_, completed, total);
    nlohmann::ordered_json payload{{"file", job.source},
                                   {"success", outcome.success},
                                   {"elapsed", std::isfinite(outcome.elapsed) ? nlohmann::ordered_json(outcome.elapsed)
                                                                               : nlohmann::ordered_json(nullptr)},
                                   {"completed", completed},
                                   {"total", total},
                                   {"jobPhase", job.ramps_only ? "ramps" : "trims"}};
    if (retry) payload["retry"] = true;
    (void)emit_event(app_, Event::job_complete, payload);
    if (outcome.success && erase_substrate_due(job, hold_.settings)) erase_substrate_trims(app_, job.source);
  }

  // Waits in 200 ms steps while paused; false when the phase turned to stopping.
  bool wait_while_paused() {
    while (phase() == phase_of(BatchPhase::paused)) std::this_thread::sleep_for(kPausedNap);
    return phase() != phase_of(BatchPhase::stopping);
  }

  // Retries each failed job once, one at a time. False when a stop ended the pass.
  bool retry_pass() {
    if (failed_jobs_.empty() || phase() == phase_of(BatchPhase::stopping)) {
      return phase() != phase_of(BatchPhase::stopping);
    }
    std::vector<ClipJob> jobs = std::move(failed_jobs_);
    failed_jobs_.clear();
    const uint64_t n = static_cast<uint64_t>(
        std::count_if(jobs.begin(), jobs.end(), [](const ClipJob& j) { return !j.panel_ramp_id; }));
    if (n > 0) {
      (void)emit_event(app_, Event::batch_warning,
                       nlohmann::ordered_json{
                           {"message", fmt::format("{} clip(s) failed — retrying each once, one at a time…", n)}});
      state_.batch_total.fetch_add(n);
    }
    for (const ClipJob& job : jobs) {
      if (phase() == phase_of(BatchPhase::stopping)) return false;
      if (!wait_while_paused()) return false;
      const bool panel = job.panel_ramp_id.has_value();
      if (!panel) {
        auto queue_lock = state_.batch_queue.lock();
        if (in_skipped_files(job.source)) {
          record_skipped(job);
          continue;
        }
      }
      if (stop_if_job_moved() || !retry_one(job)) return false;
    }
    return true;
  }

  // Runs one retry (again after a take-back or a pause). False when a stop ended the pass.
  bool retry_one(const ClipJob& job) {
    const bool panel = job.panel_ramp_id.has_value();
    const RunningKey key = key_of(job);
    for (;;) {
      empty_staged_rows(job);
      {
        auto lock = state_.batch_jobs.lock();
        state_.batch_jobs.value.insert(key);
      }
      announce(1);
      ClipOutcome outcome;
      try {
        outcome = run_.clip_body(task_input(job, key));
      } catch (const std::exception& error) {
        std::fprintf(stderr, "Velloran: the retry of %s ended without a result: %s\n", job.source.c_str(), error.what());
        outcome = ClipOutcome{job, NAN, false, false};
      }
      announce(0);
      forget_running(key);
      if (!panel && outcome.skipped) {
        auto queue_lock = state_.batch_queue.lock();
        {
          auto lock = state_.skip_killed.lock();
          state_.skip_killed.value.erase(job.source);
        }
        if (in_skipped_files(job.source)) {
          record_skipped(job);
          return true;
        }
        continue;  // taken back meanwhile: run it again
      }
      if (!outcome.success && phase() == phase_of(BatchPhase::paused)) {
        // The pause killed it: not a failed retry. It runs again once the batch resumes.
        if (panel) {
          mark_panel_queued(job);
        } else {
          (void)emit_event(app_, Event::job_paused, nlohmann::ordered_json{{"file", job.source}});
        }
        if (!wait_while_paused()) return false;
        continue;
      }
      if (hold_.reanalysis_required.count(job.source)) {
        uint8_t& bits = hold_.reanalysis_passed[job.source];
        bits = outcome.success ? (bits | pass_bit()) : (bits & ~pass_bit());
      }
      if (panel) publish_panel_ramp(state_, *job.panel_ramp_id, outcome.success, std::nullopt);
      count_clip_end(outcome, true);
      if (!stop_if_job_moved() && !panel) stop_on_full_disk();
      return true;
    }
  }

  // The change to the ramps pass of a trims-first batch. False when there is nothing deferred.
  bool pass_change() {
    std::vector<ClipJob> deferred;
    {
      auto lock = state_.deferred_ramps.lock();
      deferred = std::move(state_.deferred_ramps.value);
      state_.deferred_ramps.value.clear();
    }
    if (deferred.empty()) return false;
    const size_t results = report_and_queue_exports(hold_, run_.quiet);
    const uint64_t count = static_cast<uint64_t>(
        std::count_if(deferred.begin(), deferred.end(), [](const ClipJob& j) { return !j.panel_ramp_id; }));
    {
      auto lock = state_.file_queue_state.lock();
      for (auto& [path, tally] : state_.file_queue_state.value) {
        tally.carried = tally.skipped;
        tally.credited = {0, 0};
      }
    }
    state_.ramps_pass.store(1);
    state_.batch_completed.store(0);
    state_.batch_total.store(count);
    {
      auto lock = state_.batch_queue.lock();
      state_.batch_queue.value.assign(std::make_move_iterator(deferred.begin()), std::make_move_iterator(deferred.end()));
    }
    state_.batch_phase.store(phase_of(BatchPhase::running));
    (void)emit_event(app_, Event::trims_ready,
                     nlohmann::ordered_json{{"batchId", hold_.batch_id},
                                            {"outputDir", hold_.output_folder},
                                            {"results", results},
                                            {"completed", 0},
                                            {"total", count}});
    send_notification(app_, "Velloran — trims ready",
                      "You can start editing now. Speed ramps are rendering in the background.");
    failed_jobs_.clear();
    pass_ = 1;
    return true;
  }

  App& app_;
  RuntimeState& state_;
  BatchRun run_;
  RunnerHold hold_;
  uint64_t ceiling_ = 1;
  unsigned pass_ = 0;
  uint64_t in_flight_ = 0;  // the task set's size
  uint64_t engines_ = 0;    // tasks whose engine has not ended yet: the running engines
  std::shared_ptr<CompletionQueue> completions_ = std::make_shared<CompletionQueue>();
  PathSet started_files_;
  std::vector<ClipJob> failed_jobs_;
  bool disk_full_ = false;  // the batch stopped on a full output disk
};

}  // namespace

void mark_runner_alive(RuntimeState& state) {
  std::lock_guard<std::mutex> lock(state.runner_life.mutex);
  state.runner_life.alive = true;
  state.batch_running.store(true);
}

void clear_runner_alive(RuntimeState& state) {
  std::lock_guard<std::mutex> lock(state.runner_life.mutex);
  state.runner_life.alive = false;
  state.batch_running.store(false);
  state.runner_life.ended.notify_all();
}

bool wait_runner_ended(RuntimeState& state, std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> lock(state.runner_life.mutex);
  return state.runner_life.ended.wait_for(lock, limit, [&] { return !state.runner_life.alive; });
}

void run_batch(App& app, BatchRun run) {
  try {
    Runner(app, std::move(run)).run();
  } catch (const std::exception& error) {
    // The runner's hold was dropped on the way out: governor stopped, assertion released,
    // runner-alive mark cleared.
    std::fprintf(stderr, "Velloran: the batch runner ended early: %s\n", error.what());
  }
}

void spawn_batch_runner(App& app, BatchRun run) {
  auto body = [&app, run = std::move(run)]() mutable { run_batch(app, std::move(run)); };
  spawn_blocking(app, std::move(body));
}

bool erase_substrate_due(const ClipJob& job, const BatchSettings& batch) {
  const BatchSettings& settings = effective_settings(job, batch);
  if (!job.ramps_only) return settings.erase_substrate;
  return settings.output_mode == "xml" && !settings.ramps.empty();
}

}  // namespace vl

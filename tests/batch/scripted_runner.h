#pragma once
// The batch runner driven with scripted clip runs: each run waits until the test ends it with
// an outcome, so every ordering is decided by the test, never by the clock.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "../app/call_harness.h"
#include "batch/queue_tables.h"
#include "batch/runner.h"
#include "jobfiles/jobfiles_support.h"
#include "support/fixtures.h"

namespace vltest {

using nlohmann::json;
using vl::BatchPhase;
using vl::ClipJob;
using vl::ClipOutcome;

// One scripted clip run.
struct Run {
  std::string source;
  bool ramps_only = false;
  size_t ended_before = 0;  // how many runs had ended when this one started
  bool done = false;
  ClipOutcome outcome;
};

class Script {
 public:
  vl::ClipRunBody body() {
    return [this](const vl::ClipTaskInput& input) {
      std::unique_lock<std::mutex> lock(mutex_);
      runs_.push_back(Run{input.job.source, input.job.ramps_only, ended_, false, {}});
      const size_t index = runs_.size() - 1;
      changed_.notify_all();
      changed_.wait(lock, [&] { return runs_[index].done; });
      ++ended_;
      ClipOutcome outcome = runs_[index].outcome;
      outcome.job = input.job;
      return outcome;
    };
  }
  // Ends run i with the outcome.
  void end(size_t i, bool success, bool skipped = false) {
    std::lock_guard<std::mutex> lock(mutex_);
    runs_.at(i).outcome = ClipOutcome{{}, 0.5, success, skipped};
    runs_.at(i).done = true;
    changed_.notify_all();
  }
  // Waits until run i has started; returns its source.
  std::string started(size_t i) {
    std::unique_lock<std::mutex> lock(mutex_);
    bool ok = changed_.wait_for(lock, std::chrono::seconds(60), [&] { return runs_.size() > i; });
    EXPECT_TRUE(ok) << "run " << i << " never started";
    return ok ? runs_[i].source : std::string();
  }
  // The index of the run of that source still waiting for its end.
  size_t waiting(const std::string& source) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (size_t i = 0; i < runs_.size(); ++i) {
      if (runs_[i].source == source && !runs_[i].done) return i;
    }
    ADD_FAILURE() << "no run of " << source << " is waiting";
    return runs_.size();
  }
  Run run(size_t i) {
    std::lock_guard<std::mutex> lock(mutex_);
    return runs_.at(i);
  }
  size_t count() {
    std::lock_guard<std::mutex> lock(mutex_);
    return runs_.size();
  }
  std::vector<std::string> sources() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::string> out;
    for (const Run& r : runs_) out.push_back(r.source);
    return out;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Run> runs_;
  size_t ended_ = 0;
};

// A queued job of the source: a moment's job, a ramps-only job, a panel ramp job.
inline ClipJob queued_job(const std::string& source, std::optional<std::string> label, bool ramps_only = false,
                          std::optional<std::string> panel = std::nullopt) {
  ClipJob job;
  job.source = source;
  job.moment_label = std::move(label);
  job.ramps_only = ramps_only;
  job.panel_ramp_id = std::move(panel);
  return job;
}

// The payloads of the events of that name the harness's page has been sent so far.
inline std::vector<json> delivered_events(CallHarness& h, const std::string& name) {
  h.pump_until([&] { return h.rec().desktop.run_pending() == 0; });
  std::vector<json> found;
  for (auto& e : h.lines_with("event")) {
    if (e["event"] == name) found.push_back(e["payload"]);
  }
  return found;
}

inline ClipJob clip(const std::string& source, bool own_settings = false, std::optional<std::string> panel = std::nullopt) {
  ClipJob job;
  job.source = source;
  if (own_settings) job.settings = vl::default_batch_settings();
  job.panel_ramp_id = std::move(panel);
  return job;
}

class ScriptedRunnerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    vltest::use_staged_worker();  // job-file writes check preimages through the worker
    out_ = vltest::fresh_dir("runner");
    state().engines_auto = false;
    state().batch_tools.set(vl::ToolPaths{"/bin/true", "/bin/true", "/bin/true", "/bin/true"});
    state().output_folder.set(out_);
  }
  void TearDown() override {
    if (runner_.joinable()) runner_.join();
  }

  vl::RuntimeState& state() { return *h_.app.state; }

  // Queues the jobs and starts the runner with `engines` fixed engines.
  void start(std::vector<ClipJob> jobs, uint64_t engines, std::function<void()> before_loop_end = {}) {
    state().batch_queue.set(std::deque<ClipJob>(jobs.begin(), jobs.end()));
    uint64_t clips = std::count_if(jobs.begin(), jobs.end(), [](const ClipJob& j) { return !j.panel_ramp_id; });
    state().batch_total = clips;
    state().batch_phase = static_cast<uint8_t>(BatchPhase::running);
    vl::BatchSettings settings = vl::default_batch_settings();
    settings.workers = {false, engines};
    settings.output_mode = "xml";
    vl::mark_runner_alive(state());
    vl::BatchRun run;
    run.batch_id = 7;
    run.settings = std::make_pair(settings, out_);
    run.clip_body = script_.body();
    run.before_loop_end = std::move(before_loop_end);
    runner_ = std::thread([this, run = std::move(run)]() mutable { vl::run_batch(h_.app, std::move(run)); });
  }

  void set_phase(BatchPhase phase) { state().batch_phase = static_cast<uint8_t>(phase); }

  // Pumps the main loop until the runner has ended, then returns every delivered event.
  std::vector<json> finish() {
    until([&] { return vl::wait_runner_ended(state(), std::chrono::milliseconds(0)); });
    if (runner_.joinable()) runner_.join();
    h_.pump_until([&] { return h_.rec().desktop.run_pending() == 0; });
    return events();
  }
  std::vector<json> events() { return h_.lines_with("event"); }
  std::vector<json> events_named(const std::string& name) {
    std::vector<json> found;
    for (auto& e : events()) {
      if (e["event"] == name) found.push_back(e["payload"]);
    }
    return found;
  }
  // Pumps until the predicate holds. The platform clock moves only when told, and the
  // governor naps on it: it is moved on 100 ms at every look so that the governor can stop.
  template <class Pred>
  void until(Pred pred) {
    h_.pump_until([&] {
      if (pred()) return true;
      h_.rec().clock.advance(100);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      return false;
    });
  }
  std::vector<std::string> queued_sources() {
    std::vector<std::string> out;
    for (const ClipJob& j : state().batch_queue.snapshot()) out.push_back(j.source);
    return out;
  }

  vltest::CallHarness h_;
  Script script_;
  std::string out_;
  std::thread runner_;
};

}  // namespace vltest

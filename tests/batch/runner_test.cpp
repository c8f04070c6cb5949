// The batch runner's scheduling loop, tables and events, driven with scripted clip runs: each
// run waits until the test ends it with an outcome, so every ordering below is decided by the
// test, never by the clock.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "batch/queue_tables.h"
#include "batch/runner.h"
#include "scripted_runner.h"
#include "support/fixtures.h"

namespace {

using nlohmann::json;
using vl::BatchPhase;
using vl::ClipJob;
using vl::ClipOutcome;

class RunnerTest : public vltest::ScriptedRunnerTest {};
using vltest::clip;

TEST_F(RunnerTest, HeadOfQueueBlocksWhileItsFileRuns) {
  // Two jobs of the same file at the head and another file behind: with three engines free,
  // the second job of a.mov and everything behind it wait for the first run to end.
  start({clip("/f/a.mov"), clip("/f/a.mov"), clip("/f/b.mov")}, 3);
  EXPECT_EQ(script_.started(0), "/f/a.mov");
  script_.end(0, true);
  std::vector<std::string> next = {script_.started(1), script_.started(2)};
  std::sort(next.begin(), next.end());
  EXPECT_EQ(next, (std::vector<std::string>{"/f/a.mov", "/f/b.mov"}));
  EXPECT_EQ(script_.run(1).ended_before, 1u);
  EXPECT_EQ(script_.run(2).ended_before, 1u);
  script_.end(1, true);
  script_.end(2, true);
  auto all = finish();
  auto completes = events_named("job-complete");
  ASSERT_EQ(completes.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(completes[i]["completed"], i + 1);
    EXPECT_EQ(completes[i]["total"], 3);
    EXPECT_EQ(completes[i]["jobPhase"], "trims");
    EXPECT_FALSE(completes[i].contains("retry"));
  }
  EXPECT_EQ(all.back()["event"], "batch-finished");
  EXPECT_EQ(state().batch_phase.load(), 0);
}

TEST_F(RunnerTest, PauseWithThreeRunningPutsEachBackAndResumeRunsThemAgain) {
  start({clip("/f/a.mov"), clip("/f/b.mov"), clip("/f/c.mov"), clip("/f/d.mov")}, 3);
  for (size_t i = 0; i < 3; ++i) script_.started(i);
  // A manual re-run queued meanwhile stays ahead of the paused clips.
  {
    auto lock = state().batch_queue.lock();
    vl::insert_behind_own_settings_jobs(state().batch_queue.value, clip("/f/m.mov", true));
  }
  set_phase(BatchPhase::paused);
  // The pause killed a and c; b finished successfully in the same instant: all go back.
  // Each end is seen before the next one comes, so the order of the ends is known.
  const std::pair<const char*, bool> ends[] = {{"/f/a.mov", false}, {"/f/b.mov", true}, {"/f/c.mov", false}};
  for (size_t i = 0; i < 3; ++i) {
    script_.end(script_.waiting(ends[i].first), ends[i].second);
    until([&] { return events_named("job-paused").size() == i + 1; });
  }
  EXPECT_EQ(queued_sources(), (std::vector<std::string>{"/f/m.mov", "/f/c.mov", "/f/b.mov", "/f/a.mov", "/f/d.mov"}));
  EXPECT_EQ(state().batch_completed.load(), 0u);
  EXPECT_EQ(state().completed_clips.load(), 0u);
  EXPECT_TRUE(events_named("job-complete").empty());
  EXPECT_EQ(script_.count(), 3u);

  set_phase(BatchPhase::running);
  // The three at the head start again (in whatever order their threads report).
  std::vector<std::string> again = {script_.started(3), script_.started(4), script_.started(5)};
  std::sort(again.begin(), again.end());
  EXPECT_EQ(again, (std::vector<std::string>{"/f/b.mov", "/f/c.mov", "/f/m.mov"}));
  for (size_t i = 3; i < 6; ++i) script_.end(i, true);
  script_.started(6);
  script_.started(7);
  script_.end(6, true);
  script_.end(7, true);
  finish();
  std::vector<std::string> completed;
  for (auto& p : events_named("job-complete")) completed.push_back(p["file"]);
  EXPECT_EQ(completed.size(), 5u);
  EXPECT_EQ(std::count(completed.begin(), completed.end(), "/f/b.mov"), 1);  // counted once, after its re-run
  EXPECT_EQ(events_named("job-complete").back()["completed"], 4);  // m's own count is capped by the total of 4
}

TEST_F(RunnerTest, SkipWhileRunningRecordsTheFileAndATakeBackRunsItAgain) {
  start({clip("/f/a.mov"), clip("/f/b.mov"), clip("/f/c.mov")}, 2);
  script_.started(0);
  script_.started(1);
  {
    // The user skips a (its engine is killed) and skips and takes back b before b's run ends.
    auto lock = state().batch_queue.lock();
    state().skipped_files.value.insert("/f/a.mov");
    state().skip_killed.value.insert("/f/a.mov");
    state().skip_killed.value.insert("/f/b.mov");
  }
  script_.end(0, false, true);
  script_.end(1, false, true);
  until([&] { return events_named("job-skipped").size() == 1; });
  EXPECT_EQ(events_named("job-skipped")[0]["file"], "/f/a.mov");
  EXPECT_EQ(state().queue_skipped.snapshot().count("/f/a.mov"), 1u);
  // b is back at the head and runs again; c too.
  std::vector<std::string> next = {script_.started(2), script_.started(3)};
  std::sort(next.begin(), next.end());
  EXPECT_EQ(next, (std::vector<std::string>{"/f/b.mov", "/f/c.mov"}));
  script_.end(2, true);
  script_.end(3, true);
  finish();
  EXPECT_TRUE(state().skip_killed.snapshot().empty());
  auto finished = events_named("batch-finished");
  ASSERT_EQ(finished.size(), 1u);
  EXPECT_EQ(finished[0]["queueSkipped"], 1);
  EXPECT_EQ(events_named("job-complete").size(), 2u);
}

TEST_F(RunnerTest, RetryKilledByAPauseIsNotCountedAndRunsAgainAfterResume) {
  // The pause lands as the loop ends, so the retry pass starts paused.
  bool paused_once = false;
  start({clip("/f/a.mov"), clip("/f/b.mov")}, 1, [&] {
    if (!paused_once) {
      paused_once = true;
      set_phase(BatchPhase::paused);
    }
  });
  script_.started(0);
  script_.end(0, false);
  script_.started(1);
  script_.end(1, true);
  until([&] { return events_named("batch-warning").size() == 1; });
  EXPECT_EQ(events_named("batch-warning")[0]["message"], "1 clip(s) failed — retrying each once, one at a time…");
  EXPECT_EQ(state().batch_total.load(), 3u);
  EXPECT_EQ(script_.count(), 2u);  // the retry waits for the resume

  set_phase(BatchPhase::running);
  EXPECT_EQ(script_.started(2), "/f/a.mov");
  set_phase(BatchPhase::paused);
  script_.end(2, false);  // killed by the pause
  until([&] { return events_named("job-paused").size() == 1; });
  EXPECT_EQ(state().batch_total.load(), 3u);
  EXPECT_EQ(state().completed_clips.load(), 2u);
  EXPECT_EQ(events_named("job-complete").size(), 2u);

  set_phase(BatchPhase::running);
  EXPECT_EQ(script_.started(3), "/f/a.mov");
  script_.end(3, true);
  finish();
  auto completes = events_named("job-complete");
  ASSERT_EQ(completes.size(), 3u);
  EXPECT_EQ(completes[2]["retry"], true);
  EXPECT_EQ(completes[2]["success"], true);
  EXPECT_EQ(completes[2]["completed"], 3);
  EXPECT_EQ(completes[2]["total"], 3);
  EXPECT_EQ(state().completion_targets.snapshot().size(), 3u);
  EXPECT_FALSE(events_named("batch-finished")[0].contains("stopped"));
}

TEST_F(RunnerTest, StopDuringTheRetryPassFinishesTheRetryAndDropsTheRest) {
  vl::PanelRampJob panel;
  panel.id = "p1";
  panel.status = "queued";
  {
    auto lock = state().panel_state.ramp_jobs.lock();
    state().panel_state.ramp_jobs.value.push_back(panel);
  }
  start({clip("/f/a.mov"), clip("/f/b.mov")}, 1);
  script_.started(0);
  script_.end(0, false);
  script_.started(1);
  script_.end(1, false);
  EXPECT_EQ(script_.started(2), "/f/a.mov");
  {
    // A panel job still queued when the batch stops is failed by the batch end.
    auto lock = state().batch_queue.lock();
    state().batch_queue.value.push_back(clip("/f/p.mov", true, "p1"));
  }
  set_phase(BatchPhase::stopping);
  script_.end(2, false);
  auto all = finish();
  EXPECT_EQ(script_.count(), 3u);
  auto completes = events_named("job-complete");
  ASSERT_EQ(completes.size(), 3u);
  EXPECT_EQ(completes[2]["retry"], true);
  auto finished = events_named("batch-finished");
  ASSERT_EQ(finished.size(), 1u);
  EXPECT_EQ(finished[0], json::parse(R"({"batchId":7,"stopped":true,"outputDir":")" + out_ + R"(","reanalyzedFiles":[]})"));
  EXPECT_FALSE(vltest::file_exists(out_ + "/data/report.csv"));
  for (const auto& l : h_.lines_with("platform")) EXPECT_NE(l["platform"], "notification");
  auto lock = state().panel_state.ramp_jobs.lock();
  EXPECT_EQ(state().panel_state.ramp_jobs.value[0].status, "failed");
  EXPECT_EQ(state().panel_state.ramp_jobs.value[0].error, "The app batch stopped before this panel ramp could render.");
}

TEST_F(RunnerTest, PriorityRequestInFlightKeepsTheRunnerFromFinishing) {
  start({clip("/f/a.mov")}, 1);
  script_.started(0);
  state().priority_in_flight = 1;
  script_.end(0, true);
  until([&] { return events_named("job-complete").size() == 1; });
  // The request queues its job and is done; the runner takes the job instead of ending.
  {
    auto lock = state().batch_queue.lock();
    state().batch_queue.value.push_back(clip("/f/p.mov", true));
  }
  state().priority_in_flight = 0;
  EXPECT_EQ(script_.started(1), "/f/p.mov");
  EXPECT_TRUE(events_named("batch-finished").empty());
  EXPECT_NE(state().batch_phase.load(), 0);
  script_.end(1, true);
  auto all = finish();
  EXPECT_EQ(all.back()["event"], "batch-finished");
}

TEST_F(RunnerTest, RaisedTargetTakesEffectAtTheNextClipEnd) {
  start({clip("/f/a.mov"), clip("/f/b.mov"), clip("/f/c.mov")}, 1);
  script_.started(0);
  state().engine_target = 2;
  script_.end(0, true);
  script_.started(1);
  script_.started(2);
  // Neither b nor c started before a ended; both started together after it.
  EXPECT_EQ(script_.run(1).ended_before, 1u);
  EXPECT_EQ(script_.run(2).ended_before, 1u);
  script_.end(1, true);
  script_.end(2, true);
  finish();
  EXPECT_EQ(state().completion_targets.snapshot(), (std::vector<uint64_t>{2, 2, 2}));
}

TEST_F(RunnerTest, BatchEndWritesTheReportLogsAndTellsThePageAndTheUser) {
  std::filesystem::create_directories(out_ + "/data");
  vltest::write_file(out_ + "/data/report-w41.csv", "clip,x\n\"/f/a.mov\",\"/o/a.mov\"\n");
  vl::MomentResult row;
  row.file = "/f/a.mov";
  row.clip = "a";
  row.moment = "A";
  row.flag = "review";
  row.in = 1;
  row.out = 3.5;
  state().moment_results.set(std::vector<vl::MomentResult>{row});
  start({clip("/f/a.mov")}, 1);
  script_.started(0);
  script_.end(0, true);
  auto all = finish();
  auto lines = vltest::split_lines(vltest::read_file(out_ + "/data/report.csv"));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "clip,source_fps,source_duration,in,out,keep,score,confident,flag,relative_dir,destination,analysis_width");
  for (const auto& name : vltest::list_dir(out_ + "/data")) EXPECT_FALSE(name.rfind("report-w", 0) == 0) << name;
  auto log = vltest::split_lines(vltest::read_file(out_ + "/data/engines.log"));
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.back(), "engines: min 1 · max 1 · mean 1.0");
  // The batch end's own line; the XML files it queued add theirs once they are written.
  std::vector<std::string> timings;
  for (const auto& line : vltest::split_lines(vltest::read_file(out_ + "/data/refresh-timings.log"))) {
    if (line.find("[XML files (background)]") == std::string::npos) timings.push_back(line);
  }
  ASSERT_EQ(timings.size(), 1u);
  const std::string& t = timings[0];
  size_t at = t.find("[batch end] staged families committed +");
  ASSERT_NE(at, std::string::npos) << t;
  for (const char* lap : {" · reports merged +", " · summary written +", " · XML files queued +",
                          " · engine report written +", " · total "}) {
    size_t next = t.find(lap, at);
    EXPECT_NE(next, std::string::npos) << lap << " in " << t;
    at = next;
  }

  auto finished = events_named("batch-finished");
  ASSERT_EQ(finished.size(), 1u);
  EXPECT_EQ(finished[0]["results"], 1);
  EXPECT_EQ(finished[0]["review"], 1);
  EXPECT_EQ(finished[0]["low"], 0);
  // Exports were queued before batch-finished, and batch-finished came after the phase was idle.
  size_t exports_at = 0, finished_at = 0;
  for (size_t i = 0; i < all.size(); ++i) {
    if (all[i]["event"] == "exports-state") exports_at = i;
    if (all[i]["event"] == "batch-finished") finished_at = i;
  }
  EXPECT_LT(exports_at, finished_at);
  bool notified = false;
  for (const auto& l : h_.lines_with("platform")) {
    if (l["platform"] == "notification" && l["title"] == "Velloran — batch finished") {
      EXPECT_EQ(l["body"], "1 moments prepared · 1 medium · 0 low · 0 skipped");
      notified = true;
    }
  }
  EXPECT_TRUE(notified);
  h_.pump_until([&] {
    std::lock_guard<std::mutex> lock(state().exports_monitor.mutex);
    return state().exports_monitor.last_finished.has_value();
  });
}

TEST(EraseSubstrateDue, FollowsTheSettingsThatApply) {
  vl::BatchSettings batch = vl::default_batch_settings();
  vl::BatchSettings erase = batch;
  erase.erase_substrate = true;
  vl::BatchSettings xml_ramps = batch;
  xml_ramps.output_mode = "xml";
  xml_ramps.ramps = {"easein"};
  struct Case {
    bool ramps_only;
    std::optional<vl::BatchSettings> own;
    vl::BatchSettings batch;
    bool due;
  };
  vl::BatchSettings both_ramps = xml_ramps;
  both_ramps.output_mode = "both";
  vl::BatchSettings xml_no_ramps = xml_ramps;
  xml_no_ramps.ramps.clear();
  const Case cases[] = {
      {false, std::nullopt, erase, true},     {false, std::nullopt, batch, false},
      {false, batch, erase, false},           {false, erase, batch, true},
      {true, std::nullopt, erase, false},     {true, std::nullopt, xml_ramps, true},
      {true, std::nullopt, both_ramps, false}, {true, std::nullopt, xml_no_ramps, false},
      {true, xml_ramps, batch, true},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    ClipJob job = clip("/f/a.mov");
    job.ramps_only = cases[i].ramps_only;
    job.settings = cases[i].own;
    EXPECT_EQ(vl::erase_substrate_due(job, cases[i].batch), cases[i].due) << "case " << i;
  }
}

}  // namespace

// The batch controls, manual renders and re-analysis through the real dispatcher and driver, with
// real engines on 20-second clips: pause and resume, the controls of a running batch ending in a
// stop, the refusals while idle, re-analysis after a batch, and no engine left when the driver ends.
#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <regex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/paths.h"
#include "support/batch_driver.h"
#include "support/batch_fixtures.h"
#include "support/driver.h"
#include "support/fixtures.h"
#include "support/group_child.h"

namespace {

using nlohmann::json;
using vltest::ClockPump;
using vltest::wait_events;

constexpr const char* kBatchFinishedTitle = "Velloran — batch finished";

json two_engines() { return {{"outputMode", "xml"}, {"workers", 2}}; }

// Four copies of the 20-second clip in a fresh folder: clip0000.mov … clip0003.mov.
std::string four_long_clips(const std::string& label) {
  return *vl::canonical_path(vltest::clip_copies_folder(vltest::long_clip(), 4, label));
}

std::vector<int> engine_pids(vltest::Driver& driver) {
  std::vector<int> pids;
  auto children = driver.fn("runtime_get", {{"fields", {"engine_children"}}}).value["engine_children"];
  for (auto& [path, pid] : children.items()) pids.push_back(pid.get<int>());
  return pids;
}

// Starts a batch of the folder with two engines and waits until both engines are registered;
// the start's reply (not ok when the batch did not get there).
vltest::DriverAnswer start_two_engines(vltest::Driver& driver, const std::string& drop) {
  auto started = driver.cmd("start_batch", {{"paths", {drop}}, {"settings", two_engines()}});
  if (!started.ok) return started;
  bool two = driver.wait_note([&](const json& n) {
    return vltest::is_event(n, "engine-count") && n["payload"].value("running", uint64_t{0}) == 2;
  });
  vltest::DriverAnswer failed;
  if (!two) {
    failed.error = "engine-count never showed two running";
    return failed;
  }
  if (!vltest::eventually([&] { return engine_pids(driver).size() >= 2; })) {
    failed.error = "two engine processes never ran";
    return failed;
  }
  return started;
}

// Waits until no process mentions the text, at most a minute; the ones left.
std::vector<int> wait_processes_gone(const std::string& text) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  std::vector<int> left = vltest::processes_mentioning(text);
  while (!left.empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    left = vltest::processes_mentioning(text);
  }
  return left;
}

bool notified_batch_finished(const vltest::Driver& driver) {
  for (const auto& act : driver.platform_acts()) {
    if (act.dump().find(kBatchFinishedTitle) != std::string::npos) return true;
  }
  return false;
}

// The answer line of the request with the id, once it has come.
std::optional<json> answer_of(const vltest::Driver& driver, long id) {
  for (const auto& answer : driver.answers()) {
    if (answer.value("id", 0L) == id) return answer;
  }
  return std::nullopt;
}

// A stop sent right behind a start, most often while the start still probes its sixteen clips:
// the start is cancelled in one sentence and no engine runs; when the start got its batch going
// first, the stop ends that batch. Never is the stop answered first and the batch then run to
// the end of every clip. The next start runs as usual.
TEST(BatchControlsDriver, AStopDuringTheStartCancelsIt) {
  const std::string drop = *vl::canonical_path(vltest::clip_copies_folder(vltest::shoot_clip(), 16, "stop-during-start"));
  vltest::Driver driver;
  ClockPump pump(driver);
  driver.send_line(json{{"id", 9001}, {"cmd", "start_batch"}, {"args", {{"paths", {drop}}, {"settings", two_engines()}}}}.dump());
  driver.send_line(json{{"id", 9002}, {"cmd", "stop_batch"}, {"args", json::object()}}.dump());
  ASSERT_TRUE(vltest::eventually([&] { return answer_of(driver, 9001) && answer_of(driver, 9002); }, 120));
  EXPECT_FALSE(answer_of(driver, 9002)->contains("error")) << answer_of(driver, 9002)->dump();
  const json started = *answer_of(driver, 9001);
  size_t finished_before = 0;
  if (started.contains("error")) {
    EXPECT_EQ(started["error"], "The batch was stopped before it started.");
    EXPECT_EQ(driver.fn("runtime_get", {{"fields", {"batch_phase"}}}).value["batch_phase"], 0);
    for (const auto& state : driver.events("batch-state")) EXPECT_NE(state["phase"], "running") << state.dump();
    EXPECT_TRUE(driver.events("engine-event").empty());
    EXPECT_TRUE(driver.events("batch-finished").empty());
  } else {
    // The batch was running before the stop came: it ends stopped, long before its last clip.
    ASSERT_TRUE(wait_events(driver, "batch-finished", 1));
    EXPECT_EQ(driver.events("batch-finished")[0].value("stopped", false), true);
    EXPECT_LT(driver.events("job-complete").size(), 16u);
    finished_before = 1;
  }

  const size_t completed_before = driver.events("job-complete").size();
  auto again = driver.cmd("start_batch", {{"paths", {drop + "/clip0000.mov"}}, {"settings", two_engines()}});
  ASSERT_TRUE(again.ok) << again.error;
  ASSERT_TRUE(wait_events(driver, "batch-finished", finished_before + 1));
  EXPECT_EQ(driver.events("job-complete").size(), completed_before + 1);
}

TEST(BatchControlsDriver, PauseWithTwoRunningThenResumeFinishesEveryClip) {
  const std::string drop = four_long_clips("controls-pause");
  vltest::Driver driver;
  ClockPump pump(driver);
  auto started = start_two_engines(driver, drop);
  ASSERT_TRUE(started.ok) << started.error;
  const std::vector<int> pids = engine_pids(driver);

  ASSERT_TRUE(driver.cmd("pause_batch").ok);
  ASSERT_TRUE(wait_events(driver, "job-paused", 2));
  auto states = driver.events("batch-state");
  ASSERT_EQ(states.size(), 2u);
  EXPECT_EQ(states[1], json({{"phase", "paused"}}));
  // Both engines were reaped before their clips went back to the queue.
  EXPECT_TRUE(engine_pids(driver).empty());
  for (int pid : pids) EXPECT_TRUE(::kill(pid, 0) != 0 && errno == ESRCH) << pid;
  EXPECT_TRUE(vltest::processes_mentioning(drop).empty());
  EXPECT_TRUE(driver.events("job-complete").empty());

  ASSERT_TRUE(driver.cmd("resume_batch").ok);
  ASSERT_TRUE(wait_events(driver, "batch-finished", 1));
  EXPECT_EQ(driver.events("batch-state").back(), json({{"phase", "running"}}));
  auto completes = driver.events("job-complete");
  ASSERT_EQ(completes.size(), 4u);
  std::set<std::string> files;
  for (const auto& c : completes) {
    EXPECT_EQ(c["success"], true) << c.dump();
    files.insert(c["file"].get<std::string>());
  }
  EXPECT_EQ(files.size(), 4u);
  EXPECT_EQ(driver.events("batch-finished")[0].value("stopped", false), false);
}

TEST(BatchControlsDriver, RunningBatchTakesSkipsIncludesManualRendersPinsAndAStop) {
  const std::string drop = four_long_clips("controls-run");
  const std::string c0 = drop + "/clip0000.mov", c2 = drop + "/clip0002.mov", c3 = drop + "/clip0003.mov";
  vltest::Driver driver;
  ClockPump pump(driver);
  auto started = start_two_engines(driver, drop);
  ASSERT_TRUE(started.ok) << started.error;

  // Pins: above 8 gives 8, 0 gives 1. With one engine allowed, nothing queued starts while
  // the other clip runs.
  ASSERT_TRUE(driver.cmd("pin_batch_engines", {{"count", 12}}).ok);
  ASSERT_TRUE(driver.cmd("pin_batch_engines", {{"count", 0}}).ok);
  ASSERT_TRUE(driver.wait_note([](const json& n) {
    return vltest::is_event(n, "engine-count") && n["payload"].value("pinned", false) && n["payload"]["target"] == 1;
  }));
  auto counts = driver.events("engine-count");
  std::vector<json> pinned;
  for (const auto& c : counts) {
    if (c.value("pinned", false)) pinned.push_back(c);
  }
  ASSERT_EQ(pinned.size(), 2u);
  EXPECT_EQ(pinned[0]["target"], 8);
  EXPECT_EQ(pinned[0]["mode"], "manual");
  EXPECT_EQ(pinned[1]["target"], 1);
  EXPECT_EQ(pinned[1]["from"], 8);

  // A queued file: taken out, nothing to kill.
  auto queued_skip = driver.cmd("skip_batch_file", {{"file", c3}});
  ASSERT_TRUE(queued_skip.ok) << queued_skip.error;
  EXPECT_EQ(queued_skip.value, json::parse(R"({"completed":1,"total":4,"active":false})"));
  ASSERT_TRUE(wait_events(driver, "job-skipped", 1));
  EXPECT_EQ(driver.events("job-skipped")[0], json({{"file", c3}, {"completed", 1}, {"total", 4}}));
  // A running file, then taken back. Whether the runner has wound its killed engine up by then
  // is not the test's to decide ("active" says which); either way the clip is included again.
  EXPECT_EQ(driver.cmd("skip_batch_file", {{"file", c0}}).value["active"], true);
  auto back = driver.cmd("include_batch_file", {{"file", c0}});
  ASSERT_TRUE(back.ok) << back.error;
  EXPECT_TRUE(back.value["active"].is_boolean()) << back.value.dump();
  ASSERT_TRUE(wait_events(driver, "job-included", 1));
  EXPECT_EQ(driver.events("job-included")[0]["file"], c0);

  // Manual renders of the queued clip: numbered from 500, the second replaces the first.
  json render = {{"file", c2},          {"moment", "A"},     {"inS", 2.0},      {"outS", 6.0},
                 {"relativeDir", "Picks"}, {"ramps", json::array()}, {"rampPace", "fast"}, {"forceStabilize", false}};
  ASSERT_TRUE(driver.cmd("priority_rerun", render).ok);
  ASSERT_TRUE(driver.cmd("priority_rerun", render).ok);
  render["relativeDir"] = "Picks/../../Elsewhere";
  EXPECT_EQ(driver.cmd("priority_rerun", render).error, "Output subfolder must stay inside the current job.");
  ASSERT_TRUE(wait_events(driver, "queue-jumped", 2));
  EXPECT_EQ(driver.events("queue-jumped")[0], json({{"file", c2}}));
  auto queue = driver.fn("runtime_get", {{"fields", {"batch_queue"}}}).value["batch_queue"];
  std::vector<uint64_t> manual;
  for (const auto& job : queue) {
    if (job["hasSettings"] == true) manual.push_back(job["sequence"]);
  }
  EXPECT_EQ(manual, (std::vector<uint64_t>{501}));
  EXPECT_EQ(queue[0]["source"], c2);
  EXPECT_EQ(queue[0]["relativeDir"], "Picks");
  EXPECT_EQ(queue[0]["momentLabel"], "A");

  ASSERT_TRUE(driver.cmd("stop_batch").ok);
  ASSERT_TRUE(wait_events(driver, "batch-finished", 1));
  EXPECT_EQ(driver.events("batch-state").back(), json({{"phase", "stopping"}}));
  const std::string out = started.value["outputDir"];
  EXPECT_EQ(driver.events("batch-finished")[0],
            json({{"batchId", started.value["batchId"]}, {"stopped", true}, {"outputDir", out}, {"reanalyzedFiles", json::array()}}));
  EXPECT_FALSE(notified_batch_finished(driver));
  EXPECT_TRUE(wait_processes_gone(drop).empty());

  const std::regex pin_line(R"(^\d\d:\d\d · engines: running \d+ target \d+ → 8 \(pinned; .*\)$)");
  auto log = vltest::split_lines(vltest::read_file(out + "/data/engines.log"));
  EXPECT_TRUE(std::any_of(log.begin(), log.end(), [&](const std::string& l) { return std::regex_match(l, pin_line); }))
      << vltest::read_file(out + "/data/engines.log");
}

TEST(BatchControlsDriver, IdleRefusalsThenReanalysisAndARerunAfterABatch) {
  auto footage = vltest::make_batch_footage("controls-reanalysis");
  const std::string clip1 = footage.shoot + "/A001/clip1.mov", clip2 = footage.shoot + "/A001/clip2.mov";
  vltest::Driver driver;
  ClockPump pump(driver);
  EXPECT_EQ(driver.cmd("pin_batch_engines", {{"count", 2}}).error, "There is no active batch to pin.");
  EXPECT_EQ(driver.cmd("skip_batch_file", {{"file", clip1}}).error, "This batch is no longer accepting queue changes.");
  EXPECT_EQ(driver.cmd("include_batch_file", {{"file", clip1}}).error,
            "This batch has finished; include the clip in a new run.");
  EXPECT_EQ(driver.cmd("priority_rerun", {{"file", clip1}, {"moment", "A"}, {"inS", 0}, {"outS", 1}, {"relativeDir", ""},
                                          {"ramps", json::array()}, {"rampPace", "fast"}, {"forceStabilize", false}})
                .error,
            "PRIORITY_RETRY: the batch is no longer accepting priority work.");
  EXPECT_EQ(driver.cmd("reanalyze_clip", {{"file", clip1}, {"settings", json::object()}}).error,
            "Source is not part of the current working list.");

  auto first = driver.cmd("start_batch", {{"paths", {footage.shoot}}, {"settings", two_engines()}});
  ASSERT_TRUE(first.ok) << first.error;
  ASSERT_TRUE(wait_events(driver, "batch-finished", 1));
  const std::string out = first.value["outputDir"];

  // Refusals before anything starts.
  ASSERT_EQ(::symlink((footage.shoot + "/A001").c_str(), (footage.root + "/linked").c_str()), 0);
  EXPECT_EQ(driver.cmd("reanalyze_clips", {{"files", json::array()}, {"settings", json::object()}}).error,
            "No clips were supplied for re-analysis.");
  EXPECT_EQ(driver.cmd("reanalyze_clips", {{"files", {clip1, clip2, footage.other_mov, clip1, clip2}},
                                           {"settings", json::object()}})
                .error,
            "Source is not part of the current working list.");
  EXPECT_EQ(driver.cmd("reanalyze_clip", {{"file", clip1}, {"settings", {{"outputDir", footage.root}}}}).error,
            "Output folder is not part of the current job.");
  EXPECT_EQ(driver.cmd("rerun_clip", {{"file", clip1}, {"moment", "A"}, {"pick", {1}}, {"settings", json::object()}}).error,
            "invalid args `pick` for command `rerun_clip`: invalid length 1, expected struct PickRange with 2 elements");

  // The same clip through a linked folder runs once, under the first name; a blank output folder
  // names none.
  auto again = driver.cmd("reanalyze_clips", {{"files", {clip1, footage.root + "/linked/clip1.mov", clip2}},
                                              {"settings", {{"outputMode", "xml"}, {"outputDir", "   "}}}});
  ASSERT_TRUE(again.ok) << again.error;
  EXPECT_EQ(again.value["fileCount"], 2);
  EXPECT_EQ(again.value["outputDir"], out);
  EXPECT_EQ(driver.cmd("reanalyze_clip", {{"file", clip1}, {"settings", json::object()}}).error,
            "A batch is already active. Pause or stop it before starting another.");
  ASSERT_TRUE(wait_events(driver, "batch-finished", 2));
  auto reanalyzed = driver.events("batch-finished")[1]["reanalyzedFiles"];
  std::set<std::string> files(reanalyzed.begin(), reanalyzed.end());
  EXPECT_EQ(files, (std::set<std::string>{clip1, clip2}));

  // A re-run with an empty moment label still carries the label to the engine.
  auto rerun = driver.cmd("rerun_clip", {{"file", clip2}, {"moment", ""}, {"pick", {{"inS", 0.5}, {"outS", 2.5}}},
                                         {"settings", {{"outputMode", "xml"}}}});
  ASSERT_TRUE(rerun.ok) << rerun.error;
  EXPECT_EQ(rerun.value["fileCount"], 1);
  ASSERT_TRUE(wait_events(driver, "batch-finished", 3));
  std::vector<json> starts;
  for (const auto& e : driver.events("engine-event")) {
    if (e.value("stage", "") == "analysis-start") starts.push_back(e);
  }
  ASSERT_FALSE(starts.empty());
  EXPECT_EQ(starts.back()["file"], clip2);
  EXPECT_EQ(starts.back()["moment"], "");
}

TEST(BatchControlsDriver, EndingTheDriverDuringARunLeavesNoEngineBehind) {
  const std::string drop = four_long_clips("controls-exit");
  vltest::Driver driver;
  {
    ClockPump pump(driver);
    auto started = start_two_engines(driver, drop);
    ASSERT_TRUE(started.ok) << started.error;
    ASSERT_FALSE(vltest::processes_mentioning(drop).empty());
  }
  EXPECT_EQ(driver.close_and_wait(), 0);
  EXPECT_EQ(wait_processes_gone(drop), std::vector<int>{});
}

// The exit path itself: every registered engine group is told to stop, none is waited for.
TEST(BatchControlsDriver, DriverExitSignalsEveryRegisteredEngineGroup) {
  vltest::GroupChild first, second;
  vltest::Driver driver;
  ASSERT_TRUE(driver.fn("runtime_set", {{"engine_children", {{"/clips/a.mov", first.pid}, {"/clips/b.mov", second.pid}}}}).ok);
  EXPECT_EQ(driver.close_and_wait(), 0);
  EXPECT_EQ(first.ended_by(), SIGTERM);
  EXPECT_EQ(second.ended_by(), SIGTERM);
}

}  // namespace

// Quitting: exit requests held back for pending exports, and closing the window.
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/paths.h"
#include "support/driver.h"
#include "support/fixtures.h"

namespace {

using nlohmann::json;
using vltest::Driver;

const json kWriting = {{"state", "writing"}, {"quitting", true}};
const json kExitAct = {{"platform", "exit"}, {"status", 0}};

bool has_act(const Driver& driver, const json& act) {
  auto acts = driver.platform_acts();
  return std::find(acts.begin(), acts.end(), act) != acts.end();
}

// Holds an exit request back with an export pending; the page has been told.
void hold_exit(Driver& driver, const json& pending) {
  ASSERT_TRUE(driver.fn("set_exports_pending", pending).ok);
  ASSERT_TRUE(driver.fn("request_exit").ok);
  auto event = driver.wait_event("exports-state");
  ASSERT_TRUE(event.ok) << event.error;
  EXPECT_EQ(event.value, kWriting);
  // Still running: it answers, and has not exited.
  auto snapshot = driver.fn("runtime_snapshot");
  ASSERT_TRUE(snapshot.ok) << snapshot.error;
  EXPECT_EQ(snapshot.value["quitRequested"], true);
  EXPECT_FALSE(has_act(driver, kExitAct));
}

// A quit while a portability worker still runs (a long read of a job file, say): the worker is
// ended with the app, and no result file of it is left in the temporary folder afterwards.
TEST(Quit, APortabilityWorkerStillRunningEndsWithTheAppAndLeavesNoResult) {
  const std::string tmp = vltest::fresh_dir("quit-worker-tmp");
  const std::string big = vltest::fresh_dir("quit-worker-input") + "/big.bin";
  {
    std::ofstream out(big, std::ios::binary);
    out.seekp((std::streamoff{8} << 30) - 1);  // 8 GiB, sparse: hashing it takes a while
    out.put('\0');
  }
  vltest::DriverOptions options;
  options.env = {"TMPDIR=" + tmp};
  Driver driver(options);
  driver.send_line(json{{"id", 9000}, {"fn", "run_portability_worker"},
                        {"args", {{"op", "full"}, {"path", big}, {"deadlineMs", 600000}}}}
                       .dump());
  ASSERT_TRUE(vltest::eventually([&] { return !vltest::processes_mentioning(big).empty(); }))
      << "the worker never started";
  ASSERT_TRUE(driver.fn("request_exit").ok);
  EXPECT_EQ(driver.wait_exit(), 0);
  EXPECT_TRUE(vltest::eventually([&] { return vltest::processes_mentioning(big).empty(); }))
      << "the worker ran on after the app";
  std::vector<std::string> left;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(tmp)) {
    if (entry.path().filename().string().rfind("velloran-portability-", 0) == 0) left.push_back(entry.path().string());
  }
  EXPECT_EQ(left, std::vector<std::string>{});
}

TEST(Quit, NothingPendingExitsAtOnceWithoutEvent) {
  Driver driver;
  ASSERT_TRUE(driver.fn("request_exit").ok);
  ASSERT_TRUE(driver.wait_exit_act());
  EXPECT_EQ(driver.wait_exit(), 0);
  EXPECT_TRUE(driver.events("exports-state").empty());
}

TEST(Quit, PendingExportHoldsTheExitUntilIdle) {
  // A queued job and a busy worker both count as pending.
  for (const json& pending : {json{{"queued", true}, {"busy", false}}, json{{"queued", false}, {"busy", true}}}) {
    SCOPED_TRACE(pending.dump());
    Driver driver;
    hold_exit(driver, pending);
    ASSERT_TRUE(driver.fn("set_exports_pending", {{"queued", false}, {"busy", false}}).ok);
    ASSERT_TRUE(driver.wait_exit_act());
    EXPECT_EQ(driver.wait_exit(), 0);
    EXPECT_EQ(driver.events("exports-state").size(), 1u);
  }
}

TEST(Quit, SecondRequestExitsAtOnce) {
  Driver driver;
  hold_exit(driver, {{"queued", false}, {"busy", true}});
  ASSERT_TRUE(driver.fn("request_exit").ok);
  ASSERT_TRUE(driver.wait_exit_act());
  EXPECT_EQ(driver.wait_exit(), 0);
  EXPECT_EQ(driver.events("exports-state").size(), 1u);
}

TEST(Quit, ExportThatNeverFinishesExitsAfterTenMinutes) {
  Driver driver;
  hold_exit(driver, {{"queued", true}, {"busy", true}});
  ASSERT_TRUE(driver.fn("advance_clock", {{"ms", 599000}}).ok);
  // One second short of the deadline: still running.
  auto snapshot = driver.fn("runtime_snapshot");
  ASSERT_TRUE(snapshot.ok) << snapshot.error;
  EXPECT_FALSE(has_act(driver, kExitAct));
  ASSERT_TRUE(driver.fn("advance_clock", {{"ms", 1000}}).ok);
  ASSERT_TRUE(driver.wait_exit_act());
  EXPECT_EQ(driver.wait_exit(), 0);
}

// Saves keep coming after the exit request, each queuing a newer export: the exit waits for the
// exports pending at the request (the one being written, then the one queued or what replaced
// it), not for every export queued after it.
TEST(Quit, ExportsQueuedAfterTheRequestDoNotHoldTheExit) {
  Driver driver;
  hold_exit(driver, {{"queued", false}, {"busy", true}});
  // A save after the request queues another export while the first is still being written.
  ASSERT_TRUE(driver.fn("set_exports_pending", {{"queued", true}, {"busy", true}}).ok);
  EXPECT_FALSE(has_act(driver, kExitAct));
  // The export in flight at the request is done; the newer one is still queued.
  ASSERT_TRUE(driver.fn("set_exports_pending", {{"queued", true}, {"busy", false}}).ok);
  ASSERT_TRUE(driver.wait_exit_act());
  EXPECT_EQ(driver.wait_exit(), 0);
}

// The same with real saves of a project that keep coming until the process has gone: it exits
// (the platform clock never moves, so the ten-minute limit cannot be what ends it), and the
// last save it answered is on disk, whole.
TEST(Quit, ExitWhileSavesKeepComingLosesNothing) {
  Driver driver;
  const std::string parent = vl::canonical_or_given(vltest::fresh_dir("quit-saves"));
  auto created = driver.cmd("create_project", {{"parentFolder", parent}, {"projectName", "Shoot"}});
  ASSERT_TRUE(created.ok) << created.error;
  const std::string folder = created.value["outputFolder"];
  std::vector<std::string> files;
  json rows = json::array();
  for (int i = 0; i < 40; ++i) {
    files.push_back(parent + "/clip" + std::to_string(i) + ".mov");
    vltest::write_file(files.back(), std::string(100, 'x'));
    rows.push_back({{"file", files.back()}, {"clip", "clip" + std::to_string(i)}, {"moment", "A"}, {"seq", i + 1},
                    {"flag", "ok"}, {"inS", 1}, {"outS", 2}, {"srcFps", 25}, {"srcDuration", 10}, {"score", 0.5},
                    {"confident", true}, {"rampPaths", json::object()}, {"ramps", json::array()}});
  }
  ASSERT_TRUE(driver.fn("runtime_set", {{"working_list", files}}).ok);
  int saved = 0;        // the last save answered ok
  bool exited = false;
  for (int n = 1; n < 100000 && !exited; ++n) {
    auto answer = driver.cmd("save_session", {{"outputDir", folder}, {"snapshot", {{"rows", rows}, {"n", n}}}});
    if (answer.ok) saved = n;
    if (n == 20) {
      ASSERT_TRUE(driver.fn("request_exit").ok);
      ASSERT_TRUE(driver.wait_event("exports-state").ok);
    }
    if (n > 20) exited = !answer.ok || has_act(driver, kExitAct);
  }
  ASSERT_TRUE(driver.wait_exit_act());
  EXPECT_EQ(driver.wait_exit(), 0);
  ASSERT_GE(saved, 20);
  const json session = json::parse(vltest::read_file(folder + "/data/session.json"));
  EXPECT_GE(session["n"].get<int>(), saved);
  EXPECT_EQ(session["rows"].size(), rows.size());
}

TEST(Quit, CloseWhilePremiereRunsHidesInsteadOfClosing) {
  Driver driver;
  ASSERT_TRUE(driver.fn("set_premiere_running", {{"running", true}}).ok);
  auto closed = driver.fn("window_close_request");
  ASSERT_TRUE(closed.ok) << closed.error;
  EXPECT_EQ(closed.value, (json{{"closed", false}}));
  auto acts = driver.platform_acts();
  ASSERT_GE(acts.size(), 2u);
  EXPECT_EQ(acts[acts.size() - 2], (json{{"platform", "window"}, {"op", "hide"}}));
  EXPECT_EQ(acts.back(), (json{{"platform", "activation"}, {"policy", "accessory"}}));
  auto snapshot = driver.fn("runtime_snapshot").value;
  EXPECT_EQ(snapshot["headlessMode"], true);
  EXPECT_EQ(snapshot["mainWindowShown"], false);

  // The menu-bar item brings it back.
  ASSERT_TRUE(driver.fn("tray_menu", {{"id", "tray-open"}}).ok);
  EXPECT_EQ(driver.platform_acts().back(), (json{{"platform", "window"}, {"op", "focus"}}));
  EXPECT_FALSE(has_act(driver, kExitAct));
  EXPECT_EQ(driver.close_and_wait(), 0);
}

TEST(Quit, CloseWithoutPremiereClosesAndExits) {
  Driver driver;
  driver.fn("window_close_request");  // its answer may race the exit
  ASSERT_TRUE(driver.wait_exit_act());
  EXPECT_EQ(driver.wait_exit(), 0);
  EXPECT_TRUE(has_act(driver, {{"platform", "window"}, {"op", "close"}}));
  EXPECT_FALSE(has_act(driver, {{"platform", "window"}, {"op", "hide"}}));
}

TEST(Quit, CloseWithoutPremiereStillWaitsForExports) {
  Driver driver;
  ASSERT_TRUE(driver.fn("set_exports_pending", {{"queued", true}, {"busy", false}}).ok);
  auto closed = driver.fn("window_close_request");
  ASSERT_TRUE(closed.ok) << closed.error;
  EXPECT_EQ(closed.value, (json{{"closed", true}}));
  // The page went with the window: nobody hears "writing", but the exit is still held.
  EXPECT_EQ(driver.fn("runtime_snapshot").value["quitRequested"], true);
  EXPECT_FALSE(has_act(driver, kExitAct));
  ASSERT_TRUE(driver.fn("set_exports_pending", {{"queued", false}, {"busy", false}}).ok);
  ASSERT_TRUE(driver.wait_exit_act());
  EXPECT_EQ(driver.wait_exit(), 0);
}

TEST(Quit, HiddenWindowClosesOnceTheUserClosesItWithoutPremiere) {
  Driver driver;
  ASSERT_TRUE(driver.fn("set_premiere_running", {{"running", true}}).ok);
  EXPECT_EQ(driver.fn("window_close_request").value, (json{{"closed", false}}));
  ASSERT_TRUE(driver.fn("set_premiere_running", {{"running", false}}).ok);
  driver.fn("window_close_request");
  ASSERT_TRUE(driver.wait_exit_act());
  EXPECT_EQ(driver.wait_exit(), 0);
}

}  // namespace

// One instance per job, over real processes (two test drivers on one job folder): a second
// instance is refused the job another holds (its batch start while the first one's batch runs,
// its open and its batch start after it), nothing of the job is left half-written, and the job
// opens once the holder is gone, also when the holder was killed.
#include <signal.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/paths.h"
#include "support/batch_driver.h"
#include "support/batch_fixtures.h"
#include "support/driver.h"
#include "support/fixtures.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

vltest::DriverOptions on_host(const std::string& host) {
  vltest::DriverOptions options;
  options.env = {"HOSTNAME=" + host};
  return options;
}

std::string held_by(const std::string& host, pid_t pid, const std::string& job) {
  return "Another Velloran (host " + host + ", pid " + std::to_string(pid) + ") holds the job " + job +
         "; close it there first.";
}

// Every file below the folder whose name says it is half-done: journals, stage files, part files.
std::vector<std::string> leftovers(const std::string& folder) {
  std::vector<std::string> found;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind(".velloran-portable-rewrite-", 0) == 0 || name.find(".part.") != std::string::npos ||
        name.find(".vl-portable-") != std::string::npos) {
      found.push_back(entry.path().string());
    }
  }
  return found;
}

TEST(JobHold, ASecondInstanceIsRefusedTheJobWhileTheFirstHoldsItAndOpensItAfter) {
  const vltest::BatchFootage footage = vltest::make_batch_footage("hold-batch");
  const json settings = {{"outputMode", "both"}, {"workers", 1}};
  const json start = {{"paths", {footage.other_mov}}, {"settings", settings}};
  vltest::Driver first(on_host("studio-a"));
  vltest::Driver second(on_host("studio-b"));
  std::string out;
  {
    vltest::ClockPump pump(first);
    auto started = first.cmd("start_batch", start);
    ASSERT_TRUE(started.ok) << started.error;
    out = started.value["outputDir"];
    // While the first instance's batch runs, the second one's start into the same folder.
    auto refused = second.cmd("start_batch", start);
    EXPECT_EQ(refused.error, held_by("studio-a", first.pid(), out));
    ASSERT_TRUE(vltest::wait_events(first, "batch-finished", 1));
    ASSERT_TRUE(first.wait_note([](const json& n) {
      return vltest::is_event(n, "exports-state") && n["payload"].value("state", "") == "saved";
    }));
  }
  // The batch is over, the job is still the first instance's loaded job.
  EXPECT_EQ(second.cmd("reopen_session", {{"path", out}}).error, held_by("studio-a", first.pid(), out));
  EXPECT_EQ(second.cmd("start_batch", start).error, held_by("studio-a", first.pid(), out));
  EXPECT_TRUE(second.events("batch-state").empty()) << "the refused starts set nothing going";

  ASSERT_EQ(first.close_and_wait(), 0);
  auto reopened = second.cmd("reopen_session", {{"path", out}});
  ASSERT_TRUE(reopened.ok) << reopened.error;
  ASSERT_TRUE(reopened.value.is_object());
  ASSERT_EQ(reopened.value["rows"].size(), 1u);
  EXPECT_EQ(reopened.value["rows"][0]["file"], footage.other_mov);
  EXPECT_TRUE(leftovers(out).empty()) << leftovers(out).front();
  json record = json::parse(vltest::read_file(out + "/.velloran-job-hold"));
  EXPECT_EQ(record["pid"], second.pid());
  EXPECT_EQ(record["host"], "studio-b");
}

TEST(JobHold, AKilledInstancesHoldIsTakenOver) {
  const std::string parent = vl::canonical_or_given(vltest::fresh_dir("hold-killed"));
  vltest::Driver first(on_host("studio-a"));
  auto created = first.cmd("create_project", {{"parentFolder", parent}, {"projectName", "Shoot"}});
  ASSERT_TRUE(created.ok) << created.error;
  const std::string folder = created.value["outputFolder"];
  json snapshot = json::parse(vltest::read_file(folder + "/data/session.json"));
  snapshot["notes"] = "first";
  ASSERT_TRUE(first.cmd("save_session", {{"outputDir", folder}, {"snapshot", snapshot}}).ok);

  vltest::Driver second(on_host("studio-a"));
  EXPECT_EQ(second.cmd("reopen_session", {{"path", folder}}).error, held_by("studio-a", first.pid(), folder));
  ASSERT_EQ(::kill(first.pid(), SIGKILL), 0);
  first.wait_exit();

  // The record still names the killed instance; its lock went with it.
  EXPECT_EQ(json::parse(vltest::read_file(folder + "/.velloran-job-hold"))["pid"], first.pid());
  auto reopened = second.cmd("reopen_session", {{"path", folder}});
  ASSERT_TRUE(reopened.ok) << reopened.error;
  EXPECT_EQ(reopened.value["notes"], "first");
  EXPECT_EQ(json::parse(vltest::read_file(folder + "/.velloran-job-hold"))["pid"], second.pid());
  snapshot["notes"] = "second";
  ASSERT_TRUE(second.cmd("save_session", {{"outputDir", folder}, {"snapshot", snapshot}}).ok);
  EXPECT_EQ(json::parse(vltest::read_file(folder + "/data/session.json"))["notes"], "second");
  // The save queued the job's exports, whose stage files exist while they are written.
  ASSERT_TRUE(second.cmd("flush_exports", {}).ok);
  EXPECT_TRUE(leftovers(folder).empty()) << leftovers(folder).front();
}

// The second instance, refused the job at its open, then saves into it (the page saves what it
// shows): the save names the holder as the open did, not "not part of the current job", and
// writes nothing. Once the holder is gone the save is refused as any save of a job that was
// never opened here.
TEST(JobHold, ARefusedInstancesSaveNamesTheHolder) {
  const std::string parent = vl::canonical_or_given(vltest::fresh_dir("hold-save"));
  vltest::Driver first(on_host("studio-a"));
  vltest::Driver second(on_host("studio-b"));
  auto created = first.cmd("create_project", {{"parentFolder", parent}, {"projectName", "Shoot"}});
  ASSERT_TRUE(created.ok) << created.error;
  const std::string job = created.value["outputFolder"];
  EXPECT_EQ(second.cmd("reopen_session", {{"path", job}}).error, held_by("studio-a", first.pid(), job));
  const std::string session = vltest::read_file(job + "/data/session.json");
  auto saved = second.cmd("save_session", {{"outputDir", job}, {"snapshot", {{"rows", json::array()}, {"x", 1}}}});
  EXPECT_FALSE(saved.ok);
  EXPECT_EQ(saved.error, held_by("studio-a", first.pid(), job));
  EXPECT_EQ(vltest::read_file(job + "/data/session.json"), session);
  ASSERT_EQ(first.close_and_wait(), 0);
  EXPECT_EQ(second.cmd("save_session", {{"outputDir", job}, {"snapshot", {{"rows", json::array()}}}}).error,
            "Session folder is not part of the current job.");
}

}  // namespace

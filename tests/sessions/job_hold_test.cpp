// One instance per job, over real processes (two test drivers on one job folder): a second
// instance is refused the job another holds (its batch start while the first one's batch runs,
// its open and its batch start after it), nothing of the job is left half-written, and the job
// opens once the holder is gone, also when the holder was killed.
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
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

// A new project "Shoot" made by an instance that has quit since: its folder (empty on failure).
std::string project_left_by_another(const std::string& label) {
  const std::string parent = vl::canonical_or_given(vltest::fresh_dir(label));
  vltest::Driver first(on_host("studio-a"));
  auto created = first.cmd("create_project", {{"parentFolder", parent}, {"projectName", "Shoot"}});
  EXPECT_TRUE(created.ok) << created.error;
  EXPECT_EQ(first.close_and_wait(), 0);
  return created.ok ? created.value["outputFolder"].get<std::string>() : std::string();
}

// Whatever stands at the hold file's place instead of a hold file (a named pipe, a folder, a
// dangling link, a link out of the job, a link to a file nobody may read) is damage: it is set
// aside, a new hold file is made, and the job opens, saves and runs a batch as before; the
// user hears of it once. Only a live holder keeps another instance out.
TEST(JobHold, ADamagedHoldFileIsSetAsideAndANewOneMade) {
  struct Damage {
    std::string label;
    std::function<void(const std::string& path, const std::string& outside)> apply;
    std::string reason;
  };
  const std::vector<Damage> kinds = {
      {"named pipe", [](const std::string& p, const std::string&) { ASSERT_EQ(::mkfifo(p.c_str(), 0666), 0); },
       "it is a named pipe"},
      {"folder", [](const std::string& p, const std::string&) { fs::create_directories(p + "/inside"); },
       "it is a folder"},
      {"dangling link", [](const std::string& p, const std::string&) { fs::create_symlink(p + ".gone", p); },
       "it is a link to a missing file"},
      {"link out of the job",
       [](const std::string& p, const std::string& outside) {
         vltest::write_file(outside + "/hold", "{\"pid\":1,\"host\":\"elsewhere\"}");
         fs::create_symlink(outside + "/hold", p);
       },
       "it is a link, not a file"},
      {"link to an unreadable file",
       [](const std::string& p, const std::string& outside) {
         vltest::write_file(outside + "/hold", "x");
         fs::permissions(outside + "/hold", fs::perms::none);
         fs::create_symlink(outside + "/hold", p);
       },
       "it is a link, not a file"},
  };
  const vltest::BatchFootage footage = vltest::make_batch_footage("hold-damaged");
  for (const auto& kind : kinds) {
    SCOPED_TRACE(kind.label);
    const std::string outside = vltest::fresh_dir("hold-damaged-outside");
    const std::string folder = project_left_by_another("hold-damaged");
    ASSERT_FALSE(folder.empty());
    const std::string hold = folder + "/.velloran-job-hold";
    fs::remove(hold);
    kind.apply(hold, outside);
    const std::string outside_before = vltest::file_exists(outside + "/hold") ? vltest::read_file(outside + "/hold") : "";

    vltest::Driver second(on_host("studio-b"));
    auto reopened = second.cmd("reopen_session", {{"path", folder}});
    ASSERT_TRUE(reopened.ok) << reopened.error;
    std::vector<std::string> aside;
    for (const auto& entry : fs::directory_iterator(folder)) {
      const std::string name = entry.path().filename().string();
      if (name.rfind(".velloran-job-hold.damaged-", 0) == 0) aside.push_back(name);
    }
    ASSERT_EQ(aside.size(), 1u);
    ASSERT_TRUE(reopened.value.contains("damagedFiles")) << reopened.value.dump();
    EXPECT_EQ(reopened.value["damagedFiles"], json::array({".velloran-job-hold was damaged (" + kind.reason +
                                                           "); it was kept as " + aside[0] +
                                                           " and a new hold file was made."}));
    struct stat st {};
    ASSERT_EQ(::lstat(hold.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(json::parse(vltest::read_file(hold))["pid"], second.pid());
    if (!outside_before.empty()) {
      EXPECT_EQ(vltest::read_file(outside + "/hold"), outside_before);
    }

    json snapshot = json::parse(vltest::read_file(folder + "/data/session.json"));
    snapshot["notes"] = kind.label;
    auto saved = second.cmd("save_session", {{"outputDir", folder}, {"snapshot", snapshot}});
    ASSERT_TRUE(saved.ok) << saved.error;
    ASSERT_TRUE(second.cmd("flush_exports").ok);
    // Another instance is still kept out by the new hold.
    vltest::Driver third(on_host("studio-c"));
    EXPECT_EQ(third.cmd("reopen_session", {{"path", folder}}).error, held_by("studio-b", second.pid(), folder));
  }

  // The batch road: a start into a job whose hold file is damaged runs.
  const std::string folder = project_left_by_another("hold-damaged-batch");
  ASSERT_FALSE(folder.empty());
  fs::remove(folder + "/.velloran-job-hold");
  ASSERT_EQ(::mkfifo((folder + "/.velloran-job-hold").c_str(), 0666), 0);
  vltest::Driver batch(on_host("studio-b"));
  vltest::ClockPump pump(batch);
  auto started = batch.cmd("start_batch", {{"paths", {footage.other_mov}},
                                           {"settings", {{"outputMode", "xml"}, {"workers", 1}, {"outputDir", folder}}}});
  ASSERT_TRUE(started.ok) << started.error;
  EXPECT_EQ(started.value["outputDir"], folder);
  ASSERT_TRUE(vltest::wait_events(batch, "batch-finished", 1));
  EXPECT_EQ(batch.events("batch-finished")[0].value("stopped", false), false);
  auto completes = batch.events("job-complete");
  ASSERT_EQ(completes.size(), 1u);
  EXPECT_EQ(completes[0]["success"], true);
}

}  // namespace

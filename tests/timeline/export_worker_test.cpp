// The export worker through the test driver: events, coalescing, retries, failures and the job
// logs, on real clips and real job folders.
#include <gtest/gtest.h>

#include <filesystem>
#include <chrono>
#include <thread>

#include <nlohmann/json.hpp>

#include "support/driver.h"
#include "support/fixtures.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Drives the export worker through the test driver and checks what it reports and what it leaves
// on disk. Each test makes a job folder with copies of two generated 4-second clips, queues
// exports and polls with echo until the expected number of writes has ended, since events arrive
// together with answers. It then compares the exports-state events with the manifests, timelines
// and logs in the folder. Exports run in the background, so their results may be read only after
// wait_finished returns. The coalescing test also holds the write lock to fix the order in which
// the worker meets its requests.
std::string clip_a() {
  return vltest::make_clip("export-worker-a.mov",
                           {"-f", "lavfi", "-i", "testsrc2=r=25:s=160x90:d=4", "-c:v", "mpeg4", "-q:v", "5"});
}
std::string clip_b() {
  return vltest::make_clip("export-worker-b.mov",
                           {"-f", "lavfi", "-i", "smptebars=r=25:s=160x90:d=4", "-c:v", "mpeg4", "-q:v", "5"});
}

// The source values match the generated clips: 25 fps, 4 s, 160x90. In 0.5 and Out 2.5 lie inside
// that length, so no row is clamped or left out.
json row_export_worker(const std::string& file, const std::string& moment, const std::string& flag) {
  return {{"file", file}, {"clip", fs::path(file).filename().string()}, {"moment", moment}, {"flag", flag},
          {"srcFps", 25.0}, {"srcDuration", 4.0}, {"inS", 0.5}, {"outS", 2.5}, {"score", 0.7},
          {"width", 160}, {"height", 90}};
}

json trip_settings() {
  return {{"outputMode", "xml"}, {"projectName", "Trip: Day 1"}, {"conformFps", "25"}, {"xmlLayout", "selects"},
          {"xmlTimelines", "master"}};
}

// A job folder holding its own copies of the two clips (so the job can be damaged freely).
struct Job {
  std::string folder, a, b;
};
Job make_job(const std::string& label, bool with_data = true) {
  Job job{vltest::fresh_dir(label), "", ""};
  fs::create_directories(job.folder + "/media");
  if (with_data) fs::create_directories(job.folder + "/data");
  job.a = job.folder + "/media/a.mov";
  job.b = job.folder + "/media/b.mov";
  fs::copy_file(clip_a(), job.a);
  fs::copy_file(clip_b(), job.b);
  return job;
}

// The flags ok, review and low put 1, 2 and 3 moments into the High only, High + Medium and widest
// sets. The two moments of a.mov need different labels, or the second would be dropped as a
// duplicate.
json three_rows(const Job& job) {
  return json::array({row_export_worker(job.a, "A", "ok"), row_export_worker(job.a, "B", "review"), row_export_worker(job.b, "A", "low")});
}

// The exports-state payloads so far that end a write ("saved" or "failed").
std::vector<json> finished(const vltest::Driver& driver) {
  std::vector<json> out;
  for (const auto& payload : driver.events("exports-state")) {
    if (payload.value("state", "") != "writing") out.push_back(payload);
  }
  return out;
}

// Waits until `count` writes have ended (each driver answer brings the events sent before it).
void wait_finished(vltest::Driver& driver, size_t count) {
  // At most 6000 rounds with pauses of 20 ms, so a stuck worker fails the test after two minutes
  // or a little more instead of hanging it.
  for (int i = 0; i < 6000 && finished(driver).size() < count; ++i) {
    ASSERT_TRUE(driver.fn("echo").ok);
    if (finished(driver).size() >= count) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_GE(finished(driver).size(), count);
}

TEST(ExportWorker, WritesTheJobsSetAndRecordsIt) {
  Job job = make_job("worker-done");
  vltest::Driver driver;
  ASSERT_TRUE(driver.fn("exports.queue", {{"outputDir", job.folder}, {"rows", three_rows(job)}, {"settings", trip_settings()}}).ok);
  wait_finished(driver, 1);
  // Events carry the resolved path, so links in the job folder's path must be resolved here as
  // well before comparing.
  const std::string root = fs::canonical(job.folder).string();
  auto states = driver.events("exports-state");
  ASSERT_EQ(states.size(), 2u);
  EXPECT_EQ(states[0], json({{"state", "writing"}, {"root", root}}));
  EXPECT_EQ(states[1],
            json({{"state", "saved"}, {"root", root}, {"list", 3}, {"written", 3}, {"leftOut", json::array()}}));

  const std::string j = job.folder;
  for (const char* label : {"High + Medium + Low", "High + Medium", "High only"}) {
    EXPECT_TRUE(vltest::file_exists(j + "/VL Moments/Trip Day 1 (" + label + ").vlmoments")) << label;
  }
  const std::vector<std::pair<std::string, std::string>> tiers = {
      {"High + Medium + Low", "high-medium-low"}, {"High + Medium (recommended)", "high-medium"}, {"High only", "high-only"}};
  for (const auto& [folder, slug] : tiers) {
    EXPECT_TRUE(vltest::file_exists(j + "/XML/" + folder + "/Premiere Pro/Trip Day 1_selects-only_" + slug + ".xml"));
    EXPECT_TRUE(vltest::file_exists(j + "/XML/" + folder + "/DaVinci Resolve/Trip Day 1_selects-only_" + slug + ".xml"));
    EXPECT_TRUE(vltest::file_exists(j + "/XML/" + folder + "/Final Cut Pro/Trip Day 1_selects-only_" + slug + ".fcpxml"));
  }
  const std::string manifest = vltest::read_file(j + "/Trip Day 1.vlmoments");
  // rfind with position 0 is a prefix test. It pins the key order and the number format too: the
  // setting "25" appears as 25.0.
  EXPECT_EQ(manifest.rfind("{\n  \"format\": \"vlmoments\",\n  \"version\": 2,\n"
                           "  \"generator\": \"Velloran 0.3.206 / core 3.135\",\n  \"conformFps\": 25.0,\n"
                           "  \"projectName\": \"Trip Day 1\",\n", 0), 0u) << manifest.substr(0, 300);
  const json moments = json::parse(manifest)["moments"];
  ASSERT_EQ(moments.size(), 3u);
  for (const auto& m : moments) {
    EXPECT_EQ(m["hardBoundaries"], false);
    EXPECT_TRUE(m.contains("fingerprint"));
    EXPECT_EQ(m["sourceRelative"].get<std::string>().rfind("media/", 0), 0u);
  }
  // Tier manifests sit one folder deeper.
  const json tier = json::parse(vltest::read_file(j + "/VL Moments/Trip Day 1 (High only).vlmoments"));
  EXPECT_EQ(tier["moments"][0]["sourceRelative"], "../media/a.mov");

  auto monitor = driver.fn("exports.monitor").value;
  // The marker must hold the sequence number of the last queued request; an older number would
  // mean that the files lag behind the queue.
  EXPECT_EQ(vltest::read_file(j + "/data/exports-written.json"),
            "{\"seq\":" + std::to_string(monitor["lastSeq"].get<uint64_t>()) + "}\n");
  EXPECT_EQ(monitor["pending"], false);
  EXPECT_EQ(monitor["busy"], false);
  EXPECT_EQ(monitor["workerStarted"], true);
  EXPECT_NE(vltest::read_file(j + "/data/exports.log").find(" \u00B7 XML written: 3 of 3 moments in the list\n"),
            std::string::npos);
  const std::string timings = vltest::read_file(j + "/data/refresh-timings.log");
  EXPECT_NE(timings.find(" \u00B7 [XML files (background)] written +"), std::string::npos) << timings;
  EXPECT_NE(timings.find(" ms \u00B7 total "), std::string::npos) << timings;
  // The recent-jobs registry knows the job by its published manifest.
  auto recent = driver.cmd("recent_manifests");
  ASSERT_TRUE(recent.ok) << recent.error;
  bool listed = false;
  for (const auto& entry : recent.value["jobs"]) listed |= entry.value("manifestPath", "") == root + "/Trip Day 1.vlmoments";
  EXPECT_TRUE(listed) << recent.value.dump();
}

TEST(ExportWorker, RequestsQueuedDuringAWriteCoalesceIntoTheNewest) {
  Job job = make_job("worker-coalesce");
  vltest::Driver driver;
  // The lock is taken before the first request, so the first write cannot finish while the other
  // two are being queued.
  ASSERT_TRUE(driver.fn("exports.hold_write_lock", {{"hold", true}}).ok);
  json rows = three_rows(job);
  // Sends the first count rows, which makes the list field of the later saved event show which
  // request was written: 1, 2 or 3.
  auto queue = [&](size_t count) {
    json some = json::array();
    for (size_t i = 0; i < count; ++i) some.push_back(rows[i]);
    ASSERT_TRUE(driver.fn("exports.queue", {{"outputDir", job.folder}, {"rows", some}, {"settings", trip_settings()}}).ok);
  };
  queue(1);
  // The worker has taken the first request and waits for the write lock.
  for (int i = 0; i < 3000; ++i) {
    // busy without pending means the request has left the queue. Queueing the next one sooner
    // could replace it there, and one write would remain instead of two.
    auto m = driver.fn("exports.monitor").value;
    if (m["busy"] == true && m["pending"] == false) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  queue(2);
  queue(3);
  auto m = driver.fn("exports.monitor").value;
  EXPECT_EQ(m["pending"], true);
  EXPECT_EQ(m["highestQueued"], m["lastSeq"]);
  ASSERT_TRUE(driver.fn("exports.hold_write_lock", {{"hold", false}}).ok);
  wait_finished(driver, 1);
  ASSERT_TRUE(driver.fn("echo").ok);  // every event of the worker so far is out
  // wait_finished returns at the first ended write. Waiting until the worker is idle and then
  // calling echo once more gives a surplus event the chance to show up before the count below.
  for (int i = 0; i < 3000 && driver.fn("exports.monitor").value["busy"] == true; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(driver.fn("echo").ok);
  auto done = finished(driver);
  // The overtaken first write reports no end of its own, so three requests and two writes give one
  // saved event.
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0]["state"], "saved");
  EXPECT_EQ(done[0]["list"], 3);  // the third request; the second was never written
  size_t writing = 0;
  for (const auto& payload : driver.events("exports-state")) writing += payload.value("state", "") == "writing";
  // Writing is announced once per queued request, not per write on disk, hence 3 here against 2
  // log lines below.
  EXPECT_EQ(writing, 3u);
  // One write of the first request and one of the third: two log lines.
  EXPECT_EQ(vltest::split_lines(vltest::read_file(job.folder + "/data/exports.log")).size(), 2u);
}

TEST(ExportWorker, FailedExportKeepsThePreviousFilesAndRetryRepeatsIt) {
  Job job = make_job("worker-failed");
  vltest::Driver driver;
  // Nothing has been queued yet, so the command succeeds but answers false.
  auto retried = driver.cmd("retry_exports");
  ASSERT_TRUE(retried.ok) << retried.error;
  EXPECT_EQ(retried.value, false);

  ASSERT_TRUE(driver.fn("exports.queue", {{"outputDir", job.folder}, {"rows", three_rows(job)}, {"settings", trip_settings()}}).ok);
  wait_finished(driver, 1);
  const std::string kept = job.folder + "/XML/High + Medium + Low/Final Cut Pro/Trip Day 1_selects-only_high-medium-low.fcpxml";
  const std::string before = vltest::read_file(kept);
  // A link where a timeline goes: the transaction refuses it and writes nothing.
  const std::string linked = job.folder + "/XML/High only/Premiere Pro/Trip Day 1_selects-only_high-only.xml";
  // create_symlink fails on an existing path, so the timeline from the first write has to go
  // first.
  fs::remove(linked);
  fs::create_symlink(job.folder + "/media/a.mov", linked);
  // One row instead of three would change the timelines of the widest set, so an unchanged kept
  // file shows that the failed write did not replace it.
  json fewer = json::array({row_export_worker(job.a, "A", "ok")});
  ASSERT_TRUE(driver.fn("exports.queue", {{"outputDir", job.folder}, {"rows", fewer}, {"settings", trip_settings()}}).ok);
  wait_finished(driver, 2);
  json failed = finished(driver)[1];
  EXPECT_EQ(failed["state"], "failed");
  EXPECT_NE(failed["message"].get<std::string>().find("Refused to write into"), std::string::npos) << failed;
  EXPECT_EQ(vltest::read_file(kept), before);
  EXPECT_TRUE(vltest::file_exists(job.folder + "/XML/High + Medium + Low/Premiere Pro/Trip Day 1_selects-only_high-medium-low.xml"));

  // The link is still in place, so the repeated request runs and fails again; true only says that
  // there was one to repeat.
  retried = driver.cmd("retry_exports");
  ASSERT_TRUE(retried.ok) << retried.error;
  EXPECT_EQ(retried.value, true);
  wait_finished(driver, 3);
  EXPECT_EQ(finished(driver)[2]["state"], "failed");

  // A job folder that is gone.
  fs::remove_all(job.folder);
  ASSERT_TRUE(driver.fn("exports.queue", {{"outputDir", job.folder}, {"rows", fewer}, {"settings", trip_settings()}}).ok);
  wait_finished(driver, 4);
  // The root is the path as queued, since a missing folder cannot be resolved to a canonical one.
  EXPECT_EQ(finished(driver)[3], json({{"state", "failed"}, {"root", job.folder}, {"message", job.folder + " no longer exists"}}));
}

TEST(ExportWorker, JobWithoutDataFolderGetsFilesButNoLogLines) {
  Job job = make_job("worker-nodata", false);
  vltest::Driver driver;
  ASSERT_TRUE(driver.fn("exports.queue", {{"outputDir", job.folder}, {"rows", three_rows(job)}, {"settings", trip_settings()}}).ok);
  wait_finished(driver, 1);
  EXPECT_EQ(finished(driver)[0]["state"], "saved");
  EXPECT_TRUE(vltest::file_exists(job.folder + "/Trip Day 1.vlmoments"));
  // Without the data folder the logs are skipped: the worker must not create it, and the write
  // still counts as saved.
  EXPECT_FALSE(vltest::file_exists(job.folder + "/data/exports.log"));
  EXPECT_FALSE(vltest::file_exists(job.folder + "/data/refresh-timings.log"));
  EXPECT_FALSE(vltest::file_exists(job.folder + "/data/exports-written.json"));
}

}  // namespace

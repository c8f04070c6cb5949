// Panel ramp jobs end to end: ordered over the loopback service, prepared by the runner, rendered
// by the real batch runner and engine, and published into the panel's folder with evidence.
#include <chrono>
#include <filesystem>
#include <thread>

#include <fmt/core.h>
#include <gtest/gtest.h>

#include "panel/panel_bundle.h"
#include "panel/panel_client.h"
#include "support/batch_driver.h"
#include "support/batch_fixtures.h"
#include "support/driver.h"
#include "support/fixtures.h"

namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// 12 s of moving test pattern, 640×360 at 25 fps.
std::string ramp_source() {
  return vltest::make_clip("panel-ramp-12s-640x360.mov", {"-f", "lavfi", "-i", "testsrc2=s=640x360:r=25:d=12", "-c:v",
                                                          "libx264", "-preset", "ultrafast", "-g", "12", "-pix_fmt",
                                                          "yuv420p"});
}

std::string ten_second_source() {
  return vltest::make_clip("panel-ramp-10s-320x180.mov", {"-f", "lavfi", "-i", "testsrc2=s=320x180:r=25:d=10", "-c:v",
                                                          "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p"});
}

struct RampJobsRunService : pmtest::BundleService {
  using BundleService::BundleService;
  std::string order(const json& body) {
    auto r = post("/v1/ramp-jobs", body);
    EXPECT_EQ(r.status, 202) << r.body;
    return r.json().value("jobId", std::string());
  }
  // The job's status once it has ended (a safety limit of 170 s for a render on a busy machine).
  json settle(const std::string& id) {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(170);
    json status;
    while (std::chrono::steady_clock::now() < limit) {
      status = vltest::panel_request(discovery.port, "GET", "/v1/ramp-jobs/" + id, discovery.token).json();
      std::string state = status.value("state", "");
      if (!status.contains("state")) return status;  // no such job
      if (state == "done" || state == "failed" || state == "skipped") return status;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return status;
  }
  json record(const std::string& id) { return driver.fn("panel_ramp_job_get", {{"id", id}}).value; }
  std::string panel_data() { return vltest::panel_support_dir(driver.home()) + "/Panel Ramps/data"; }
  std::vector<json> evidence() {
    std::vector<json> lines;
    std::string path = panel_data() + "/panel-ramp-jobs.jsonl";
    if (!vltest::file_exists(path)) return lines;
    for (const auto& line : vltest::split_lines(vltest::read_file(path))) lines.push_back(json::parse(line));
    return lines;
  }
};

json order_of(const std::string& source, const std::string& out, double in_s, double out_s) {
  return {{"sourcePath", source}, {"sourceCodec", false}, {"inSeconds", in_s}, {"outSeconds", out_s},
          {"ramps", {"easein"}},  {"pace", "fast"},        {"outputDir", out}};
}

// Polls `ready` every 20 ms for up to a minute; answers whether it became true.
template <class Ready>
bool eventually(Ready ready) {
  for (int i = 0; i < 3000; ++i) {
    if (ready()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

json runtime_field(RampJobsRunService& service, const char* name) {
  return service.driver.fn("runtime_get", {{"fields", {name}}}).value[name];
}

TEST(PanelRampJobs, IdleJobRendersAsABatchAndPublishesWithoutReplacing) {
  RampJobsRunService service("panel-ramp-idle");
  std::string source = ramp_source();
  std::string out = vltest::fresh_dir("panel-ramp-out");

  std::string first = service.order(order_of(source, out, 2, 8));
  json status = service.settle(first);
  ASSERT_EQ(status["state"], "done") << status;
  ASSERT_EQ(status["outputs"].size(), 1u) << status;
  std::string published = status["outputs"][0];
  EXPECT_EQ(fs::path(published).parent_path(), fs::path(out));
  const std::string bytes = vltest::read_file(published);
  EXPECT_FALSE(bytes.empty());
  json record = service.record(first);
  EXPECT_TRUE(record["stagingDir"].is_null());
  // The job reads "done" once published; the batch it rode in may still be closing (its report and
  // engine log land in the staging folder), and its end discards that folder.
  const std::string staging = vltest::panel_support_dir(service.driver.home()) + "/Panel Ramps/.panel-ramp-staging";
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (fs::exists(staging) && std::chrono::steady_clock::now() < limit)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(fs::exists(staging));
  auto lines = service.evidence();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0]["event"], "staged");
  EXPECT_EQ(lines[1]["event"], "done");
  EXPECT_EQ(lines[1]["outputs"], status["outputs"]);
  EXPECT_EQ(lines[1]["jobNonce"], first);
  std::vector<std::string> keys;
  for (const auto& item : lines[1].items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"engineLogs", "error", "event", "jobNonce", "outputs", "publishDir",
                                            "requestedOutputDir", "sourceInSeconds", "sourceOutSeconds", "sourcePath",
                                            "stagingDir", "timestamp"}));

  std::string second = service.order(order_of(source, out, 2, 8));
  json again = service.settle(second);
  ASSERT_EQ(again["state"], "done") << again;
  fs::path name(published);
  EXPECT_EQ(again["outputs"], json({(name.parent_path() / (name.stem().string() + "_001" + name.extension().string())).string()}));
  EXPECT_EQ(vltest::read_file(published), bytes);
  EXPECT_EQ(service.evidence().size(), 4u);
}

TEST(PanelRampJobs, PreparationFailures) {
  RampJobsRunService service("panel-ramp-refused");
  std::string source = ten_second_source();
  std::string out = vltest::fresh_dir("panel-ramp-refused-out");
  json fast = order_of(source, out, 2, 8);
  fast["speed"] = 33;
  json late = order_of(source, out, 2, 12);
  const std::pair<json, const char*> cases[] = {
      {fast, "This clip's 3300% speed is beyond the supported 3200% ceiling."},
      {late, "outSeconds exceeds the source duration (10.000s)."},
  };
  for (const auto& [body, error] : cases) {
    std::string id = service.order(body);
    json status = service.settle(id);
    EXPECT_EQ(status["state"], "failed");
    EXPECT_EQ(status["error"], error);
    EXPECT_TRUE(status["outputs"].empty());
  }
  // Each reached no reset: no "staged" line, one "failed" line each.
  auto lines = service.evidence();
  ASSERT_EQ(lines.size(), 2u);
  for (const auto& line : lines) EXPECT_EQ(line["event"], "failed");
  EXPECT_TRUE(vltest::list_dir(out).empty());
}

TEST(PanelRampJobs, FailedEngineLeavesLogCopies) {
  RampJobsRunService service("panel-ramp-engine-fails");
  service.bundle.set("vl-analysis", "fail", true);  // the engine cannot decode the source
  std::string out = vltest::fresh_dir("panel-ramp-fail-out");
  std::string id = service.order(order_of(ten_second_source(), out, 2, 8));
  json status = service.settle(id);
  ASSERT_EQ(status["state"], "failed") << status;
  EXPECT_TRUE(vltest::list_dir(out).empty());
  auto copies = vltest::list_dir(service.panel_data() + "/engine-logs");
  ASSERT_FALSE(copies.empty()) << status;
  for (const auto& name : copies) EXPECT_EQ(name.rfind("panel-" + id + "-", 0), 0u) << name;
  auto lines = service.evidence();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back()["event"], "failed");
  EXPECT_EQ(lines.back()["engineLogs"].size(), copies.size());
}

TEST(PanelRampJobs, JobDuringARunningBatchJoinsItAsPriorityWork) {
  RampJobsRunService service("panel-ramp-priority");
  std::string footage = vltest::fresh_dir("panel-ramp-priority-footage");
  fs::copy_file(vltest::long_clip(), footage + "/long.mov");
  auto started = service.driver.cmd("start_batch", {{"paths", {footage + "/long.mov"}},
                                                    {"settings", {{"outputMode", "xml"}, {"workers", 1}}}});
  ASSERT_TRUE(started.ok) << started.error;
  // Paused, the batch still takes priority work but starts none of it, so the hand-over can be
  // seen in its queue before the job runs.
  ASSERT_TRUE(eventually([&] { return runtime_field(service, "batch_phase") == 1; }));
  ASSERT_TRUE(service.driver.cmd("pause_batch", json::object()).ok);
  std::string out = vltest::fresh_dir("panel-ramp-priority-out");
  std::string id = service.order(order_of(ten_second_source(), out, 2, 8));
  // Handed to the running batch as its first priority work since launch: report number 900.
  json handed;
  ASSERT_TRUE(eventually([&] {
    for (const auto& job : runtime_field(service, "batch_queue"))
      if (job["panelRampId"] == id) handed = job;
    return !handed.is_null();
  })) << service.record(id).dump();
  EXPECT_EQ(handed["sequence"], 900);
  EXPECT_EQ(handed["hasSettings"], true);
  ASSERT_TRUE(service.driver.cmd("resume_batch", json::object()).ok);
  json status = service.settle(id);
  EXPECT_EQ(status["state"], "done") << status;
  EXPECT_EQ(status["outputs"].size(), 1u);
  ASSERT_TRUE(vltest::wait_events(service.driver, "batch-finished", 1));
  EXPECT_EQ(service.driver.events("batch-finished").size(), 1u);  // no second batch was started
}

// Waits until the job's record reads `want` (or has ended); answers the last record seen.
json await_status(RampJobsRunService& service, const std::string& id, const std::string& want) {
  json record;
  eventually([&] {
    record = service.record(id);
    const std::string now = record.value("status", "");
    return now == want || now == "done" || now == "failed" || now == "skipped";
  });
  return record;
}

TEST(PanelRampJobs, PauseRequeuesTheRenderAndResumeFinishesIt) {
  RampJobsRunService service("panel-ramp-pause");
  std::string out = vltest::fresh_dir("panel-ramp-pause-out");
  std::string id = service.order(order_of(ramp_source(), out, 2, 8));
  ASSERT_EQ(await_status(service, id, "rendering")["status"], "rendering");
  ASSERT_TRUE(service.driver.cmd("pause_batch", json::object()).ok);
  // The engine is ended by the pause; the job goes back to the queue, waiting for the resume.
  json paused = await_status(service, id, "queued");
  ASSERT_EQ(paused["status"], "queued") << paused;
  EXPECT_TRUE(vltest::list_dir(out).empty());
  ASSERT_TRUE(service.driver.cmd("resume_batch", json::object()).ok);
  json status = service.settle(id);
  EXPECT_EQ(status["state"], "done") << status;
  EXPECT_EQ(status["outputs"].size(), 1u) << status;
}

TEST(PanelRampJobs, StopEndsQueuedAndRenderingJobsWithTheirSentences) {
  RampJobsRunService service("panel-ramp-stop");
  std::string source = ramp_source();
  // A render under way: the idle job's own batch is stopped.
  std::string out = vltest::fresh_dir("panel-ramp-stop-out");
  std::string rendering = service.order(order_of(source, out, 2, 8));
  ASSERT_EQ(await_status(service, rendering, "rendering")["status"], "rendering");
  ASSERT_TRUE(service.driver.cmd("stop_batch", json::object()).ok);
  json status = service.settle(rendering);
  EXPECT_EQ(status["state"], "failed") << status;
  EXPECT_EQ(status["error"], "The app batch was stopped while this panel ramp was rendering.");
  // The job's own batch is a quiet one (no batch events): wait for the runner to be idle again.
  ASSERT_TRUE(eventually([&] { return runtime_field(service, "batch_phase") == 0; }));

  // A job waiting in the queue of a paused batch: ended by the stop before it rendered.
  std::string footage = vltest::fresh_dir("panel-ramp-stop-footage");
  fs::copy_file(vltest::long_clip(), footage + "/long.mov");
  auto started = service.driver.cmd("start_batch", {{"paths", {footage + "/long.mov"}},
                                                    {"settings", {{"outputMode", "xml"}, {"workers", 1}}}});
  ASSERT_TRUE(started.ok) << started.error;
  ASSERT_TRUE(eventually([&] { return !runtime_field(service, "engine_children").empty(); }));
  ASSERT_TRUE(service.driver.cmd("pause_batch", json::object()).ok);
  std::string waiting = service.order(order_of(source, out, 2, 8));
  ASSERT_TRUE(eventually([&] {
    for (const auto& job : runtime_field(service, "batch_queue"))
      if (job["panelRampId"] == waiting) return true;
    return false;
  })) << service.record(waiting).dump();
  ASSERT_TRUE(service.driver.cmd("stop_batch", json::object()).ok);
  status = service.settle(waiting);
  EXPECT_EQ(status["state"], "failed") << status;
  EXPECT_EQ(status["error"], "The app batch was stopped before this panel ramp could render.");
  EXPECT_TRUE(vltest::list_dir(out).empty());
}

TEST(PanelRampJobs, JobOrderedWhileABatchStopsWaitsForItsEnd) {
  RampJobsRunService service("panel-ramp-stopping");
  constexpr unsigned kStopping = 3, kIdle = 0;
  ASSERT_TRUE(service.driver.fn("runtime_set", {{"batch_phase", kStopping}}).ok);
  std::string out = vltest::fresh_dir("panel-ramp-stopping-out");
  std::string id = service.order(order_of(ten_second_source(), out, 2, 8));
  // While the batch stops, the job is neither handed over nor started on its own.
  std::this_thread::sleep_for(std::chrono::milliseconds(800));
  EXPECT_EQ(service.record(id)["status"], "queued");
  EXPECT_TRUE(runtime_field(service, "batch_queue").empty());
  ASSERT_TRUE(service.driver.fn("runtime_set", {{"batch_phase", kIdle}}).ok);
  json status = service.settle(id);
  EXPECT_EQ(status["state"], "done") << status;
  EXPECT_EQ(status["outputs"].size(), 1u) << status;
}

}  // namespace

// prefetch_proxies through the test driver: the event sequences, the gate (newer request, batch,
// page request, playback with the driver's clock) and the whole-clip budget.
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <future>

#include <gtest/gtest.h>

#include "previews/preview_fixtures.h"
#include "support/fixtures.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

json progress(uint64_t id, uint64_t completed, uint64_t total) {
  return json{{"requestId", id}, {"completed", completed}, {"total", total}};
}
json full(uint64_t id, uint64_t completed, uint64_t total) {
  return json{{"requestId", id}, {"phase", "full"}, {"completed", completed}, {"total", total}};
}
json done(uint64_t id, uint64_t completed, uint64_t total) {
  return json{{"requestId", id}, {"completed", completed}, {"total", total}, {"done", true}};
}

// The progress events of one request, once its last event has arrived.
std::vector<json> events_of(vltest::Driver& driver, uint64_t id) {
  driver.wait_note([&](const json& note) {
    return note.value("event", "") == "preview-prefetch-progress" && note["payload"]["requestId"] == id &&
           note["payload"].contains("done");
  });
  std::vector<json> out;
  for (auto& e : driver.events("preview-prefetch-progress")) {
    if (e["requestId"] == id) out.push_back(e);
  }
  return out;
}

constexpr int64_t kWallBaseMs = 1700000000000;  // the driver's wall clock at its clock's 0

// Moves the driver's clock in 120 ms steps until the request's last event has arrived (the
// worker's pauses wait on that clock).
void pump_until_done(vltest::Driver& driver, uint64_t id) {
  for (int i = 0; i < 2000; ++i) {
    for (auto& e : driver.events("preview-prefetch-progress")) {
      if (e["requestId"] == id && e.contains("done")) return;
    }
    ASSERT_TRUE(driver.fn("advance_clock", {{"ms", 120}}).ok);
    ::usleep(10000);
  }
  FAIL() << "request " << id << " never finished";
}

void sparse_prefetch(const std::string& path, uint64_t size) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
  ::close(fd);
}

TEST(Prefetch, EmptyRequestSendsItsFirstAndLastEvent) {
  vltest::Driver driver;
  auto reply = driver.cmd("prefetch_proxies", {{"targets", json::array()}, {"requestId", 7}});
  ASSERT_TRUE(reply.ok) << reply.error;
  EXPECT_TRUE(reply.value.is_null());
  EXPECT_EQ(events_of(driver, 7), (std::vector<json>{progress(7, 0, 0), done(7, 0, 0)}));
  EXPECT_EQ(driver.fn("preview_state").value["prefetchGeneration"], 1);
}

TEST(Prefetch, WindowsThenWholeClips) {
  auto bundle = pvtest::make_bundle("pv-bundle-prefetch");
  vltest::Driver driver(pvtest::with_bundle(bundle));
  std::string root = vltest::fresh_dir("pv-prefetch");
  std::string a = pvtest::copy_clip(pvtest::clip_without_audio(), root + "/Footage", "A.mp4");
  std::string b = pvtest::copy_clip(pvtest::clip_with_audio(), root + "/Footage", "B.mp4");
  std::string outside = pvtest::copy_clip(pvtest::clip_without_audio(), root + "/Other", "C.mp4");
  auto job = pvtest::load_job(driver, "pv-prefetch-job", {a, b});
  ASSERT_TRUE(driver.fn("set_free_space", {{"bytes", uint64_t{100} << 30}}).ok);

  // One path outside the job refuses the whole request: no event, no new generation.
  auto refused = driver.cmd("prefetch_proxies", {{"targets", {{a, 0, 1}, {outside, 0, 1}}}, {"requestId", 1}});
  EXPECT_EQ(refused.error, "Preview source is not part of the current working list or this job's generated media.");
  EXPECT_EQ(driver.fn("preview_state").value["prefetchGeneration"], 0);

  // A window with span 0 asks for the whole clip, keyed without a window.
  auto reply = driver.cmd("prefetch_proxies",
                          {{"targets", {{a, 0.5, 1}, {b, 1, 0}}}, {"requestId", 2}, {"fullTargets", json::array({json::array({a, 2}), json::array({b, 4})})}});
  ASSERT_TRUE(reply.ok) << reply.error;
  EXPECT_EQ(events_of(driver, 2), (std::vector<json>{progress(2, 0, 2), progress(2, 1, 2), progress(2, 2, 2),
                                                     full(2, 0, 2), full(2, 1, 2), full(2, 2, 2), done(2, 2, 2)}));
  // a's window, b's whole clip (twice asked, once encoded), a's whole clip.
  EXPECT_EQ(bundle.runs().size(), 3u);
  EXPECT_EQ(driver.events("proxy-ready").size(), 3u);
  auto windows = bundle.runs()[0];
  EXPECT_EQ(std::find(windows.begin(), windows.end(), "-ss")[1], "0.500");
  EXPECT_FALSE(pvtest::has(bundle.runs()[1], "-ss"));
  EXPECT_FALSE(pvtest::has(bundle.runs()[1], "-an"));  // source previews keep their audio
}

TEST(Prefetch, WholeClipBudget) {
  auto bundle = pvtest::make_bundle("pv-bundle-budget");
  vltest::Driver driver(pvtest::with_bundle(bundle));
  std::string root = vltest::fresh_dir("pv-budget");
  std::string a = pvtest::copy_clip(pvtest::clip_without_audio(), root + "/Footage", "A.mp4");
  auto job = pvtest::load_job(driver, "pv-budget-job", {a});
  fs::create_directories(job.proxies);

  // 6,440,000,000 bytes of previews: a 60 s clip (15,906,000 bytes) does not fit, and the
  // shorter clip after it is not tried.
  sparse_prefetch(job.proxies + "/old.mp4", 6440000000ULL);
  ASSERT_TRUE(driver.fn("set_free_space", {{"bytes", uint64_t{100} << 30}}).ok);
  ASSERT_TRUE(driver.cmd("prefetch_proxies", {{"targets", json::array()}, {"requestId", 1},
                                              {"fullTargets", json::array({json::array({a, 60}), json::array({a, 1})})}}).ok);
  EXPECT_EQ(events_of(driver, 1), (std::vector<json>{progress(1, 0, 0), full(1, 0, 2), done(1, 0, 0)}));
  EXPECT_TRUE(bundle.runs().empty());

  // Room in the cache, but less than the estimate plus 20 GiB free on the volume.
  fs::remove(job.proxies + "/old.mp4");
  ASSERT_TRUE(driver.fn("set_free_space", {{"bytes", 21474836480ULL + 15906000ULL - 1}}).ok);
  ASSERT_TRUE(driver.cmd("prefetch_proxies", {{"targets", json::array()}, {"requestId", 2},
                                              {"fullTargets", json::array({json::array({a, 60})})}}).ok);
  EXPECT_EQ(events_of(driver, 2), (std::vector<json>{progress(2, 0, 0), full(2, 0, 1), done(2, 0, 0)}));
  EXPECT_TRUE(bundle.runs().empty());

  // One byte more is enough.
  ASSERT_TRUE(driver.fn("set_free_space", {{"bytes", 21474836480ULL + 15906000ULL}}).ok);
  ASSERT_TRUE(driver.cmd("prefetch_proxies", {{"targets", json::array()}, {"requestId", 3},
                                              {"fullTargets", json::array({json::array({a, 60})})}}).ok);
  EXPECT_EQ(events_of(driver, 3), (std::vector<json>{progress(3, 0, 0), full(3, 0, 1), full(3, 1, 1), done(3, 0, 0)}));
  EXPECT_EQ(bundle.runs().size(), 1u);
}

TEST(Prefetch, GateGivesWayAndStops) {
  auto bundle = pvtest::make_bundle("pv-bundle-gate");
  vltest::Driver driver(pvtest::with_bundle(bundle));
  std::string root = vltest::fresh_dir("pv-gate");
  std::string a = pvtest::copy_clip(pvtest::clip_without_audio(), root + "/Footage", "A.mp4");
  std::string b = pvtest::copy_clip(pvtest::clip_without_audio(), root + "/Footage", "B.mp4");
  pvtest::load_job(driver, "pv-gate-job", {a, b});

  // A running batch: first and last event, nothing encoded.
  ASSERT_TRUE(driver.fn("set_batch_running", {{"running", true}}).ok);
  ASSERT_TRUE(driver.cmd("prefetch_proxies", {{"targets", {{a, 0, 1}}}, {"requestId", 1}}).ok);
  EXPECT_EQ(events_of(driver, 1), (std::vector<json>{progress(1, 0, 1), done(1, 0, 1)}));
  ASSERT_TRUE(driver.fn("set_batch_running", {{"running", false}}).ok);
  EXPECT_TRUE(bundle.runs().empty());

  // A page request waiting for its preview holds the worker back: while the page's encode runs
  // only the page waits for the preview lock, however far the driver's clock moves.
  bundle.set("hold", true);
  auto page = std::async(std::launch::async, [&] {
    return driver.cmd("get_proxy", {{"sourcePath", b}, {"kind", "source"}, {"quality", "proxy"}});
  });
  ASSERT_TRUE(driver.wait_event("proxy-progress", 30000).ok);
  ASSERT_TRUE(driver.cmd("prefetch_proxies", {{"targets", {{a, 0, 1}}}, {"requestId", 2}}).ok);
  ASSERT_TRUE(driver.wait_note([](const json& note) {
    return note.value("event", "") == "preview-prefetch-progress" && note["payload"]["requestId"] == 2;
  }));
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(driver.fn("advance_clock", {{"ms", 120}}).ok);
  auto state = driver.fn("preview_state").value;
  EXPECT_EQ(state["foregroundPreviewsInFlight"], 1);
  EXPECT_EQ(state["previewLockQueue"], 1);
  bundle.set("hold", false);
  ASSERT_TRUE(page.get().ok);
  pump_until_done(driver, 2);
  EXPECT_EQ(events_of(driver, 2), (std::vector<json>{progress(2, 0, 1), progress(2, 1, 1), done(2, 1, 1)}));
  EXPECT_EQ(bundle.runs().size(), 2u);

  // Playback reported now holds the worker until the report is 5,000 ms old.
  ASSERT_TRUE(driver.cmd("set_preview_playing", {{"playing", true}}).ok);
  auto since = driver.fn("preview_state").value["previewPlayingSinceMs"].get<int64_t>();
  int64_t now = driver.fn("advance_clock", {{"ms", 0}}).value["nowMs"].get<int64_t>();
  EXPECT_EQ(since, kWallBaseMs + now);
  ASSERT_TRUE(driver.cmd("prefetch_proxies", {{"targets", {{b, 0, 1}}}, {"requestId", 3}}).ok);
  for (int step = 0; step < 40; ++step) {  // 4,800 ms
    ASSERT_TRUE(driver.fn("advance_clock", {{"ms", 120}}).ok);
    ::usleep(5000);
    EXPECT_EQ(bundle.runs().size(), 2u) << "encoded during playback, step " << step;
  }
  // A newer request replaces it: the waiting worker stops with its own last event; the newer
  // one goes on once the report is old enough.
  ASSERT_TRUE(driver.cmd("prefetch_proxies", {{"targets", {{b, 0, 1}}}, {"requestId", 4}}).ok);
  pump_until_done(driver, 3);
  pump_until_done(driver, 4);
  EXPECT_EQ(events_of(driver, 3), (std::vector<json>{progress(3, 0, 1), done(3, 0, 1)}));
  EXPECT_EQ(events_of(driver, 4), (std::vector<json>{progress(4, 0, 1), progress(4, 1, 1), done(4, 1, 1)}));
  EXPECT_EQ(bundle.runs().size(), 3u);
  EXPECT_EQ(driver.fn("preview_state").value["prefetchGeneration"], 4);

  // A stop report clears the value.
  ASSERT_TRUE(driver.cmd("set_preview_playing", {{"playing", false}}).ok);
  EXPECT_EQ(driver.fn("preview_state").value["previewPlayingSinceMs"], 0);
}

}  // namespace

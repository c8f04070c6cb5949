// Watch folders through the real dispatcher and driver: the command's refusals, and a routed
// clip reported by the background task. The driver's clock drives the 5-second wait between
// passes; the test moves it only while the task sleeps, so each move is exactly one pass.
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "core/paths.h"
#include "support/driver.h"
#include "support/fixtures.h"

namespace {

using nlohmann::json;

std::string small_clip() {
  return vltest::make_clip("collect-small-160x90.mp4", {"-f", "lavfi", "-i", "testsrc2=s=160x90:r=25:d=1", "-c:v",
                                                        "libx264", "-pix_fmt", "yuv420p"});
}

// Waits until the task has ended more than `after` passes; the count.
uint64_t passes_after(vltest::Driver& driver, uint64_t after) {
  auto answer = driver.fn("watch.wait_pass", {{"after", after}});
  EXPECT_TRUE(answer.ok) << answer.error;
  return answer.ok ? answer.value.at("passes").get<uint64_t>() : 0;
}

// Moves the clock past the task's wait and waits for the pass it starts.
void next_pass(vltest::Driver& driver, uint64_t& passes) {
  ASSERT_TRUE(driver.fn("advance_clock", {{"ms", 5000}}).ok);
  uint64_t now = passes_after(driver, passes);
  ASSERT_EQ(now, passes + 1);
  passes = now;
}

TEST(WatchDriver, RefusalsLeaveTheFolderUnwatched) {
  std::string root = vltest::fresh_dir("watch-refusals");
  vltest::write_file(root + "/file.mov", "x");
  vltest::Driver driver;
  struct Case {
    std::string folder;
    std::string error;
  };
  for (const Case& c : {Case{root + "/missing", "Watch folder no longer exists."},
                        Case{root + "/file.mov", "Watch folder is unavailable."}}) {
    auto answer = driver.cmd("start_watch", {{"folder", c.folder}, {"routeByFolder", true}});
    EXPECT_FALSE(answer.ok) << c.folder;
    EXPECT_EQ(answer.error, c.error);
  }
  auto stop = driver.cmd("stop_watch");
  ASSERT_TRUE(stop.ok) << stop.error;
  EXPECT_TRUE(stop.value.is_null());
  // No task was started by the refusals, and none by the stop.
  EXPECT_EQ(driver.fn("watch.wait_pass", {{"after", 0}, {"timeoutMs", 200}}).value.at("passes"), 0);
}

TEST(WatchDriver, RoutedClipIsReportedWithinFifteenSeconds) {
  std::string folder = *vl::canonical_path(vltest::fresh_dir("watch-driver"));
  std::string clip = small_clip();
  vltest::Driver driver;
  auto started = driver.cmd("start_watch", {{"folder", folder}, {"routeByFolder", true}});
  ASSERT_TRUE(started.ok) << started.error;
  EXPECT_TRUE(started.value.is_null());

  // The first pass runs at once: it makes the route folders and takes the (empty) baseline.
  uint64_t passes = passes_after(driver, 0);
  ASSERT_EQ(passes, 1u);
  ASSERT_TRUE(std::filesystem::is_directory(folder + "/Middle/Middle - Slow"));
  const std::string target = folder + "/Ease In/Ease In - Fast/clip.mp4";
  std::filesystem::copy_file(clip, target);
  std::filesystem::copy_file(clip, folder + "/loose.mp4");  // not routed: not reported

  int64_t copied_at = driver.fn("advance_clock", {{"ms", 0}}).value.at("nowMs").get<int64_t>();
  next_pass(driver, passes);  // first sight
  EXPECT_TRUE(driver.events("watch-ready").empty());
  next_pass(driver, passes);  // unchanged since the last pass: ready
  auto ready = driver.wait_event("watch-ready");
  ASSERT_TRUE(ready.ok) << ready.error;
  EXPECT_EQ(ready.value, json::parse(R"([{"path":")" + target + R"(","ramp":"easein","pace":"fast"}])"));
  int64_t reported_at = driver.fn("advance_clock", {{"ms", 0}}).value.at("nowMs").get<int64_t>();
  EXPECT_LE(reported_at - copied_at, 15000);

  next_pass(driver, passes);
  EXPECT_EQ(driver.events("watch-ready").size(), 1u) << "reported once";
}

// A clip that lands right after Start watching, before the task's next pass looks, is news: only
// what lay there when watching started is the baseline. Both the first start (the task's first
// pass runs at once) and a start while the task sleeps.
TEST(WatchDriver, AClipCopiedInTheFirstSecondsIsReported) {
  const std::string folder = *vl::canonical_path(vltest::fresh_dir("watch-first-seconds"));
  const std::string clip = small_clip();
  std::filesystem::copy_file(clip, folder + "/there-before.mp4");
  vltest::Driver driver;
  auto first = driver.cmd("start_watch", {{"folder", folder}, {"routeByFolder", false}});
  ASSERT_TRUE(first.ok) << first.error;
  std::filesystem::copy_file(clip, folder + "/early.mp4");
  uint64_t passes = passes_after(driver, 0);
  next_pass(driver, passes);
  next_pass(driver, passes);
  auto ready = driver.wait_event("watch-ready");
  ASSERT_TRUE(ready.ok) << ready.error;
  EXPECT_EQ(ready.value, json::parse(R"([{"path":")" + folder + R"(/early.mp4","ramp":null}])"));

  // Start watching again while the task sleeps: a clip copied at once is seen at the next two
  // passes; the clips already there stay the baseline.
  auto again = driver.cmd("start_watch", {{"folder", folder}, {"routeByFolder", false}});
  ASSERT_TRUE(again.ok) << again.error;
  std::filesystem::copy_file(clip, folder + "/late.mp4");
  next_pass(driver, passes);
  next_pass(driver, passes);
  // The pass has ended; its event may still be on its way.
  ASSERT_TRUE(driver.wait_note([](const json& note) {
    return note.is_object() && note.value("event", "") == "watch-ready" &&
           note["payload"].dump().find("/late.mp4") != std::string::npos;
  })) << json(driver.events("watch-ready")).dump();
  auto events = driver.events("watch-ready");
  ASSERT_EQ(events.size(), 2u) << json(events).dump();
  EXPECT_EQ(events[1], json::parse(R"([{"path":")" + folder + R"(/late.mp4","ramp":null}])"));
}


// A clip whose name is not UTF-8 (Latin-1 from a card) settles beside a good one: the good one is
// reported, the bad one is left out with one sentence naming it (said once, not at every pass),
// and a watch folder whose own name is not UTF-8 is refused when watching starts.
TEST(WatchDriver, ANameThatIsNotUtf8IsSkippedWithItsSentence) {
  std::string folder = *vl::canonical_path(vltest::fresh_dir("watch-latin1"));
  std::string clip = small_clip();
  vltest::Driver driver;
  ASSERT_TRUE(driver.cmd("start_watch", {{"folder", folder}, {"routeByFolder", false}}).ok);
  uint64_t passes = passes_after(driver, 0);
  ASSERT_EQ(passes, 1u);
  const std::string good = folder + "/good.mp4";
  const std::string bad = folder + "/caf\xe9.mp4";
  std::filesystem::copy_file(clip, good);
  std::filesystem::copy_file(clip, bad);
  next_pass(driver, passes);
  next_pass(driver, passes);
  auto ready = driver.wait_event("watch-ready");
  ASSERT_TRUE(ready.ok) << ready.error;
  EXPECT_EQ(ready.value, json::parse(R"([{"path":")" + good + R"(","ramp":null}])"));
  auto warning = driver.wait_event("batch-warning");
  ASSERT_TRUE(warning.ok) << warning.error;
  EXPECT_EQ(warning.value["message"], "Velloran cannot analyse footage whose name is not UTF-8; rename it and let the "
                                      "watch folder pick it up again: " + folder + "/caf\xef\xbf\xbd.mp4.");
  next_pass(driver, passes);
  EXPECT_EQ(driver.events("watch-ready").size(), 1u);
  EXPECT_EQ(driver.events("batch-warning").size(), 1u);

  // Renamed, it is picked up.
  std::filesystem::rename(bad, folder + "/cafe.mp4");
  next_pass(driver, passes);
  next_pass(driver, passes);
  ASSERT_TRUE(vltest::eventually([&] { return driver.events("watch-ready").size() == 2; }));
  EXPECT_EQ(driver.events("watch-ready")[1], json::parse(R"([{"path":")" + folder + R"(/cafe.mp4","ramp":null}])"));

  const std::string latin1_folder = folder + "/Karte \xe9";
  std::filesystem::create_directories(latin1_folder);
  std::filesystem::create_directory_symlink(latin1_folder, folder + "/card-link");
  auto refused = driver.cmd("start_watch", {{"folder", folder + "/card-link"}, {"routeByFolder", false}});
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.error, "Velloran cannot watch a folder whose name is not UTF-8; rename it and choose it again: " +
                               folder + "/Karte \xef\xbf\xbd.");
}

}  // namespace

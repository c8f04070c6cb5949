// A full output disk: the batch stops at the first clip that fails on it, with one sentence that
// names the folder, instead of failing and retrying every clip; a save says the disk is full
// instead of naming a stage file. The free space is faked where the code reads it.
#include <cstdint>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/free_space.h"
#include "scripted_runner.h"
#include "core/paths.h"
#include "support/driver.h"
#include "support/fixtures.h"

namespace {

using nlohmann::json;
using vltest::clip;

class FullDiskTest : public vltest::ScriptedRunnerTest {
 protected:
  void TearDown() override {
    vltest::ScriptedRunnerTest::TearDown();
    vl::platform::set_free_space_source({});
  }
  void set_free(uint64_t bytes) {
    vl::platform::set_free_space_source([bytes](const std::string&) -> vl::Result<uint64_t> { return bytes; });
  }
};

TEST_F(FullDiskTest, TheFirstFailureOnAFullDiskStopsTheBatchWithOneSentence) {
  set_free(uint64_t{50} << 30);
  start({clip("/f/a.mov"), clip("/f/b.mov"), clip("/f/c.mov"), clip("/f/d.mov")}, 1);
  script_.started(0);
  script_.end(0, false);  // a failure with room to spare: the batch goes on
  EXPECT_EQ(script_.started(1), "/f/b.mov");
  set_free(10 << 20);
  script_.end(1, false);
  auto all = finish();
  EXPECT_EQ(script_.count(), 2u);  // neither c nor d ran, and nothing was retried
  auto warnings = events_named("batch-warning");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0]["message"], "The disk is full: there is no room left in " + out_ +
                                        ", so the batch stopped; free some space, then run the remaining clips again.");
  auto completes = events_named("job-complete");
  ASSERT_EQ(completes.size(), 2u);
  for (const auto& c : completes) EXPECT_EQ(c["success"], false);
  auto finished = events_named("batch-finished");
  ASSERT_EQ(finished.size(), 1u);
  EXPECT_EQ(finished[0]["stopped"], true);
}

TEST_F(FullDiskTest, AFullDiskDuringTheRetriesStopsThem) {
  set_free(uint64_t{50} << 30);
  start({clip("/f/a.mov"), clip("/f/b.mov")}, 1);
  script_.started(0);
  script_.end(0, false);
  script_.started(1);
  script_.end(1, false);
  EXPECT_EQ(script_.started(2), "/f/a.mov");  // the retry pass
  set_free(0);
  script_.end(2, false);
  finish();
  EXPECT_EQ(script_.count(), 3u);  // b's retry never ran
  auto warnings = events_named("batch-warning");
  ASSERT_EQ(warnings.size(), 2u);
  EXPECT_EQ(warnings[1]["message"].get<std::string>().rfind("The disk is full: there is no room left in " + out_, 0), 0u);
}

// An engine that reports its clip done while the disk filled up: the next clip would fail all
// the same, so the batch stops there too.
TEST_F(FullDiskTest, AClipEndingOnAFullDiskStopsTheBatchWhateverItsOutcome) {
  set_free(0);
  start({clip("/f/a.mov"), clip("/f/b.mov")}, 1);
  script_.started(0);
  script_.end(0, true);
  finish();
  EXPECT_EQ(script_.count(), 1u);
  ASSERT_EQ(events_named("batch-warning").size(), 1u);
  EXPECT_EQ(events_named("batch-finished")[0]["stopped"], true);
}

// A save onto a full disk: the sentence says so and names the job folder; the session stays.
TEST(FullDiskSave, SaveSaysTheDiskIsFullAndKeepsTheSession) {
  vltest::Driver driver;
  const std::string parent = vl::canonical_or_given(vltest::fresh_dir("full-disk-save"));
  auto created = driver.cmd("create_project", {{"parentFolder", parent}, {"projectName", "Shoot"}});
  ASSERT_TRUE(created.ok) << created.error;
  const std::string folder = created.value["outputFolder"];
  const std::string before = vltest::read_file(folder + "/data/session.json");
  ASSERT_TRUE(driver.fn("set_free_space", {{"bytes", 4096}}).ok);
  auto saved = driver.cmd("save_session", {{"outputDir", folder}, {"snapshot", {{"rows", json::array()}, {"x", 1}}}});
  EXPECT_FALSE(saved.ok);
  EXPECT_EQ(saved.error, "The disk is full: there is no room left in " + folder +
                             " to save data/session.json; nothing was overwritten.");
  EXPECT_EQ(vltest::read_file(folder + "/data/session.json"), before);
  ASSERT_TRUE(driver.fn("set_free_space", {{"bytes", nullptr}}).ok);
  EXPECT_TRUE(driver.cmd("save_session", {{"outputDir", folder}, {"snapshot", {{"rows", json::array()}, {"x", 1}}}}).ok);
}

}  // namespace

// The job folder moved away while its batch runs (renamed in the file manager, an unplugged
// disk): the batch sees that the folder it holds is no longer at its place, stops with one
// sentence, ends its engines (their work files go with them, in the folder where it is now) and
// never makes a job at the old place again; a later save there is refused, and the job opens
// where it went. Real engines on real clips, over the test driver.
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

using nlohmann::json;
namespace fs = std::filesystem;

// The files below the folder whose names say they are unfinished: render and re-cut work files,
// stage files and journals of rewrites.
std::vector<std::string> work_files(const std::string& folder) {
  std::vector<std::string> found;
  std::error_code missing;  // a folder not made yet holds none
  for (const auto& entry : fs::recursive_directory_iterator(folder, missing)) {
    const std::string name = entry.path().filename().string();
    if (name.find(".part.") != std::string::npos || name.find("qcfix") != std::string::npos ||
        name.find(".vl-portable-") != std::string::npos || name.rfind(".velloran-portable-rewrite-", 0) == 0) {
      found.push_back(entry.path().string());
    }
  }
  return found;
}

TEST(MovedJob, ABatchWhoseFolderMovesAwayStopsAndNeverWritesAtTheOldPlace) {
  const std::string drop = *vl::canonical_path(vltest::clip_copies_folder(vltest::long_clip(), 3, "moved-job-clips"));
  const std::string parent = vl::canonical_or_given(vltest::fresh_dir("moved-job"));
  vltest::Driver driver;
  vltest::ClockPump pump(driver);
  auto created = driver.cmd("create_project", {{"parentFolder", parent}, {"projectName", "Jobs"}});
  ASSERT_TRUE(created.ok) << created.error;
  const std::string folder = created.value["outputFolder"];
  const std::string moved = parent + "/Moved";
  auto started = driver.cmd("start_batch", {{"paths", {drop}}, {"settings", {{"outputMode", "both"}, {"workers", 1}}}});
  ASSERT_TRUE(started.ok) << started.error;
  ASSERT_EQ(started.value["outputDir"], folder);

  // Moved while the first clip's engine works in the job, rendering if it got that far.
  ASSERT_TRUE(driver.wait_note([](const json& n) {
    return vltest::is_event(n, "engine-count") && n["payload"].value("running", uint64_t{0}) == 1;
  }));
  (void)vltest::eventually([&] { return !work_files(folder + "/footage").empty() || !driver.events("job-complete").empty(); });
  fs::rename(folder, moved);
  ASSERT_TRUE(vltest::wait_events(driver, "batch-finished", 1));

  auto warnings = driver.events("batch-warning");
  ASSERT_EQ(warnings.size(), 1u) << json(warnings).dump();
  EXPECT_EQ(warnings[0]["message"], "The job folder " + folder +
                                        " was moved or removed while the batch ran, so the batch stopped and nothing "
                                        "more was written at its old place; open the job where it is now to see its "
                                        "finished clips.");
  EXPECT_EQ(driver.events("batch-finished")[0].value("stopped", false), true);
  EXPECT_LE(driver.events("job-complete").size(), 1u);
  EXPECT_FALSE(fs::exists(fs::symlink_status(folder))) << "a job was made again at the old place";
  EXPECT_TRUE(vltest::processes_mentioning(drop).empty());
  EXPECT_TRUE(work_files(moved).empty()) << work_files(moved).front();

  // Nothing later writes at the old place either.
  auto saved = driver.cmd("save_session", {{"outputDir", folder}, {"snapshot", {{"rows", json::array()}}}});
  EXPECT_FALSE(saved.ok);
  EXPECT_FALSE(fs::exists(fs::symlink_status(folder)));

  // Where it is now, the job opens in this same instance and saves.
  auto reopened = driver.cmd("reopen_session", {{"path", moved}});
  ASSERT_TRUE(reopened.ok) << reopened.error;
  json snapshot = {{"rows", reopened.value["rows"]}, {"notes", "moved"}};
  auto resaved = driver.cmd("save_session", {{"outputDir", moved}, {"snapshot", snapshot}});
  ASSERT_TRUE(resaved.ok) << resaved.error;
  ASSERT_TRUE(driver.cmd("flush_exports").ok);
  EXPECT_EQ(json::parse(vltest::read_file(moved + "/data/session.json"))["notes"], "moved");
  EXPECT_FALSE(fs::exists(fs::symlink_status(folder)));
}

}  // namespace

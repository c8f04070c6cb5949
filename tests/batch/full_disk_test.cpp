// A full output disk: the batch stops at the first clip after which what it still has to write
// no longer fits, with one sentence that names the folder, instead of failing and retrying every
// clip; a save, a rename and an engine that ran out of room say the disk is full instead of
// naming a stage file. The free space is faked where the code reads it, and a small tmpfs stands
// for a volume that is really full.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/free_space.h"
#include "scripted_runner.h"
#include "core/paths.h"
#include "support/batch_driver.h"
#include "support/batch_fixtures.h"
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

// An XML-only batch needs little room: with less free than renders would want, but enough for
// what the start estimated, every clip runs.
TEST_F(FullDiskTest, ABatchWhoseRestFitsRunsToItsEnd) {
  set_free(uint64_t{30} << 20);
  start({clip("/f/a.mov"), clip("/f/b.mov"), clip("/f/c.mov")}, 1);
  for (size_t i = 0; i < 3; ++i) {
    script_.started(i);
    script_.end(i, true);
  }
  finish();
  EXPECT_EQ(script_.count(), 3u);
  EXPECT_TRUE(events_named("batch-warning").empty());
  auto finished = events_named("batch-finished");
  ASSERT_EQ(finished.size(), 1u);
  EXPECT_FALSE(finished[0].contains("stopped"));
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

// A tmpfs of a few MiB mounted for the test, and unmounted after it.
class SmallVolume {
 public:
  explicit SmallVolume(const std::string& label) : dir_(vl::canonical_or_given(vltest::fresh_dir(label))) {
    auto mounted = vltest::run_process("mount", {"-t", "tmpfs", "-o", "size=16m", "tmpfs", dir_});
    mounted_ = mounted.status == 0;
    if (!mounted_) reason_ = "cannot mount a tmpfs here: " + mounted.err;
  }
  ~SmallVolume() {
    if (mounted_) (void)vltest::run_process("umount", {"-l", dir_});
  }
  SmallVolume(const SmallVolume&) = delete;
  SmallVolume& operator=(const SmallVolume&) = delete;
  bool mounted() const { return mounted_; }
  const std::string& reason() const { return reason_; }
  const std::string& dir() const { return dir_; }
  // Takes every free block with one file.
  void fill() {
    int fd = ::open((dir_ + "/filler").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    ASSERT_GE(fd, 0);
    const std::string block(65536, 'x');
    for (;;) {
      ssize_t n = ::write(fd, block.data(), block.size());
      if (n > 0) continue;
      ASSERT_TRUE(n < 0 && errno == ENOSPC) << std::strerror(errno);
      break;
    }
    for (size_t size = 4096; size > 0; size /= 2) {
      while (::write(fd, block.data(), size) > 0) {
      }
    }
    ::close(fd);
  }
  void free_up() { std::filesystem::remove(dir_ + "/filler"); }

 private:
  std::string dir_;
  bool mounted_ = false;
  std::string reason_;
};

json saved_row(const std::string& file) {
  return json{{"file", file},  {"clip", "a.mov"}, {"moment", "A"},    {"seq", 1},          {"flag", "ok"},
              {"inS", 0.5},    {"outS", 2.5},     {"srcFps", 25},     {"srcDuration", 4},  {"score", 0.7},
              {"confident", true}, {"width", 640}, {"height", 360}, {"rampPaths", json::object()}, {"ramps", json::array()}};
}

// On a volume that is really full: a rename says the disk is full instead of naming a stage
// file, and so do a save and a rename whose room check the free-space reading let through (the
// write itself meets the full disk), and an append to a job log. Nothing was changed, and once
// room is made both work.
TEST(FullDiskVolume, SaveAndRenameOnAFullVolumeSayTheDiskIsFull) {
  SmallVolume volume("full-volume-rename");
  if (!volume.mounted()) GTEST_SKIP() << volume.reason();
  vltest::Driver driver;
  auto created = driver.cmd("create_project", {{"parentFolder", volume.dir()}, {"projectName", "Old"}});
  ASSERT_TRUE(created.ok) << created.error;
  const std::string folder = created.value["outputFolder"];
  const std::string clip = vltest::fresh_dir("full-volume-clip") + "/a.mov";
  std::filesystem::copy_file(vltest::shoot_clip(), clip);
  ASSERT_TRUE(driver.fn("runtime_set", {{"working_list", {clip}}}).ok);
  const json snapshot = {{"projectName", "Old"}, {"rows", {saved_row(clip)}}};
  ASSERT_TRUE(driver.cmd("save_session", {{"outputDir", folder}, {"snapshot", snapshot}}).ok);
  ASSERT_TRUE(driver.cmd("flush_exports").ok);
  ASSERT_TRUE(vltest::file_exists(folder + "/Old.vlmoments"));
  const std::string session = vltest::read_file(folder + "/data/session.json");
  const std::string manifest = vltest::read_file(folder + "/Old.vlmoments");

  volume.fill();
  const std::string opening = "The disk is full: there is no room left in " + folder + " to save ";
  auto expect_full = [&](const vltest::DriverAnswer& answer) {
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.error.rfind(opening, 0), 0u) << answer.error;
    EXPECT_TRUE(answer.error.ends_with("; nothing was overwritten.")) << answer.error;
  };
  expect_full(driver.cmd("rename_project", {{"outputDir", folder}, {"projectName", "New"}}));
  ASSERT_TRUE(driver.fn("set_free_space", {{"bytes", uint64_t{50} << 30}}).ok);
  expect_full(driver.cmd("rename_project", {{"outputDir", folder}, {"projectName", "New"}}));
  json changed = snapshot;
  changed["x"] = 1;
  auto saved = driver.cmd("save_session", {{"outputDir", folder}, {"snapshot", changed}});
  EXPECT_FALSE(saved.ok);
  EXPECT_EQ(saved.error, opening + "data/session.json; nothing was overwritten.");
  ASSERT_TRUE(driver.fn("set_free_space", {{"bytes", nullptr}}).ok);
  const std::string notes = folder + "/correction-notes.jsonl";
  auto appended = driver.fn("append_job_line", {{"job", folder}, {"path", notes}, {"text", std::string(8192, 'n') + "\n"}});
  EXPECT_FALSE(appended.ok);
  EXPECT_EQ(appended.error, opening + "correction-notes.jsonl; nothing was overwritten.");
  EXPECT_FALSE(vltest::file_exists(notes) && std::filesystem::file_size(notes) > 0);
  EXPECT_EQ(vltest::read_file(folder + "/data/session.json"), session);
  EXPECT_EQ(vltest::read_file(folder + "/Old.vlmoments"), manifest);
  EXPECT_FALSE(vltest::file_exists(folder + "/New.vlmoments"));

  volume.free_up();
  auto renamed = driver.cmd("rename_project", {{"outputDir", folder}, {"projectName", "New"}});
  ASSERT_TRUE(renamed.ok) << renamed.error;
  EXPECT_TRUE(vltest::file_exists(folder + "/New.vlmoments"));
  EXPECT_TRUE(driver.cmd("save_session", {{"outputDir", folder}, {"snapshot", changed}}).ok);
}

// An engine that runs out of room: its clip's error says the disk is full, and the batch stops
// there instead of retrying the clip on a disk that stays full. Nothing of the failed run is left
// in the temporary folder (the analysis results it could not store among them).
TEST(FullDiskVolume, AnEngineOutOfRoomSaysTheDiskIsFullAndNothingIsRetried) {
  SmallVolume volume("full-volume-engine");
  if (!volume.mounted()) GTEST_SKIP() << volume.reason();
  const vltest::BatchFootage footage = vltest::make_batch_footage("full-volume-engine-footage");
  const std::string tmp = vltest::fresh_dir("full-volume-engine-tmp");
  vltest::DriverOptions options;
  options.env = {"TMPDIR=" + tmp};
  vltest::Driver driver(options);
  vltest::ClockPump pump(driver);
  const std::string job = volume.dir() + "/Job";
  std::filesystem::create_directories(job);
  volume.fill();
  // The start's own estimate would refuse this volume: it reads a roomy disk, the engine then
  // meets the real one.
  ASSERT_TRUE(driver.fn("set_free_space", {{"bytes", uint64_t{50} << 30}}).ok);
  auto started = driver.cmd("start_batch", {{"paths", {footage.shoot}},
                                            {"settings", {{"outputMode", "renders"}, {"workers", 1}, {"outputDir", job}}}});
  ASSERT_TRUE(started.ok) << started.error;
  ASSERT_TRUE(driver.fn("set_free_space", {{"bytes", nullptr}}).ok);
  ASSERT_TRUE(vltest::wait_events(driver, "batch-finished", 1));

  const auto completes = driver.events("job-complete");
  ASSERT_EQ(completes.size(), 1u);
  EXPECT_EQ(completes[0]["success"], false);
  const std::string full = "The disk is full: there is no room left in " + job;
  bool clip_told = false;
  for (const auto& e : driver.events("engine-event")) {
    if (!e.contains("error")) continue;
    EXPECT_EQ(e["error"], full + ", so this clip could not be finished.") << e.dump();
    clip_told = true;
  }
  EXPECT_TRUE(clip_told);
  const auto warnings = driver.events("batch-warning");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0]["message"],
            full + ", so the batch stopped; free some space, then run the remaining clips again.");
  std::vector<std::string> left;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(tmp)) {
    if (entry.is_regular_file()) left.push_back(entry.path().filename().string());
  }
  EXPECT_EQ(left, std::vector<std::string>{});
}

// A batch stopped on a full disk leaves its finished clips in per-run reports, which the reopen
// folds into the job's files. With the disk still full the reopen does not refuse the job: it
// opens with those clips' rows and says the table is brought up to date later, and the reports
// stay; once there is room the next reopen folds them.
TEST(FullDiskVolume, AReopenOnAFullDiskOpensWithTheRowsAndFoldsLater) {
  SmallVolume volume("full-volume-reopen");
  if (!volume.mounted()) GTEST_SKIP() << volume.reason();
  vltest::Driver driver;
  auto created = driver.cmd("create_project", {{"parentFolder", volume.dir()}, {"projectName", "Shoot"}});
  ASSERT_TRUE(created.ok) << created.error;
  const std::string folder = created.value["outputFolder"];
  // What an engine writes for a clip it finished: one plain row of its per-run report.
  const std::string run_report = folder + "/data/report-w1.csv";
  vltest::write_file(run_report, "a (A),25,4,0.5,2.5,2,2,0.7,yes,no,plain,0,1,ok,1920\n"
                                 "b (A),25,4,1.0,3.0,2,2,0.6,REVIEW,no,plain,0,1,ok,1920\n");
  volume.fill();

  auto reopened = driver.cmd("reopen_session", {{"path", folder}});
  ASSERT_TRUE(reopened.ok) << reopened.error;
  ASSERT_TRUE(reopened.value["rows"].is_array()) << reopened.value.dump();
  std::set<std::string> clips;
  for (const auto& row : reopened.value["rows"]) clips.insert(row.value("clip", "") + "/" + row.value("moment", ""));
  EXPECT_EQ(clips, (std::set<std::string>{"a/A", "b/A"}));
  auto warning = driver.wait_event("batch-warning");
  ASSERT_TRUE(warning.ok) << warning.error;
  const std::string message = warning.value["message"];
  EXPECT_EQ(message.rfind("The job opened with the clips its last batch finished, but data/report.csv could not be "
                          "brought up to date (the disk is full: there is no room left in " + folder, 0), 0u)
      << message;
  EXPECT_TRUE(message.ends_with("); that is done at its next open or batch start.")) << message;
  EXPECT_TRUE(vltest::file_exists(run_report));

  volume.free_up();
  auto again = driver.cmd("reopen_session", {{"path", folder}});
  ASSERT_TRUE(again.ok) << again.error;
  EXPECT_EQ(again.value["rows"].size(), 2u);
  EXPECT_FALSE(vltest::file_exists(run_report));
  EXPECT_NE(vltest::read_file(folder + "/data/report.csv").find("b (A)"), std::string::npos);
  EXPECT_EQ(driver.events("batch-warning").size(), 1u);
}

}  // namespace

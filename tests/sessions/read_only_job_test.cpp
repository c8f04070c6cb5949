// A job on a read-only volume (an archive share, a locked card): every road into it (opening it,
// a batch, a save, a rename) is refused up front in the same one sentence, which says the volume
// is read-only and that the job can be copied to a writable place; a new job there (a project,
// a batch's new output folder) is refused saying another folder is needed. Nothing is changed. The volume is a real read-only mount: a bind mount of a folder, remounted
// read-only for the test.
#include <filesystem>
#include <map>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/paths.h"
#include "support/batch_fixtures.h"
#include "support/driver.h"
#include "support/fixtures.h"

namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// The folder seen again, read-only, at a second place; unmounted after the test.
class ReadOnlyView {
 public:
  ReadOnlyView(const std::string& source, const std::string& label)
      : dir_(vl::canonical_or_given(vltest::fresh_dir(label))) {
    auto bound = vltest::run_process("mount", {"--bind", source, dir_});
    if (bound.status != 0) {
      reason_ = "cannot bind-mount a folder here: " + bound.err;
      return;
    }
    bound_ = true;
    auto locked = vltest::run_process("mount", {"-o", "remount,bind,ro", dir_});
    if (locked.status != 0) reason_ = "cannot remount it read-only: " + locked.err;
    read_only_ = locked.status == 0;
  }
  ~ReadOnlyView() {
    if (bound_) (void)vltest::run_process("umount", {"-l", dir_});
  }
  ReadOnlyView(const ReadOnlyView&) = delete;
  ReadOnlyView& operator=(const ReadOnlyView&) = delete;
  bool ready() const { return read_only_; }
  const std::string& reason() const { return reason_; }
  const std::string& dir() const { return dir_; }

 private:
  std::string dir_;
  bool bound_ = false;
  bool read_only_ = false;
  std::string reason_;
};

json saved_row(const std::string& file) {
  return json{{"file", file},   {"clip", "a.mov"},   {"moment", "A"},          {"seq", 1},
              {"flag", "ok"},   {"inS", 0.5},        {"outS", 2.5},            {"srcFps", 25},
              {"srcDuration", 4}, {"score", 0.7},    {"confident", true},      {"width", 640},
              {"height", 360},  {"rampPaths", json::object()}, {"ramps", json::array()}};
}

// Every file below the folder with its bytes, to tell that nothing changed.
std::map<std::string, std::string> contents(const std::string& folder) {
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    if (entry.is_regular_file()) files[entry.path().string()] = vltest::read_file(entry.path().string());
  }
  return files;
}

TEST(ReadOnlyJob, EveryRoadIsRefusedInTheSameSentence) {
  // A saved job with one row and its exports, made where it can be written.
  const std::string parent = vl::canonical_or_given(vltest::fresh_dir("read-only-job"));
  const std::string clip = vltest::fresh_dir("read-only-clip") + "/a.mov";
  fs::copy_file(vltest::shoot_clip(), clip);
  {
    vltest::Driver maker;
    auto created = maker.cmd("create_project", {{"parentFolder", parent}, {"projectName", "Archive"}});
    ASSERT_TRUE(created.ok) << created.error;
    ASSERT_TRUE(maker.fn("runtime_set", {{"working_list", {clip}}}).ok);
    ASSERT_TRUE(maker.cmd("save_session", {{"outputDir", parent + "/Archive"},
                                           {"snapshot", {{"projectName", "Archive"}, {"rows", {saved_row(clip)}}}}})
                    .ok);
    ASSERT_TRUE(maker.cmd("flush_exports").ok);
    ASSERT_EQ(maker.close_and_wait(), 0);
  }
  fs::create_directories(parent + "/card");
  fs::copy_file(vltest::shoot_clip(), parent + "/card/a.mov");
  ReadOnlyView view(parent, "read-only-view");
  if (!view.ready()) GTEST_SKIP() << view.reason();
  const std::string job = view.dir() + "/Archive";
  const auto before = contents(job);
  const std::string sentence = "The job " + job +
                               " is on a read-only volume, so Velloran cannot work in it there; copy the job folder "
                               "to a writable place and open the copy.";

  vltest::Driver driver;
  EXPECT_EQ(driver.cmd("reopen_session", {{"path", job}}).error, sentence);
  EXPECT_EQ(driver.cmd("reopen_session", {{"path", job + "/Archive.vlmoments"}}).error, sentence);
  EXPECT_EQ(driver.cmd("start_batch", {{"paths", {clip}}, {"settings", {{"outputMode", "xml"}, {"outputDir", job}}}})
                .error,
            sentence);
  EXPECT_EQ(driver.cmd("save_session", {{"outputDir", job}, {"snapshot", {{"rows", json::array()}}}}).error,
            sentence);
  EXPECT_EQ(driver.cmd("rename_project", {{"outputDir", job}, {"projectName", "New"}}).error, sentence);
  // A job not made yet there needs another folder.
  const std::string elsewhere = " is on a read-only volume, so Velloran cannot make the job there; choose a folder "
                                "on a writable disk.";
  EXPECT_EQ(driver.cmd("create_project", {{"parentFolder", view.dir()}, {"projectName", "Fresh"}}).error,
            "The folder " + view.dir() + "/Fresh" + elsewhere);
  // Footage dropped from the locked volume, its output folder to be made beside it.
  EXPECT_EQ(driver.cmd("start_batch", {{"paths", {view.dir() + "/card/a.mov"}}, {"settings", {{"outputMode", "xml"}}}})
                .error,
            "The folder " + view.dir() + "/card/Velloran Output" + elsewhere);
  EXPECT_TRUE(driver.events("batch-state").empty());
  EXPECT_EQ(contents(job), before);

  // The same job where it can be written opens with its row.
  auto opened = driver.cmd("reopen_session", {{"path", parent + "/Archive"}});
  ASSERT_TRUE(opened.ok) << opened.error;
  ASSERT_EQ(opened.value["rows"].size(), 1u);
  EXPECT_EQ(opened.value["rows"][0]["file"], clip);
}

}  // namespace

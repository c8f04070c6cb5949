// Which dropped paths count as saved jobs before the session reader exists.
#include "sessions/reopen.h"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "support/fixtures.h"

namespace {

// Makes the parent folders first, because an ofstream creates none and would fail without a sign.
// Each file gets the same two characters, even the .mp4 and the .csv, so the answers below hold
// without real content.
void touch(const std::filesystem::path& path) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path) << "{}";
}

TEST(ReopenSession, SavedJobsAreRecognisedFromTheFolderOrAFileInside) {
  const std::filesystem::path root = vltest::fresh_dir("reopen-saved-job");
  const auto job = root / "Job";
  touch(job / "data" / "session.json");
  touch(job / "data" / "report.csv");
  touch(job / "Job.vlmoments");
  touch(root / "Shoot" / "a.mp4");
  std::filesystem::create_directories(root / "Empty" / "data");
  // A JSON file in a data folder is not enough: Loose has neither session.json, report.csv nor a
  // manifest.
  touch(root / "Loose" / "data" / "notes.json");

  struct Case {
    std::filesystem::path path;
    bool saved;
  };
  // The trailing slash matters: it leaves the path with an empty last component, yet the folder
  // must still count.
  for (const Case& c : std::vector<Case>{
           {job, true},
           {job.string() + "/", true},
           {job / "data", true},
           {job / "data" / "session.json", true},
           {job / "data" / "report.csv", true},
           {job / "Job.vlmoments", true},
           {root / "Shoot", false},
           {root / "Shoot" / "a.mp4", false},
           {root / "Empty", false},
           {root / "Empty" / "data", false},
           {root / "Loose" / "data" / "notes.json", false},
           {root / "missing", false},
           {"", false},
       }) {
    EXPECT_EQ(vl::looks_like_saved_job(c.path.string()), c.saved) << c.path;
  }
}

}  // namespace

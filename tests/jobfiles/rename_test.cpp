// The file half of a project rename: guarded names, deletions with backups, shared jobs and
// the off switch.
#include <gtest/gtest.h>

#include "jobfiles/cloud.h"
#include "jobfiles/jobfiles_support.h"
#include "jobfiles/rename.h"
#include "support/driver.h"

namespace {

using vltest::read_file;

// Runs project renames on a fresh job folder that holds one manifest, Old.vlmoments, and checks
// both the returned value and what is left on disk. The function under test takes the job, the
// files to write and the files to delete, and gives back the changed paths or an error text. The
// fixture sets up the staged worker and the manifest before each test, while the last test goes
// through the driver process instead.
class Rename : public ::testing::Test {
 protected:
  void SetUp() override {
    vltest::use_staged_worker();
    vltest::write_file(job_ + "/Old.vlmoments", "manifest\n");
  }
  // Overrides the variable with no value for the whole test, so an "off" in the caller's
  // environment cannot change the outcome.
  vltest::ScopedEnv portable_{"VL_PORTABLE_PATHS", std::nullopt};
  std::string job_ = vltest::fresh_dir("rename-job");
};

TEST_F(Rename, UnrelatedExistingManifestStopsEverything) {
  vltest::write_file(job_ + "/Other.vlmoments", "someone else's\n");
  // Other.vlmoments exists and is not among the deletions, so the rename is refused before the
  // listed deletion of Old.vlmoments happens.
  auto renamed = vl::rename_project_files(job_, {{job_ + "/Other.vlmoments", "manifest\n"}}, {job_ + "/Old.vlmoments"});
  EXPECT_EQ(renamed.error(),
            "Project rename stopped: " + job_ + "/Other.vlmoments already exists. No files were changed.");
  EXPECT_EQ(read_file(job_ + "/Other.vlmoments"), "someone else's\n");
  EXPECT_EQ(read_file(job_ + "/Old.vlmoments"), "manifest\n");
  // Letter case makes another path: "old.VLMOMENTS" is not the listed deletion.
  vltest::write_file(job_ + "/old.VLMOMENTS", "x");
  EXPECT_FALSE(vl::rename_project_files(job_, {{job_ + "/old.VLMOMENTS", "y"}}, {job_ + "/Old.vlmoments"}).ok());
}

TEST_F(Rename, RenameWritesTheNewFileAndBacksUpTheDeletedOne) {
  auto renamed = vl::rename_project_files(job_, {{job_ + "/New.vlmoments", "manifest v2\n"}}, {job_ + "/Old.vlmoments"});
  ASSERT_TRUE(renamed.ok()) << renamed.error();
  // Written paths come first in the result, then the deleted ones.
  EXPECT_EQ(*renamed, (std::vector<std::string>{job_ + "/New.vlmoments", job_ + "/Old.vlmoments"}));
  EXPECT_EQ(read_file(job_ + "/New.vlmoments"), "manifest v2\n");
  EXPECT_FALSE(vltest::file_exists(job_ + "/Old.vlmoments"));
  // The deleted file's backup (flat: it lies directly in the job folder).
  int backups = 0;
  // The name of the transaction folder is not known here, so the folders are searched and the
  // copies counted; .stage is skipped.
  for (const auto& tx : vltest::list_dir(job_ + "/data/backups")) {
    if (tx != ".stage" && read_file(job_ + "/data/backups/" + tx + "/Old.vlmoments") == "manifest\n") ++backups;
  }
  EXPECT_EQ(backups, 1);
}

TEST_F(Rename, TargetThatIsAlsoDeletedPassesAndDeletionsOnlyWork) {
  // Rewriting a guarded name that is also listed for deletion is allowed: it is rewritten, not deleted.
  auto same = vl::rename_project_files(job_, {{job_ + "/Old.vlmoments", "rewritten\n"}}, {job_ + "/Old.vlmoments"});
  ASSERT_TRUE(same.ok()) << same.error();
  EXPECT_EQ(read_file(job_ + "/Old.vlmoments"), "rewritten\n");

  vltest::write_file(job_ + "/guard.json", "g");
  // never-was.json does not exist, which is no error: it is just left out of the returned list.
  auto deleted = vl::rename_project_files(job_, {}, {job_ + "/guard.json", job_ + "/never-was.json"});
  ASSERT_TRUE(deleted.ok()) << deleted.error();
  EXPECT_EQ(*deleted, std::vector<std::string>{job_ + "/guard.json"});
  EXPECT_FALSE(vltest::file_exists(job_ + "/guard.json"));
}

TEST_F(Rename, SharedJobIsRefusedAndOffSwitchWritesDirectly) {
  vl::JobRelinkState shared;
  shared.shared = true;
  vl::store_job_relink_state(job_, shared);
  EXPECT_EQ(vl::rename_project_files(job_, {{job_ + "/New.vlmoments", "x"}}, {}).error(),
            "Copy this shared/cloud job to a local folder before renaming it.");
  // Clears the shared mark, or the second half would be refused as well.
  vl::store_job_relink_state(job_, {});

  vltest::ScopedEnv off("VL_PORTABLE_PATHS", std::string("off"));
  auto renamed = vl::rename_project_files(job_, {{job_ + "/New.vlmoments", "v2\n"}}, {job_ + "/Old.vlmoments"});
  ASSERT_TRUE(renamed.ok()) << renamed.error();
  // With the switch off the list is empty although both files changed, so an empty result does not
  // mean that nothing was done.
  EXPECT_TRUE(renamed->empty());
  // The job folder holds the new manifest alone, so no data folder with backups was made.
  EXPECT_EQ(vltest::list_dir(job_), std::vector<std::string>{"New.vlmoments"});
}

TEST(RenameDriver, DriverRenamesAndRecoversThroughItsOperations) {
  std::string job = vltest::fresh_dir("rename-driver");
  vltest::write_file(job + "/A.vlmoments", "m\n");
  vltest::Driver driver;
  auto renamed = driver.fn("rename_project_files", {{"job", job},
                                                    {"writes", {{{"target", job + "/B.vlmoments"}, {"content", "m\n"}}}},
                                                    {"deletes", {job + "/A.vlmoments"}}});
  ASSERT_TRUE(renamed.ok) << renamed.error;
  // One written path and one deleted path.
  EXPECT_EQ(renamed.value.size(), 2u);
  // Recovery and pruning must also succeed on a job whose rename has already finished.
  EXPECT_TRUE(driver.fn("recover_rewrite_journal", {{"job", job}}).ok);
  EXPECT_TRUE(driver.fn("prune_transaction_backups", {{"job", job}}).ok);
}

}  // namespace

// The private runtime folder of shared and cloud jobs: the job folder itself for an ordinary
// job, base/cloud-runtime/identity/relative part for a registered shared job, a refusal without
// an identity, and the creation failure.
#include <filesystem>

#include <gtest/gtest.h>

#include "jobfiles/cloud.h"
#include "jobfiles/jobfiles_support.h"
#include "jobfiles/cloud_runtime.h"
#include "core/paths.h"

namespace {

namespace fs = std::filesystem;

class CloudRuntime : public ::testing::Test {
 protected:
  vltest::ScopedEnv portable_{"VL_PORTABLE_PATHS", std::nullopt};
  std::string root_ = vl::canonical_or_given(vltest::fresh_dir("cloud-runtime"));
  std::string base_ = root_ + "/relink";
};

TEST_F(CloudRuntime, OrdinaryJobsAndPortablePathsOffGiveTheJobFolderAndCreateNothing) {
  const std::string local = root_ + "/Local/Job";
  const std::string cloud = root_ + "/Dropbox/Job";
  fs::create_directories(local);
  fs::create_directories(cloud);
  EXPECT_EQ(*vl::cloud_runtime_folder(local, base_), local);
  {
    vltest::ScopedEnv off("VL_PORTABLE_PATHS", "off");
    EXPECT_EQ(*vl::cloud_runtime_folder(cloud, base_), cloud);
  }
  EXPECT_FALSE(fs::exists(base_));
}

TEST_F(CloudRuntime, ASharedJobWithoutAnIdentityIsRefused) {
  const std::string cloud = root_ + "/Dropbox/Unregistered";
  fs::create_directories(cloud);
  auto folder = vl::cloud_runtime_folder(cloud, base_);
  ASSERT_FALSE(folder.ok());
  EXPECT_EQ(folder.error(),
            "This shared/cloud job has no complete fingerprint identity, so Velloran will not create private render "
            "artifacts for it.");
  EXPECT_FALSE(fs::exists(base_));
}

TEST_F(CloudRuntime, ARegisteredSharedJobGetsItsPrivateFolderEveryTime) {
  const std::string job = root_ + "/Dropbox/Team/Job";
  fs::create_directories(job + "/sub");
  vl::store_job_relink_state(job, vl::JobRelinkState{"fp-1234", job, {}, true});
  auto first = vl::cloud_runtime_folder(job, base_);
  ASSERT_TRUE(first.ok()) << first.error();
  EXPECT_EQ(*first, base_ + "/cloud-runtime/fp-1234");
  EXPECT_TRUE(fs::is_directory(*first));
  EXPECT_EQ(*vl::cloud_runtime_folder(job, base_), *first);
  // A folder below the registered root keeps its relative part.
  EXPECT_EQ(*vl::cloud_runtime_folder(job + "/sub", base_), base_ + "/cloud-runtime/fp-1234/sub");
  // The same job through a second mount point registered with the same identity.
  const std::string mount = root_ + "/Dropbox/Mount";
  fs::create_directory_symlink(root_ + "/Dropbox/Team", mount);
  const std::string copy = root_ + "/Dropbox/Copy/Job";
  fs::create_directories(copy);
  vl::store_job_relink_state(copy, vl::JobRelinkState{"fp-1234", copy, {}, true});
  EXPECT_EQ(*vl::cloud_runtime_folder(copy, base_), *first);
  EXPECT_EQ(*vl::cloud_runtime_folder(mount + "/Job", base_), *first);
  // Nothing was written into the shared folders.
  EXPECT_EQ(vltest::list_dir(job), std::vector<std::string>{"sub"});
}

TEST_F(CloudRuntime, AFolderThatCannotBeCreatedIsReportedWithItsCause) {
  const std::string job = root_ + "/Dropbox/Blocked";
  fs::create_directories(job);
  vl::store_job_relink_state(job, vl::JobRelinkState{"fp-9", job, {}, true});
  vltest::write_file(root_ + "/file", "x");
  auto folder = vl::cloud_runtime_folder(job, root_ + "/file");
  ASSERT_FALSE(folder.ok());
  EXPECT_EQ(folder.error(), "Cannot create private cloud-job runtime folder " + root_ + "/file/cloud-runtime/fp-9: Not a directory");
  EXPECT_TRUE(fs::is_empty(job));
}

}  // namespace

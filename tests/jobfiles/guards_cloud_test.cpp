// Job-directory guards, the shared/cloud folder test, the portable-paths switch and the
// relink-state registry.
#include <gtest/gtest.h>

#include "base/files.h"
#include "jobfiles/cloud.h"
#include "jobfiles/guards.h"
#include "jobfiles/jobfiles_support.h"
#include "platform/file_flags.h"
#include "support/driver.h"

namespace {

// The path job/data/cache/x lies inside the job as text, but data is a link to a second folder. A
// guard that compared only the text would let the creation through, so the refusal shows that
// links count.
TEST(JobGuards, CreationAndRemovalStayInsideTheJob) {
  // With the variable unset the switch is on, whatever the environment of the test run holds. The
  // old value comes back when the object goes out of scope.
  vltest::ScopedEnv portable("VL_PORTABLE_PATHS", std::nullopt);
  std::string job = vltest::fresh_dir("guards-job");
  std::string outside = vltest::fresh_dir("guards-outside");
  ASSERT_EQ(::symlink(outside.c_str(), (job + "/data").c_str()), 0);
  EXPECT_EQ(vl::create_job_directory(job, job + "/data/cache/x").error(), "Refused job-directory creation outside " + job);
  // The refusal has to come before any folder is made: a cache folder here would have been created
  // through the link.
  EXPECT_TRUE(vltest::list_dir(outside).empty());

  // A job folder that does not exist yet is created with its parents.
  std::string fresh = job + "/new/project";
  EXPECT_TRUE(vl::create_job_directory(fresh, fresh + "/data").ok());
  EXPECT_TRUE(vltest::file_exists(fresh + "/data"));

  // The job folder itself gets the same refusal as a folder outside it, so this call can only take
  // away something below the job.
  EXPECT_EQ(vl::remove_job_directory(fresh, fresh).error(), "Refused job-directory deletion outside " + fresh);
  EXPECT_EQ(vl::remove_job_directory(fresh, outside).error(), "Refused job-directory deletion outside " + fresh);
  // Removing a folder that is not there counts as success.
  EXPECT_TRUE(vl::remove_job_directory(fresh, fresh + "/missing").ok());

  // Only an empty folder goes: staged files of other clips keep theirs alive.
  ASSERT_TRUE(vl::make_folders(fresh + "/data/staged").ok());
  vltest::write_file(fresh + "/data/staged/clip-2.mov", "x");
  // The result is ok although the folder stays, so ok does not tell a caller that the folder is
  // gone.
  EXPECT_TRUE(vl::remove_job_directory(fresh, fresh + "/data/staged").ok());
  EXPECT_TRUE(vltest::file_exists(fresh + "/data/staged/clip-2.mov"));
  ASSERT_EQ(::unlink((fresh + "/data/staged/clip-2.mov").c_str()), 0);
  EXPECT_TRUE(vl::remove_job_directory(fresh, fresh + "/data/staged").ok());
  EXPECT_FALSE(vltest::file_exists(fresh + "/data/staged"));
}

// A real subfolder must exist and be reached without a link or a ".." step; the job folder itself
// also counts as one.
TEST(JobGuards, RealSubfolderRefusesEveryLinkOnTheWay) {
  std::string job = vltest::fresh_dir("guards-real");
  ASSERT_TRUE(vl::make_folders(job + "/data/cache").ok());
  // The alias leads to data, so alias/cache exists and ends inside the job. Its refusal can
  // therefore come only from the link in the path, not from a missing folder or one outside.
  ASSERT_EQ(::symlink((job + "/data").c_str(), (job + "/alias").c_str()), 0);
  struct Case {
    std::string folder;
    bool real;
  } cases[] = {
      {job, true},
      {job + "/data", true},
      {job + "/data/cache", true},
      {job + "/alias", false},          // a link to a folder of the same job
      {job + "/alias/cache", false},
      {job + "/data/missing", false},
      {job + "/..", false},
  };
  for (const auto& c : cases) EXPECT_EQ(vl::is_real_job_subfolder(job, c.folder), c.real) << c.folder;
}

// For a job registered as shared, both guards return ok and leave the disk as it is. The result
// alone does not show whether a folder was made or removed, which is why the test looks at the
// disk after each call.
TEST(JobGuards, SharedJobWithPortablePathsIsLeftAlone) {
  std::string job = vltest::fresh_dir("guards-shared");
  vl::JobRelinkState shared;
  shared.shared = true;
  vl::store_job_relink_state(job, shared);
  ASSERT_TRUE(vl::make_folders(job + "/keep").ok());
  EXPECT_TRUE(vl::create_job_directory(job, job + "/made").ok());
  EXPECT_FALSE(vltest::file_exists(job + "/made"));
  EXPECT_TRUE(vl::remove_job_directory(job, job + "/keep").ok());
  EXPECT_TRUE(vltest::file_exists(job + "/keep"));
  // The record would outlast this test, so a default one replaces it.
  vl::store_job_relink_state(job, {});
}

// The answers depend on where a name stands. Right below /Volumes a name that merely begins with
// "dropbox" is enough, as in dropboxbackup, while the deeper folder dropbox-export does not count.
TEST(CloudTest, PathFragmentsAfterNormalising) {
  struct Case {
    std::string path;
    bool shared;
  } cases[] = {
      {"/Users/me/Library/CloudStorage/Dropbox/Shoot", true},
      {"/Users/me/Library/Mobile Documents/com~apple~CloudDocs/Shoot", true},
      {"/Volumes/GoogleDrive-1/Shoot", true},
      {"/Volumes/dropboxbackup/Shoot", true},
      {"/Volumes/Media/dropbox-export/Shoot", false},
      {"/Users/me/OneDrive - Studio/Shoot", true},
      {"/Users/me/Google Drive/Shoot", true},
      {"C:\\Users\\me\\Dropbox\\Shoot", true},          // backslashes count as slashes
      {"/Users/me/LIBRARY/CLOUDSTORAGE/x", true},        // full lowercase
      {"/Users/me/iCloud Drive/Shoot", true},
      {"/Users/me/Movies/Shoot", false},
  };
  for (const auto& c : cases) EXPECT_EQ(vl::is_shared_cloud_path(c.path), c.shared) << c.path;
}

TEST(CloudTest, NormalisedTextIsNfcLowercase) {
  // Composing joins the two code points into Ä (C3 84), and lowercasing turns that into ä (C3 A4).
  // Both spellings of a name thus end as the same bytes.
  EXPECT_EQ(vl::normalize_path_text("/A\xCC\x88rger"), "/\xC3\xA4rger");         // A + combining diaeresis → ä
  // One character of two bytes becomes two characters of three bytes in all. The result can be
  // longer than the input, and this pair has no composed form to fold back into.
  EXPECT_EQ(vl::normalize_path_text("/\xC4\xB0stanbul"), "/i\xCC\x87stanbul");  // İ → i + combining dot
  EXPECT_EQ(vl::normalize_path_text("a\\B\xFF"), "a/b\xEF\xBF\xBD");            // invalid byte → U+FFFD
}

TEST(CloudTest, LinkIntoCloudFolderAndPlaceholderFiles) {
  std::string base = vltest::fresh_dir("cloud-link");
  ASSERT_TRUE(vl::make_folders(base + "/iCloud Drive/Shoot").ok());
  ASSERT_EQ(::symlink((base + "/iCloud Drive/Shoot").c_str(), (base + "/local").c_str()), 0);
  // The text of base/local names no cloud folder, so the answer has to come from where the link
  // leads.
  EXPECT_TRUE(vl::is_shared_cloud_path(base + "/local"));

  std::string job = vltest::fresh_dir("cloud-placeholder");
  ASSERT_TRUE(vl::make_folders(job + "/data").ok());
  vltest::write_file(job + "/data/session.json", "{}");
  vltest::write_file(job + "/Shoot.vlmoments", "{}");
  // This is the baseline with the real file flags: each true answer in the loop below is then due
  // to the one marked path.
  EXPECT_FALSE(vl::is_shared_cloud_path(job));
  for (const std::string& marked : {job + "/data/session.json", job + "/Shoot.vlmoments", job}) {
    vl::set_file_flags_source([marked](const std::string& path) -> std::optional<uint32_t> {
      return path == marked ? 0x40000000u : 0u;
    });
    EXPECT_TRUE(vl::is_shared_cloud_path(job)) << marked;
    EXPECT_TRUE(vl::is_shared_cloud_job(job)) << marked;  // asked afresh every time
  }
  // The source is set for the whole process, so it is taken out again before the last check and
  // before other tests run.
  vl::set_file_flags_source(nullptr);
  EXPECT_FALSE(vl::is_shared_cloud_job(job));
}

// Surrounding blanks and letter case are ignored, and then only off, 0 and false turn the switch
// off. Other text, such as "no", an empty value or an invalid byte, leaves it on.
TEST(CloudTest, PortablePathsSwitch) {
  struct Case {
    std::optional<std::string> value;
    bool enabled;
  } cases[] = {
      {std::nullopt, true}, {" OFF ", false}, {"off", false}, {"0", false}, {"False", false},
      {"no", true},         {"", true},       {"1", true},    {"\xFF", true},
  };
  for (const auto& c : cases) {
    vltest::ScopedEnv env("VL_PORTABLE_PATHS", c.value);
    EXPECT_EQ(vl::portable_paths_enabled(), c.enabled) << c.value.value_or("(unset)");
  }
}

TEST(CloudTest, RegisteredRecordCoversFoldersInsideIt) {
  std::string root = vltest::fresh_dir("cloud-registry");
  ASSERT_TRUE(vl::make_folders(root + "/job/data").ok());
  vl::JobRelinkState state;
  state.identity = "id-1";
  state.root = root;
  state.shared = true;
  vl::store_job_relink_state(root, state);
  // The lookup resolves the ".." step to root/job/data and finds the record stored for root, two
  // levels up.
  auto found = vl::job_relink_state(root + "/job/data/../data");
  EXPECT_EQ(found.identity, "id-1");
  EXPECT_TRUE(found.shared);
  EXPECT_TRUE(vl::is_shared_cloud_job(root + "/job"));
  EXPECT_FALSE(vl::is_shared_cloud_job(vltest::fresh_dir("cloud-unregistered")));
  vl::store_job_relink_state(root, {});
}

TEST(CloudTest, DriverAnswersTheSameQuestions) {
  std::string job = vltest::fresh_dir("cloud-driver");
  // The driver gets the switch through its own environment. The shared answer further down is
  // still true, so turning portable paths off does not turn off the shared test.
  vltest::Driver driver(vltest::DriverOptions{.env = {"VL_PORTABLE_PATHS=false"}});
  EXPECT_EQ(driver.fn("portable_paths_enabled").value, false);
  EXPECT_EQ(driver.fn("is_shared_cloud_path", {{"path", "/Volumes/iCloud/Shoot"}}).value, true);
  EXPECT_EQ(driver.fn("is_shared_cloud_job", {{"job", job}}).value, false);
  ASSERT_TRUE(driver.fn("register_relink_state", {{"job", job}, {"shared", true}}).ok);
  // The data folder was never created here; the record of its parent is enough to cover it.
  EXPECT_EQ(driver.fn("is_shared_cloud_job", {{"job", job + "/data"}}).value, true);
  // The space becomes %20 and # becomes %23, while the slashes stay as separators.
  EXPECT_EQ(driver.fn("file_url_for_path", {{"path", "/Volumes/My Media/clip #1.mov"}}).value,
            "file://localhost/Volumes/My%20Media/clip%20%231.mov");
  EXPECT_EQ(driver.fn("is_real_job_subfolder", {{"job", job}, {"folder", job}}).value, true);
}

}  // namespace

// Deleting job files only inside their job, recognising job folders, read limits and the
// relink cache folder.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include <gtest/gtest.h>

#include "mediatools/job_guards.h"
#include "support/driver.h"
#include "support/fixtures.h"

namespace {

TEST(JobFileDeletion, StaysInsideTheJob) {
  std::string root = vltest::fresh_dir("guard");
  std::string job = root + "/A";
  vltest::make_dirs(job + "/data");
  vltest::make_dirs(root + "/A2");
  vltest::make_dirs(root + "/outside");
  for (const char* f : {"A/data/report-w1.csv", "A/data/keep.csv", "A2/x.csv", "outside/victim.csv"}) {
    vltest::write_file(root + "/" + f, "x");
  }
  // The two links test different things: link.csv is itself the target and may be removed, while
  // escape is a folder on the way to a target and leads out of the job.
  ASSERT_EQ(::symlink((root + "/outside/victim.csv").c_str(), (job + "/data/link.csv").c_str()), 0);
  ASSERT_EQ(::symlink((root + "/outside").c_str(), (job + "/escape").c_str()), 0);

  // One deletion attempt, with the exact error text expected and, where a file should vanish, its
  // path.
  struct Case {
    std::string name, target;
    std::string error;    // "" for success
    std::string removed;  // a file that must be gone afterwards
  };
  // The order matters: "already gone" repeats the first target and succeeds only because the first
  // case removed it. The sibling A2 guards against a plain text comparison, since its path also
  // begins with the job's path. The climbing path resolves to root/outside, two levels above data.
  const std::vector<Case> cases = {
      {"a job file", job + "/data/report-w1.csv", "", job + "/data/report-w1.csv"},
      {"already gone", job + "/data/report-w1.csv", "", ""},
      {"a link is removed itself", job + "/data/link.csv", "", job + "/data/link.csv"},
      {"climbing out with ..", job + "/data/../../outside/victim.csv", "Refused job-file deletion outside " + job, ""},
      {"a sibling whose name starts with the job's", root + "/A2/x.csv", "Refused job-file deletion outside " + job, ""},
      {"through a linked folder", job + "/escape/victim.csv", "Refused job-file deletion outside " + job, ""},
      {"parent missing", job + "/nowhere/x.csv", "Cannot validate deletion parent for " + job + "/nowhere/x.csv", ""},
      {"no parent", "/", "Cannot validate deletion parent for /", ""},
      {"a folder", job + "/data", "Is a directory", ""},
  };
  for (const auto& c : cases) {
    vl::Status done = vl::guard_job_file_deletion(job, c.target);
    EXPECT_EQ(done.ok() ? "" : done.error(), c.error) << c.name;
    if (!c.removed.empty()) {
      EXPECT_FALSE(vltest::file_exists(c.removed)) << c.name;
    }
  }
  // The victim has been aimed at three times by now: through link.csv, with .. and through the
  // linked folder.
  EXPECT_TRUE(vltest::file_exists(root + "/outside/victim.csv"));
  EXPECT_TRUE(vltest::file_exists(root + "/A2/x.csv"));
  EXPECT_TRUE(vltest::file_exists(job + "/data/keep.csv"));
  // A job folder that does not exist is refused, even though the target itself does.
  EXPECT_FALSE(vl::guard_job_file_deletion(root + "/missing-job", job + "/data/keep.csv").ok());
}

TEST(JobFileDeletion, SharedCloudJobIsLeftAlone) {
  // A job inside a cloud-synced folder (recognised by its path) with portable paths on.
  std::string home = vltest::fresh_dir("guard-cloud");
  std::string job = home + "/Library/CloudStorage/Dropbox/Job";
  vltest::make_dirs(job + "/data");
  vltest::write_file(job + "/data/report-w1.csv", "x");
  // The order matters: with "1" the file has to survive so that the "off" round has something to
  // delete. The call reports success both times, so only the file shows the difference.
  for (const std::string portable : {"1", "off"}) {
    vltest::DriverOptions options;
    options.home = home;
    options.env = {"VL_PORTABLE_PATHS=" + portable};
    // A new driver for each round, because the setting is passed in its environment when it
    // starts.
    vltest::Driver driver(options);
    auto answer = driver.fn("guard_job_file_deletion", {{"job", job}, {"target", job + "/data/report-w1.csv"}});
    ASSERT_TRUE(answer.ok) << answer.error;
    EXPECT_EQ(vltest::file_exists(job + "/data/report-w1.csv"), portable == "1") << portable;
  }
}

TEST(JobFolder, Markers) {
  std::string root = vltest::fresh_dir("inspect");
  struct Case {
    std::string name;
    std::vector<std::string> files, folders;
    bool job;
  };
  // The markers count only with the right type: session.json must be a file, and a folder named
  // .vlmoments is no manifest. A report.csv needs data/guards beside it, as a report alone could
  // lie in any folder.
  const std::vector<Case> cases = {
      {"session", {"data/session.json"}, {}, true},
      {"portable lock", {".velloran-portable.lock"}, {}, true},
      {"analysis cache", {}, {"data/analysis-cache"}, true},
      {"report with guards", {"data/report.csv"}, {"data/guards"}, true},
      {"report alone", {"data/report.csv"}, {}, false},
      {"manifest in capitals", {"Project.VLMOMENTS"}, {}, true},
      {"a folder named .vlmoments", {}, {".vlmoments"}, false},
      {"session that is a folder", {}, {"data/session.json"}, false},
      {"footage with a data folder", {"clip.mov", "data/notes.txt"}, {}, false},
  };
  for (const auto& c : cases) {
    std::string dir = root + "/" + c.name;
    // Every case gets a data folder, so the negative ones show that its presence alone does not
    // make a job.
    vltest::make_dirs(dir + "/data");
    for (const auto& f : c.folders) vltest::make_dirs(dir + "/" + f);
    for (const auto& f : c.files) vltest::write_file(dir + "/" + f, "x");
    EXPECT_EQ(vl::inspect_job_folder(dir), c.job) << c.name;
  }
  // A missing folder is simply not a job; there is no error to handle.
  EXPECT_FALSE(vl::inspect_job_folder(root + "/missing"));
}

TEST(JobFolder, ReadLimitsAndRelinkCacheThroughTheDriver) {
  vltest::Driver driver;
  struct Case {
    std::string path;
    uint64_t limit;
  };
  // The limits are 64 MiB for .xml and .fcpxml in any case, and 128 MiB for everything else. The
  // name .xml is a dot file without an extension, so it gets the larger limit.
  const Case cases[] = {{"/j/A.FCPXML", 67108864},          {"/j/t.xml", 67108864}, {"/j/data/session.json", 134217728},
                        {"/j/README", 134217728},           {"/j/.xml", 134217728}};
  for (const auto& c : cases) {
    auto answer = driver.fn("job_file_read_limit", {{"path", c.path}});
    ASSERT_TRUE(answer.ok) << answer.error;
    EXPECT_EQ(answer.value, c.limit) << c.path;
  }
  auto relink = driver.fn("relink_cache_dir");
  ASSERT_TRUE(relink.ok) << relink.error;
  EXPECT_EQ(relink.value, driver.home() + "/Library/Application Support/Velloran/relink");
  // Asking for the path must not create the folder.
  EXPECT_FALSE(vltest::file_exists(driver.home() + "/Library/Application Support/Velloran/relink"));
}

TEST(CoreCount, ThroughTheDriver) {
  vltest::Driver driver;
  auto cores = driver.fn("physical_cpu_count");
  ASSERT_TRUE(cores.ok) << cores.error;
  EXPECT_GE(cores.value.get<unsigned>(), 1u);
  auto key = driver.fn("sysctl_value", {{"key", "hw.physicalcpu"}});
  ASSERT_TRUE(key.ok) << key.error;
  // The key hw.physicalcpu exists on macOS. Elsewhere the value may be null, and then there is
  // nothing to compare with the count.
  if (key.value.is_string()) {
    EXPECT_EQ(key.value.get<std::string>(), std::to_string(cores.value.get<unsigned>()));
  }
  // An unknown key is an answer of null, not a failed call.
  auto unknown = driver.fn("sysctl_value", {{"key", "kern.no.such.key"}});
  ASSERT_TRUE(unknown.ok);
  EXPECT_TRUE(unknown.value.is_null());
}

}  // namespace

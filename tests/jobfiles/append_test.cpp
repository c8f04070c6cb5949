// Append-only job files: creation, growth, shared jobs, links, the relink rewrite of JSON
// lines, no partial line after a failed write, and the page's timing log through the driver.
#include <signal.h>
#include <sys/resource.h>

#include <regex>

#include <gtest/gtest.h>

#include "base/files.h"
#include "jobfiles/append.h"
#include "jobfiles/cloud.h"
#include "jobfiles/jobfiles_support.h"
#include "support/driver.h"

namespace {

using vltest::read_file;

// Each test gets its own job folder with data already made. Members are initialised in declaration
// order, so job_ has to stay above log_, whose path is built from it. The log is only named here,
// so a test's first append has to create it.
class Append : public ::testing::Test {
 protected:
  void SetUp() override {
    vltest::use_staged_worker();
    ASSERT_TRUE(vl::make_folders(job_ + "/data").ok());
  }
  vltest::ScopedEnv portable_{"VL_PORTABLE_PATHS", std::nullopt};
  std::string job_ = vltest::fresh_dir("append-job");
  std::string log_ = job_ + "/data/engines.log";
};

TEST_F(Append, CreatesThenGrowsAndNeverCreatesFolders) {
  ASSERT_TRUE(vl::append_job_line(job_, log_, "one\n").ok());
  ASSERT_TRUE(vl::append_job_line(job_, log_, "two\n").ok());
  EXPECT_EQ(read_file(log_), "one\ntwo\n");
  EXPECT_TRUE(vltest::file_exists(job_ + "/.velloran-portable.lock"));  // under the job lock

  // The parent folder does not exist, so the open fails, and the check after it shows the failed
  // append did not make the folder on its way.
  std::string missing = job_ + "/nowhere/x.log";
  EXPECT_EQ(vl::append_job_line(job_, missing, "x\n").error(),
            "Cannot open append-only job file " + missing + ": No such file or directory");
  EXPECT_FALSE(vltest::file_exists(job_ + "/nowhere"));
}

TEST_F(Append, LinkAtTheNameIsRefusedAndItsTargetKept) {
  std::string outside = vltest::fresh_dir("append-outside") + "/victim.txt";
  vltest::write_file(outside, "keep\n");
  // The link sits at the log's own name. The expected text is the system's for ELOOP, which a
  // no-follow open gives when the last path component is a link.
  ASSERT_EQ(::symlink(outside.c_str(), log_.c_str()), 0);
  EXPECT_EQ(vl::append_job_line(job_, log_, "x\n").error(),
            "Cannot open append-only job file " + log_ + ": Too many levels of symbolic links");
  EXPECT_EQ(read_file(outside), "keep\n");
}

TEST_F(Append, SharedJobWithPortablePathsWritesNothing) {
  vl::JobRelinkState shared;
  shared.shared = true;
  vl::store_job_relink_state(job_, shared);
  // Skipping the write still answers ok, so a caller cannot tell from the status that nothing was
  // stored.
  EXPECT_TRUE(vl::append_job_line(job_, log_, "x\n").ok());
  EXPECT_FALSE(vltest::file_exists(log_));
  // With portable paths off the shared flag does not stop the append.
  vltest::ScopedEnv off("VL_PORTABLE_PATHS", std::string("0"));
  EXPECT_TRUE(vl::append_job_line(job_, log_, "x\n").ok());
  EXPECT_EQ(read_file(log_), "x\n");
  vl::store_job_relink_state(job_, {});
}

TEST_F(Append, JsonLineNamingALivePathIsWrittenWithTheRecordedOne) {
  vl::JobRelinkState state;
  vl::RelinkTarget target;
  target.recorded_path = "/Volumes/Shoot/A001.mov";
  target.fingerprint = "abc123def456";
  target.size_bytes = 42;
  // The map is keyed by the live path, and the value holds what has to stand in the job file
  // instead.
  state.map["/moved/A001.mov"] = target;
  vl::store_job_relink_state(job_, state);
  std::string notes = job_ + "/data/correction-notes.jsonl";
  ASSERT_TRUE(vl::append_job_line(job_, notes, "{\"note\":\"soft\",\"file\":\"/moved/A001.mov\",\"sizeBytes\":7}\n").ok());
  // The size 7 of the line gives way to the target's 42, the fingerprint is added, the note is
  // kept, and the keys come out in alphabetical order.
  EXPECT_EQ(read_file(notes),
            "{\"file\":\"/Volumes/Shoot/A001.mov\",\"fingerprint\":\"abc123def456\",\"note\":\"soft\",\"sizeBytes\":42}\n");
  vl::store_job_relink_state(job_, {});
}

TEST_F(Append, FailedWriteLeavesNoPartialLine) {
  // The file starts at 1001 bytes, so a limit of 1010 leaves room for 9 of the 100 bytes.
  vltest::write_file(log_, std::string(1000, 'a') + "\n");
  // The file may not grow past 1010 bytes: the 100-byte line is cut short by the system.
  struct sigaction ignore {}, old {};
  // Writing past the limit raises SIGXFSZ, which by default ends the process; with it ignored, the
  // write fails with EFBIG instead.
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGXFSZ, &ignore, &old);
  struct rlimit limit {}, saved {};
  ::getrlimit(RLIMIT_FSIZE, &saved);
  limit = saved;
  // Only the soft limit is lowered, because an unprivileged process cannot raise a hard limit
  // again.
  limit.rlim_cur = 1010;
  ::setrlimit(RLIMIT_FSIZE, &limit);
  // The limit holds for the whole process, so the result is checked only after the limit and the
  // signal handler are back.
  auto appended = vl::append_job_line(job_, log_, std::string(99, 'b') + "\n");
  ::setrlimit(RLIMIT_FSIZE, &saved);
  ::sigaction(SIGXFSZ, &old, nullptr);
  EXPECT_EQ(appended.error(), "Cannot append " + log_ + ": File too large");
  EXPECT_EQ(read_file(log_), std::string(1000, 'a') + "\n");
  ASSERT_TRUE(vl::append_job_line(job_, log_, "next\n").ok());
  // Any leftover of the cut line would show up between the two newlines.
  EXPECT_EQ(read_file(log_), std::string(1000, 'a') + "\nnext\n");
}

TEST(AppendTimingLog, PageTimingLineGoesThroughTheJobLock) {
  std::string job = vltest::fresh_dir("append-timing");
  ASSERT_TRUE(vl::make_folders(job + "/data").ok());
  vltest::Driver driver;
  // The timing command carries no job, so the folder has to be set first.
  ASSERT_TRUE(driver.fn("set_job_folders", {{"folders", {job}}}).ok);
  std::string line = "refresh\t12ms\r\n";
  line += std::string(700, 'z');
  ASSERT_TRUE(driver.cmd("log_ui_timing", {{"line", line}}).ok);
  std::string text = read_file(job + "/data/refresh-timings.log");
  std::regex stamp(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2} \xC2\xB7 refresh12ms(z+)\n)");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(text, m, stamp)) << text;
  // The tab, carriage return and newline are dropped before the cut to 600 characters:
  // "refresh12ms" takes 11, which leaves 589 of the 700 z's.
  EXPECT_EQ(m[1].length(), 600 - 11);
  EXPECT_TRUE(vltest::file_exists(job + "/.velloran-portable.lock"));
}

}  // namespace

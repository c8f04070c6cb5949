// A journalled rewrite that fails before its journal is in place (a full disk, a name the file
// system refuses) takes its stage files and backups with it: nothing of it is left in the job.
#include <gtest/gtest.h>

#include "jobfiles/journal.h"
#include "jobfiles/jobfiles_support.h"

namespace {

TEST(FailedRewrite, AFailureBeforeTheJournalLeavesNoStageFileOrBackup) {
  vltest::use_staged_worker();
  vltest::ScopedEnv portable{"VL_PORTABLE_PATHS", std::nullopt};
  const std::string job = vltest::fresh_dir("failed-rewrite");
  const std::string first = job + "/data/sub/a.json";
  // Its own name fits; its stage file's name (the name, a transaction id and more) does not.
  const std::string second = job + "/data/" + std::string(200, 'b') + ".json";
  ASSERT_TRUE(vl::write_job_file(job, first, "old\n").ok());
  vltest::write_file(second, "old\n");
  std::vector<std::string> before;
  for (const auto& name : vltest::list_dir(job + "/data/backups")) before.push_back(name);

  auto written = vl::write_job_file_transactional(job, {{first, "new\n"}, {second, "new\n"}});
  ASSERT_FALSE(written.ok());
  EXPECT_EQ(vltest::read_file(first), "old\n");
  EXPECT_EQ(vltest::read_file(second), "old\n");
  EXPECT_TRUE(vltest::list_dir(job + "/data/backups/.stage").empty());
  EXPECT_EQ(vltest::list_dir(job + "/data/backups"), before);
  EXPECT_TRUE(vltest::names_with_prefix(job, ".velloran-portable-rewrite-").empty());
}

}  // namespace

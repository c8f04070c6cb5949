// A journalled commit that fails part-way in a running process (a step of putting its files in
// place fails after some are already in place) undoes what it put in place from its backups:
// every file reads back as before, no journal or stage file is left and the job opens. When the
// undo stops too, the journal stays and the next open settles it: forward from the staged
// content, or back from the backups when staged content is gone.
#include <filesystem>
#include <functional>

#include <gtest/gtest.h>

#include "base/files.h"
#include "jobfiles/journal.h"
#include "jobfiles/jobfiles_support.h"
#include "support/driver.h"
#include "support/portable_jobs.h"

namespace {

namespace fs = std::filesystem;
using vltest::file_exists;
using vltest::read_file;

// Fails the given steps of every commit in this process while alive.
class FailingSteps {
 public:
  using Action = std::function<vl::Status()>;
  FailingSteps(std::optional<size_t> apply, std::optional<size_t> undo, Action at_apply) {
    vl::set_commit_step_hook([=](vl::CommitPhase phase, size_t step) -> vl::Status {
      if (phase == vl::CommitPhase::apply && apply && step == *apply) return at_apply();
      if (phase == vl::CommitPhase::undo && undo && step == *undo) {
        return vl::err("Cannot write the undo: Input/output error.");
      }
      return {};
    });
  }
  ~FailingSteps() { vl::set_commit_step_hook({}); }
};

// A portable job with four files one commit changes: two rewrites (one directly in data, one in
// a sub-folder), a new file in a new folder, and a removal, committed in that order. Apply step
// 2i comes before entry i is put in place, 2i+1 right after it.
struct FourFileJob {
  vltest::PortableJob j = vltest::make_portable_job("failed-commit", [] {
    vltest::PortableJobOptions options;
    options.manifest = false;
    return options;
  }());
  std::string session = j.job + "/data/session.json";
  std::string listed = j.job + "/data/sub/list.json";
  std::string added = j.job + "/data/new/added.json";
  std::string retired = j.job + "/data/retired.json";
  std::string session_before = read_file(session);

  FourFileJob() {
    EXPECT_TRUE(vl::make_folders(j.job + "/data/sub").ok());
    vltest::write_file(listed, "{\"list\":\"before\"}");
    vltest::write_file(retired, "{\"retired\":\"before\"}");
  }

  vl::Status commit() {
    return vl::commit_job_file_changes(
        j.job, {{session, R"({"rows":[]})"}, {listed, "{\"list\":\"after\"}"}, {added, "{\"added\":\"after\"}"}},
        {retired});
  }

  void expect_before(const std::string& when) {
    SCOPED_TRACE(when);
    EXPECT_EQ(read_file(session), session_before);
    EXPECT_EQ(read_file(listed), "{\"list\":\"before\"}");
    EXPECT_FALSE(file_exists(added));
    EXPECT_EQ(read_file(retired), "{\"retired\":\"before\"}");
  }

  void expect_after(const std::string& when) {
    SCOPED_TRACE(when);
    EXPECT_EQ(read_file(session), R"({"rows":[]})");
    EXPECT_EQ(read_file(listed), "{\"list\":\"after\"}");
    EXPECT_EQ(read_file(added), "{\"added\":\"after\"}");
    EXPECT_FALSE(file_exists(retired));
  }

  std::vector<std::string> journals() { return vltest::names_with_prefix(j.job, ".velloran-portable-rewrite-"); }
  std::vector<std::string> staged() { return vltest::list_dir(j.job + "/data/backups/.stage"); }

  // A fresh open of the job in another process, through the gate every open passes.
  void expect_opens() {
    vltest::Driver d;
    auto answer = d.fn("check_portable_job", {{"job", j.job}});
    EXPECT_TRUE(answer.ok) << answer.error;
    EXPECT_TRUE(journals().empty());
    EXPECT_TRUE(staged().empty());
  }
};

class FailedCommit : public ::testing::Test {
 protected:
  void SetUp() override { vltest::use_staged_worker(); }
  vltest::ScopedEnv portable_{"VL_PORTABLE_PATHS", std::nullopt};
};

TEST_F(FailedCommit, EachStepThatFailsIsUndoneAndTheJobOpensAsBefore) {
  for (size_t step = 0; step < 8; ++step) {
    SCOPED_TRACE("apply step " + std::to_string(step));
    FourFileJob job;
    const std::string failure = "Cannot replace " + job.listed + ": Input/output error.";
    vl::Status committed;
    {
      FailingSteps failing(step, std::nullopt, [&] { return vl::err(failure); });
      committed = job.commit();
    }
    ASSERT_FALSE(committed.ok());
    EXPECT_EQ(committed.error(), failure);
    job.expect_before("after the failed commit");
    EXPECT_TRUE(job.journals().empty());
    EXPECT_TRUE(job.staged().empty());
    job.expect_opens();
    job.expect_before("after the open");
    // The job takes the same change afterwards.
    ASSERT_TRUE(job.commit().ok());
    job.expect_after("committed again");
  }
}

// A full disk met part-way is told as a full disk, and undone like any other failure.
TEST_F(FailedCommit, AFullDiskPartWayIsToldAsSuchAndUndone) {
  FourFileJob job;
  vl::Status committed;
  {
    FailingSteps failing(3, std::nullopt, [&] {
      return vl::err("Cannot replace " + job.listed + ": No space left on device");
    });
    committed = job.commit();
  }
  ASSERT_FALSE(committed.ok());
  EXPECT_EQ(committed.error().rfind("The disk is full: there is no room left in " + job.j.job, 0), 0u)
      << committed.error();
  job.expect_before("after the failed commit");
  EXPECT_TRUE(job.journals().empty());
}

// The stage folder vanishes while the commit runs: the next entry's exchange really fails, and the
// entries already in place are undone through a stage folder made again.
TEST_F(FailedCommit, AVanishedStageFolderFailsTheCommitAndIsUndone) {
  FourFileJob job;
  vl::Status committed;
  {
    FailingSteps failing(2, std::nullopt, [&]() -> vl::Status {
      fs::remove_all(job.j.job + "/data/backups/.stage");
      return {};
    });
    committed = job.commit();
  }
  ASSERT_FALSE(committed.ok());
  EXPECT_EQ(committed.error().find("Cannot replace " + job.listed + ": "), 0u) << committed.error();
  job.expect_before("after the failed commit");
  EXPECT_TRUE(job.journals().empty());
  EXPECT_TRUE(job.staged().empty());
  job.expect_opens();
  job.expect_before("after the open");
}

// The undo stops as well: the journal stays, the files disagree until the next open, and that
// open settles the transaction instead of refusing the job, forward while every entry not in place
// still has its staged content, back from the backups when a stage file is gone.
TEST_F(FailedCommit, AnUndoThatStopsLeavesAJournalTheNextOpenSettles) {
  struct Case {
    size_t apply;
    size_t undo;
    bool stage_lost;
    bool settled_forward;
  } cases[] = {
      {3, 0, false, true},  // two rewrites in place, nothing undone
      {5, 2, false, true},  // the new file undone (its content kept staged), the rewrites not
      {7, 1, false, true},  // everything in place, the removal undone
      {3, 0, true, false},  // the stage files gone as well: the open undoes the two rewrites
      {5, 2, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("apply step " + std::to_string(c.apply) + ", undo step " + std::to_string(c.undo) +
                 (c.stage_lost ? ", stage lost" : ""));
    FourFileJob job;
    const std::string failure = "Cannot sync " + job.j.job + "/data: Input/output error.";
    vl::Status committed;
    {
      FailingSteps failing(c.apply, c.undo, [&] { return vl::err(failure); });
      committed = job.commit();
    }
    ASSERT_FALSE(committed.ok());
    EXPECT_EQ(committed.error(), failure);
    ASSERT_EQ(job.journals().size(), 1u);
    EXPECT_EQ(read_file(job.listed), "{\"list\":\"after\"}");
    if (c.stage_lost) fs::remove_all(job.j.job + "/data/backups/.stage");
    job.expect_opens();
    if (c.settled_forward) {
      job.expect_after("after the open");
    } else {
      job.expect_before("after the open");
    }
  }
}

}  // namespace

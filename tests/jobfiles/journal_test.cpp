// Journalled rewrites: new files, unchanged content, backups and retention, conflicts between
// the steps, the off switch, and targets or backup folders that would lead outside the job.
#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "base/files.h"
#include "jobfiles/journal.h"
#include "jobfiles/jobfiles_support.h"
#include "jobfiles/lock.h"
#include "jobfiles/recovery.h"

namespace {

using vltest::names_with_prefix;
using vltest::read_file;

class Journal : public ::testing::Test {
 protected:
  void SetUp() override { vltest::use_staged_worker(); }
  vltest::ScopedEnv portable_{"VL_PORTABLE_PATHS", std::nullopt};
  std::string job_ = vltest::fresh_dir("journal-job");
  std::string target_ = job_ + "/data/sub/x.json";

  std::vector<std::string> backup_folders() {
    std::vector<std::string> out;
    for (const auto& name : vltest::list_dir(job_ + "/data/backups"))
      if (name != ".stage") out.push_back(name);
    return out;
  }
};

TEST_F(Journal, NewFileInANewSubfolderIsLinkedIntoPlaceWithNothingLeftOver) {
  auto written = vl::write_job_file_transactional(job_, {{target_, "{\"a\":1}\n"}});
  ASSERT_TRUE(written.ok()) << written.error();
  EXPECT_EQ(*written, std::vector<std::string>{target_});
  EXPECT_EQ(read_file(target_), "{\"a\":1}\n");
  EXPECT_TRUE(names_with_prefix(job_, ".velloran-portable-rewrite-").empty());
  EXPECT_TRUE(vltest::list_dir(job_ + "/data/backups/.stage").empty());
  EXPECT_TRUE(backup_folders().empty());  // nothing existed, nothing to back up

  // The same content again: nothing to do, no backup, no journal.
  auto again = vl::write_job_file_transactional(job_, {{target_, "{\"a\":1}\n"}});
  ASSERT_TRUE(again.ok()) << again.error();
  EXPECT_TRUE(again->empty());
  EXPECT_TRUE(backup_folders().empty());
}

TEST_F(Journal, SevenRewritesKeepFiveBackupsWithTheLastPreimageMirrored) {
  for (int i = 0; i < 8; ++i) {
    ASSERT_TRUE(vl::write_job_file(job_, target_, "version " + std::to_string(i) + "\n").ok()) << i;
  }
  // Version 0 created the file; versions 1..7 replaced it, each keeping a backup.
  auto folders = backup_folders();
  ASSERT_EQ(folders.size(), 5u);
  EXPECT_EQ(read_file(target_), "version 7\n");
  int holding_last = 0;
  for (const auto& tx : folders) {
    std::string backup = job_ + "/data/backups/" + tx + "/data/sub/x.json";
    if (vltest::file_exists(backup) && read_file(backup) == "version 6\n") ++holding_last;
  }
  EXPECT_EQ(holding_last, 1);
  EXPECT_TRUE(names_with_prefix(job_, ".velloran-portable-rewrite-").empty());
}

// Each read of a job file is a process start; a rewrite reads its target once before the lock
// and three times under it (preflight with the backup, commit state, displaced preimage).
TEST_F(Journal, ARewriteStartsFourReadsAndBacksUpTheExactPreimage) {
  const std::string counter = vltest::fresh_dir("journal-count") + "/starts";
  const std::string wrapper = vltest::fresh_dir("journal-wrapper") + "/worker.sh";
  vltest::write_file(wrapper, "#!/bin/sh\nprintf 'x' >> '" + counter + "'\nexec '" + VL_STAGED_EXE + "' \"$@\"\n");
  ASSERT_EQ(::chmod(wrapper.c_str(), 0755), 0);
  vl::set_self_executable_path(wrapper);
  struct Restore {
    ~Restore() { vltest::use_staged_worker(); }
  } restore;
  auto starts = [&] { return vltest::file_exists(counter) ? read_file(counter).size() : size_t{0}; };

  ASSERT_TRUE(vl::write_job_file(job_, target_, "first\n").ok());
  EXPECT_EQ(starts(), 0u);  // a new file has nothing to read
  ASSERT_TRUE(vl::write_job_file(job_, target_, "second\n").ok());
  EXPECT_EQ(starts(), 4u);
  ASSERT_TRUE(vl::write_job_file(job_, target_, "second\n").ok());
  EXPECT_EQ(starts(), 5u);  // unchanged content: one read, nothing written
  auto folders = backup_folders();
  ASSERT_EQ(folders.size(), 1u);
  EXPECT_EQ(read_file(job_ + "/data/backups/" + folders[0] + "/data/sub/x.json"), "first\n");
  EXPECT_EQ(read_file(target_), "second\n");
}

TEST_F(Journal, PendingJournalKeepsItsBackupPastRetention) {
  for (int i = 0; i < 7; ++i) {
    std::string tx = "00000000-0000-4000-8000-00000000000" + std::to_string(i);
    ASSERT_TRUE(vl::make_folders(job_ + "/data/backups/" + tx).ok());
    struct timespec times[2] = {{1000 + i, 0}, {1000 + i, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (job_ + "/data/backups/" + tx).c_str(), times, 0), 0);
  }
  // The oldest two would go, but a journal still names the oldest.
  vltest::write_file(job_ + "/.velloran-portable-rewrite-00000000-0000-4000-8000-000000000000.json", "{}");
  ASSERT_TRUE(vl::prune_transaction_backups(job_).ok());
  auto folders = backup_folders();
  EXPECT_EQ(folders.size(), 6u);
  EXPECT_EQ(folders.front(), "00000000-0000-4000-8000-000000000000");
  EXPECT_EQ(std::count(folders.begin(), folders.end(), "00000000-0000-4000-8000-000000000001"), 0);
}

TEST_F(Journal, RetentionNeverFollowsALinkedBackupsFolderOrLinkedEntries) {
  std::string outside = vltest::fresh_dir("journal-outside");
  for (int i = 0; i < 7; ++i) ASSERT_TRUE(vl::make_folders(outside + "/keep-" + std::to_string(i)).ok());
  ASSERT_TRUE(vl::make_folders(job_ + "/data").ok());
  ASSERT_EQ(::symlink(outside.c_str(), (job_ + "/data/backups").c_str()), 0);
  EXPECT_TRUE(vl::prune_transaction_backups(job_).ok());
  EXPECT_EQ(vltest::list_dir(outside).size(), 7u);

  // A real backups folder whose old entries are links to outside folders: links are skipped.
  ASSERT_EQ(::unlink((job_ + "/data/backups").c_str()), 0);
  ASSERT_TRUE(vl::make_folders(job_ + "/data/backups").ok());
  for (int i = 0; i < 7; ++i) {
    std::string name = job_ + "/data/backups/link-" + std::to_string(i);
    ASSERT_EQ(::symlink((outside + "/keep-" + std::to_string(i)).c_str(), name.c_str()), 0);
  }
  EXPECT_TRUE(vl::prune_transaction_backups(job_).ok());
  EXPECT_EQ(vltest::list_dir(outside).size(), 7u);
  EXPECT_EQ(vltest::list_dir(job_ + "/data/backups").size(), 7u);
}

TEST_F(Journal, StalePreimageIsRefusedBeforeAnythingIsWritten) {
  ASSERT_TRUE(vl::write_job_file(job_, target_, "old\n").ok());
  ASSERT_TRUE(vl::acquire_portable_lock(job_, "t").ok());
  auto committed = vl::commit_rewrite_transaction(job_, {{target_, "new\n", vl::sha256_hex("what we saw\n")}}, {});
  ASSERT_FALSE(committed.ok());
  EXPECT_EQ(committed.error(),
            "Transaction preimage conflict for " + target_ + ": it changed after the relink rewrite was derived.");
  EXPECT_EQ(read_file(target_), "old\n");
  EXPECT_TRUE(backup_folders().empty());
  EXPECT_TRUE(vltest::list_dir(job_ + "/data/backups/.stage").empty());
  EXPECT_TRUE(names_with_prefix(job_, ".velloran-portable-rewrite-").empty());
}

// A commit that meets a change made after its journal was written (by a writer that does not
// take the job lock) fails and leaves that file as the other writer left it. An earlier entry it
// had already put in place gets its old content back, so the files agree with one another again;
// its journal and stage files go with it, and the next open has nothing to recover.
TEST_F(Journal, ACommitThatMeetsAConflictUndoesWhatItPutInPlaceAndTakesItsJournalWithIt) {
  const std::string first = job_ + "/data/a.json";
  struct Case {
    bool conflict_first;
  };
  for (const Case c : {Case{true}, Case{false}}) {
    SCOPED_TRACE(c.conflict_first ? "conflict at the first entry" : "conflict after the first entry");
    for (const auto& name : names_with_prefix(job_, ".velloran-portable-rewrite-")) std::filesystem::remove(job_ + "/" + name);
    std::filesystem::remove_all(job_ + "/data/backups/.stage");
    std::filesystem::remove(first);
    std::filesystem::remove(target_);
    ASSERT_TRUE(vl::write_job_file(job_, first, "a old\n").ok());
    ASSERT_TRUE(vl::write_job_file(job_, target_, "old\n").ok());
    // The other writer changes the conflicting target at the commit's read of it, once the journal is in.
    const std::string wrapper = vltest::fresh_dir("journal-conflict") + "/worker.sh";
    vltest::write_file(wrapper, "#!/bin/sh\nif [ \"$3\" = '" + target_ + "' ] && ls -a '" + job_ +
                                    "' | grep -q '^\\.velloran-portable-rewrite-.*\\.json$'; then printf 'theirs\\n' > '" +
                                    target_ + "'; fi\nexec '" + VL_STAGED_EXE + "' \"$@\"\n");
    ASSERT_EQ(::chmod(wrapper.c_str(), 0755), 0);
    vl::set_self_executable_path(wrapper);
    struct Restore {
      ~Restore() { vltest::use_staged_worker(); }
    } restore;

    std::vector<vl::WriteRequest> writes = {{first, "a new\n"}, {target_, "new\n"}};
    if (c.conflict_first) std::swap(writes[0], writes[1]);
    auto written = vl::write_job_file_transactional(job_, writes);
    vltest::use_staged_worker();
    ASSERT_FALSE(written.ok());
    EXPECT_EQ(written.error(),
              "Transaction conflict for " + target_ + ": the target changed after staging; nothing was overwritten.");
    EXPECT_EQ(read_file(target_), "theirs\n");
    EXPECT_EQ(read_file(first), "a old\n");
    EXPECT_TRUE(names_with_prefix(job_, ".velloran-portable-rewrite-").empty());
    EXPECT_TRUE(vltest::list_dir(job_ + "/data/backups/.stage").empty());
    EXPECT_TRUE(vl::recover_rewrite_journal(job_).ok());
  }
}

TEST_F(Journal, SwapWithAWrongPreimageIsRolledBack) {
  std::string dir = vltest::fresh_dir("journal-swap");
  vltest::write_file(dir + "/target", "theirs\n");
  vltest::write_file(dir + "/stage", "ours\n");
  auto swapped = vl::swap_into_place(dir + "/stage", dir + "/target", vl::sha256_hex("expected\n"));
  ASSERT_FALSE(swapped.ok());
  EXPECT_EQ(swapped.error(), "Transaction conflict for " + dir +
                                 "/target: its exchanged preimage did not match; the replacement was rolled back.");
  EXPECT_EQ(read_file(dir + "/target"), "theirs\n");
  EXPECT_EQ(read_file(dir + "/stage"), "ours\n");

  // A new file that appeared meanwhile is not replaced either.
  auto linked = vl::swap_into_place(dir + "/stage", dir + "/target", vl::kMissingMarker);
  EXPECT_EQ(linked.error(), "Transaction conflict for " + dir + "/target: it appeared before commit (File exists).");
  EXPECT_EQ(read_file(dir + "/target"), "theirs\n");

  // The right preimage: exchanged, and the displaced content is gone.
  ASSERT_TRUE(vl::swap_into_place(dir + "/stage", dir + "/target", vl::sha256_hex("theirs\n")).ok());
  EXPECT_EQ(read_file(dir + "/target"), "ours\n");
  EXPECT_FALSE(vltest::file_exists(dir + "/stage"));
}

TEST_F(Journal, OffSwitchWritesThroughATemporaryAndKeepsPermissions) {
  vltest::ScopedEnv off("VL_PORTABLE_PATHS", std::string(" Off "));
  ASSERT_TRUE(vl::make_folders(job_ + "/data/sub").ok());
  vltest::write_file(target_, "old\n");
  ASSERT_EQ(::chmod(target_.c_str(), 0640), 0);
  struct stat before {};
  ASSERT_EQ(::stat(target_.c_str(), &before), 0);
  auto written = vl::write_job_file_transactional(job_, {{target_, "new\n"}, {job_ + "/top.json", "top\n"}});
  ASSERT_TRUE(written.ok()) << written.error();
  EXPECT_TRUE(written->empty());
  EXPECT_EQ(read_file(target_), "new\n");
  EXPECT_EQ(read_file(job_ + "/top.json"), "top\n");
  struct stat after {};
  ASSERT_EQ(::stat(target_.c_str(), &after), 0);
  EXPECT_EQ(after.st_mode & 07777, 0640u);
  EXPECT_NE(after.st_ino, before.st_ino);  // a new file renamed over the old one
  // No lock, no journal, no backups, no temporaries.
  EXPECT_FALSE(vltest::file_exists(job_ + "/.velloran-portable.lock"));
  EXPECT_FALSE(vltest::file_exists(job_ + "/data/backups"));
  EXPECT_EQ(vltest::list_dir(job_ + "/data/sub"), std::vector<std::string>{"x.json"});
}

TEST_F(Journal, TargetsAndWorkFoldersThatLeadOutsideAreRefused) {
  std::string outside = vltest::fresh_dir("journal-out");
  ASSERT_TRUE(vl::make_folders(job_ + "/data").ok());
  auto refused = [](const std::string& path) {
    return "Refused to write into " + path + ": it is a link or lies outside the job folder.";
  };
  // A target that is a link to a folder outside the job.
  ASSERT_EQ(::symlink(outside.c_str(), (job_ + "/data/linked.json").c_str()), 0);
  EXPECT_EQ(vl::write_job_file(job_, job_ + "/data/linked.json", "x").error(), refused(job_ + "/data/linked.json"));
  // A target whose parent folder is a link (even to a folder of the same job).
  ASSERT_TRUE(vl::make_folders(job_ + "/real").ok());
  ASSERT_EQ(::symlink((job_ + "/real").c_str(), (job_ + "/data/alias").c_str()), 0);
  EXPECT_EQ(vl::write_job_file(job_, job_ + "/data/alias/x.json", "x").error(), refused(job_ + "/data/alias"));
  // Stage and backup folders are checked before anything goes into them.
  ASSERT_EQ(::symlink((job_ + "/real").c_str(), (job_ + "/data/backups").c_str()), 0);
  EXPECT_EQ(vl::write_job_file(job_, job_ + "/data/ok.json", "x").error(), refused(job_ + "/data/backups/.stage"));
  EXPECT_FALSE(vltest::file_exists(job_ + "/data/ok.json"));
  ASSERT_EQ(::unlink((job_ + "/data/backups").c_str()), 0);
  ASSERT_EQ(::symlink(outside.c_str(), (job_ + "/data/backups").c_str()), 0);
  EXPECT_EQ(vl::write_job_file(job_, job_ + "/data/ok.json", "x").error(),
            "Refused job-directory creation outside " + job_);
  EXPECT_TRUE(vltest::list_dir(outside).empty());
  // The stage folder was made through the link (inside the job), but nothing went into it.
  EXPECT_EQ(vltest::list_dir(job_ + "/real"), std::vector<std::string>{".stage"});
  EXPECT_TRUE(vltest::list_dir(job_ + "/real/.stage").empty());
}

TEST_F(Journal, SharedJobIsNeverRewrittenInPlace) {
  vl::JobRelinkState shared;
  shared.shared = true;
  vl::store_job_relink_state(job_, shared);
  auto written = vl::write_job_file_transactional(job_, {{target_, "x"}});
  ASSERT_TRUE(written.ok()) << written.error();
  EXPECT_TRUE(written->empty());
  EXPECT_FALSE(vltest::file_exists(target_));
}

TEST_F(Journal, JournalRecordRoundTripsAndDefaultsMissingFlags) {
  vl::RewriteJournal journal;
  journal.transaction_id = "tx";
  journal.pid = 12;
  journal.host = "h";
  journal.started_unix_ms = 99;
  journal.entries.push_back({"/j/a", "/j/.a.vl-portable-tx-0.tmp", "/j/data/backups/tx/a", "p", "s", false, false});
  std::string text = vl::rewrite_journal_json(journal);
  EXPECT_EQ(text.substr(0, 40), "{\n  \"transactionId\": \"tx\",\n  \"pid\": 12,\n");
  auto back = vl::parse_rewrite_journal(text);
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(vl::rewrite_journal_json(*back), text);

  auto defaults = vl::parse_rewrite_journal(
      R"({"entries":[{"target":"t","temporary":"","backup":"b","preimage_sha256":"p","staged_sha256":"s"}],
          "host":"h","pid":1,"startedUnixMs":2,"transactionId":"x","extra":true})");
  ASSERT_TRUE(defaults.ok()) << defaults.error();
  EXPECT_TRUE(defaults->entries[0].preimage_exists);
  EXPECT_FALSE(defaults->entries[0].delete_target);
}

}  // namespace

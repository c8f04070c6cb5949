// What a move does when the transaction of its path records fails: rolled back when the failed
// commit left no journal (nothing was committed, or what was is undone), rolled forward through
// the journal recovery when an undo that stopped left some records naming the new folder, and
// left at the new folder with its journal when that fails too.
#include <filesystem>

#include <gtest/gtest.h>

#include "jobfiles/journal.h"
#include "jobfiles/jobfiles_support.h"
#include "jobfiles/lock.h"
#include "core/paths.h"
#include "sessions/project_move.h"

namespace {

namespace fs = std::filesystem;

class SettleMove : public ::testing::Test {
 protected:
  void SetUp() override {
    vltest::use_staged_worker();
    fs::create_directories(moved_ + "/data");
    vltest::write_file(a_, "{\"p\":\"old a\"}");
    vltest::write_file(b_, "{\"p\":\"old b\"}");
  }

  // Commits a transaction whose last entry reaches the first entry's file through a second name
  // (a linked folder) with the preimage it had before the first entry changed it: the commit
  // fails at that entry after the earlier ones committed. Unless `undone`, the undo of the
  // failed commit stops at once, so what committed stays and the journal with it.
  void fail_part_way(bool with_b, bool undone = false) {
    vl::set_commit_step_hook([undone](vl::CommitPhase phase, size_t) -> vl::Status {
      if (phase == vl::CommitPhase::undo && !undone) return vl::err("Cannot write the undo: Input/output error.");
      return {};
    });
    struct Unhook {
      ~Unhook() { vl::set_commit_step_hook({}); }
    } unhook;
    auto tx = vl::new_transaction_id();
    ASSERT_TRUE(tx.ok());
    auto lock = vl::acquire_portable_lock(moved_, *tx);
    ASSERT_TRUE(lock.ok()) << lock.error();
    const std::string pa = *vl::current_state(a_);
    const std::string pb = *vl::current_state(b_);
    std::vector<vl::RewriteEntry> entries = {{a_, "{\"p\":\"new a\"}", pa}};
    if (with_b) entries.push_back({b_, "{\"p\":\"new b\"}", pb});
    fs::create_directory_symlink("data", moved_ + "/alias");
    entries.push_back({moved_ + "/alias/a.json", "{\"p\":\"stale\"}", pa});
    auto committed = vl::commit_rewrite_transaction(moved_, entries, {});
    ASSERT_FALSE(committed.ok());
    EXPECT_EQ(committed.error(), "Transaction conflict for " + moved_ +
                                     "/alias/a.json: the target changed after staging; nothing was overwritten.");
    ASSERT_EQ(journals().size(), undone ? 0u : 1u);
  }

  std::vector<std::string> journals() { return vltest::names_with_prefix(moved_, ".velloran-portable-rewrite-"); }

  vltest::ScopedEnv portable_{"VL_PORTABLE_PATHS", std::nullopt};
  std::string parent_ = vl::canonical_or_given(vltest::fresh_dir("settle-move"));
  std::string old_ = parent_ + "/Shoot";
  std::string moved_ = parent_ + "/Moved";
  std::string a_ = moved_ + "/data/a.json";
  std::string b_ = moved_ + "/data/b.json";
};

TEST_F(SettleMove, NothingCommittedMovesTheFolderBack) {
  vl::Status settled = vl::settle_failed_move(old_, moved_, "Cannot read x: too big");
  ASSERT_FALSE(settled.ok());
  EXPECT_EQ(settled.error(), "The move was rolled back because project records could not be updated: Cannot read x: too big");
  EXPECT_EQ(vltest::read_file(old_ + "/data/a.json"), "{\"p\":\"old a\"}");
  EXPECT_TRUE(fs::is_directory(moved_));
  EXPECT_TRUE(fs::is_empty(moved_));
}

TEST_F(SettleMove, APartCommitThatWasUndoneMovesTheFolderBackWithItsOldRecords) {
  fail_part_way(true, true);
  vl::Status settled = vl::settle_failed_move(old_, moved_, "Transaction conflict");
  ASSERT_FALSE(settled.ok());
  EXPECT_EQ(settled.error(), "The move was rolled back because project records could not be updated: Transaction conflict");
  EXPECT_EQ(vltest::read_file(old_ + "/data/a.json"), "{\"p\":\"old a\"}");
  EXPECT_EQ(vltest::read_file(old_ + "/data/b.json"), "{\"p\":\"old b\"}");
  EXPECT_TRUE(fs::is_empty(moved_));
}

TEST_F(SettleMove, APartCommitIsRolledForwardAndTheMoveStands) {
  fail_part_way(true);
  // The entry that could never commit is the one this case leaves out: what stays is a journal of
  // entries that recovery can settle, as a commit stopped after them leaves it.
  const std::string path = moved_ + "/" + journals().front();
  auto journal = vl::parse_rewrite_journal(vltest::read_file(path));
  ASSERT_TRUE(journal.ok()) << journal.error();
  journal->entries.pop_back();
  vltest::write_file(path, vl::rewrite_journal_json(*journal));

  vl::Status settled = vl::settle_failed_move(old_, moved_, "the commit stopped");
  ASSERT_TRUE(settled.ok()) << settled.error();
  EXPECT_TRUE(journals().empty());
  EXPECT_EQ(vltest::read_file(a_), "{\"p\":\"new a\"}");
  EXPECT_EQ(vltest::read_file(b_), "{\"p\":\"new b\"}");
  EXPECT_FALSE(fs::exists(old_));
}

TEST_F(SettleMove, ARollForwardThatFailsLeavesTheProjectAndItsJournalAtTheNewFolder) {
  fail_part_way(false);
  vl::Status settled = vl::settle_failed_move(old_, moved_, "Transaction conflict");
  ASSERT_FALSE(settled.ok());
  EXPECT_EQ(settled.error(), "The project moved, but its path records could not be updated (Transaction conflict). It remains at " +
                                 moved_ + ".");
  EXPECT_EQ(journals().size(), 1u);
  EXPECT_EQ(vltest::read_file(a_), "{\"p\":\"new a\"}");
  EXPECT_FALSE(fs::exists(old_));
}

}  // namespace

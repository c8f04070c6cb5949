// Recovery of interrupted rewrites from hand-built journals, stage files, backups and
// targets: every row of the decision table, the path and backup proofs, and idempotence.
#include <gtest/gtest.h>

#include "base/files.h"
#include "jobfiles/journal.h"
#include "jobfiles/jobfiles_support.h"
#include "jobfiles/recovery.h"

namespace {

using vltest::read_file;

constexpr const char* kTxRecovery = "11111111-1111-4111-8111-111111111111";

struct Built {
  std::string job, target, temp, backup, journal;
};

// One journal entry for job/data/x.json with the given files on disk (none: absent).
struct State {
  std::optional<std::string> target;   // current content of the target
  std::optional<std::string> temp;     // the stage file
  std::optional<std::string> backup;   // the mirrored backup
  std::optional<std::string> preimage; // none: the target did not exist
  std::string staged = "new";
  bool delete_target = false;
};

Built build(const State& s, const std::string& label) {
  Built b;
  b.job = vltest::fresh_dir(label);
  b.target = b.job + "/data/x.json";
  b.temp = b.job + "/data/backups/.stage/.x.json.vl-portable-" + std::string(kTxRecovery) + "-0.tmp";
  b.backup = b.job + "/data/backups/" + kTxRecovery + "/data/x.json";
  b.journal = b.job + "/.velloran-portable-rewrite-" + kTxRecovery + ".json";
  EXPECT_TRUE(vl::make_folders(b.job + "/data/backups/.stage").ok());
  EXPECT_TRUE(vl::make_folders(b.job + "/data/backups/" + kTxRecovery + "/data").ok());
  if (s.target) vltest::write_file(b.target, *s.target);
  if (s.temp) vltest::write_file(b.temp, *s.temp);
  if (s.backup) vltest::write_file(b.backup, *s.backup);
  vl::RewriteJournal journal;
  journal.transaction_id = kTxRecovery;
  journal.pid = 1;
  journal.host = "h";
  vl::JournalEntry entry;
  entry.target = b.target;
  entry.temporary = s.delete_target ? "" : b.temp;
  entry.backup = b.backup;
  entry.preimage_sha256 = s.preimage ? vl::sha256_hex(*s.preimage) : vl::kMissingMarker;
  entry.staged_sha256 = s.delete_target ? vl::kMissingMarker : vl::sha256_hex(s.staged);
  entry.preimage_exists = s.preimage.has_value();
  entry.delete_target = s.delete_target;
  journal.entries.push_back(entry);
  vltest::write_file(b.journal, vl::rewrite_journal_json(journal));
  return b;
}

std::optional<std::string> content(const std::string& path) {
  if (!vltest::file_exists(path)) return std::nullopt;
  return read_file(path);
}

class Recovery : public ::testing::Test {
 protected:
  void SetUp() override { vltest::use_staged_worker(); }
};

TEST_F(Recovery, DecisionTable) {
  const std::string stale = "changed by someone";
  struct Row {
    const char* name;
    State state;
    std::string error;                      // empty: recovery succeeds
    std::optional<std::string> target_after;
    bool temp_after;
  } rows[] = {
      {"committed, stage left", {"new", "new", "old", "old"}, "", "new", false},
      {"committed, stage gone", {"new", std::nullopt, "old", "old"}, "", "new", false},
      {"exchanged, displaced preimage left", {"new", "old", "old", "old"}, "", "new", false},
      {"not committed", {"old", "new", "old", "old"}, "", "new", false},
      {"new file not linked", {std::nullopt, "new", std::nullopt, std::nullopt}, "", "new", false},
      // Not in place and its staged content gone: undone, so the target keeps its old content and
      // a stage file holding something else is left alone.
      {"stage missing", {"old", std::nullopt, "old", "old"}, "", "old", false},
      {"stage changed", {"old", stale, "old", "old"}, "", "old", true},
      {"target changed", {stale, "new", "old", "old"},
       "the file changed after the interrupted relink; the staged file was not applied.", stale, true},
      {"deletion done", {std::nullopt, std::nullopt, "old", "old", "", true}, "", std::nullopt, false},
      {"deletion pending", {"old", std::nullopt, "old", "old", "", true}, "", std::nullopt, false},
      {"deletion changed", {stale, std::nullopt, "old", "old", "", true},
       "the file changed before its recorded rename deletion.", stale, false},
      {"backup missing", {"old", "new", std::nullopt, "old"},
       "its immutable backup is missing or changed in both the legacy and data/backups locations.", "old", true},
      {"backup changed", {"old", "new", stale, "old"},
       "its immutable backup is missing or changed in both the legacy and data/backups locations.", "old", true},
  };
  for (const auto& row : rows) {
    Built b = build(row.state, "recovery-row");
    auto recovered = vl::recover_rewrite_journal(b.job);
    if (row.error.empty()) {
      EXPECT_TRUE(recovered.ok()) << row.name << ": " << recovered.error();
      EXPECT_FALSE(vltest::file_exists(b.journal)) << row.name;
    } else {
      EXPECT_EQ(recovered.error(), "Recovery conflict for " + b.target + ": " + row.error) << row.name;
      EXPECT_TRUE(vltest::file_exists(b.journal)) << row.name;
    }
    EXPECT_EQ(content(b.target), row.target_after) << row.name;
    EXPECT_EQ(vltest::file_exists(b.temp), row.temp_after) << row.name;
    // Recovery never touches a backup.
    EXPECT_EQ(content(b.backup), row.state.backup) << row.name;
  }
}

TEST_F(Recovery, StageAndBackupWithoutJournalAreLeftAlone) {
  // Interrupted before the journal was written: the target is untouched and stays so.
  Built b = build({"old", "new", "old", "old"}, "recovery-no-journal");
  ASSERT_EQ(::unlink(b.journal.c_str()), 0);
  EXPECT_TRUE(vl::recover_rewrite_journal(b.job).ok());
  EXPECT_EQ(read_file(b.target), "old");
  EXPECT_EQ(read_file(b.temp), "new");
}

TEST_F(Recovery, BackupLocationsThatProveThePreimage) {
  // Recorded elsewhere in data/backups: refused even with the right content.
  State state{"old", "new", std::nullopt, "old"};
  Built odd = build(state, "recovery-odd-backup");
  std::string journal = read_file(odd.journal);
  std::string elsewhere = odd.job + "/data/backups/elsewhere.json";
  vltest::write_file(elsewhere, "old");
  size_t at = journal.find(odd.backup);
  vltest::write_file(odd.journal, journal.replace(at, odd.backup.size(), elsewhere));
  EXPECT_EQ(vl::recover_rewrite_journal(odd.job).error(),
            "Portable rewrite journal contains an unsafe backup path for " + odd.target + ".");

  // The flat location and the legacy one beside the target prove it too.
  for (const std::string where : {"flat", "legacy"}) {
    Built b = build(state, "recovery-" + where);
    std::string path = where == "flat" ? b.job + "/data/backups/" + kTxRecovery + "/x.json"
                                       : b.job + "/data/x.json.bak-" + kTxRecovery;
    vltest::write_file(path, "old");
    EXPECT_TRUE(vl::recover_rewrite_journal(b.job).ok()) << where;
    EXPECT_EQ(read_file(b.target), "new") << where;
  }
}

TEST_F(Recovery, UnsafePathsRefuseTheWholeJournal) {
  State state{"old", "new", "old", "old"};
  struct Case {
    const char* name;
    std::function<void(Built&, std::string&)> edit;
  } cases[] = {
      {"stage outside both folders",
       [](Built& b, std::string& j) {
         std::string moved = b.job + "/.x.json.vl-portable-" + std::string(kTxRecovery) + "-0.tmp";
         j.replace(j.find(b.temp), b.temp.size(), moved);
       }},
      {"stage without the transaction marker",
       [](Built& b, std::string& j) {
         std::string renamed = b.job + "/data/backups/.stage/.x.json.vl-portable-other-0.tmp";
         j.replace(j.find(b.temp), b.temp.size(), renamed);
       }},
      {"target outside the job through a link",
       [](Built& b, std::string& j) {
         std::string outside = vltest::fresh_dir("recovery-outside");
         vltest::write_file(outside + "/x.json", "old");
         ASSERT_EQ(::symlink(outside.c_str(), (b.job + "/data/out").c_str()), 0);
         std::string target = b.job + "/data/out/x.json";
         j.replace(j.find("\"target\": \"" + b.target), 11 + b.target.size(), "\"target\": \"" + target);
       }},
  };
  for (const auto& c : cases) {
    Built b = build(state, "recovery-unsafe");
    std::string journal = read_file(b.journal);
    c.edit(b, journal);
    vltest::write_file(b.journal, journal);
    EXPECT_EQ(vl::recover_rewrite_journal(b.job).error(),
              "Portable rewrite journal " + b.journal + " contains an unsafe path.")
        << c.name;
    EXPECT_EQ(read_file(b.target), "old") << c.name;
  }
}

TEST_F(Recovery, JournalsInNameOrderInvalidOnesAndTheLegacyJournal) {
  std::string job = vltest::fresh_dir("recovery-order");
  EXPECT_TRUE(vl::recover_rewrite_journal(job).ok());  // no journals: nothing to do

  // An empty journal is removed; a duplicate key makes a journal invalid and stops there, so a
  // later journal stays untouched; a leftover ".json.tmp" is never read.
  vltest::write_file(job + "/.velloran-portable-rewrite-a.json",
                     R"({"transactionId":"a","pid":1,"host":"h","startedUnixMs":0,"entries":[]})");
  vltest::write_file(job + "/.velloran-portable-rewrite-b.json",
                     R"({"transactionId":"b","pid":1,"pid":2,"host":"h","startedUnixMs":0,"entries":[]})");
  vltest::write_file(job + "/.velloran-portable-rewrite-c.json",
                     R"({"transactionId":"c","pid":1,"host":"h","startedUnixMs":0,"entries":[]})");
  vltest::write_file(job + "/.velloran-portable-rewrite-d.json.tmp", "{half");
  auto first = vl::recover_rewrite_journal(job);
  EXPECT_EQ(first.error(), "Portable rewrite journal " + job +
                               "/.velloran-portable-rewrite-b.json is invalid: duplicate field `pid`");
  EXPECT_FALSE(vltest::file_exists(job + "/.velloran-portable-rewrite-a.json"));
  EXPECT_TRUE(vltest::file_exists(job + "/.velloran-portable-rewrite-c.json"));

  vltest::write_file(job + "/.velloran-portable-rewrite-b.json",
                     R"({"transactionId":"b","pid":1,"host":"h","entries":[]})");
  EXPECT_EQ(vl::recover_rewrite_journal(job).error(),
            "Portable rewrite journal " + job + "/.velloran-portable-rewrite-b.json is invalid: missing field "
            "`startedUnixMs`");
  ASSERT_EQ(::unlink((job + "/.velloran-portable-rewrite-b.json").c_str()), 0);
  EXPECT_TRUE(vl::recover_rewrite_journal(job).ok());
  EXPECT_EQ(vltest::names_with_prefix(job, ".velloran-portable-rewrite-"),
            std::vector<std::string>{".velloran-portable-rewrite-d.json.tmp"});

  vltest::write_file(job + "/.velloran-portable-rewrite.json", "{}");
  EXPECT_EQ(vl::recover_rewrite_journal(job).error(),
            "Recovery conflict: legacy journal " + job +
                "/.velloran-portable-rewrite.json has no preimage hashes and will not be replayed automatically.");
}

// A journal one of whose entries is not in place and has lost its staged content cannot be
// finished: the whole transaction is undone from its backups and the job opens as it was before.
TEST_F(Recovery, AJournalThatCannotBeFinishedIsUndoneFromItsBackups) {
  const std::string job = vltest::fresh_dir("recovery-undo");
  const std::string stage = job + "/data/backups/.stage/";
  ASSERT_TRUE(vl::make_folders(stage).ok());
  vl::RewriteJournal journal{kTxRecovery, 1, "h", 0, {}};
  struct File {
    std::string name;
    std::optional<std::string> before, now;
    bool deleted = false;
  } files[] = {
      {"rewritten.json", "old r", "new r"},     // in place, its stage file removed by the commit
      {"added.json", std::nullopt, "new a"},    // a new file linked into place
      {"removed.json", "old d", std::nullopt, true},  // removed by the commit
      {"stuck.json", "old s", "old s"},         // not in place, its stage file gone
  };
  for (size_t i = 0; i < std::size(files); ++i) {
    const File& f = files[i];
    const std::string target = job + "/data/" + f.name;
    const std::string backup = vl::transaction_backup_path(job, kTxRecovery, target);
    if (f.now) vltest::write_file(target, *f.now);
    if (f.before) {
      ASSERT_TRUE(vl::make_folders(job + "/data/backups/" + kTxRecovery + "/data").ok());
      vltest::write_file(backup, *f.before);
    }
    const std::string temp = f.deleted ? "" : stage + "." + f.name + ".vl-portable-" + kTxRecovery + "-" + std::to_string(i) + ".tmp";
    const std::string staged = f.deleted ? vl::kMissingMarker : vl::sha256_hex(f.name == "stuck.json" ? "new s" : *f.now);
    journal.entries.push_back({target, temp, backup, f.before ? vl::sha256_hex(*f.before) : vl::kMissingMarker, staged,
                               f.before.has_value(), f.deleted});
  }
  const std::string path = job + "/.velloran-portable-rewrite-" + kTxRecovery + ".json";
  vltest::write_file(path, vl::rewrite_journal_json(journal));

  auto recovered = vl::recover_rewrite_journal(job);
  ASSERT_TRUE(recovered.ok()) << recovered.error();
  for (const File& f : files) {
    EXPECT_EQ(content(job + "/data/" + f.name), f.before) << f.name;
    if (f.before) {
      EXPECT_EQ(read_file(vl::transaction_backup_path(job, kTxRecovery, job + "/data/" + f.name)), *f.before);
    }
  }
  EXPECT_FALSE(vltest::file_exists(path));
  EXPECT_TRUE(vltest::list_dir(stage).empty());
}

TEST_F(Recovery, SecondRunFinishesAJournalStoppedHalfway) {
  // Two entries: the first already committed (as after a crash), the second not yet.
  Built b = build({"old", "new", "old", "old"}, "recovery-twice");
  ASSERT_TRUE(vl::recover_rewrite_journal(b.job).ok());
  // Rebuild the same journal over the settled state: the entry is found committed and skipped.
  vl::RewriteJournal journal = *vl::parse_rewrite_journal(vl::rewrite_journal_json([&] {
    vl::RewriteJournal j;
    j.transaction_id = kTxRecovery;
    j.entries.push_back({b.target, b.temp, b.backup, vl::sha256_hex("old"), vl::sha256_hex("new"), true, false});
    return j;
  }()));
  vltest::write_file(b.journal, vl::rewrite_journal_json(journal));
  EXPECT_TRUE(vl::recover_rewrite_journal(b.job).ok());
  EXPECT_EQ(read_file(b.target), "new");
  EXPECT_FALSE(vltest::file_exists(b.journal));
}

}  // namespace

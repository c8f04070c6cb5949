// The job identity of a manifest's clips, and where a search for moved sources may look: roots,
// the climb's stop rules, backups, notes and budgets.
#include <sys/stat.h>

#include <thread>

#include <gtest/gtest.h>

#include "base/files.h"
#include "jobfiles/job_identity.h"
#include "jobfiles/jobfiles_support.h"
#include "jobfiles/search.h"

namespace {

using nlohmann::json;

// Each call builds a new job folder, so equal results for equal clips also show that the folder's
// path plays no part. An error and a missing identity both come back empty, but the error fails
// the test here first.
std::optional<std::string> identity_of(const json& moments) {
  std::string job = vltest::fresh_dir("job-identity");
  vltest::write_file(job + "/Job.vlmoments", json{{"version", 1}, {"moments", moments}}.dump());
  auto identity = vl::compute_job_identity(job);
  EXPECT_TRUE(identity.ok()) << identity.error();
  return identity.ok() ? *identity : std::nullopt;
}

TEST(JobIdentity, DigestOfTheSortedClipIdentities) {
  vltest::use_staged_worker();
  const std::string abc = "dc1114cd074914bd872cc1f9a23ec910ea2203bc79779ab2e17da25782a624fc";
  // The fingerprint is lowercased to "abc" and followed by a zero byte before hashing, even though
  // it is the only clip.
  EXPECT_EQ(identity_of(json::array({{{"fingerprint", "ABC"}}})), abc);
  // The explicit length of 4 keeps the zero byte; built from the literal alone, the string would
  // end before it.
  EXPECT_EQ(vl::sha256_hex(std::string("abc\0", 4)), abc);

  // The second clip has both hashes here but only the whole-file hash in the reordered list. The
  // digests still agree, so the whole-file hash takes precedence and the fingerprint "x" is
  // ignored.
  json two = json::array({{{"fingerprint", "aa11"}}, {{"fullFingerprintSha256", "FF00"}, {"fingerprint", "x"}}});
  json reordered = json::array({{{"fullFingerprintSha256", "ff00"}}, {{"fingerprint", "AA11"}}});
  json repeated = json::array({{{"fingerprint", "aa11"}}, {{"fingerprint", "aa11"}}, {{"fullFingerprintSha256", "ff00"}}});
  auto base = identity_of(two);
  ASSERT_TRUE(base);
  EXPECT_EQ(identity_of(reordered), base) << "order and letter case do not count";
  EXPECT_NE(identity_of(repeated), base) << "a repeated clip counts";

  // A mid counts only with the integer midContract 2, and only if no fingerprint field is present,
  // not even an empty one. One clip without an identity leaves the whole job without one, since a
  // digest of the rest would describe a different set.
  struct Case {
    const char* name;
    json moments;
    bool has_identity;
  } cases[] = {
      {"mid with midContract 2", json::array({{{"midContract", 2}, {"mid", "m1"}}}), true},
      {"midContract 2.0", json::array({{{"midContract", 2.0}, {"mid", "m1"}}}), false},
      {"empty fingerprint beats mid", json::array({{{"fingerprint", ""}, {"midContract", 2}, {"mid", "m1"}}}), false},
      {"one moment without identity", json::array({{{"fingerprint", "aa"}}, {{"source", "/x.mov"}}}), false},
      {"a moment that is not an object", json::array({{{"fingerprint", "aa"}}, 3}), false},
      {"empty moments", json::array(), false},
  };
  for (const auto& c : cases) EXPECT_EQ(identity_of(c.moments).has_value(), c.has_identity) << c.name;
}

// A job without a manifest is a success with no value, while a broken manifest or two competing
// ones are errors. Callers have to check for both.
TEST(JobIdentity, ManifestProblems) {
  vltest::use_staged_worker();
  std::string none = vltest::fresh_dir("job-identity");
  auto missing = vl::compute_job_identity(none);
  ASSERT_TRUE(missing.ok());
  EXPECT_FALSE(*missing);

  std::string broken = vltest::fresh_dir("job-identity");
  vltest::write_file(broken + "/Job.vlmoments", "{\"moments\": [");
  auto parse = vl::compute_job_identity(broken);
  ASSERT_FALSE(parse.ok());
  // Only the start of the message is compared, because the text after the path describes the parse
  // error.
  EXPECT_EQ(parse.error().rfind(broken + "/Job.vlmoments: ", 0), 0u) << parse.error();

  std::string two = vltest::fresh_dir("job-identity");
  vltest::write_file(two + "/A.vlmoments", "{}");
  vltest::write_file(two + "/B.vlmoments", "{}");
  auto ambiguous = vl::compute_job_identity(two);
  ASSERT_FALSE(ambiguous.ok());
  EXPECT_NE(ambiguous.error().find("none is recorded for this job"), std::string::npos) << ambiguous.error();
}

// Besides collecting the paths, this checks that each root has depth 2. It suits only plans made
// by climbing, since a folder chosen by the user gets depth 12.
std::vector<std::string> root_paths(const vl::SearchPlan& plan) {
  std::vector<std::string> out;
  for (const auto& root : plan.roots) {
    out.push_back(root.path);
    EXPECT_EQ(root.max_depth, 2u);
  }
  return out;
}

// The climb adds c, b and a after the job itself and ends there, so the temporary folder above
// them is never a root. Footage does not stop it, because a folder of clips without job files is
// not another job.
TEST(SearchRoots, ClimbsUpToThreeAncestorsWithoutSiblingJobs) {
  std::string t = vltest::fresh_dir("roots");
  std::string job = t + "/a/b/c/Job";
  vltest::make_dirs(job + "/data");
  vltest::make_dirs(t + "/a/b/c/Footage/Day1");
  vltest::write_file(t + "/a/b/c/Footage/Day1/clip.mov", "x");
  vltest::make_dirs(t + "/a/b/.hidden/data");
  vltest::write_file(t + "/a/b/.hidden/data/session.json", "{}");  // hidden folders are not looked at
  vltest::write_file(t + "/a/b/notes.vlmoments", "{}");  // a manifest file beside, not in a sibling
  auto plan = vl::choose_search_roots(job, std::nullopt);
  EXPECT_EQ(root_paths(plan), (std::vector<std::string>{job, t + "/a/b/c", t + "/a/b", t + "/a"}));
  EXPECT_EQ(plan.directory_budget, 2048u);

  // A given folder replaces the climb and even the job folder as root. It may be /Users, which a
  // climb would not enter, and it gets a deeper and larger search.
  auto relink = vl::choose_search_roots(job, std::string("/Users"));
  ASSERT_EQ(relink.roots.size(), 1u);
  EXPECT_EQ(relink.roots[0].path, "/Users");
  EXPECT_EQ(relink.roots[0].max_depth, 12u);
  EXPECT_EQ(relink.directory_budget, 8192u);
}

TEST(SearchRoots, ClimbStopsAtAnotherJobOrACrowdedParent) {
  struct Case {
    const char* name;
    // The sibling is placed next to c, so it is met when the climb looks at b.
    std::function<void(const std::string& b)> sibling;  // builds inside T/a/b
  } cases[] = {
      {"session", [](const std::string& b) { vltest::make_dirs(b + "/Other/data"); vltest::write_file(b + "/Other/data/session.json", "{}"); }},
      {"lock", [](const std::string& b) { vltest::make_dirs(b + "/Other"); vltest::write_file(b + "/Other/.velloran-portable.lock", ""); }},
      {"manifest in capitals", [](const std::string& b) { vltest::make_dirs(b + "/Other"); vltest::write_file(b + "/Other/X.VLMOMENTS", "{}"); }},
      {"5,000 entries", [](const std::string& b) {
         for (int i = 0; i < 5000; ++i) vltest::write_file(b + "/f" + std::to_string(i), "");
       }},
  };
  for (const auto& c : cases) {
    std::string t = vltest::fresh_dir("roots");
    std::string job = t + "/a/b/c/Job";
    vltest::make_dirs(job);
    c.sibling(t + "/a/b");
    auto plan = vl::choose_search_roots(job, std::nullopt);
    // The climb ends at b instead of skipping it: a is missing from the roots as well, although
    // nothing in it was changed.
    EXPECT_EQ(root_paths(plan), (std::vector<std::string>{job, t + "/a/b/c"})) << c.name;
  }
  // 4,096 entries are still looked at whole.
  std::string t = vltest::fresh_dir("roots");
  vltest::make_dirs(t + "/a/b/c/Job");
  // With the folder c these 4095 files make exactly 4096 entries, the largest listing still read
  // in full.
  for (int i = 0; i < 4095; ++i) vltest::write_file(t + "/a/b/f" + std::to_string(i), "");
  // The four roots are the job, c, b and a, so the full but readable folder did not stop the
  // climb.
  EXPECT_EQ(vl::choose_search_roots(t + "/a/b/c/Job", std::nullopt).roots.size(), 4u);
}

TEST(SearchRoots, ClimbBarriersAndBackups) {
  for (const char* barrier : {"/", "/Volumes", "/Users"}) EXPECT_TRUE(vl::is_climb_barrier(barrier)) << barrier;
  // The comparison is exact: other letter case or a trailing slash makes it a different path, and
  // only the three folders themselves are barriers, not what lies below them.
  for (const char* open : {"/Volumes/Drive", "/Users/me", "/volumes", "/Users/", "/home"}) {
    EXPECT_FALSE(vl::is_climb_barrier(open)) << open;
  }
  // A job right below the root of the file system never climbs to "/".
  EXPECT_EQ(vl::choose_search_roots("/nonexistent-job", std::nullopt).roots.size(), 1u);

  // What counts is a folder named data directly followed by one named backups, in any letter case.
  // Both names must match whole, so backups-old does not count, and neither does the reverse
  // order.
  struct Case {
    const char* path;
    bool inside;
  } cases[] = {
      {"/x/Data/Backups/123/clip.mov", true}, {"/x/data/backups-old/clip.mov", false},
      {"/x/data/backups", true},              {"/x/backups/data/clip.mov", false},
      {"data/backups/a", true},               {"/x/DATA/BACKUPS", true},
  };
  for (const auto& c : cases) EXPECT_EQ(vl::is_inside_job_backups(c.path), c.inside) << c.path;
}

TEST(SearchBudgets, NotesAreKeptOnceAndStopTheWalk) {
  vl::SearchBudget budget = vl::search_budget_for(false);
  EXPECT_EQ(budget.entry_budget, 100000u);
  EXPECT_EQ(budget.sampled_byte_budget, 268435456u);
  // Checking a fresh budget neither stops the search nor leaves a note.
  EXPECT_FALSE(vl::check_search_budgets(budget));
  EXPECT_FALSE(budget.noted);

  vl::add_search_note(budget, "per-directory entry budget reached in /x");
  vl::add_search_note(budget, "per-directory entry budget reached in /x");
  EXPECT_EQ(budget.notes.size(), 1u);
  EXPECT_TRUE(budget.noted);
  // Adding a note only marks the budget as noted; it does not by itself mark the search as cut
  // short.
  EXPECT_FALSE(budget.truncated);

  // Reaching the budget is enough to stop; it does not have to be exceeded.
  budget.entries_scanned = budget.entry_budget;
  EXPECT_TRUE(vl::check_search_budgets(budget));
  // The start is moved back 20 seconds so that the time limit is reached without waiting.
  vl::SearchBudget late = vl::search_budget_for(true);
  *late.start -= std::chrono::seconds(20);
  EXPECT_TRUE(vl::check_search_budgets(late));
  // A second check still says stop but adds no second note, as the comparison below shows.
  EXPECT_TRUE(vl::check_search_budgets(late));
  EXPECT_EQ(late.notes, std::vector<std::string>{"search time budget reached (20s)"});
  EXPECT_EQ(budget.notes.back(), "search entry budget reached (100000)");

  late.start.reset();  // no start instant: no time check
  // The flag is cleared as well, so that a stop from the checks above cannot decide the answer.
  late.truncated = false;
  EXPECT_FALSE(vl::check_search_budgets(late));
}

TEST(SearchBudgets, LimitedReaderUsesOneUnitPerEntry) {
  std::string dir = vltest::fresh_dir("limited");
  for (int i = 0; i < 5; ++i) vltest::write_file(dir + "/f" + std::to_string(i), "");
  vltest::make_dirs(dir + "/sub");
  // The folder holds six entries, five files and one subfolder, so an allowance of three runs out
  // halfway.
  vl::LimitedDirReader three(dir, 3);
  int n = 0;
  while (vl::next_limited_entry(three)) ++n;
  EXPECT_EQ(n, 3);
  EXPECT_FALSE(three.opened()) << "the listing is closed once the allowance is used";

  vl::LimitedDirReader all(dir, 100);
  int folders = 0, files = 0;
  while (auto entry = vl::next_limited_entry(all)) {
    // Each comparison adds 1 or 0. Counting by kind keeps the test independent of the order in
    // which the file system lists entries.
    folders += entry->kind == vl::DirEntry::Kind::folder;
    files += entry->kind == vl::DirEntry::Kind::regular;
  }
  EXPECT_EQ(folders, 1);
  EXPECT_EQ(files, 5);
  vl::LimitedDirReader missing(dir + "/none", 10);
  // A folder that cannot be opened yields no entries, just as an empty one would.
  EXPECT_FALSE(vl::next_limited_entry(missing));
}

}  // namespace

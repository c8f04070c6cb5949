// The skip tables, progress counters, dock progress and queue inserts of a running batch.
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include <gtest/gtest.h>

#include "core/runtime_state.h"
#include "batch/queue_tables.h"
#include "support/driver.h"
#include "support/fixtures.h"

namespace {

using nlohmann::json;
using vl::ClipJob;

// Passing a panel id also gives the job default own settings, so a panel job built here carries
// settings even when own_settings is false.
ClipJob job(std::string source, uint64_t sequence, bool ramps_only = false, bool own_settings = false,
            std::optional<std::string> label = std::nullopt, std::optional<std::string> panel = std::nullopt) {
  ClipJob j;
  j.source = std::move(source);
  j.sequence = sequence;
  j.ramps_only = ramps_only;
  if (own_settings || panel) j.settings = vl::BatchSettings{};
  j.moment_label = std::move(label);
  j.panel_ramp_id = std::move(panel);
  return j;
}

std::vector<uint64_t> sequences(const auto& jobs) {
  std::vector<uint64_t> out;
  for (const auto& j : jobs) out.push_back(j.sequence);
  return out;
}

// The set compares paths by their normalised form, not by their text: "/a//b/./c.mov" is found as
// "/a/b/c.mov", and a trailing slash makes no difference either.
TEST(PathKeyedTables, DoubledSeparatorsAndDotsAreOneKey) {
  vl::PathSet set{"/a//b/./c.mov"};
  EXPECT_EQ(set.count("/a/b/c.mov"), 1u);
  EXPECT_EQ(set.count("/a/b/c.mov/"), 1u);
  EXPECT_EQ(set.count("/a/bc.mov"), 0u);
  EXPECT_EQ(set.count("a/b/c.mov"), 0u);  // relative is another path
  // A running entry is the path together with the optional panel id, so a panel run of a file does
  // not count as the ordinary run of that file.
  vl::RunningSet running{{"/x//y.mov", std::nullopt}};
  EXPECT_EQ(running.count({"/x/y.mov", std::nullopt}), 1u);
  EXPECT_EQ(running.count({"/x/y.mov", std::string("p1")}), 0u);
}

TEST(SkipTables, RecordingKeepsOneCopyOfEachJobAndNeverPanelJobs) {
  // Of the five jobs three are recorded: the second equals the first, and the last belongs to a
  // panel. The ramps-only job and the one labelled "B" share path and sequence with the first but
  // still count as jobs of their own.
  vl::RuntimeState state;
  std::vector<ClipJob> jobs = {job("/c/a.mov", 1), job("/c/a.mov", 1), job("/c/a.mov", 1, true),
                               job("/c/a.mov", 1, false, false, "B"), job("/c/a.mov", 9, false, false, {}, "panel-1")};
  EXPECT_EQ(vl::mark_file_queue_state(state, "/c//a.mov", jobs, 0), 3u);
  // The same jobs again under another spelling of the path add nothing.
  EXPECT_EQ(vl::mark_file_queue_state(state, "/c/a.mov", jobs, 0), 0u);
  // An empty list for pass 1 adds no jobs and no second entry, so the table still holds one file
  // with three jobs.
  EXPECT_EQ(vl::mark_file_queue_state(state, "/c/a.mov", {}, 1), 0u);
  EXPECT_EQ(state.queue_skipped.value.size(), 1u);
  EXPECT_EQ(state.queue_skipped.value["/c/a.mov"].size(), 3u);
  vl::SkipTally expected;
  // The tally is indexed by pass: three jobs were recorded for pass 0, none for pass 1.
  expected.skipped = {3, 0};
  EXPECT_EQ(state.file_queue_state.value["/c/a.mov"], expected);

  // The file is marked under a doubled separator, yet the ordinary job with the plain path counts
  // as skipped. A panel job of the same file does not, so skipping a clip leaves its panel ramps
  // alone.
  state.skipped_files.value.insert("/c//a.mov");
  EXPECT_TRUE(vl::is_job_file_skipped(state, job("/c/a.mov", 2)));
  EXPECT_FALSE(vl::is_job_file_skipped(state, job("/c/a.mov", 2, false, false, {}, "panel-1")));
  EXPECT_FALSE(vl::is_job_file_skipped(state, job("/c/b.mov", 2)));
}

TEST(SkipTables, CreditsNeverPassTheTotalUnderConcurrentUpdates) {
  vl::RuntimeState state;
  state.batch_total = 10;
  state.batch_completed = 9;
  // Credits stop at the total and withdrawals stop at zero: 9 + 3 gives 10, 10 - 4 gives 6, and 6
  // - 40 gives 0 instead of wrapping round.
  EXPECT_EQ(vl::credit_batch_completed(state, 3), 10u);
  EXPECT_EQ(vl::withdraw_batch_completed(state, 4), 6u);
  EXPECT_EQ(vl::withdraw_batch_completed(state, 40), 0u);
  state.batch_completed = 1;
  // In plain unsigned arithmetic 1 + UINT64_MAX would wrap to 0 and slip under the cap.
  EXPECT_EQ(vl::credit_batch_completed(state, UINT64_MAX), 10u);  // the sum saturates

  state.batch_total = 100000;
  state.batch_completed = 0;
  std::vector<std::thread> threads;
  // Four threads give 120000 credits against a total of 100000, so they compete at the cap as well
  // as below it. Checking the cap and adding in separate steps could push the counter past the
  // total.
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 30000; ++i) vl::credit_batch_completed(state, 1);
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(state.batch_completed.load(), 100000u);
}

TEST(QueueInserts, UrgentJobsGoBehindOwnSettingsJobsAndAheadOfOrdinaryOnes) {
  vl::RuntimeState state;
  std::deque<ClipJob> queue = {job("/r1", 501, false, true), job("/r2", 502, false, true), job("/o1", 1), job("/o2", 2)};
  // Jobs 501 and 502 carry their own settings, so job 7 lands at index 2, right before the first
  // ordinary job.
  vl::insert_behind_own_settings_jobs(queue, job("/u", 7));
  EXPECT_EQ(sequences(queue), (std::vector<uint64_t>{501, 502, 7, 1, 2}));

  // Trims pass: ramps-only jobs go back to the deferred list; the others keep their order.
  std::vector<ClipJob> skipped = {job("/s", 3, true), job("/s", 4), job("/s", 5, true), job("/s", 6)};
  // Jobs 4 and 6 enter at the same place as an urgent job, behind 501 and 502. Job 7 has no
  // settings of its own, so they also go ahead of it.
  vl::include_file_in_batch(state, queue, skipped);
  EXPECT_EQ(sequences(queue), (std::vector<uint64_t>{501, 502, 4, 6, 7, 1, 2}));
  EXPECT_EQ(sequences(state.deferred_ramps.value), (std::vector<uint64_t>{3, 5}));

  // Ramps pass: everything goes to the head, ramps-only jobs last.
  state.ramps_pass = 1;
  std::deque<ClipJob> ramps_queue = {job("/o", 1)};
  // The same list now enters whole: 4 and 6 first, then the ramps-only 3 and 5, then the job
  // already queued. The deferred list keeps just the two jobs from the trims pass.
  vl::include_file_in_batch(state, ramps_queue, skipped);
  EXPECT_EQ(sequences(ramps_queue), (std::vector<uint64_t>{4, 6, 3, 5, 1}));
  EXPECT_EQ(state.deferred_ramps.value.size(), 2u);

  std::deque<ClipJob> empty;
  vl::insert_behind_own_settings_jobs(empty, job("/x", 1, false, true));
  EXPECT_EQ(empty.size(), 1u);
}

TEST(AdoptRelativeDir, TakesTheFirstNonEmptyFolderOfTheSameFile) {
  std::string root = vltest::fresh_dir("adopt-relative");
  vltest::write_file(root + "/clip.mov", "c");
  // The link gives the clip a second path with the same canonical file, which the second case
  // relies on.
  ASSERT_EQ(::symlink((root + "/clip.mov").c_str(), (root + "/link.mov").c_str()), 0);
  auto row = [](std::string file, std::string dir) {
    vl::MomentResult r;
    r.file = std::move(file);
    r.relative_dir = std::move(dir);
    return r;
  };
  struct Case {
    std::vector<vl::MomentResult> results;
    std::string path;
    std::string expected;
  };
  // In the first case the empty folder is passed over and "Day 1" wins over "Day 2" by row order,
  // although its path has a doubled separator. In the last case no row belongs to the clip, so the
  // job keeps "old".
  const std::vector<Case> cases = {
      {{row(root + "/clip.mov", ""), row(root + "//clip.mov", "Day 1"), row(root + "/clip.mov", "Day 2")}, root + "/clip.mov", "Day 1"},
      // Through the canonical file only when no row of the same path has a folder.
      {{row(root + "/link.mov", "Linked"), row(root + "/clip.mov", "")}, root + "/clip.mov", "Linked"},
      {{row(root + "/other.mov", "X")}, root + "/clip.mov", "old"},
  };
  for (const auto& c : cases) {
    std::vector<ClipJob> jobs = {job(root + "/clip.mov", 1), job(root + "/other.mov", 2)};
    jobs[0].relative_dir = "old";
    jobs[1].relative_dir = "keep";
    vl::adopt_result_relative_dir(c.results, jobs, c.path);
    EXPECT_EQ(jobs[0].relative_dir, c.expected);
    EXPECT_EQ(jobs[1].relative_dir, c.expected == "X" ? "X" : "keep");
  }
}

// Through the driver: the events and the window's progress indicator.
TEST(BatchProgress, DockProgressSkipEventsAndEngineCount) {
  vltest::Driver driver;
  struct Dock {
    uint64_t completed, total;
    json act;
  };
  // Percentages are cut, not rounded, and capped: 3 of 7 is 42.86 and shows 42, while 9 of 7 shows
  // 100. A total of zero clears the indicator, so nothing is divided by it.
  const std::vector<Dock> docks = {
      {3, 7, {{"platform", "progress"}, {"state", "normal"}, {"percent", 42}}},
      {9, 7, {{"platform", "progress"}, {"state", "normal"}, {"percent", 100}}},
      {0, 0, {{"platform", "progress"}, {"state", "none"}}},
  };
  for (const auto& d : docks) {
    ASSERT_TRUE(driver.fn("set_dock_progress", {{"completed", d.completed}, {"total", d.total}}).ok);
    ASSERT_TRUE(driver.wait_note([&](const json& note) { return note == d.act; })) << d.act.dump();
  }

  ASSERT_TRUE(driver.fn("runtime_set", {{"batch_total", 10}, {"batch_completed", 9}}).ok);
  // Three credits on 9 of 10 raise the counter by just one, and the event reports the capped
  // value.
  ASSERT_TRUE(driver.fn("update_batch_progress", {{"path", "/c/a.mov"}, {"pass", 0}, {"n", 3}}).ok);
  auto skipped = driver.wait_event("job-skipped");
  ASSERT_TRUE(skipped.ok) << skipped.error;
  EXPECT_EQ(skipped.value, json({{"file", "/c/a.mov"}, {"completed", 10}, {"total", 10}}));
  // An update with n = 0 still sends its event, and the other spelling of the path must not create
  // a second table entry.
  ASSERT_TRUE(driver.fn("update_batch_progress", {{"path", "/c//a.mov"}, {"pass", 1}, {"n", 0}}).ok);
  EXPECT_TRUE(driver.wait_event("job-skipped").ok);
  // The credited pair is indexed by pass and keeps the full 3 asked for, although the batch
  // counter had room for one.
  auto tables = driver.fn("runtime_get", {{"fields", {"batch_completed", "file_queue_state"}}});
  ASSERT_TRUE(tables.ok) << tables.error;
  EXPECT_EQ(tables.value, json::parse(R"({"batch_completed":10,
      "file_queue_state":{"/c/a.mov":{"skipped":[0,0],"credited":[3,0],"carried":[0,0]}}})"));

  // With engines_auto off the mode reads "manual". The target comes from the runtime state, the
  // running count and ceiling from the call.
  ASSERT_TRUE(driver.fn("runtime_set", {{"engine_target", 4}, {"engines_auto", false}}).ok);
  ASSERT_TRUE(driver.fn("announce_engine_count", {{"running", 2}, {"ceiling", 6}}).ok);
  auto count = driver.wait_event("engine-count");
  ASSERT_TRUE(count.ok) << count.error;
  EXPECT_EQ(count.value, json::parse(R"({"running":2,"target":4,"mode":"manual","ceiling":6,"initial":false})"));

  // These fields are filled first so that the checks after the reset prove it emptied them.
  ASSERT_TRUE(driver.fn("runtime_set", {{"batch_phase", 1},
                                        {"skip_killed", {"/c/a.mov"}},
                                        {"batch_jobs", {{{"source", "/c/a.mov"}}}},
                                        {"engine_children", {{"/c/a.mov", 77}}}})
                  .ok);
  ASSERT_TRUE(driver.fn("reset_batch_runtime").ok);
  auto after = driver.fn("runtime_get", {{"fields", {"batch_phase", "running_engines", "skip_killed", "batch_jobs",
                                                     "engine_children", "file_queue_state"}}});
  ASSERT_TRUE(after.ok) << after.error;
  EXPECT_EQ(after.value["batch_phase"], 0);
  EXPECT_EQ(after.value["running_engines"], 0);
  EXPECT_TRUE(after.value["skip_killed"].empty());
  EXPECT_TRUE(after.value["batch_jobs"].empty());
  EXPECT_TRUE(after.value["engine_children"].empty());
  EXPECT_FALSE(after.value["file_queue_state"].empty());  // the skip tables stay until the next start
}

}  // namespace

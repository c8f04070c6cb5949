// The parent side of the portability worker, through the test driver: results, size limits,
// the deadline kill of the whole process group, result files and placeholder refusal.
#include <dirent.h>

#include <fstream>

#include <gtest/gtest.h>

#include "jobfiles/jobfiles_support.h"
#include "support/driver.h"

namespace {

using nlohmann::json;

// Whether any process still has the path among its arguments.
bool process_mentions(const std::string& text) {
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return false;
  bool found = false;
  while (dirent* entry = ::readdir(proc)) {
    std::string name = entry->d_name;
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream cmdline("/proc/" + name + "/cmdline", std::ios::binary);
    std::string args((std::istreambuf_iterator<char>(cmdline)), std::istreambuf_iterator<char>());
    if (args.find(text) != std::string::npos) found = true;
  }
  ::closedir(proc);
  return found;
}

struct WorkerDriver {
  std::string tmp = vltest::fresh_dir("worker-tmp");
  vltest::Driver driver{vltest::DriverOptions{.env = {"TMPDIR=" + tmp}}};
  // The private folder the result files go to.
  std::string private_dir() const { return tmp + "/velloran-" + std::to_string(::getuid()); }
  std::vector<std::string> result_files() const {
    return vltest::names_with_prefix(private_dir(), "velloran-portability-");
  }
  vltest::DriverAnswer run(const std::string& op, const std::string& path, int deadline_ms = 8000) {
    return driver.fn("run_portability_worker", {{"op", op}, {"path", path}, {"deadlineMs", deadline_ms}});
  }
};

TEST(WorkerClient, DigestsAndReadsMatchTheFiles) {
  WorkerDriver w;
  std::string dir = vltest::fresh_dir("worker-files");
  std::string bytes;
  for (int i = 0; i < 100; ++i) bytes += static_cast<char>(i);
  vltest::write_file(dir + "/empty", "");
  vltest::write_file(dir + "/hundred", bytes);
  struct Case {
    std::string op, file, want;
  } cases[] = {
      {"sample", "empty", "af5570f5a181"},
      {"sample", "hundred", "25b8c8250e5e"},
      {"full", "hundred", vl::sha256_hex(bytes)},
      {"full", "empty", vl::sha256_hex("")},
  };
  for (const auto& c : cases) {
    auto answer = w.run(c.op, dir + "/" + c.file);
    ASSERT_TRUE(answer.ok) << c.op << " " << c.file << ": " << answer.error;
    EXPECT_EQ(answer.value["digest"], c.want) << c.op << " " << c.file;
  }
  // "full" agrees with the system's sha256sum.
  auto sum = vltest::run_process("/usr/bin/sha256sum", {dir + "/hundred"});
  EXPECT_EQ(sum.out.substr(0, 64), vl::sha256_hex(bytes));

  auto read = w.run("read", dir + "/hundred");
  ASSERT_TRUE(read.ok) << read.error;
  EXPECT_EQ(read.value["size"], 100);
  EXPECT_EQ(read.value["sha256"], vl::sha256_hex(bytes));

  auto missing = w.run("read", dir + "/missing");
  EXPECT_EQ(missing.error, "read worker failed with exit status 2");
  EXPECT_TRUE(w.result_files().empty());
}

TEST(WorkerClient, TimelineXmlOver64MiBIsReadOnlyAsOwnFile) {
  WorkerDriver w;
  std::string dir = vltest::fresh_dir("worker-xml");
  std::string xml = dir + "/x.fcpxml";
  // One byte over the 64 MiB cap of timeline XML.
  vltest::make_sparse_file(xml, 64LL * 1024 * 1024 + 1);
  auto read = w.run("read", xml);
  EXPECT_EQ(read.error, "read worker failed with exit status 2");
  auto own = w.run("read-own", xml);
  ASSERT_TRUE(own.ok) << own.error;
  EXPECT_EQ(own.value["size"], 64LL * 1024 * 1024 + 1);
  EXPECT_TRUE(w.result_files().empty());
}

TEST(WorkerClient, DeadlineKillsTheWorkersGroupAndLeavesNoResultFile) {
  WorkerDriver w;
  std::string dir = vltest::fresh_dir("worker-deadline");
  std::string big = dir + "/sparse-16g.bin";
  vltest::make_sparse_file(big, 16LL * 1024 * 1024 * 1024);
  auto answer = w.run("full", big, 1000);
  EXPECT_EQ(answer.error, "full timed out after 1s");
  EXPECT_FALSE(process_mentions(big));
  EXPECT_TRUE(w.result_files().empty());
}

// One worker process serving a list gives every item the answer a worker of its own gives: the
// same digests, bytes, failure texts and deadline; a timed-out item's worker is killed with its
// group and the next item gets a fresh one.
TEST(WorkerClient, OneWorkerServesAListWithTheAnswersOfOneWorkerEach) {
  WorkerDriver w;
  std::string dir = vltest::fresh_dir("worker-list");
  std::string bytes;
  for (int i = 0; i < 100; ++i) bytes += static_cast<char>(i);
  vltest::write_file(dir + "/empty", "");
  vltest::write_file(dir + "/hundred", bytes);
  vltest::make_sparse_file(dir + "/x.fcpxml", 64LL * 1024 * 1024 + 1);
  vltest::make_sparse_file(dir + "/sparse-16g.bin", 16LL * 1024 * 1024 * 1024);
  struct Case {
    std::string op, file;
    int deadline_ms;
  } cases[] = {
      {"sample", "empty", 8000},       {"sample", "hundred", 8000},  {"full", "hundred", 8000},
      {"read", "hundred", 8000},       {"read", "missing", 8000},    {"full", "missing", 8000},
      {"read", "x.fcpxml", 8000},      {"read-own", "hundred", 8000}, {"bogus", "hundred", 8000},
      {"full", "sparse-16g.bin", 1000}, {"sample", "hundred", 8000},  {"read-own", "empty", 8000},
  };
  json items = json::array();
  std::vector<vltest::DriverAnswer> alone;
  for (const auto& c : cases) {
    items.push_back({{"op", c.op}, {"path", dir + "/" + c.file}, {"deadlineMs", c.deadline_ms}});
    alone.push_back(w.run(c.op, dir + "/" + c.file, c.deadline_ms));
  }
  auto served = w.driver.fn("run_portability_worker_list", {{"items", items}});
  ASSERT_TRUE(served.ok) << served.error;
  const json& answers = served.value["answers"];
  ASSERT_EQ(answers.size(), std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    if (alone[i].ok) {
      EXPECT_EQ(answers[i], alone[i].value) << c.op << " " << c.file;
    } else {
      EXPECT_EQ(answers[i].value("error", ""), alone[i].error) << c.op << " " << c.file;
    }
  }
  EXPECT_EQ(answers[1]["digest"], "25b8c8250e5e");
  EXPECT_EQ(answers[9]["error"], "full timed out after 1s");
  EXPECT_EQ(answers[4]["error"], "read worker failed with exit status 2");
  // The time-out's worker and nothing else was replaced.
  EXPECT_EQ(served.value["workersStarted"], 2);
  EXPECT_FALSE(process_mentions(dir + "/sparse-16g.bin"));
  EXPECT_TRUE(w.result_files().empty());

  // The same list spread over a pool of workers answers in the list's order.
  auto pooled = w.driver.fn("run_portability_worker_list", {{"items", items}, {"workers", 4}});
  ASSERT_TRUE(pooled.ok) << pooled.error;
  EXPECT_EQ(pooled.value["answers"], answers);
}

// A list run ahead in the background, by the thread's own worker or by several (spares started
// early among them), gives each item the answer the list gives it; an item whose file was
// missing, or changed before its answer was taken, or asked twice, has none to take.
TEST(WorkerClient, AnswersRunAheadAreTheListsAnswers) {
  WorkerDriver w;
  std::string dir = vltest::fresh_dir("worker-ahead");
  json items = json::array();
  for (int i = 0; i < 40; ++i) {
    std::string path = dir + "/f" + std::to_string(i);
    vltest::write_file(path, std::string(1000 + i, static_cast<char>('a' + i % 26)));
    items.push_back({{"op", "sample"}, {"path", path}, {"deadlineMs", 8000}});
  }
  const std::string changed = dir + "/f9";
  items.push_back({{"op", "full"}, {"path", dir + "/f5"}, {"deadlineMs", 8000}});
  items.push_back({{"op", "read"}, {"path", dir + "/f6"}, {"deadlineMs", 8000}});
  items.push_back({{"op", "sample"}, {"path", dir + "/missing"}, {"deadlineMs", 8000}});
  items.push_back({{"op", "bogus"}, {"path", dir + "/f7"}, {"deadlineMs", 8000}});
  items.push_back({{"op", "sample"}, {"path", dir + "/f8"}, {"deadlineMs", 8000}});
  auto listed = w.driver.fn("run_portability_worker_list", {{"items", items}});
  ASSERT_TRUE(listed.ok) << listed.error;
  json expected = listed.value["answers"];
  expected[9] = {{"none", true}};   // changed before it was taken
  expected[42] = {{"none", true}};  // no file to run it on
  expected[44] = {{"none", true}};  // its answer was taken once already
  EXPECT_EQ(listed.value["answers"][43]["error"], "bogus worker failed with exit status 2");

  struct Case {
    int workers, spares;
  } cases[] = {{1, 0}, {3, 0}, {3, 2}, {2, 4}};
  for (const auto& c : cases) {
    auto ahead = w.driver.fn("portability_answers_ahead",
                             {{"items", items}, {"workers", c.workers}, {"spares", c.spares}, {"changed", {changed}}});
    ASSERT_TRUE(ahead.ok) << ahead.error;
    EXPECT_EQ(ahead.value["answers"], expected) << c.workers << " workers, " << c.spares << " spares";
  }
  EXPECT_TRUE(w.result_files().empty());
}

TEST(WorkerClient, PlaceholderIsRefusedBeforeAnyWorkerStarts) {
  WorkerDriver w;
  std::string dir = vltest::fresh_dir("worker-placeholder");
  vltest::write_file(dir + "/clip.mov", "data");
  ASSERT_TRUE(w.driver.fn("set_placeholder_paths", {{"paths", {dir + "/clip.mov"}}}).ok);
  for (const char* op : {"full", "sample", "read"}) {
    auto answer = w.run(op, dir + "/clip.mov");
    EXPECT_EQ(answer.error, "cloud placeholder is not hydrated") << op;
  }
  auto served = w.driver.fn("run_portability_worker_list",
                            {{"items", {{{"op", "sample"}, {"path", dir + "/clip.mov"}, {"deadlineMs", 8000}}}}});
  ASSERT_TRUE(served.ok) << served.error;
  EXPECT_EQ(served.value["answers"][0]["error"], "cloud placeholder is not hydrated");
  EXPECT_EQ(served.value["workersStarted"], 0);
  // No worker ran, so not even the private folder for result files was needed.
  EXPECT_FALSE(vltest::file_exists(w.private_dir()));
}

}  // namespace

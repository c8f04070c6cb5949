// The engine log file, the capacity answer and the memory users of the engine diagnostic.
#include <dirent.h>
#include <sys/stat.h>

#include <fstream>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "batch/engine_capacity.h"
#include "support/driver.h"
#include "support/fixtures.h"

namespace {

using nlohmann::json;

// A file that cannot be opened reads as an empty string, the same as an empty file.
// sys_physical_cores relies on this to pass over processors whose topology files are absent.
std::string read_file(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// True for folders as well as files. A stat that fails for whatever reason, a missing parent
// folder included, counts as absent.
bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

TEST(EnginesLog, AppendsToTheOutputFolderAndReportsFailures) {
  vltest::Driver driver;
  std::string job = vltest::fresh_dir("engines-log-append");
  ::mkdir((job + "/data").c_str(), 0777);

  // No output folder: nothing happens.
  ASSERT_TRUE(driver.fn("append_engines_log", {{"time", "09:00"}, {"line", "ignored"}}).ok);
  EXPECT_FALSE(exists(job + "/data/engines.log"));

  ASSERT_TRUE(driver.fn("runtime_set", {{"output_folder", job}}).ok);
  // Two appends in a row show that the second lands after the first. Each is written as the time,
  // a middle dot, the line and a newline.
  ASSERT_TRUE(driver.fn("append_engines_log", {{"time", "10:00"}, {"line", "engines: running 2 target 8 → 7 (x)"}}).ok);
  ASSERT_TRUE(driver.fn("append_engines_log", {{"time", "10:03"}, {"line", "back-off cancelled: y"}}).ok);
  EXPECT_EQ(read_file(job + "/data/engines.log"),
            "10:00 · engines: running 2 target 8 → 7 (x)\n10:03 · back-off cancelled: y\n");

  // The append never creates the data folder: a failure is one line on standard error.
  std::string bare = vltest::fresh_dir("engines-log-bare");
  // This folder has no data subfolder, unlike the one above. The call still answers ok, so the
  // failure can only be seen on standard error.
  ASSERT_TRUE(driver.fn("runtime_set", {{"output_folder", bare}}).ok);
  ASSERT_TRUE(driver.fn("append_engines_log", {{"time", "10:06"}, {"line", "z"}}).ok);
  EXPECT_TRUE(driver.wait_err("Velloran: cannot append engines.log: "));
  EXPECT_FALSE(exists(bare + "/data/engines.log"));
}

TEST(EnginesLog, EndOfBatchRewriteWithSummary) {
  vltest::Driver driver;
  std::string job = vltest::fresh_dir("engines-log-end");
  ::mkdir((job + "/data").c_str(), 0777);
  {
    // This line is not in the history set below, so its absence from the expected text proves that
    // the end of the batch rewrites the file instead of adding to it. The unnamed stream closes at
    // the end of the statement, which puts the text on disk before the driver is asked for
    // anything.
    std::ofstream(job + "/data/engines.log") << "10:00 · a line whose append went through\n";
  }
  // Only time and line reach the log; cause, from and to leave no trace in the expected text.
  json history = json::array({{{"time", "10:00"}, {"cause", "memory"}, {"line", "engines: running 2 target 8 → 7 (m)"}, {"from", 8}, {"to", 7}},
                              {{"time", "10:02"}, {"cause", "cleared"}, {"line", "back-off cancelled: c"}, {"from", 7}, {"to", 7}}});
  // The summary comes from the completion targets, not from the history: 8, 7, 7 and 6 give min 6,
  // max 8 and mean 28 / 4 = 7.0.
  ASSERT_TRUE(driver.fn("runtime_set", {{"engine_history", history}, {"completion_targets", {8, 7, 7, 6}}}).ok);
  auto summary = driver.fn("batch_engine_log_line", {{"folder", job}});
  ASSERT_TRUE(summary.ok) << summary.error;
  EXPECT_EQ(summary.value, "engines: min 6 · max 8 · mean 7.0");
  EXPECT_EQ(read_file(job + "/data/engines.log"),
            "10:00 · engines: running 2 target 8 → 7 (m)\n10:02 · back-off cancelled: c\n"
            "engines: min 6 · max 8 · mean 7.0\n");
  EXPECT_TRUE(driver.wait_err("Velloran: engines: min 6 · max 8 · mean 7.0\n"));

  // No targets: the summary's fixed values; the data folder is made when missing.
  std::string fresh = vltest::fresh_dir("engines-log-fresh");
  // Emptying the history leaves the summary as the only line of the log. Targets 3 and 4 give a
  // mean of 3.5, shown with one decimal.
  ASSERT_TRUE(driver.fn("runtime_set", {{"engine_history", json::array()}, {"completion_targets", {3, 4}}}).ok);
  EXPECT_EQ(driver.fn("batch_engine_log_line", {{"folder", fresh}}).value, "engines: min 3 · max 4 · mean 3.5");
  // Only the targets change here; the history stays empty from the call before. The file then
  // holds just this second summary, so the first one was replaced.
  ASSERT_TRUE(driver.fn("runtime_set", {{"completion_targets", json::array()}}).ok);
  EXPECT_EQ(driver.fn("batch_engine_log_line", {{"folder", fresh}}).value, "engines: min 1 · max 1 · mean 0.0");
  EXPECT_EQ(read_file(fresh + "/data/engines.log"), "engines: min 1 · max 1 · mean 0.0\n");
}

// The job lies under a folder named Dropbox. With portable paths on, both log calls still answer
// ok but write no file; with them off, the same folder gets its log.
TEST(EnginesLog, SharedCloudJobWithPortablePathsGetsNothing) {
  std::string root = vltest::fresh_dir("engines-log-cloud");
  std::string job = root + "/Dropbox/job";
  ASSERT_EQ(::mkdir((root + "/Dropbox").c_str(), 0777), 0);
  ASSERT_EQ(::mkdir(job.c_str(), 0777), 0);
  ASSERT_EQ(::mkdir((job + "/data").c_str(), 0777), 0);
  // The order matters: both passes share one job folder, and "off" leaves a log behind that would
  // break the check for absence if it ran first.
  for (const char* portable : {"1", "off"}) {
    // The setting travels in the environment handed to the driver at construction, so each value
    // needs a driver of its own.
    vltest::DriverOptions options;
    options.env = {std::string("VL_PORTABLE_PATHS=") + portable};
    vltest::Driver driver(options);
    ASSERT_TRUE(driver.fn("runtime_set", {{"output_folder", job}, {"completion_targets", {2}}}).ok);
    ASSERT_TRUE(driver.fn("append_engines_log", {{"time", "10:00"}, {"line", "l"}}).ok);
    ASSERT_TRUE(driver.fn("batch_engine_log_line", {{"folder", job}}).ok);
    bool on = std::string(portable) == "1";
    EXPECT_EQ(exists(job + "/data/engines.log"), !on) << portable;
    if (!on) {
      // The appended line "l" is gone, because no history was set and the rewrite at the end of
      // the batch keeps only the history and the summary.
      EXPECT_EQ(read_file(job + "/data/engines.log"), "engines: min 2 · max 2 · mean 2.0\n");
    }
  }
}

// The default ceiling is half the cores, rounded down and held between 1 and 8: 15 gives 7, 3
// gives 1, and 64 would give 32 but stops at 8. A count of 0 is answered as one core.
TEST(EngineCapacity, CeilingsFollowTheCoreCount) {
  struct Case {
    unsigned cores;
    unsigned physical, ceiling;
  } cases[] = {{0, 1, 1}, {1, 1, 1}, {2, 2, 1}, {3, 3, 1}, {10, 10, 5}, {15, 15, 7}, {16, 16, 8}, {64, 64, 8}};
  for (const auto& c : cases) {
    // Comparing the dumped text of an ordered object checks the order of the keys as well as their
    // values.
    EXPECT_EQ(vl::engine_capacity_reply(c.cores).dump(),
              nlohmann::ordered_json({{"physicalCores", c.physical}, {"defaultCeiling", c.ceiling}, {"maxCeiling", 8}}).dump())
        << c.cores;
  }
  EXPECT_EQ(vl::engine_capacity_reply(10).dump(), R"({"physicalCores":10,"defaultCeiling":5,"maxCeiling":8})");
}

// Distinct (physical_package_id, core_id) pairs of the processors listed in /sys.
unsigned sys_physical_cores() {
  // Hardware threads of one core share both ids and so collapse into one entry. The package id is
  // needed because core ids can repeat between packages.
  std::set<std::pair<std::string, std::string>> pairs;
  DIR* dir = ::opendir("/sys/devices/system/cpu");
  // The caller asserts a count above 0, so an unreadable folder fails the test there instead of
  // being compared with the command's answer.
  if (!dir) return 0;
  while (dirent* e = ::readdir(dir)) {
    std::string name = e->d_name;
    // Keeps "cpu" followed by digits only, such as cpu0 or cpu12. The size check drops a bare
    // "cpu", and the digit search from index 3 drops names like cpufreq.
    if (name.rfind("cpu", 0) != 0 || name.size() < 4 || name.find_first_not_of("0123456789", 3) != std::string::npos) continue;
    std::string topo = "/sys/devices/system/cpu/" + name + "/topology/";
    std::string package = read_file(topo + "physical_package_id"), core = read_file(topo + "core_id");
    if (!package.empty() && !core.empty()) pairs.insert({package, core});
  }
  ::closedir(dir);
  return static_cast<unsigned>(pairs.size());
}

TEST(EngineCapacity, CommandsOnThisMachine) {
  vltest::Driver driver;
  auto capacity = driver.cmd("engine_capacity");
  ASSERT_TRUE(capacity.ok) << capacity.error;
  unsigned cores = sys_physical_cores();
  ASSERT_GT(cores, 0u);
  // The reply is dumped and parsed back into a plain json value to match the type of the driver's
  // answer, so key order does not count here.
  EXPECT_EQ(capacity.value, json::parse(vl::engine_capacity_reply(cores).dump()));

  auto diagnostic = driver.cmd("engine_diagnostic");
  ASSERT_TRUE(diagnostic.ok) << diagnostic.error;
  EXPECT_EQ(diagnostic.value["lastChange"], "No engine changes this run.");
  const json& processes = diagnostic.value["processes"];
  ASSERT_TRUE(processes.is_array());
  EXPECT_GE(processes.size(), 1u);  // this test and its driver at least
  EXPECT_LE(processes.size(), 5u);
  // Compares neighbours from the second row on: memory must never rise down the list, while equal
  // values may follow each other.
  for (size_t i = 1; i < processes.size(); ++i) EXPECT_GE(processes[i - 1]["gigabytes"], processes[i]["gigabytes"]);

  std::string notice = "Reduced 4 → 3 at 10:00: memory pressure warning; swap flat; CPU idle 40 %.";
  ASSERT_TRUE(driver.fn("runtime_set", {{"last_engine_notice", notice}}).ok);
  EXPECT_EQ(driver.cmd("engine_diagnostic").value["lastChange"], notice);
}

// Each line holds a size in KiB, then a command. Sizes are divided by 1048576 and cut to one
// decimal: 2000000 gives 1.907, shown as 1.9, and 1153433 gives 1.0 where rounding would give 1.1.
// The application's own processes are summed into one row: 1048576 twice plus 524288 makes 2.5.
TEST(EngineDiagnostic, MemoryUsersFromAProcessList) {
  struct Case {
    const char* name;
    // Helpers count as the application's own by name even outside the bundle, but vl-analysisx
    // does not match. Lines without a command, or with a negative, non-numeric or overflowing
    // size, are dropped; leading blanks, a plus sign and a trailing carriage return are accepted.
    std::string text;
    // Rows are ordered by the exact size, not the shown one: in the seven-line case the 7 KiB
    // process takes the fifth place ahead of those with 6 and 5, although each would show as 0.0.
    json processes;
  } cases[] = {
      {"own processes counted as one row",
       "1048576 /Applications/Velloran.app/Contents/MacOS/vl-analysis\n"
       "1048576 /Applications/Velloran.app/Contents/MacOS/vl-analysis\n"
       "524288 /Applications/Velloran.app/Contents/MacOS/velloran\n"
       "2000000 /usr/lib/chromium/<browser>\n",
       {{{"name", "Velloran"}, {"gigabytes", 2.5}}, {{"name", "<browser>"}, {"gigabytes", 1.9}}}},
      {"own names outside the bundle",
       "1048576 /opt/x/vl-analysis-3\n1048576 /opt/x/vl-analysisx\n1048576 /usr/bin/ffprobe\n2097152 ffmpeg-encode\n",
       {{{"name", "Velloran"}, {"gigabytes", 4.0}}, {{"name", "vl-analysisx"}, {"gigabytes", 1.0}}}},
      {"equal memory keeps list order, ours last",
       "1048576 /bin/b\n1048576 /Velloran-tessmark.app/x\n1048576 /bin/a\n",
       {{{"name", "b"}, {"gigabytes", 1.0}}, {{"name", "a"}, {"gigabytes", 1.0}}, {{"name", "Velloran"}, {"gigabytes", 1.0}}}},
      {"unusable lines skipped, gigabytes cut",
       "nowhitespace\nabc /bin/x\n-5 /bin/neg\n99999999999999999999999 /bin/huge\n7   \n"
       "  +1153433  /Applications/Google Chrome.app/Contents/MacOS/Google Chrome \r\n104857 kworker\n/\n",
       {{{"name", "Google Chrome"}, {"gigabytes", 1.0}}, {{"name", "kworker"}, {"gigabytes", 0.0}}}},
      {"only the first five",
       "6 /p/f\n1048576 /p/a\n9437184 /p/b\n5 /p/g\n3145728 /p/c\n7 /p/e\n4194304 /p/d\n",
       {{{"name", "b"}, {"gigabytes", 9.0}}, {{"name", "d"}, {"gigabytes", 4.0}}, {{"name", "c"}, {"gigabytes", 3.0}},
        {{"name", "a"}, {"gigabytes", 1.0}}, {{"name", "e"}, {"gigabytes", 0.0}}}},
      {"a path ending in a slash is its own name", "2097152 /tmp/odd/\n", {{{"name", "/tmp/odd/"}, {"gigabytes", 2.0}}}},
      {"empty", "", json::array()},
  };
  vltest::Driver driver;
  for (const auto& c : cases) {
    auto answer = driver.fn("engine_diagnostic_from_ps", {{"text", c.text}});
    ASSERT_TRUE(answer.ok) << answer.error;
    EXPECT_EQ(answer.value["processes"], c.processes) << c.name;
  }
}

}  // namespace

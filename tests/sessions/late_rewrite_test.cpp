// Rewrites of one job that meet: an originals save that waits for the job lock while the session
// is saved anew (the rows of a batch that just ended) keeps the newer rows, and both its own
// change and the save land; the job reopens with the newest rows.
#include <dirent.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/paths.h"
#include "jobfiles/lock.h"
#include "support/driver.h"
#include "support/fixtures.h"

namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

json row_late_rewrite(const std::string& file, int seq) {
  return json{{"file", file},  {"clip", "clip"}, {"moment", "A"},      {"seq", seq},  {"flag", "ok"},
              {"inS", 1},      {"outS", 2},      {"srcFps", 25},       {"srcDuration", 10}, {"score", 0.5},
              {"confident", true}};
}

json rows_of(const std::vector<std::string>& files, size_t count) {
  json rows = json::array();
  for (size_t i = 0; i < count; ++i) rows.push_back(row_late_rewrite(files[i], static_cast<int>(i) + 1));
  return rows;
}

// Whether the process has the job's lock file open: a writer of it waiting for the lock or
// holding it.
bool has_lock_file_open(pid_t pid, const std::string& lock_path) {
  const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
  DIR* dir = ::opendir(fds.c_str());
  if (dir == nullptr) return false;
  bool open = false;
  while (dirent* entry = ::readdir(dir)) {
    char target[4096];
    ssize_t n = ::readlink((fds + "/" + entry->d_name).c_str(), target, sizeof target - 1);
    if (n > 0 && std::string(target, static_cast<size_t>(n)) == lock_path) open = true;
  }
  ::closedir(dir);
  return open;
}

// Waits (bounded) until the driver is waiting for the job lock.
bool wait_for_lock_waiter(pid_t pid, const std::string& lock_path) {
  const auto limit = Clock::now() + std::chrono::seconds(60);
  while (Clock::now() < limit) {
    if (has_lock_file_open(pid, lock_path)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return false;
}

// The job lock, held as another instance of the app holds it.
std::optional<vl::PortableLockGuard> hold_job(const std::string& job) {
  auto tx = vl::new_transaction_id();
  if (!tx.ok()) return std::nullopt;
  auto held = vl::acquire_portable_lock(job, *tx);
  if (!held.ok()) return std::nullopt;
  return std::optional<vl::PortableLockGuard>(std::move(*held));
}

json session_of(const std::string& job) { return json::parse(vltest::read_file(job + "/data/session.json")); }

json manual_folders(const std::string& job) {
  return json::parse(vltest::read_file(job + "/data/originals.json")).value("manualFolders", json::array());
}

TEST(LateRewrite, AnOriginalsSaveWaitingForTheJobKeepsTheSessionSavedMeanwhile) {
  const std::string parent = vl::canonical_or_given(vltest::fresh_dir("late-rewrite"));
  std::vector<std::string> files;
  for (int i = 0; i < 5; ++i) {
    files.push_back(parent + "/A00" + std::to_string(i) + "_proxy.mov");
    vltest::write_file(files.back(), std::string(200 + i, 'p'));
  }
  for (const char* folder : {"/RAW1", "/RAW2"}) std::filesystem::create_directories(parent + folder);

  vltest::Driver driver;
  auto made = driver.cmd("create_project", {{"parentFolder", parent}, {"projectName", "Shoot"}});
  ASSERT_TRUE(made.ok) << made.error;
  const std::string job = made.value["outputFolder"];
  const std::string lock_path = job + "/.velloran-portable.lock";
  ASSERT_TRUE(driver.fn("runtime_set", {{"working_list", files}}).ok);

  // The bytes a batch end's save writes for four rows, then the job as it was before that batch.
  ASSERT_TRUE(driver.cmd("save_session", {{"outputDir", job}, {"snapshot", {{"rows", rows_of(files, 4)}}}, {"saveSeq", 1}}).ok);
  const std::string four_rows = vltest::read_file(job + "/data/session.json");
  ASSERT_TRUE(driver.cmd("save_session", {{"outputDir", job}, {"snapshot", {{"rows", rows_of(files, 3)}}}, {"saveSeq", 2}}).ok);
  ASSERT_EQ(session_of(job)["rows"].size(), 3u);

  // 1. Another instance holds the job and writes the four-row session while the originals
  // rewrite (the folder chosen in "Link originals") waits for it.
  {
    std::optional<vl::PortableLockGuard> held = hold_job(job);
    ASSERT_TRUE(held);
    auto rewrite = std::async(std::launch::async, [&] {
      return driver.cmd("match_originals", {{"analysedPaths", json::array()}, {"folders", {parent + "/RAW1"}},
                                            {"proxySuffix", ""}, {"outputDir", job}});
    });
    ASSERT_TRUE(wait_for_lock_waiter(driver.pid(), lock_path));
    ASSERT_TRUE(vl::replace_file_synced(job + "/data", job + "/data/session.json", four_rows).ok());
    held.reset();
    auto answer = rewrite.get();
    ASSERT_TRUE(answer.ok) << answer.error;
  }
  EXPECT_EQ(session_of(job)["rows"].size(), 4u);
  EXPECT_EQ(session_of(job)["needsProxies"], json::array());
  EXPECT_EQ(manual_folders(job), json::array({parent + "/RAW1"}));

  // 2. This instance's own session save arrives while the next originals rewrite waits: both land,
  // whichever takes the job first.
  {
    std::optional<vl::PortableLockGuard> held = hold_job(job);
    ASSERT_TRUE(held);
    auto rewrite = std::async(std::launch::async, [&] {
      return driver.cmd("match_originals", {{"analysedPaths", json::array()}, {"folders", {parent + "/RAW2"}},
                                            {"proxySuffix", ""}, {"outputDir", job}});
    });
    ASSERT_TRUE(wait_for_lock_waiter(driver.pid(), lock_path));
    auto save = std::async(std::launch::async, [&] {
      return driver.cmd("save_session", {{"outputDir", job}, {"snapshot", {{"rows", rows_of(files, 5)}}}, {"saveSeq", 3}});
    });
    held.reset();
    auto answer = rewrite.get();
    EXPECT_TRUE(answer.ok) << answer.error;
    auto saved = save.get();
    EXPECT_TRUE(saved.ok) << saved.error;
  }
  EXPECT_EQ(session_of(job)["rows"].size(), 5u);
  EXPECT_EQ(manual_folders(job), json::array({parent + "/RAW1", parent + "/RAW2"}));

  // After a restart the job opens with the newest rows.
  EXPECT_TRUE(driver.fn("wait_identity_refresh", {{"timeoutMs", 60000}}).value["idle"].get<bool>());
  driver.close_and_wait();
  vltest::Driver reopened;
  auto reply = reopened.cmd("reopen_session", {{"path", job}});
  ASSERT_TRUE(reply.ok) << reply.error;
  EXPECT_EQ(reply.value["rows"].size(), 5u);
  EXPECT_TRUE(reopened.fn("wait_identity_refresh", {{"timeoutMs", 60000}}).value["idle"].get<bool>());
}

}  // namespace

// Premiere Pro detection and the headless watchdog.
#include <algorithm>
#include <chrono>
#include <csignal>
#include <mutex>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

#include "panel/window_events.h"
#include "panel/neighbour_fakes.h"
#include "panel/panel.h"
#include "panel/stderr_capture.h"
#include "core/paths.h"
#include "support/fixtures.h"

// The spawned child below is given this, so it runs with the test program's own environment.
extern char** environ;

namespace {

const std::string kPremiere =
    "/Applications/Adobe Premiere Pro 2025/Adobe Premiere Pro 2025.app/Contents/MacOS/Adobe Premiere Pro 2025";

TEST(PremiereDetection, ExecutablePathRule) {
  struct Case {
    std::string path;
    bool premiere;
  };
  // Bundle and executable must both carry the name, in this exact case, after outer white space is
  // trimmed. In the row with two bundles, the first marker makes Other the bundle, so the answer
  // is no although a Premiere Pro bundle follows it.
  const std::vector<Case> cases = {
      {kPremiere, true},
      {"   " + kPremiere, true},
      {kPremiere + "  \n", true},
      {"/Applications/Adobe Premiere Pro.app/Contents/MacOS/Adobe Premiere Pro", true},
      {"Adobe Premiere Pro 2024.app/Contents/MacOS/Adobe Premiere Pro 2024", true},  // no folder before the bundle
      {"/Applications/Adobe Premiere Pro (Beta).app/Contents/MacOS/Adobe Premiere Pro (Beta)", true},
      // Another bundle whose executable carries the name.
      {"/Applications/Other.app/Contents/MacOS/Adobe Premiere Pro", false},
      // An auxiliary program inside the Premiere Pro bundle.
      {"/Applications/Adobe Premiere Pro 2025/Adobe Premiere Pro 2025.app/Contents/MacOS/CEPHtmlEngine", false},
      {"/Applications/Adobe Premiere Pro 2025.app/Contents/MacOS/", false},
      {"Adobe Premiere Pro", false},
      {"/usr/bin/Adobe Premiere Pro", false},
      {"/Applications/Adobe Premiere Pr.app/Contents/MacOS/Adobe Premiere Pro", false},
      {"/Applications/adobe premiere pro.app/Contents/MacOS/adobe premiere pro", false},
      // Only the first marker counts.
      {"/x/Other.app/Contents/MacOS/y/Adobe Premiere Pro.app/Contents/MacOS/Adobe Premiere Pro", false},
      {"", false},
  };
  // The quotes around the path make leading and trailing white space visible in a failure message.
  for (const auto& c : cases) EXPECT_EQ(vl::is_premiere_executable(c.path), c.premiere) << "'" << c.path << "'";
}

TEST(PremiereDetection, AnswersFromTheProcessList) {
  vltest::FakeApp fake;
  // An answer of nullopt stands for a process list that could not be read. It must count as
  // running, or a passing read error would look to the watchdog like Premiere having quit.
  fake.processes.answers = {std::nullopt};
  EXPECT_TRUE(vl::premiere_is_running(fake.app)) << "an unreadable list counts as running";
  fake.processes.answers = {std::vector<std::string>{}};
  EXPECT_FALSE(vl::premiere_is_running(fake.app));
  fake.processes.answers = {std::vector<std::string>{"/usr/bin/bash", "/usr/lib/firefox/firefox"}};
  EXPECT_FALSE(vl::premiere_is_running(fake.app));
  fake.processes.answers = {std::vector<std::string>{"/usr/bin/bash", kPremiere, "/usr/bin/sleep"}};
  EXPECT_TRUE(vl::premiere_is_running(fake.app));
}

// A copy of sleep installed where Premiere Pro lives, running in a process group of its own.
class FakePremiereProcess : public ::testing::Test {
 protected:
  // Starts a real process whose executable path passes the detection rule, so that the system's
  // own process list can be tested without Premiere Pro.
  void SetUp() override {
    std::string root = vltest::fresh_dir("premiere");
    std::string macos = root + "/Adobe Premiere Pro 2025/Adobe Premiere Pro 2025.app/Contents/MacOS";
    ASSERT_EQ(vltest::run_process("mkdir", {"-p", macos}).status, 0);
    exe_ = macos + "/Adobe Premiere Pro 2025";
    ASSERT_EQ(vltest::run_process("cp", {"/bin/sleep", exe_}).status, 0);

    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    // Group 0 makes the child the leader of a new group numbered by its own pid. TearDown can then
    // signal the group without reaching the test program.
    posix_spawnattr_setpgroup(&attr, 0);
    // posix_spawn takes pointers to writable characters, so the arguments are kept in local
    // strings that outlive the call. The 300 seconds also bound how long the child lives if
    // TearDown does not get to run.
    std::string arg0 = exe_, arg1 = "300";
    char* argv[] = {arg0.data(), arg1.data(), nullptr};
    int rc = posix_spawn(&pid_, exe_.c_str(), nullptr, &attr, argv, environ);
    // Released before the check, because a failed ASSERT returns from SetUp at once.
    posix_spawnattr_destroy(&attr);
    ASSERT_EQ(rc, 0);
  }
  void TearDown() override {
    // TearDown runs even when SetUp failed before the spawn. The pid is then still -1, and kill
    // with -1 would signal every process the user may signal.
    if (pid_ <= 0) return;
    pid_t group = ::getpgid(pid_);
    // Only the child's own group, never ours or a system one.
    if (group > 1 && group != ::getpgrp()) ::kill(-group, SIGKILL);
    else ::kill(pid_, SIGKILL);
    // Waiting collects the killed child, which would otherwise stay behind as a zombie.
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  std::string exe_;
  pid_t pid_ = -1;
};

TEST_F(FakePremiereProcess, SeenInTheSystemProcessList) {
  // The process list gives resolved paths, so the expected one is resolved too, in case the test
  // folder lies behind a link.
  auto canonical = vl::canonical_path(exe_);
  ASSERT_TRUE(canonical) << canonical.error();
  // The child shows its new executable once exec has happened.
  const bool found = vltest::eventually([&] {
    auto paths = vl::platform::system_processes().executable_paths();
    EXPECT_TRUE(paths);
    return paths && std::find(paths->begin(), paths->end(), *canonical) != paths->end();
  });
  ASSERT_TRUE(found) << *canonical;

  vltest::FakeApp fake;
  // Swaps the fake list for the system's own, so the whole path from listing to detection runs on
  // the real child.
  fake.app.platform.processes = &vl::platform::system_processes();
  EXPECT_TRUE(vl::premiere_is_running(fake.app));
}

// Sets the two window flags for a test and puts them back afterwards.
class WindowFlags {
 public:
  // The flags are global to the program. The old values are read in the initialiser list, before
  // the body overwrites them.
  WindowFlags(bool headless, bool shown) : headless_(vl::headless_mode.load()), shown_(vl::main_window_shown.load()) {
    vl::headless_mode = headless;
    vl::main_window_shown = shown;
  }
  ~WindowFlags() {
    vl::headless_mode = headless_;
    vl::main_window_shown = shown_;
  }

 private:
  bool headless_, shown_;
};

// Feeds a row's process lists to the watchdog step one by one and notes the first check that
// answers quit. A quit needs Premiere seen once, then two misses in a row, while headless, with no
// window shown and no work under way.
TEST(PremiereWatchdog, QuitsOnlyAfterTwoMissesOnceSeenWhileHeadlessAndIdle) {
  using List = std::optional<std::vector<std::string>>;
  const List with = std::vector<std::string>{"/bin/bash", kPremiere};
  const List without = std::vector<std::string>{"/bin/bash"};
  const List unreadable = std::nullopt;
  struct Case {
    const char* name;
    std::vector<List> lists;  // one per check
    bool headless = true;
    bool shown = false;
    int engines = 0;
    bool batch_job = false;
    int quit_at;  // 1-based check that answers quit, 0: none
  };
  // In "one miss then seen again" the sighting at check 3 clears the miss of check 2, so the
  // misses at 4 and 5 make the quit. In the unreadable row, checks 2 and 3 count as sightings,
  // which leaves a single miss at the end.
  const std::vector<Case> cases = {
      {"seen then two misses", {with, without, without}, true, false, 0, false, 3},
      {"two misses right away", {without, without, without, with}, true, false, 0, false, 0},
      {"one miss then seen again", {with, without, with, without, without}, true, false, 0, false, 5},
      {"unreadable list counts as running", {with, unreadable, unreadable, without}, true, false, 0, false, 0},
      {"not headless", {with, without, without, without}, false, false, 0, false, 0},
      {"window shown", {with, without, without, without}, true, true, 0, false, 0},
      {"engine running", {with, without, without, without}, true, false, 1, false, 0},
      {"clip task in flight", {with, without, without, without}, true, false, 0, true, 0},
  };
  for (const auto& c : cases) {
    WindowFlags flags(c.headless, c.shown);
    vltest::FakeApp fake;
    fake.processes.answers.assign(c.lists.begin(), c.lists.end());
    fake.app.state->running_engines = c.engines;
    if (c.batch_job) fake.app.state->batch_jobs.value.insert(vl::RunningKey{"/clips/a.mp4", std::nullopt});
    vl::PremiereWatch watch;
    int quit_at = 0;
    for (size_t i = 0; i < c.lists.size(); ++i) {
      // The step goes on being called after a quit, so each list is used, but the first answer is
      // the one kept.
      if (vl::premiere_watch_step(fake.app, watch) && quit_at == 0) quit_at = static_cast<int>(i + 1);
    }
    EXPECT_EQ(quit_at, c.quit_at) << c.name;
  }
}

TEST(PremiereWatchdog, BusyBatchHoldsTheQuitUntilItEnds) {
  WindowFlags flags(true, false);
  vltest::FakeApp fake;
  // Two answers serve five checks: one sighting, then the empty list for all the rest.
  fake.processes.answers = {std::vector<std::string>{kPremiere}, std::vector<std::string>{}};
  fake.app.state->running_engines = 1;
  vl::PremiereWatch watch;
  for (int i = 0; i < 4; ++i) EXPECT_FALSE(vl::premiere_watch_step(fake.app, watch));
  fake.app.state->running_engines = 0;
  // The quit comes at the first idle check, not two checks later, so the misses seen while the
  // engine ran must have been counted.
  EXPECT_TRUE(vl::premiere_watch_step(fake.app, watch));
}

TEST(PremiereWatchdog, ThreadPostsAnExitRequestAfterPremiereQuits) {
  WindowFlags flags(true, false);
  // The watchdog thread never returns (it waits for the main loop to end the process), so its
  // app lives for the rest of the test program.
  auto* fake = new vltest::FakeApp;
  auto* desktop = new vltest::PostRecordingDesktop;
  fake->app.platform.desktop = desktop;
  fake->processes.answers = {std::vector<std::string>{kPremiere}, std::vector<std::string>{}};

  // The capture starts before the thread does, so the line the thread writes cannot slip past it.
  vltest::StderrCapture capture;
  // std::thread copies its arguments, so std::ref is needed for the watchdog to work on this very
  // app.
  std::thread(vl::headless_premiere_watchdog, std::ref(fake->app)).detach();
  {
    std::unique_lock<std::mutex> lock(desktop->mutex);
    // The predicate also covers a post made before the wait begins. The 60 seconds are real time
    // and just a limit, as the watchdog's sleeps are counted by the fake clock.
    desktop->posted_cv.wait_for(lock, std::chrono::seconds(60), [&] { return desktop->posts > 0; });
    EXPECT_EQ(desktop->posts, 1);
  }
  capture.restore();
  EXPECT_EQ(fake->clock.sleeps.load(), 3) << "one check per 5-second sleep: seen, missed, missed";
  // The fake clock starts at 1000000, so three sleeps of 5000 ms end at 1015000.
  EXPECT_EQ(fake->clock.now.load(), 1000000 + 3 * 5000);
  EXPECT_EQ(capture.text(), "Velloran: Premiere quit, closing headless app\n");
}

}  // namespace

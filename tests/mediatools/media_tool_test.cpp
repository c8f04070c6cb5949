// The media-tool runner with real children, and stopping process groups.
#include <dirent.h>
#include <sys/stat.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "core/media_tool.h"
#include "support/driver.h"
#include "support/fixtures.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Turns an allowance into the absolute deadline the runner takes, so a negative allowance gives a
// deadline that has already passed.
vl::MediaToolResult run(const std::string& program, std::vector<std::string> args, Clock::duration allowance,
                        size_t cap = 1 << 20) {
  return vl::run_media_tool({program, std::move(args)}, Clock::now() + allowance, cap);
}

// Runs a script through the shell, which lets a test build background children, redirections and
// exit codes in one line.
vl::MediaToolResult sh(const std::string& script, Clock::duration allowance = 20s, size_t cap = 1 << 20) {
  return run("/bin/sh", {"-c", script}, allowance, cap);
}

// Whether any process runs with exactly these arguments (visible in our /proc).
bool process_running(const std::vector<std::string>& argv) {
  std::string wanted;
  // In /proc/<pid>/cmdline each argument ends with a NUL byte, so the wanted text is built the
  // same way and compared whole. A sleep with another duration cannot match.
  for (const auto& a : argv) wanted += a + '\0';
  DIR* proc = opendir("/proc");
  bool found = false;
  while (dirent* e = readdir(proc)) {
    // Process folders are named by their number; this passes over entries such as "self" and
    // "meminfo".
    if (e->d_name[0] < '1' || e->d_name[0] > '9') continue;
    std::string cmdline = vltest::read_file(std::string("/proc/") + e->d_name + "/cmdline");
    std::string status = vltest::read_file(std::string("/proc/") + e->d_name + "/status");
    // State Z is a process that has ended but has not been reaped yet, which does not count as
    // running.
    if (cmdline == wanted && status.find("State:\tZ") == std::string::npos) found = true;
  }
  closedir(proc);
  return found;
}

// Waits about 10 seconds at most (1000 times 10 ms). It waits for content and not for the file,
// because the shell creates the file for the redirection before echo writes the pid into it.
bool wait_for_file(const std::string& path) {
  for (int i = 0; i < 1000; ++i) {
    if (!vltest::read_file(path).empty()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

TEST(MediaToolRunner, KeepsOutputWithinItsCaps) {
  struct Case {
    std::string script;
    size_t cap;
    size_t out_len, err_len;
    bool out_cut, err_cut;
    int exit_code;
  };
  // Truncated means bytes were dropped, not that the cap was reached: 1000 bytes under a cap of
  // 1000 are whole, and a cap of 0 is cut only if something was written. The cap argument covers
  // stdout alone; stderr stops at 262144 bytes even where the cap is 16.
  const Case cases[] = {
      {"head -c 3000000 /dev/zero", 1048576, 1048576, 0, true, false, 0},
      {"head -c 1000 /dev/zero", 1000, 1000, 0, false, false, 0},
      {"head -c 10 /dev/zero", 0, 0, 0, true, false, 0},
      {"true", 0, 0, 0, false, false, 0},
      {"head -c 300000 /dev/zero >&2; exit 3", 16, 0, 262144, false, true, 3},
      // Both pipes far past their caps: the child is never blocked.
      {"head -c 5000000 /dev/zero; head -c 5000000 /dev/zero >&2; echo done >&2", 10, 10, 262144, true, true, 0},
  };
  for (const auto& c : cases) {
    auto out = sh(c.script, 20s, c.cap);
    ASSERT_TRUE(out.ok()) << c.script << ": " << out.error().message;
    EXPECT_EQ(out->stdout_bytes.size(), c.out_len) << c.script;
    EXPECT_EQ(out->stderr_bytes.size(), c.err_len) << c.script;
    EXPECT_EQ(out->stdout_truncated, c.out_cut) << c.script;
    EXPECT_EQ(out->stderr_truncated, c.err_cut) << c.script;
    // A tool that exits with 3 is still a successful run; the caller has to read the wait status
    // to learn how the tool ended.
    ASSERT_TRUE(WIFEXITED(out->wait_status)) << c.script;
    EXPECT_EQ(WEXITSTATUS(out->wait_status), c.exit_code) << c.script;
  }
  // The doubled backslash leaves \n for the shell's printf to turn into a line break.
  auto text = sh("printf 'a\\nb'; printf err >&2");
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(text->stdout_bytes, "a\nb");
  EXPECT_EQ(text->stderr_bytes, "err");
}

TEST(MediaToolRunner, DeadlineKillsTheWholeGroup) {
  struct Case {
    const char* name;
    std::string script;
    std::vector<std::vector<std::string>> leftovers;
  };
  // The exec makes the second sleep take the shell's place as the runner's own child, while the
  // first stays in the background of the same group. The odd durations make each command line
  // unique, so that it can be found in /proc.
  const Case cases[] = {
      {"child outlives the deadline", "sleep 316.25 & exec sleep 316.5", {{"sleep", "316.25"}, {"sleep", "316.5"}}},
      // The child ends at once but a process of its group keeps the pipes open.
      {"grandchild holds the output", "sleep 317.75 & exit 0", {{"sleep", "317.75"}}},
  };
  for (const auto& c : cases) {
    auto start = Clock::now();
    auto out = sh(c.script, 500ms);
    auto took = Clock::now() - start;
    ASSERT_FALSE(out.ok()) << c.name;
    EXPECT_EQ(out.error().message, "Media tool deadline exceeded.") << c.name;
    EXPECT_EQ(out.error().status, 408) << c.name;
    // The sleeps would last over five minutes, so an early return shows that the runner waited for
    // neither the child nor the holder of the pipe.
    EXPECT_LT(took, 2s) << c.name;
    for (const auto& argv : c.leftovers) EXPECT_FALSE(process_running(argv)) << c.name << ": " << argv[1];
  }
}

// A process that left the group (a new session) keeps the output pipe: the run still ends
// shortly after its deadline instead of waiting for that process.
TEST(MediaToolRunner, HolderOutsideTheGroupDoesNotHoldTheRunUp) {
  auto start = Clock::now();
  // The setsid puts the sleep out of reach of a signal to the group. It ends after 6 seconds, so a
  // return within 5 shows that the run did not wait for the pipe to close.
  auto out = sh("setsid sleep 6 & exit 0", 300ms);
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error().status, 408);
  EXPECT_LT(Clock::now() - start, 5s);
}

TEST(MediaToolRunner, DeadlineAlreadyPassedAndStartFailures) {
  // Even a script that would end at once gets 408 when the deadline has passed before the start.
  for (const std::string script : {"exit 0", "sleep 5"}) {
    auto start = Clock::now();
    auto out = sh(script, -1s);
    ASSERT_FALSE(out.ok()) << script;
    EXPECT_EQ(out.error().status, 408) << script;
    EXPECT_LT(Clock::now() - start, 2s) << script;
  }
  // A program that cannot be started is reported as 500 with the system's reason, apart from the
  // 408 of a deadline.
  auto missing = run("/nonexistent/vl-probe", {}, 5s);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message, "Media tool failed to start: No such file or directory");
  EXPECT_EQ(missing.error().status, 500);
  std::string data = vltest::fresh_dir("not-a-program") + "/data";
  vltest::write_file(data, "data");
  // Without any execute bit the start is refused even for root, so the result does not depend on
  // who runs the test.
  ASSERT_EQ(chmod(data.c_str(), 0644), 0);
  auto not_a_program = run(data, {}, 5s);
  ASSERT_FALSE(not_a_program.ok());
  EXPECT_EQ(not_a_program.error().message, "Media tool failed to start: Permission denied");
}

TEST(MediaToolRunner, ChildrenDoNotReadOurInputAndRunsProceedTogether) {
  std::vector<std::future<vl::MediaToolResult>> runs;
  for (int i = 0; i < 4; ++i) {
    // The launch policy forces a thread for each run; with the default policy a run could wait
    // until get() is called. The number i is copied because the loop moves on while the threads
    // work.
    runs.push_back(std::async(std::launch::async, [i] {
      return sh("cat; echo run" + std::to_string(i) + "; sleep 0.3", 10s);  // stdin is /dev/null: cat ends at once
    }));
  }
  auto start = Clock::now();
  for (int i = 0; i < 4; ++i) {
    auto out = runs[i].get();
    ASSERT_TRUE(out.ok()) << out.error().message;
    EXPECT_EQ(out->stdout_bytes, "run" + std::to_string(i) + "\n");
  }
  EXPECT_LT(Clock::now() - start, 5s);
}

// Ends a running tool from another thread and checks that its whole group goes and that the runner
// reports the signal as a normal result.
TEST(KillProcessGroup, EndsATargetGroup) {
  std::string pid_file = vltest::fresh_dir("kill-target") + "/pid";
  // The lambda refers to pid_file, which is declared first and so outlives the future. The
  // future's destructor waits for the run, even when an ASSERT leaves the test early.
  auto target = std::async(std::launch::async, [&] {
    // $$ is the shell's own pid, and exec keeps it, so the file names the runner's direct child.
    return sh("echo $$ > " + pid_file + "; sleep 318.25 & exec sleep 318.5", 20s);
  });
  ASSERT_TRUE(wait_for_file(pid_file));
  pid_t pid = std::stoi(vltest::read_file(pid_file));
  ASSERT_EQ(getpgid(pid), pid) << "the runner starts each child as a group leader";
  vl::kill_process_group(pid);
  auto out = target.get();
  // Ended by SIGTERM well before its deadline: the background sleep no longer held the pipe.
  ASSERT_TRUE(out.ok()) << out.error().message;
  ASSERT_TRUE(WIFSIGNALED(out->wait_status));
  EXPECT_EQ(WTERMSIG(out->wait_status), SIGTERM);
  EXPECT_FALSE(process_running({"sleep", "318.25"}));
  // A group that no longer exists: nothing happens, nothing is reported.
  vl::kill_process_group(pid);
}

// Tries the same unshare options the guard test uses for its driver, as they may need privileges
// or kernel support.
bool pid_namespaces_available() {
  return vltest::run_process("unshare", {"--pid", "--fork", "--mount-proc", "true"}).status == 0;
}

// The guard cases run only inside a pid namespace of their own: there a faulty guard could at
// worst end the namespace's processes, never the machine's.
TEST(KillProcessGroup, GuardInsideAPidNamespace) {
  if (!pid_namespaces_available()) GTEST_SKIP() << "unshare --pid --fork --mount-proc is not available here";
  vltest::DriverOptions options;
  options.launcher = {"unshare", "--pid", "--fork", "--mount-proc"};
  vltest::Driver driver(options);
  std::string dir = vltest::fresh_dir("pidns");

  // A sentinel in a group of its own: it must run to its natural end.
  std::thread sentinel_thread;
  vltest::DriverAnswer sentinel;
  // The thread keeps this call open while the main thread sends others through the same driver.
  // The answer is written in the thread, so it may be read only after the join.
  sentinel_thread = std::thread([&] {
    sentinel = driver.fn("run_media_tool", {{"program", "/bin/sleep"}, {"args", {"2.0625"}}, {"deadlineMs", 30000}, {"stdoutCap", 1024}});
  });
  // The guards are tried while the sentinel runs.
  if (!vltest::eventually([] { return process_running({"/bin/sleep", "2.0625"}); })) {
    // The thread has to be joined before FAIL leaves the test, since destroying a joinable
    // std::thread ends the whole program.
    sentinel_thread.join();
    FAIL() << "the sentinel never started: " << sentinel.error;
  }
  // For kill(), 0 means the caller's own group and -1 every process it may signal; pid 1 turned
  // into a group target also becomes -1. None of the three may send a signal, and the call answers
  // null without an error.
  for (int pid : {0, 1, -1}) {
    auto answer = driver.fn("kill_process_group", {{"pid", pid}});
    ASSERT_TRUE(answer.ok) << pid << ": " << answer.error;
    EXPECT_TRUE(answer.value.is_null());
  }
  sentinel_thread.join();
  ASSERT_TRUE(sentinel.ok) << sentinel.error;
  // Status 0 is a normal exit with code 0. A signal that reached the sentinel would have left its
  // number here.
  EXPECT_EQ(sentinel.value["waitStatus"], 0) << sentinel.value.dump();

  // A target group: it ends whole, long before its deadline.
  std::string pid_file = dir + "/pid";
  vltest::DriverAnswer target;
  std::thread target_thread([&] {
    target = driver.fn("run_media_tool", {{"program", "/bin/sh"},
                                          {"args", {"-c", "echo $$ > " + pid_file + "; sleep 318.75 & exec sleep 319"}},
                                          {"deadlineMs", 30000},
                                          {"stdoutCap", 1024}});
  });
  ASSERT_TRUE(wait_for_file(pid_file));
  auto start = Clock::now();
  // The shell wrote its pid as numbered inside the namespace, and the driver lives in the same
  // one, so the number is valid there. Outside the namespace it could belong to some other
  // process.
  auto killed = driver.fn("kill_process_group", {{"pid", std::stoi(vltest::read_file(pid_file))}});
  target_thread.join();
  EXPECT_TRUE(killed.ok) << killed.error;
  ASSERT_TRUE(target.ok) << target.error;
  // A run that hit its deadline has message and status in place of waitStatus, so this tells the
  // two outcomes apart.
  ASSERT_TRUE(target.value.contains("waitStatus")) << target.value.dump();
  // For a process ended by a signal without a core dump, the raw wait status is the signal's
  // number.
  EXPECT_EQ(target.value["waitStatus"], SIGTERM) << target.value.dump();
  EXPECT_LT(Clock::now() - start, 10s);
}

TEST(MediaToolRunner, DriverAnswers) {
  vltest::Driver driver;
  auto start = Clock::now();
  auto late = driver.fn("run_media_tool", {{"program", "/bin/sh"},
                                          {"args", {"-c", "sleep 317.25 & exec sleep 317.5"}},
                                          {"deadlineMs", 500},
                                          {"stdoutCap", 1024}});
  EXPECT_LT(Clock::now() - start, 2s);
  ASSERT_TRUE(late.ok) << late.error;
  // The driver call itself succeeds; the runner's error arrives as its value, with the message and
  // the status.
  EXPECT_EQ(late.value, (nlohmann::json{{"message", "Media tool deadline exceeded."}, {"status", 408}}));
  EXPECT_FALSE(process_running({"sleep", "317.25"}));
  EXPECT_FALSE(process_running({"sleep", "317.5"}));

  auto capped = driver.fn("run_media_tool", {{"program", "/usr/bin/head"},
                                            {"args", {"-c", "3000000", "/dev/zero"}},
                                            {"deadlineMs", 20000},
                                            {"stdoutCap", 1048576}});
  ASSERT_TRUE(capped.ok) << capped.error;
  // The driver gives lengths instead of the bytes themselves: 1048576 kept of the 3000000 written.
  EXPECT_EQ(capped.value["stdoutLen"], 1048576);
  EXPECT_EQ(capped.value["stdoutTruncated"], true);
  // The output past the cap is still read and dropped, so head finishes normally instead of
  // blocking or dying on a closed pipe.
  EXPECT_EQ(capped.value["waitStatus"], 0);
  EXPECT_EQ(capped.value["stderrLen"], 0);
}

}  // namespace

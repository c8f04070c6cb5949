// Programs started directly: captured runs, streams joined as asked, groups and environment.
#include "base/process.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>

#include "base/files.h"
#include "base/text.h"

namespace vl {
namespace {

TEST(RunTool, CapturesBothStreamsAndExitCode) {
  auto r = run_tool("/bin/sh", {"-c", "printf out; printf err >&2; exit 3"});
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->stdout_bytes, "out");
  EXPECT_EQ(r->stderr_bytes, "err");
  EXPECT_TRUE(r->exited_normally);
  EXPECT_EQ(r->exit_code, 3);
  EXPECT_FALSE(r->success());
}

// Each stream is larger than a default Linux pipe buffer of 64 KiB, and stderr is filled first. A
// parent that read stdout to its end before touching stderr would wait forever, with the child
// stuck in its write.
TEST(RunTool, LargeOutputsOnBothPipesDoNotBlock) {
  auto r = run_tool("/bin/sh", {"-c", "head -c 300000 /dev/zero >&2; head -c 300000 /dev/zero"});
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->stdout_bytes.size(), 300000u);
  EXPECT_EQ(r->stderr_bytes.size(), 300000u);
}

// A program that cannot be executed gives an error result with the system's reason, not a result
// with an exit code.
TEST(RunTool, MissingProgramIsAStartFailure) {
  auto r = run_tool("/nonexistent/prog", {});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "/nonexistent/prog failed to start: No such file or directory");
}

TEST(RunTool, ChildGetsDefaultSigpipeEvenWhenWeIgnoreIt) {
  // Ignored signals stay ignored across exec, so without a reset in the child this setting would
  // show up in its mask.
  auto old = std::signal(SIGPIPE, SIG_IGN);
  auto r = run_tool("/bin/sh", {"-c", "grep SigIgn /proc/self/status"});
  // Restored before the first assertion, so a failure cannot leave the test process ignoring
  // SIGPIPE.
  std::signal(SIGPIPE, old);
  ASSERT_TRUE(r.ok()) << r.error();
  // SIGPIPE is signal 13: bit 0x1000 of the ignored mask must be clear.
  std::string mask = r->stdout_bytes.substr(r->stdout_bytes.find(':') + 1);
  unsigned long long bits = std::stoull(mask, nullptr, 16);
  EXPECT_EQ(bits & 0x1000ull, 0ull) << r->stdout_bytes;
}

TEST(SpawnTool, JoinsTheGivenStreamsAndNullForTheRest) {
  int in[2], out[2];
  // Close-on-exec keeps in[1] out of the child. If cat held that write end itself, it would never
  // see the end of its input.
  ASSERT_EQ(pipe2(in, O_CLOEXEC), 0);
  ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
  // cat copies its stdin to stdout; stderr goes to /dev/null, so the message never arrives.
  auto pid = spawn_tool("/bin/sh", {"-c", "echo gone >&2; cat"}, {in[0], out[1], -1});
  ::close(in[0]);
  ::close(out[1]);
  ASSERT_TRUE(pid.ok()) << pid.error();
  EXPECT_TRUE(write_all_fd(in[1], "piped"));
  ::close(in[1]);
  // Ends only once every write end of the pipe is closed. The parent has closed its copy, and cat
  // exits after its own input ended.
  EXPECT_EQ(read_to_end(out[0]), "piped");
  ::close(out[0]);
  int status = 0;
  ASSERT_TRUE(wait_child(*pid, status));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST(SpawnTool, NewProcessGroupAndExtraEnvironment) {
  ::setenv("VL_SPAWN_KEEP", "kept", 1);
  ::setenv("VL_SPAWN_SWAP", "old", 1);
  int out[2];
  ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
  SpawnOptions options;
  options.new_process_group = true;
  // Covers three outcomes: one variable inherited, one replaced and one added.
  options.extra_env = {"VL_SPAWN_SWAP=new", "VL_SPAWN_ADDED=yes"};
  // The shell prints its own pid and group id, then the three variables.
  auto pid = spawn_tool("/bin/sh",
                        {"-c", "echo $$ $(ps -o pgid= -p $$); "
                               "echo $VL_SPAWN_KEEP $VL_SPAWN_SWAP $VL_SPAWN_ADDED"},
                        {-1, out[1], -1}, options);
  ::close(out[1]);
  ASSERT_TRUE(pid.ok()) << pid.error();
  std::string text = read_to_end(out[0]);
  ::close(out[0]);
  int status = 0;
  ASSERT_TRUE(wait_child(*pid, status));
  ::unsetenv("VL_SPAWN_KEEP");
  ::unsetenv("VL_SPAWN_SWAP");
  auto lines = split_at(text, '\n');
  // The text ends in a newline, so splitting gives an extra empty piece after the two lines.
  ASSERT_GE(lines.size(), 2u) << text;
  // The leader of a new process group has a group id equal to its pid, so the same number is
  // expected twice.
  std::string want = std::to_string(*pid);
  EXPECT_EQ(std::string(lines[0]), want + " " + want);
  EXPECT_EQ(std::string(lines[1]), "kept new yes");
}

}  // namespace
}  // namespace vl

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include "base/privtmp.h"
#include "base/files.h"
#include "base/process.h"
#include "base/text.h"
#include "base/writer.h"
#include "support/fixtures.h"
#include "media/tools.h"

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

TEST(RunTool, LargeOutputsOnBothPipesDoNotBlock) {
  auto r = run_tool("/bin/sh", {"-c", "head -c 300000 /dev/zero >&2; head -c 300000 /dev/zero"});
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->stdout_bytes.size(), 300000u);
  EXPECT_EQ(r->stderr_bytes.size(), 300000u);
}

TEST(RunTool, MissingProgramIsAStartFailure) {
  auto r = run_tool("/nonexistent/prog", {});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "/nonexistent/prog failed to start: No such file or directory");
}

TEST(DefaultCacheDir, IsInsideThePrivateFolderWithA22CharacterName) {
  std::string dir = default_cache_dir();
  EXPECT_EQ(base_name(dir).size(), 22u);
  EXPECT_EQ(dir, join_path({private_temp_dir(), base_name(dir)}));
  struct stat st;
  ASSERT_EQ(::lstat(private_temp_dir().c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(st.st_uid, ::getuid());
}

TEST(ParseJsonLines, SkipsBlankBrokenNullAndFalse) {
  std::vector<std::string_view> lines = {"{\"a\":1}", "", "  ", "null", "false", "0", "{not json"};
  auto values = parse_json_lines(lines);
  ASSERT_EQ(values.size(), 2u);
  EXPECT_TRUE(values[0].is_object());
  ASSERT_NE(values[0].get("a"), nullptr);
  EXPECT_EQ(values[0].get("a")->number, 1);
  EXPECT_TRUE(values[1].is_number());
  EXPECT_EQ(values[1].number, 0);
}

TEST(RunTool, ChildGetsDefaultSigpipeEvenWhenWeIgnoreIt) {
  auto old = std::signal(SIGPIPE, SIG_IGN);
  auto r = run_tool("/bin/sh", {"-c", "grep SigIgn /proc/self/status"});
  std::signal(SIGPIPE, old);
  ASSERT_TRUE(r.ok()) << r.error();
  // SIGPIPE is signal 13: bit 0x1000 of the ignored mask must be clear.
  std::string mask = r->stdout_bytes.substr(r->stdout_bytes.find(':') + 1);
  unsigned long long bits = std::stoull(mask, nullptr, 16);
  EXPECT_EQ(bits & 0x1000ull, 0ull) << r->stdout_bytes;
}

TEST(PrintLine, OneLinePerCall) {
  StringWriter w;
  print_line(w, "a");
  print_line(w, "");
  EXPECT_EQ(w.text, "a\n\n");
  EXPECT_EQ(repeat_zero(3), "000");
  EXPECT_EQ(join_texts({"a", "b"}, ", "), "a, b");
  EXPECT_TRUE(contains_text("vidstab", "dst"));
}

TEST(SpawnTool, JoinsTheGivenStreamsAndNullForTheRest) {
  int in[2], out[2];
  ASSERT_EQ(pipe2(in, O_CLOEXEC), 0);
  ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
  // cat copies its stdin to stdout; stderr goes to /dev/null, so the message never arrives.
  auto pid = spawn_tool("/bin/sh", {"-c", "echo gone >&2; cat"}, {in[0], out[1], -1});
  ::close(in[0]);
  ::close(out[1]);
  ASSERT_TRUE(pid.ok()) << pid.error();
  EXPECT_TRUE(write_all_fd(in[1], "piped"));
  ::close(in[1]);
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
  ASSERT_GE(lines.size(), 2u) << text;
  std::string want = std::to_string(*pid);
  EXPECT_EQ(std::string(lines[0]), want + " " + want);
  EXPECT_EQ(std::string(lines[1]), "kept new yes");
}

TEST(ReadRegularFile, CapsSizeAndFollowsLinksOnlyWhenAsked) {
  std::string dir = vltest::fresh_dir("tools-read");
  vltest::write_file(dir + "/f", "data");
  ASSERT_EQ(::symlink((dir + "/f").c_str(), (dir + "/link").c_str()), 0);
  ASSERT_EQ(::mkfifo((dir + "/fifo").c_str(), 0600), 0);
  EXPECT_EQ(read_regular_file(dir + "/f", 4, false).value_or("?"), "data");
  EXPECT_FALSE(read_regular_file(dir + "/f", 3, false));
  EXPECT_EQ(read_regular_file(dir + "/link", 4, true).value_or("?"), "data");
  EXPECT_FALSE(read_regular_file(dir + "/link", 4, false));
  EXPECT_FALSE(read_regular_file(dir + "/fifo", 4, true));  // refused, never waited on
  EXPECT_FALSE(read_regular_file(dir, 4, true));
}

TEST(MakeFolders, CreatesMissingParentsAndRefusesAFileInTheWay) {
  std::string dir = vltest::fresh_dir("tools-folders");
  EXPECT_TRUE(make_folders(dir + "/a/b/c").ok());
  struct stat st;
  ASSERT_EQ(::stat((dir + "/a/b/c").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_TRUE(make_folders(dir + "/a/b/c").ok());  // already there
  vltest::write_file(dir + "/file", "x");
  auto blocked = make_folders(dir + "/file");
  ASSERT_FALSE(blocked.ok());
  EXPECT_EQ(blocked.error(), "Not a directory");
  EXPECT_FALSE(make_folders(dir + "/file/sub").ok());
}

}  // namespace
}  // namespace vl

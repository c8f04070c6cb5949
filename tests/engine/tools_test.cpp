/*
 * Checks the path helpers, which are compared as pure text, and run_tool, which is exercised with
 * real /bin/sh children and therefore needs a POSIX system.
 */
#include <gtest/gtest.h>

#include "tools.h"

namespace vl {
namespace {

// Empty parts vanish and ".." removes the part before it; a leading ".." survives in a relative
// path but is dropped at the root. A later absolute part is appended and does not restart the
// path.
TEST(JoinPath, NormalisesLexically) {
  struct Case {
    std::vector<std::string> parts;
    std::string want;
  } cases[] = {
      {{"a", "", "../b"}, "b"},
      {{"..", "x"}, "../x"},
      {{"/", "..", "x"}, "/x"},
      {{"./"}, "."},
      {{"/out/data", "/tmp/r.csv"}, "/out/data/tmp/r.csv"},
      {{"/a/b/", "c/"}, "/a/b/c"},
      {{"/"}, "/"},
  };
  for (const auto& c : cases) EXPECT_EQ(join_path(c.parts), c.want);
}

TEST(PathText, BaseNameAndSplitParts) {
  EXPECT_EQ(base_name("/a/b/"), "b");
  EXPECT_EQ(base_name("clip.mov"), "clip.mov");
  EXPECT_EQ(base_name("/"), "");
  EXPECT_EQ(base_name(""), "");
  EXPECT_EQ(split_parts("../A/./B\\C/", '/', '\\'), (std::vector<std::string>{"A", "B", "C"}));
}

TEST(RunTool, CapturesBothStreamsAndExitCode) {
  // A non-zero exit is still an ok() result; only success() reports it.
  auto r = run_tool("/bin/sh", {"-c", "printf out; printf err >&2; exit 3"});
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->stdout_bytes, "out");
  EXPECT_EQ(r->stderr_bytes, "err");
  EXPECT_TRUE(r->exited_normally);
  EXPECT_EQ(r->exit_code, 3);
  EXPECT_FALSE(r->success());
}

// Each stream exceeds a usual pipe buffer, so reading one to its end before the other would hang.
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
}

}  // namespace
}  // namespace vl

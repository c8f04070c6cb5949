/*
 * Runs the program as a child process and checks its exit status and both output streams. Near
 * misses of worker switches must end in a failed desktop start, while the exact engine switch must
 * reach the engine.
 */
#include <gtest/gtest.h>

#include "support/fixtures.h"

namespace {

// Without a display the desktop app cannot start; everything that is not a worker switch
// tries to.
TEST(ProcessEntry, AnythingElseStartsTheDesktopApp) {
  std::vector<std::vector<std::string>> cases = {
      {},
      {"/footage/clip.mov"},
      {"--headless"},
      {"--PROBE-MACHINE"},
      {"--Engine-Child", "x"},
      {"--velloran-portability-worker-x", "full"},
      {"\xFF--probe-machine"},
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(args.empty() ? "<none>" : args[0]);
    auto r = vltest::run_velloran(args, {"DISPLAY", "WAYLAND_DISPLAY", "HOME=" + vltest::fresh_dir("entry-home")});
    EXPECT_EQ(r.status, 1);
    auto lines = vltest::split_lines(r.err);
    ASSERT_FALSE(lines.empty());
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(lines.front().rfind("startup-native: run=", 0), 0u) << r.err;
    EXPECT_EQ(lines.back(), "Velloran failed to start: cannot open display");
    EXPECT_EQ(r.out, "");
  }
}

TEST(ProcessEntry, EngineChildAloneRunsTheEngine) {
  auto r = vltest::run_velloran({"--engine-child"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "No input given.\n");
  EXPECT_EQ(r.out, "");
}

}  // namespace

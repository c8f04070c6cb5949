#include <gtest/gtest.h>

#include "support/fixtures.h"

namespace {

const char* kDesktopStub = "Velloran: the desktop app is not part of this build; use --engine-child.\n";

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
    auto r = vltest::run_velloran(args);
    EXPECT_EQ(r.status, 2) << (args.empty() ? "<none>" : args[0]);
    EXPECT_EQ(r.err, kDesktopStub);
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

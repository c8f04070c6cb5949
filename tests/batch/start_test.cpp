// The pure rules of a batch start: engine ceiling and target, settings normalisation and the
// disk check.
#include <limits>

#include <gtest/gtest.h>

#include "batch/start.h"
#include "support/fixtures.h"

namespace {

// Checks the rules that settle a batch start before work begins. Settings pass through
// normalisation, and only then does the engine count read them, so clamping and counting are
// judged together as one path. Width and frame rate take the same normalising step, while the disk
// check is fed plain byte counts and answers with the exact refusal text.
struct CountCase {
  unsigned cores;
  bool automatic;
  uint64_t workers;
  uint64_t ceiling_setting;
  uint64_t ceiling;
  uint64_t target;
};

TEST(BatchStart, CeilingAndTargetFollowCoresAndSettings) {
  // The ceiling is half the cores, rounded down, at least 1 and no higher than the clamped
  // setting: 3 cores give 1, and 32 give 16, cut to 8. A manual target isn't held to that ceiling,
  // so 3 cores with 6 workers keep 6.
  const std::vector<CountCase> cases = {
      {10, false, 0, 12, 5, 1},  // counts clamped first: workers 1, ceiling setting 8
      {1, true, 0, 8, 1, 1},     {8, true, 0, 8, 4, 4},  {8, true, 0, 2, 2, 2},
      {32, true, 0, 8, 8, 8},    {3, false, 6, 8, 1, 6}, {16, false, 99, 0, 1, 8},
  };
  for (const auto& c : cases) {
    vl::BatchSettings s;
    s.workers = {c.automatic, c.workers};
    s.worker_ceiling = c.ceiling_setting;
    vl::normalize_start_settings(s);
    auto count = vl::engine_start_count(c.cores, s);
    EXPECT_EQ(count.ceiling, c.ceiling) << c.cores << " cores";
    EXPECT_EQ(count.target, c.target) << c.cores << " cores";
  }
}

TEST(BatchStart, NormalisesWidthAndConformRate) {
  const std::vector<std::tuple<uint32_t, std::string, uint32_t, std::string>> cases = {
      {1280, "29.97", 1280, "30000/1001"}, {1000, "23.976", 1920, "24000/1001"},
      {1920, "59.94", 1920, "60000/1001"}, {0, "50", 1920, "50"},
      {1281, "bogus", 1920, "25"},         {1280, "30000/1001", 1280, "30000/1001"}};
  for (const auto& [width, fps, want_width, want_fps] : cases) {
    vl::BatchSettings s;
    s.analysis_width = width;
    s.conform_fps = fps;
    vl::normalize_start_settings(s);
    EXPECT_EQ(s.analysis_width, want_width);
    EXPECT_EQ(s.conform_fps, want_fps) << fps;
  }
}

TEST(BatchStart, DiskCheckNeedsATwentiethMoreThanTheEstimate) {
  // The need is 12/10 of the estimate, so 10,000,000 asks for 12,000,000 and an exact fit passes.
  // One byte less is refused, though rounding shows 12.0 MB on both sides of the message.
  EXPECT_TRUE(vl::check_output_space(10000000, 12000000));
  auto refused = vl::check_output_space(10000000, 11999999);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "The output needs approximately 12.0 MB but only 12.0 MB is free.");
  EXPECT_EQ(vl::check_output_space(10000000, 1000).error(),
            "The output needs approximately 12.0 MB but only 1.0 KB is free.");
  // An estimate whose 12-fold overflows needs u64::MAX / 10.
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  EXPECT_TRUE(vl::check_output_space(kMax, kMax / 10));
  EXPECT_FALSE(vl::check_output_space(kMax, kMax / 10 - 1));

  auto free_here = vl::output_free_bytes(vltest::fresh_dir("space"));
  ASSERT_TRUE(free_here) << free_here.error();
  EXPECT_GT(*free_here, 0u);
  auto missing = vl::output_free_bytes("/no/such/folder/for/velloran");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "Cannot inspect output disk space: No such file or directory");
}

}  // namespace

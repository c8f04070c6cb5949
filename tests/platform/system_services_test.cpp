// The platform services that need no display.
#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <vector>

#include <gtest/gtest.h>

#include "platform/platform.h"
#include "core/paths.h"

namespace {

// /proc/self/exe is a link to the running binary, so its canonical path is an independent answer.
// The name check makes sure that both are not wrong in the same way.
TEST(SystemServices, SelfExeIsThisProgram) {
  std::string path, error;
  ASSERT_TRUE(vl::platform::system_self_exe().path(&path, &error)) << error;
  auto expected = vl::canonical_path("/proc/self/exe");
  ASSERT_TRUE(expected);
  EXPECT_EQ(path, *expected);
  EXPECT_NE(path.find("velloran_tests"), std::string::npos) << path;
}

// The test program is the one process certain to be running, so its own path must be listed. Empty
// entries are not allowed.
TEST(SystemServices, ProcessListHoldsThisProgram) {
  std::string self, error;
  ASSERT_TRUE(vl::platform::system_self_exe().path(&self, &error));
  auto paths = vl::platform::system_processes().executable_paths();
  ASSERT_TRUE(paths);
  EXPECT_NE(std::find(paths->begin(), paths->end(), self), paths->end());
  for (const auto& p : *paths) EXPECT_FALSE(p.empty());
}

TEST(SystemServices, EntropyFillsLongBuffersInChunks) {
  // More than one 256-byte request; every part of the buffer must be written.
  for (size_t len : {1u, 255u, 256u, 257u, 1000u}) {
    // Both buffers start as zeros, so a part that was never written stays zero and can be noticed.
    std::vector<unsigned char> a(len, 0), b(len, 0);
    ASSERT_TRUE(vl::platform::system_entropy().fill(a.data(), len));
    ASSERT_TRUE(vl::platform::system_entropy().fill(b.data(), len));
    // Short buffers are only checked for success: two random single bytes are equal once in 256
    // runs, while 16 equal bytes are practically impossible.
    if (len >= 16) {
      EXPECT_NE(a, b) << len;
      // The tail past the last full chunk is filled too.
      std::vector<unsigned char> tail_a(a.end() - 16, a.end()), zero(16, 0);
      EXPECT_NE(tail_a, zero) << len;
    }
  }
}

TEST(SystemServices, ClockIsMonotonicAndWaitsEndAtTheDeadline) {
  auto& clock = vl::platform::system_clock();
  int64_t a = clock.now_ms();
  clock.sleep_ms(2);
  int64_t b = clock.now_ms();
  EXPECT_GE(b, a + 2);
  std::mutex m;
  std::condition_variable cv;
  std::unique_lock<std::mutex> lock(m);
  // A wait on a condition variable may wake early, so the loop checks the clock again. Nothing
  // notifies `cv`, so the deadline alone must end it.
  int64_t deadline = clock.now_ms() + 5;
  while (clock.now_ms() < deadline) clock.wait_until(cv, lock, deadline);  // returns once it has passed
  EXPECT_GE(clock.now_ms(), deadline);
}

}  // namespace

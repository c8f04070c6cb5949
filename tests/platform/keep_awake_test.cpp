// The batch's keep-awake assertion: the lines it writes and the release that happens once.
#include <cerrno>

#include <gtest/gtest.h>

#include "platform/keep_awake.h"

namespace {

// Answers each `acquire` with the status given at construction and records every `release`, so a
// second release of the same id would show up as a second entry.
class FakeKeepAwake final : public vl::platform::KeepAwake {
 public:
  explicit FakeKeepAwake(int32_t status) : status_(status) {}
  int acquire(uint32_t* id) override {
    ++acquired;
    // The id is written on success only, so the caller cannot count on it after a failure.
    if (status_ == 0) *id = 42;
    return status_;
  }
  int release(uint32_t id) override {
    released.push_back(id);
    return 0;
  }
  int acquired = 0;
  std::vector<uint32_t> released;

 private:
  int32_t status_;
};

// There are three chances to release: two explicit calls and the destructor at the end of the
// block. Only the first may reach the service or write a line.
TEST(KeepAwake, HeldAssertionIsReleasedOnceWithItsLines) {
  FakeKeepAwake service(0);
  testing::internal::CaptureStderr();
  {
    vl::platform::KeepAwakeAssertion assertion(&service);
    EXPECT_TRUE(assertion.held());
    EXPECT_EQ(assertion.id(), 42u);
    assertion.release();
    assertion.release();
  }
  // Read after the inner block has closed, so that anything the destructor writes is part of the
  // comparison.
  std::string lines = testing::internal::GetCapturedStderr();
  EXPECT_EQ(lines,
            "Velloran: keep-awake assertion 42 acquired\n"
            "Velloran: keep-awake assertion 42 released (status 0)\n");
  EXPECT_EQ(service.acquired, 1);
  EXPECT_EQ(service.released, std::vector<uint32_t>{42});
}

// ENOENT is 2 on Linux, hence "status -2". A null service reports -1. Neither held anything, so
// the destructors must stay silent.
TEST(KeepAwake, UnavailableAssertionOnlySaysSo) {
  FakeKeepAwake service(-ENOENT);
  testing::internal::CaptureStderr();
  {
    vl::platform::KeepAwakeAssertion refused(&service);
    EXPECT_FALSE(refused.held());
    vl::platform::KeepAwakeAssertion none(nullptr);  // dropped at once: released as nothing
    EXPECT_EQ(none.status(), -1);
  }
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Velloran: keep-awake assertion unavailable (status -2)\n"
            "Velloran: keep-awake assertion unavailable (status -1)\n");
  EXPECT_TRUE(service.released.empty());
}

}  // namespace

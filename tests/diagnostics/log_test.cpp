// Random ids.
#include <set>

#include <gtest/gtest.h>

#include "diagnostics/log.h"
#include "panel/neighbour_fakes.h"

namespace {

TEST(RandomHexId, SixteenBytesAsLowercaseHex) {
  vltest::FakeEntropy entropy;
  entropy.next = 0xf0;  // 0xf0 .. 0xff: every digit above 9 shows up in lower case
  auto id = vl::make_random_hex_id(entropy);
  ASSERT_TRUE(id) << id.error();
  EXPECT_EQ(*id, "f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff");
}

TEST(RandomHexId, FailsWithoutRandomBytes) {
  vltest::FakeEntropy entropy;
  entropy.works = false;
  auto id = vl::make_random_hex_id(entropy);
  ASSERT_FALSE(id);
  EXPECT_FALSE(id.error().empty());
}

TEST(RandomHexId, SystemIdsDiffer) {
  std::set<std::string> ids;
  for (int i = 0; i < 50; ++i) {
    auto id = vl::make_random_hex_id(vl::platform::system_entropy());
    ASSERT_TRUE(id);
    ASSERT_EQ(id->size(), 32u);
    EXPECT_EQ(id->find_first_not_of("0123456789abcdef"), std::string::npos) << *id;
    ids.insert(*id);
  }
  EXPECT_EQ(ids.size(), 50u);
}

}  // namespace

/*
 * Checks that the default cache folder sits directly inside a private folder that only the current
 * user can enter, and that JSON lines are parsed leniently.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include "base/privtmp.h"
#include "base/text.h"
#include "media/tools.h"

namespace vl {
namespace {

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
  // Only the object and the 0 remain: null and false are dropped after parsing, but zero is kept
  // as a value.
  ASSERT_EQ(values.size(), 2u);
  EXPECT_TRUE(values[0].is_object());
  ASSERT_NE(values[0].get("a"), nullptr);
  EXPECT_EQ(values[0].get("a")->number, 1);
  EXPECT_TRUE(values[1].is_number());
  EXPECT_EQ(values[1].number, 0);
}

}  // namespace
}  // namespace vl

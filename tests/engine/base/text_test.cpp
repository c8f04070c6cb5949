// Plain text helpers: path texts, splitting and joining.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/text.h"

namespace vl {
namespace {

// A later part with a leading slash does not restart the path; it is joined below the earlier
// ones. ".." is kept at the start of a relative path but dropped at the root.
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
  // Both separators split, and empty, "." and ".." pieces are dropped, not resolved.
  EXPECT_EQ(split_parts("../A/./B\\C/", '/', '\\'), (std::vector<std::string>{"A", "B", "C"}));
}

// A trailing newline leaves an empty last piece that counts as a line. last_lines joins with
// spaces, so the last two of "a\n" are "a" and "", giving "a ".
TEST(SplitAt, KeepsEveryPieceAndLastLinesTakesTheTail) {
  struct Case {
    std::string text;
    std::vector<std::string_view> pieces;
    std::string last_two;
  } cases[] = {
      {"", {""}, ""},
      {"a", {"a"}, "a"},
      {"a\n", {"a", ""}, "a "},
      {"\n\nb", {"", "", "b"}, " b"},
      {"x\ny\nz", {"x", "y", "z"}, "y z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(split_at(c.text, '\n'), c.pieces) << c.text;
    EXPECT_EQ(last_lines(c.text, 2), c.last_two) << c.text;
  }
}

}  // namespace
}  // namespace vl

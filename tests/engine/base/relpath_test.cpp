/*
 * Checks pure text functions for paths and clock times: resolving, relative paths, file stems and
 * minute texts. Each test runs a table of inputs and expected texts.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "base/relpath.h"

namespace vl {
namespace {

TEST(ResolvePath, AnchorsAndNormalises) {
  struct Case {
    std::string path, base, want;
  } cases[] = {
      {"x/../../y", "/base", "/y"},
      {"/a//b/./c/", "/anything", "/a/b/c"},
      {"", "/base/", "/base"},
      {"../../..", "/a", "/"},
      {"c", "rel/base", "/rel/base/c"},  // a relative base is anchored at "/"
      {"/", "/x", "/"},
  };
  for (const auto& c : cases) EXPECT_EQ(resolve_path(c.path, c.base), c.want) << c.path;
}

// Both paths are resolved against "/base" and normalised before comparing, so "/a/./b/" equals
// "/a/b" and gives an empty text.
TEST(RelativeReportPath, SharedPrefixThenClimbs) {
  struct Case {
    std::string from, to, want;
  } cases[] = {
      {"/a/b", "/a/c/d", "../c/d"},
      {"/a/b/c", "/a", "../.."},
      {"/", "/x/y", "x/y"},
      {"/x", "/x/y", "y"},
      {"/a/b", "/a/./b/", ""},
      {"/A/b", "/a/b", "../../a/b"},  // letter case matters
      {"out", "out/clip.mov", "clip.mov"},
  };
  for (const auto& c : cases) EXPECT_EQ(relative_report_path(c.from, c.to, "/base"), c.want) << c.from;
}

TEST(FileStemText, CutsTheLastExtension) {
  struct Case {
    std::string path, want;
  } cases[] = {
      {"clip.MOV", "clip"},  {"a.b.c", "a.b"}, {".hidden", ".hidden"}, {"noext", "noext"},
      {"name.", "name"},     {"/f/clip.mov/", "clip"}, {"/x.y/plain", "plain"}, {".a.b", ".a"},
  };
  for (const auto& c : cases) EXPECT_EQ(file_stem_text(c.path), c.want) << c.path;
}

// Minutes are split off before the seconds are rounded, so 59.999 gives "00:60.00" with no carry.
// Minutes round down: -5 is minute -1, while the seconds keep their sign. There is no hour field,
// so 3725.25 shows 62 minutes.
TEST(FormatClock, MinutesAndSeconds) {
  struct Case {
    double t;
    std::string want;
  } cases[] = {
      {0, "00:00.00"},          {75.5, "01:15.50"},     {59.999, "00:60.00"},
      {3725.25, "62:05.25"},    {-5, "-1:-5.00"},       {std::nan(""), "NaN:00NaN"},
      {9.5, "00:09.50"},        {600, "10:00.00"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_clock(c.t), c.want) << c.t;
}

}  // namespace
}  // namespace vl

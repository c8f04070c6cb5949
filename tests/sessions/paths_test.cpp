// Resolving paths that the page or a job hands in.
#include <unistd.h>

#include <gtest/gtest.h>

#include "core/paths.h"
#include "support/fixtures.h"

namespace {

// Checks two path helpers with tables of cases: resolve_existing_path against real files and
// links, and path_within on plain strings that need not exist on disk. The result column of the
// first table holds either the resolved path or the error text, so one comparison covers success
// and failure.
TEST(SessionPaths, ResolveExistingPath) {
  std::string dir = *vl::canonical_path(vltest::fresh_dir("resolve"));
  vltest::write_file(dir + "/file", "x");
  ASSERT_EQ(::symlink((dir + "/file").c_str(), (dir + "/link").c_str()), 0);
  // The link itself exists but its target does not, which must count as missing.
  ASSERT_EQ(::symlink((dir + "/gone").c_str(), (dir + "/dangling").c_str()), 0);
  struct Case {
    std::string path;
    std::string result;
  };
  const std::vector<Case> cases = {
      {dir + "/file", dir + "/file"},
      {dir + "/link", dir + "/file"},
      {dir + "/./file", dir + "/file"},
      {dir, dir},
      {dir + "/dangling", "Session path no longer exists."},
      {dir + "/missing", "Session path no longer exists."},
      {dir + "/file/below", "Session path no longer exists."},
  };
  for (const auto& c : cases) {
    auto result = vl::resolve_existing_path(c.path, "Session path");
    EXPECT_EQ(result.ok() ? *result : result.error(), c.result) << c.path;
  }
}

TEST(SessionPaths, PathWithinComparesComponents) {
  struct Case {
    const char* path;
    const char* folder;
    bool within;
  };
  // /a/b2 starts with the text /a/b but is a sibling, so a bare prefix comparison would fail here.
  const std::vector<Case> cases = {
      {"/a/b", "/a/b", true},     {"/a/b/c", "/a/b", true},  {"/a/b2", "/a/b", false},
      {"/a/b2/c", "/a/b", false}, {"/a", "/a/b", false},     {"/a/b/c", "/a/b/", true},
      {"/x", "/", true},          {"/a/bc", "/a/b/", false}, {"", "/a", false},
  };
  for (const auto& c : cases) EXPECT_EQ(vl::path_within(c.path, c.folder), c.within) << c.path << " in " << c.folder;
}

}  // namespace

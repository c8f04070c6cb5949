// Files and folders: capped reads of regular files only, folders made with their parents, and
// one line per print.
#include "base/files.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include "base/text.h"
#include "base/writer.h"
#include "support/fixtures.h"

namespace vl {
namespace {

TEST(ReadRegularFile, CapsSizeAndFollowsLinksOnlyWhenAsked) {
  std::string dir = vltest::fresh_dir("tools-read");
  vltest::write_file(dir + "/f", "data");
  ASSERT_EQ(::symlink((dir + "/f").c_str(), (dir + "/link").c_str()), 0);
  ASSERT_EQ(::mkfifo((dir + "/fifo").c_str(), 0600), 0);
  EXPECT_EQ(read_regular_file(dir + "/f", 4, false).value_or("?"), "data");
  // The cap is inclusive: four bytes pass with a cap of 4, while a cap of 3 refuses the file and
  // does not return a shortened text.
  EXPECT_FALSE(read_regular_file(dir + "/f", 3, false));
  EXPECT_EQ(read_regular_file(dir + "/link", 4, true).value_or("?"), "data");
  EXPECT_FALSE(read_regular_file(dir + "/link", 4, false));
  // Nothing ever writes to this FIFO, so an ordinary blocking open for reading would hang the
  // test.
  EXPECT_FALSE(read_regular_file(dir + "/fifo", 4, true));  // refused, never waited on
  EXPECT_FALSE(read_regular_file(dir, 4, true));
}

TEST(MakeFolders, CreatesMissingParentsAndRefusesAFileInTheWay) {
  std::string dir = vltest::fresh_dir("tools-folders");
  EXPECT_TRUE(make_folders(dir + "/a/b/c").ok());
  struct stat st;
  ASSERT_EQ(::stat((dir + "/a/b/c").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_TRUE(make_folders(dir + "/a/b/c").ok());  // already there
  vltest::write_file(dir + "/file", "x");
  // An existing path is fine only if it is a folder. A file in the way is an error both as the
  // last part and, below, as a parent.
  auto blocked = make_folders(dir + "/file");
  ASSERT_FALSE(blocked.ok());
  EXPECT_EQ(blocked.error(), "Not a directory");
  EXPECT_FALSE(make_folders(dir + "/file/sub").ok());
}

TEST(PrintLine, OneLinePerCall) {
  StringWriter w;
  print_line(w, "a");
  // An empty text still prints its line feed, so two calls always give two lines.
  print_line(w, "");
  EXPECT_EQ(w.text, "a\n\n");
  EXPECT_EQ(repeat_zero(3), "000");
  EXPECT_EQ(join_texts({"a", "b"}, ", "), "a, b");
  EXPECT_TRUE(contains_text("vidstab", "dst"));
}

}  // namespace
}  // namespace vl

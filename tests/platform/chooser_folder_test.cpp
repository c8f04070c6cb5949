// Where the native file choosers open and which folder they remember.
#include "platform/chooser_folder.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;
using vl::platform::chooser_start_folder;
using vl::platform::chooser_used_folder;

// The caller's path wins if it, or else its parent, is an existing folder; then the last used
// folder if it still exists; then home. A relative last used folder is passed over.
TEST(ChooserFolder, OpensOnTheCallersFolderElseTheLastUsedElseHome) {
  std::string made = (fs::temp_directory_path() / "vl-chooser-XXXXXX").string();
  // `mkdtemp` replaces the XXXXXX in the string itself, so `root` may be built only after this
  // call.
  ASSERT_NE(mkdtemp(made.data()), nullptr);
  const fs::path root(made);
  fs::create_directories(root / "shoot");
  fs::create_directories(root / "last");
  std::ofstream(root / "shoot" / "clip.mov") << "x";
  // Neither home nor gone is ever created. A missing last used folder is skipped, while home, as
  // the last resort, is returned without having to exist.
  const std::string home = (root / "home").string();
  const std::string last = (root / "last").string();
  const std::string gone = (root / "gone").string();

  struct Case {
    std::string default_path, last_used, expected;
  };
  const Case cases[] = {
      {(root / "shoot").string(), last, (root / "shoot").string()},              // an existing folder
      {(root / "shoot" / "clip.mov").string(), last, (root / "shoot").string()},  // the folder of a file
      {(root / "shoot" / "new.vldiagnostic").string(), last, (root / "shoot").string()},  // a file to save
      {"Velloran-2026.vldiagnostic", last, last},                                 // a bare name: no folder
      {"", last, last},
      {(root / "gone" / "x.mov").string(), last, last},                           // a folder that is gone
      {"", gone, home},
      {"", "", home},
      {"", "relative/folder", home},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(chooser_start_folder(c.default_path, c.last_used, home), c.expected) << c.default_path << " | " << c.last_used;
  }
  fs::remove_all(root);
}

// The flag tells whether the choice was a folder, which is kept whole, or a file, which is cut to
// its parent. An empty choice stays empty either way.
TEST(ChooserFolder, RemembersTheChosenFolderOrTheFolderOfTheChosenFile) {
  EXPECT_EQ(chooser_used_folder("/media/card/DCIM", true), "/media/card/DCIM");
  EXPECT_EQ(chooser_used_folder("/media/card/DCIM/C001.mov", false), "/media/card/DCIM");
  EXPECT_EQ(chooser_used_folder("", false), "");
  EXPECT_EQ(chooser_used_folder("", true), "");
}

// The local media's file checks: request decoding, the allowed scope (canonical paths, regular
// files, links out of the scope), Range headers and the opened descriptor.
#include "platform/asset_scope.h"
#include "platform/media_server.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/fixtures.h"

namespace vp = vl::platform;

// The slash after the token stays part of the path, so "/%2Ftmp%2Fx.mp4" after the token becomes
// "//tmp/x.mp4": one slash kept, one decoded. A query or fragment is cut off, and UTF-8 bytes come
// through unchanged.
TEST(AssetUrl, DecodesThePathAfterTheToken) {
  const std::string token = "0123456789abcdef0123456789abcdef";
  struct Case {
    std::string target;
    std::optional<std::string> path;
  };
  const Case cases[] = {
      {"/" + token + "/%2Fhome%2Fa%20b%2Fclip.mp4", "//home/a b/clip.mp4"},
      {"/" + token + "/%2Ftmp%2Fx.mp4?t=3#frag", "//tmp/x.mp4"},
      {"/" + token + "/home/u/x.mov", "/home/u/x.mov"},
      {"/" + token + "/%2Fa%E2%80%94b.mp4", "//a\xE2\x80\x94" "b.mp4"},
      {"/" + token + "/%2Fa%00b", std::nullopt},      // encoded NUL
      {"/" + token + "/%2Fa%2", std::nullopt},        // cut escape
      {"/" + token + "/%zz", std::nullopt},           // not hex
      {"/" + token + "/", std::nullopt},              // no path
      {"/" + token, std::nullopt},
      {"/" + token + "x/%2Fetc%2Fpasswd", std::nullopt},
      {"/0123456789abcdef0123456789abcdee/%2Fetc%2Fpasswd", std::nullopt},  // another token
      {"/%2Fetc%2Fpasswd", std::nullopt},
      {"http://127.0.0.1/" + token + "/%2Fetc%2Fpasswd", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    EXPECT_EQ(vp::asset_path_from_target(c.target, token), c.path);
  }
  // An empty token must match nothing. This target has just the form slash, empty token, slash,
  // path, so a plain prefix comparison would accept it.
  EXPECT_EQ(vp::asset_path_from_target("//%2Fetc%2Fpasswd", ""), std::nullopt);
}

// A header ends in one of three ways: a usable range, one that lies outside the file, or one that
// is ignored so that the whole file is served. A suffix counts from the end: "bytes=-100" of 1000
// bytes starts at 1000 - 100 = 900 and ends at 999.
TEST(AssetRange, ReadsSingleByteRanges) {
  using K = vp::ByteRange::Kind;
  struct Case {
    const char* header;
    uint64_t size;
    K kind;
    // Both offsets are inclusive, so the last byte of a 1000-byte file is 999. They are compared
    // for partial ranges only; the zeros in the other rows are fillers.
    uint64_t first, last;
  };
  const Case cases[] = {
      {"", 1000, K::whole, 0, 0},
      {"bytes=0-99", 1000, K::partial, 0, 99},
      {"bytes=500-", 1000, K::partial, 500, 999},
      {"bytes=-100", 1000, K::partial, 900, 999},
      {"bytes=-5000", 1000, K::partial, 0, 999},     // suffix longer than the file: all of it
      {"bytes=900-5000", 1000, K::partial, 900, 999},  // end past the file is clamped
      {"bytes=999-999", 1000, K::partial, 999, 999},
      {" bytes=1-2 ", 1000, K::partial, 1, 2},
      {"bytes=1000-", 1000, K::unsatisfiable, 0, 0},
      {"bytes=2000-3000", 1000, K::unsatisfiable, 0, 0},
      {"bytes=-0", 1000, K::unsatisfiable, 0, 0},
      {"bytes=0-", 0, K::unsatisfiable, 0, 0},         // empty file
      {"bytes=5-1", 1000, K::whole, 0, 0},             // malformed: ignored
      {"bytes=0-1,5-6", 1000, K::whole, 0, 0},         // several ranges: whole file
      {"items=0-1", 1000, K::whole, 0, 0},
      {"bytes=a-b", 1000, K::whole, 0, 0},
      {"bytes=-", 1000, K::whole, 0, 0},
      {"bytes=+1-2", 1000, K::whole, 0, 0},
      {"bytes=99999999999999999999-", 1000, K::whole, 0, 0},  // does not fit: ignored
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header);
    auto r = vp::parse_range(c.header, c.size);
    EXPECT_EQ(r.kind, c.kind);
    if (c.kind == K::partial) {
      EXPECT_EQ(r.first, c.first);
      EXPECT_EQ(r.last, c.last);
    }
  }
}

// Builds a fresh tree for each test, with one allowed folder, one single allowed file outside it,
// and links that cross the border in both directions. The expectations in the tests depend on
// these exact names and contents.
class AssetScopeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root = vltest::fresh_dir("asset-scope");
    allowed = root + "/proxies";
    outside = root + "/outside";
    ASSERT_EQ(::mkdir(allowed.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((allowed + "/sub").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(outside.c_str(), 0755), 0);
    vltest::write_file(allowed + "/a.mp4", "0123456789");
    vltest::write_file(allowed + "/sub/b.mov", "b");
    vltest::write_file(outside + "/secret.txt", "secret");
    vltest::write_file(outside + "/single.mp4", "single");
    // The two links are opposites: the first has an allowed name but a target outside, the second
    // has an outside name but an allowed target. Together they show that the target decides, not
    // the name.
    ASSERT_EQ(::symlink((outside + "/secret.txt").c_str(), (allowed + "/link-out.mp4").c_str()), 0);
    ASSERT_EQ(::symlink((allowed + "/a.mp4").c_str(), (outside + "/link-in.mp4").c_str()), 0);
    // Opening a FIFO for reading normally blocks until a writer appears, and no writer ever does
    // here. The file type must therefore be dealt with in a way that cannot hang the open.
    ASSERT_EQ(::mkfifo((allowed + "/pipe.mp4").c_str(), 0600), 0);
    scope.allow_folder(allowed);
    // Only this one file in `outside` is allowed; its neighbour secret.txt must stay refused,
    // which shows that allowing a file does not open up its folder.
    scope.allow_file(outside + "/single.mp4");
  }
  std::string root, allowed, outside;
  vp::AssetScope scope;
};

TEST_F(AssetScopeTest, AllowsRegularFilesInsideTheScopeOnly) {
  struct Case {
    std::string path;
    bool allowed;
  };
  // The "proxies-evil" row guards against comparing bare string prefixes: its path begins with the
  // allowed folder's text but continues without a slash, so it is a different folder.
  const std::vector<Case> cases = {
      {allowed + "/a.mp4", true},
      {allowed + "/sub/b.mov", true},
      {allowed + "//sub/./b.mov", true},
      {outside + "/link-in.mp4", true},               // a link into the scope names an allowed file
      {outside + "/single.mp4", true},                // a single allowed file
      {allowed + "/../outside/secret.txt", false},     // dot-dot out of the folder
      {allowed + "/link-out.mp4", false},              // a link out of the folder
      {outside + "/secret.txt", false},
      {allowed, false},                                // the folder itself
      {allowed + "/sub", false},                       // a folder inside
      {allowed + "/pipe.mp4", false},                  // not a regular file
      {allowed + "/missing.mp4", false},
      {root + "/proxies-evil/a.mp4", false},
      {"proxies/a.mp4", false},                        // relative
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // The lookup and the open are checked against the same expectation, so a path that resolves
    // also opens, and a refused path yields no descriptor.
    EXPECT_EQ(scope.resolve(c.path).has_value(), c.allowed);
    auto opened = vp::open_asset(scope, c.path);
    EXPECT_EQ(opened.ok(), c.allowed);
    // The descriptor belongs to the caller after a successful open, so each allowed row has to
    // close its own.
    if (opened.ok()) ::close(opened->fd);
  }
}

// Allowing a folder that does not exist yet is not an error and is not forgotten: the entry takes
// effect once the folder is there, with no second call to `allow_folder`.
TEST_F(AssetScopeTest, AFolderAllowedBeforeItExistsCoversItOnceCreated) {
  vp::AssetScope later;
  std::string folder = root + "/later";
  later.allow_folder(folder);
  // This file exists and is allowed in the fixture's `scope`, but `later` is a separate object. An
  // entry for a folder that is still missing must not let other paths through.
  EXPECT_FALSE(later.resolve(allowed + "/a.mp4"));
  ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
  vltest::write_file(folder + "/c.mp4", "c");
  EXPECT_TRUE(later.resolve(folder + "/c.mp4"));
}

TEST_F(AssetScopeTest, OpenedAssetReadsTheFileWithItsSizeAndType) {
  auto opened = vp::open_asset(scope, allowed + "/a.mp4");
  ASSERT_TRUE(opened.ok()) << opened.error();
  EXPECT_EQ(opened->size, 10u);
  EXPECT_EQ(opened->mime, "video/mp4");
  char buf[4] = {};
  // Reads three bytes at offset 7 of "0123456789", which are the last three, "789". `pread` takes
  // its own offset, so the check does not depend on where the descriptor's position was left.
  EXPECT_EQ(::pread(opened->fd, buf, 3, 7), 3);
  EXPECT_EQ(std::string(buf, 3), "789");
  ::close(opened->fd);
  // The extension is matched without regard to case. A dot in a folder name, as in "/x.dir/noext",
  // must not be taken for the start of an extension; such a file gets the general binary type.
  EXPECT_EQ(vp::asset_mime_type("/x/Clip.MOV"), "video/quicktime");
  EXPECT_EQ(vp::asset_mime_type("/x.dir/noext"), "application/octet-stream");
}

// An allowed folder is held by its canonical path from the moment it is allowed: when the
// folder is later replaced by a link to another place, that place is not in the scope.
TEST(AssetScopeEntries, AllowedFoldersKeepTheirCanonicalPath) {
  std::string root = vltest::fresh_dir("asset-scope-swap");
  ASSERT_EQ(::mkdir((root + "/proxies").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((root + "/secret").c_str(), 0755), 0);
  vltest::write_file(root + "/secret/key.txt", "key");
  vltest::write_file(root + "/proxies/a.mp4", "a");
  vp::AssetScope scope;
  scope.allow_folder(root + "/proxies");
  // Shows that the entry works before the swap, so the refusals below come from the rename and the
  // link and not from a scope that never matched.
  EXPECT_TRUE(scope.resolve(root + "/proxies/a.mp4").has_value());
  ASSERT_EQ(::rename((root + "/proxies").c_str(), (root + "/proxies-old").c_str()), 0);
  ASSERT_EQ(::symlink((root + "/secret").c_str(), (root + "/proxies").c_str()), 0);
  // The name still starts with the allowed folder's text, but it now resolves to secret/key.txt,
  // which lies outside the path that was stored.
  EXPECT_FALSE(scope.resolve(root + "/proxies/key.txt").has_value());
  // The entry is a path and does not follow the folder itself: the same a.mp4 that was allowed a
  // moment ago is refused under its new name.
  EXPECT_FALSE(scope.resolve(root + "/proxies-old/a.mp4").has_value());
}

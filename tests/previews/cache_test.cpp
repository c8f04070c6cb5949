// The preview cache: key texts and stems, the schema sweep, recency and pruning.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <limits>

#include <gtest/gtest.h>

#include "previews/cache.h"
#include "previews/preview_fixtures.h"
#include "support/fixtures.h"

namespace fs = std::filesystem;

namespace {

const std::string kHead = "v5-display-oriented-gop6:/m/a.mov:1700000000123:source:proxy";

// A sparse file of the given length whose modification time is `age_s` seconds in the past.
void sparse(const std::string& path, uint64_t size, int age_s) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
  struct timespec times[2];
  ::clock_gettime(CLOCK_REALTIME, &times[0]);
  times[0].tv_sec -= age_s;
  times[1] = times[0];
  ASSERT_EQ(::futimens(fd, times), 0);
  ::close(fd);
}

struct KeyCase {
  std::string name;
  std::optional<vl::PreviewWindow> window;
  bool reversed;
  std::string suffix;
};

TEST(PreviewCache, KeyTextsAndStems) {
  const double nan = std::nan("");
  const double big = 1e300;
  const std::vector<KeyCase> cases = {
      {"no window ignores the reversed flag", std::nullopt, true, ""},
      {"12.4 + 5.2", vl::PreviewWindow{12.4, 5.2}, false, ":w12:5"},
      {"12.0 + 4.6 shares the key", vl::PreviewWindow{12.0, 4.6}, false, ":w12:5"},
      {"halves away from zero", vl::PreviewWindow{2.5, -2.5}, false, ":w3:-3"},
      {"not a number is 0", vl::PreviewWindow{nan, 1}, false, ":w0:1"},
      {"beyond the range", vl::PreviewWindow{big, -big}, false, ":w9223372036854775807:-9223372036854775808"},
      {"reversed only", vl::PreviewWindow{3.25, 2}, true, ":w3:2:rev2"},
  };
  for (const auto& c : cases) {
    std::string text = vl::preview_key_text_windowed("/m/a.mov", 1700000000123, "source", "proxy", c.window, c.reversed);
    EXPECT_EQ(text, kHead + c.suffix) << c.name;
    EXPECT_EQ(vl::preview_cache_key_windowed("/m/a.mov", 1700000000123, "source", "proxy", c.window, c.reversed),
              pvtest::sha1_hex(kHead + c.suffix))
        << c.name;
  }
  EXPECT_NE(vl::preview_cache_key_windowed("/m/a.mov", 1, "source", "proxy", vl::PreviewWindow{1, 2}, true),
            vl::preview_cache_key_windowed("/m/a.mov", 1, "source", "proxy", vl::PreviewWindow{1, 2}, false));
  // A path that is not UTF-8 is keyed with U+FFFD in place of the bad byte.
  EXPECT_EQ(vl::preview_key_text("/m/\xff.mov", 5, "thumb", "8"), "v5-display-oriented-gop6:/m/\xEF\xBF\xBD.mov:5:thumb:8");
  EXPECT_EQ(vl::preview_cache_key("/m/a.mov", 1700000000123, "source", "proxy").size(), 40u);
}

TEST(PreviewCache, ModificationTimeInMilliseconds) {
  struct stat st {};
  st.st_mtim.tv_sec = 1700000000;
  st.st_mtim.tv_nsec = 123999999;
  auto ms = vl::preview_source_mtime_ms(st);
  ASSERT_TRUE(ms.ok());
  EXPECT_EQ(*ms, 1700000000123u);
  st.st_mtim.tv_sec = -1;
  EXPECT_EQ(vl::preview_source_mtime_ms(st).error(), "Preview source has an invalid modification time.");
}

TEST(PreviewCache, SchemaSweep) {
  struct Case {
    std::string name;
    std::optional<std::string> marker;
    bool sweeps;
  };
  const std::vector<Case> cases = {
      {"current marker", "v5-display-oriented-gop6", false},
      {"marker with a line end", "v5-display-oriented-gop6\n", true},
      {"older marker", "v4-display-oriented", true},
      {"no marker", std::nullopt, true},
  };
  for (const auto& c : cases) {
    std::string dir = vltest::fresh_dir("pv-schema");
    if (c.marker) vltest::write_file(dir + "/.schema", *c.marker);
    for (const char* name : {"a.mp4", "b.partial.mp4", ".mp4", "c.MP4", "d.jpg", "e.mp4.txt"}) {
      vltest::write_file(dir + "/" + name, "x");
    }
    ASSERT_TRUE(vl::ensure_preview_schema(dir).ok()) << c.name;
    EXPECT_EQ(vltest::read_file(dir + "/.schema"), "v5-display-oriented-gop6") << c.name;
    std::vector<std::string> expected =
        c.sweeps ? std::vector<std::string>{".mp4", ".schema", "c.MP4", "d.jpg", "e.mp4.txt"}
                 : std::vector<std::string>{".mp4", ".schema", "a.mp4", "b.partial.mp4", "c.MP4", "d.jpg", "e.mp4.txt"};
    EXPECT_EQ(vltest::list_dir(dir), expected) << c.name;
  }
  // A new, empty folder gets its marker and nothing else.
  std::string empty = vltest::fresh_dir("pv-schema-empty");
  ASSERT_TRUE(vl::ensure_preview_schema(empty).ok());
  EXPECT_EQ(vltest::list_dir(empty), std::vector<std::string>{".schema"});
  // An entry that cannot be deleted stops the sweep and keeps the old marker for the next call.
  std::string stuck = vltest::fresh_dir("pv-schema-stuck");
  vltest::write_file(stuck + "/.schema", "old");
  fs::create_directories(stuck + "/x.mp4");
  vltest::write_file(stuck + "/x.mp4/inside", "y");
  auto swept = vl::ensure_preview_schema(stuck);
  ASSERT_FALSE(swept.ok());
  EXPECT_EQ(swept.error().rfind("Cannot invalidate old preview " + stuck + "/x.mp4: ", 0), 0u) << swept.error();
  EXPECT_EQ(vltest::read_file(stuck + "/.schema"), "old");
  // A folder that cannot be listed.
  EXPECT_EQ(vl::ensure_preview_schema(stuck + "/missing").error(),
            "Cannot inspect preview cache: No such file or directory");
}

TEST(PreviewCache, TouchChangesOnlyTheModificationTime) {
  std::string dir = vltest::fresh_dir("pv-touch");
  sparse(dir + "/a.mp4", 2000, 3600);
  struct stat before {};
  ASSERT_EQ(::stat((dir + "/a.mp4").c_str(), &before), 0);
  vl::touch_preview_file(dir + "/a.mp4");
  struct stat after {};
  ASSERT_EQ(::stat((dir + "/a.mp4").c_str(), &after), 0);
  EXPECT_EQ(after.st_atim.tv_sec, before.st_atim.tv_sec);
  EXPECT_GT(after.st_mtim.tv_sec, before.st_mtim.tv_sec + 3000);
  vl::touch_preview_file(dir + "/missing.mp4");  // never fails
  EXPECT_FALSE(vltest::file_exists(dir + "/missing.mp4"));
}

TEST(PreviewCache, PrunesOldestFirstDownToTenGiB) {
  const uint64_t limit = 10737418240ULL;
  const uint64_t part = limit / 4;  // four files fill the cache exactly
  // Exactly at the limit: all kept; partial files, the marker and other names never count.
  std::string dir = vltest::fresh_dir("pv-prune");
  for (int i = 0; i < 4; ++i) sparse(dir + "/" + std::to_string(i) + ".mp4", part, 400 - i * 100);
  sparse(dir + "/big.partial.mp4", limit, 1000);
  sparse(dir + "/poster.jpg", limit, 1000);
  vltest::write_file(dir + "/.schema", "v5-display-oriented-gop6");
  vl::prune_preview_cache(dir);
  EXPECT_EQ(vltest::list_dir(dir).size(), 7u);
  EXPECT_EQ(vl::proxies_folder_bytes(dir), 4 * part + limit);  // the budget counts partial files

  // One byte more: the oldest goes, and only it.
  sparse(dir + "/4.mp4", 1, 0);
  vl::prune_preview_cache(dir);
  EXPECT_EQ(vltest::list_dir(dir), (std::vector<std::string>{".schema", "1.mp4", "2.mp4", "3.mp4", "4.mp4",
                                                             "big.partial.mp4", "poster.jpg"}));

  // An entry that cannot be deleted keeps counting; the walk goes on with the next newer file.
  std::string stuck = vltest::fresh_dir("pv-prune-stuck");
  fs::create_directories(stuck + "/a.mp4");
  vltest::write_file(stuck + "/a.mp4/inside", "y");
  sparse(stuck + "/b.mp4", limit, 200);
  sparse(stuck + "/c.mp4", 10, 100);
  struct timespec old_time[2] = {{0, UTIME_OMIT}, {1000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (stuck + "/a.mp4").c_str(), old_time, 0), 0);
  vl::prune_preview_cache(stuck);
  EXPECT_EQ(vltest::list_dir(stuck), (std::vector<std::string>{"a.mp4", "c.mp4"}));

  // The file just used is never deleted by the pass that follows its use, even when it alone
  // is larger than the limit.
  std::string alone = vltest::fresh_dir("pv-prune-keep");
  sparse(alone + "/huge.mp4", limit + 1, 0);
  sparse(alone + "/old.mp4", 5, 500);
  vl::prune_preview_cache(alone, alone + "/huge.mp4");
  EXPECT_EQ(vltest::list_dir(alone), (std::vector<std::string>{"huge.mp4"}));
}

TEST(PreviewCache, Mp4Extension) {
  struct Case {
    const char* name;
    bool mp4;
  };
  for (const Case& c : {Case{"a.mp4", true}, Case{"a.partial.mp4", true}, Case{".mp4", false}, Case{"a.MP4", false},
                        Case{"mp4", false}, Case{"a.mp4.bak", false}, Case{"..mp4", true}}) {
    EXPECT_EQ(vl::has_mp4_extension(c.name), c.mp4) << c.name;
  }
}

}  // namespace

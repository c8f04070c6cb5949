// Where a job keeps its files: file names from user text, the session file, the manifest, the
// guarded read, the time and rate texts, and the path helpers they share.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <vector>

#include <gtest/gtest.h>

#include "core/time_text.h"

#include "core/file_names.h"
#include "jobfiles/job_folder.h"
#include "jobfiles/manifest_locate.h"
#include "core/paths.h"
#include "support/fixtures.h"
#include "jobfiles/export_names.h"
#include "base/files.h"

namespace {

// Each row pins one step of the cleaning or the order of two. Forbidden characters and the tab are
// dropped, not replaced, so "My:Shoot" closes up to "MyShoot". Leading dots go before the space
// behind them and are not looked for again, hence ". . name" gives ". name". The end is trimmed
// after the cut: 79 y, a space and z are cut to 80 characters, and the space now last goes,
// leaving 79. If nothing remains, the fixed name stands in.
TEST(JobFolder, SanitizedFileNames) {
  struct Case {
    std::string text, name;
  } cases[] = {
      {"  My:Shoot/ 2024?  ", "MyShoot 2024"},
      {"a\tb", "ab"},
      {"..hidden", "hidden"},
      {". . name", ". name"},
      {"", "Velloran"},
      {"   ", "Velloran"},
      {"...", "Velloran"},
      {"<>|", "Velloran"},
      {std::string(100, 'x'), std::string(80, 'x')},
      {std::string(79, 'y') + " z", std::string(79, 'y')},
      {"caf\xC3\xA9\xC2\xA0\xC2\xA0shoot", "caf\xC3\xA9 shoot"},  // non-breaking spaces collapse
      {"a\xE3\x80\x80\xE2\x80\xA8" "b", "a b"},                          // U+3000 and U+2028 are white space
      {". ..", ".."},                                                     // kept by the steps: refused later
      {". .", "."},
      {std::string(79, 'y') + "\xC3\xA9\xC3\xA9", std::string(79, 'y') + "\xC3\xA9"},  // characters, not bytes
  };
  for (const auto& c : cases) EXPECT_EQ(vl::sanitize_file_name(c.text), c.name) << c.text;
  // The manifest name goes through the same cleaning, so a project title with a colon still gives
  // a usable file name.
  EXPECT_EQ(vl::legacy_export_names("/jobs/A", "My:Shoot").manifest, "/jobs/A/MyShoot.vlmoments");
}

// The older file stays in place when the data folder gets its own, so the last check proves
// precedence and not mere presence.
TEST(JobFolder, SessionFilePrefersDataFolder) {
  std::string job = vltest::fresh_dir("layout-session");
  EXPECT_FALSE(vl::session_file_path(job));
  vltest::write_file(job + "/Velloran_session.json", "{}");
  EXPECT_EQ(vl::session_file_path(job).value_or(""), job + "/Velloran_session.json");
  ASSERT_TRUE(vl::make_folders(job + "/data").ok());
  vltest::write_file(job + "/data/session.json", "{}");
  EXPECT_EQ(vl::session_file_path(job).value_or(""), job + "/data/session.json");
}

TEST(JobFolder, LocateManifest) {
  std::string job = vltest::fresh_dir("layout-manifest");
  ASSERT_TRUE(vl::make_folders(job + "/data").ok());
  vltest::write_file(job + "/data/session.json", R"({"manifestPath":"/old/place/Shoot.vlmoments"})");
  // Finding no manifest is a success with an empty path; an error is kept for ambiguity and for a
  // folder that can't be read.
  auto none = vl::locate_job_manifest(job);
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->path);  // recorded, but no file

  vltest::write_file(job + "/A.vlmoments", "{}");
  vltest::write_file(job + "/.vlmoments", "{}");  // no stem: not a candidate
  // The record still names Shoot.vlmoments, which matches nothing here, so the one candidate is
  // taken without a warning.
  auto single = vl::locate_job_manifest(job);
  EXPECT_EQ(single->path.value_or(""), job + "/A.vlmoments");
  EXPECT_EQ(single->warning, "");

  // The extension matches in any case, so this makes a second candidate, and the stale record
  // can't decide between the two.
  vltest::write_file(job + "/B.VLMOMENTS", "{}");
  EXPECT_EQ(vl::locate_job_manifest(job).error(),
            "Multiple .vlmoments manifests found in " + job +
                " and none is recorded for this job. Open it from Recent or remove the unrelated manifest.");
  // The recorded folder no longer holds the file, but its last component matches one in the job,
  // so a job that was moved still finds its manifest.
  vltest::write_file(job + "/data/session.json", R"({"manifestPath":"/old/place/B.VLMOMENTS"})");
  auto recorded = vl::locate_job_manifest(job);
  EXPECT_EQ(recorded->path.value_or(""), job + "/B.VLMOMENTS");
  EXPECT_EQ(recorded->warning, "Multiple .vlmoments manifests found in " + job + "; using recorded B.VLMOMENTS.");
  // File names compare byte for byte; a blank record counts as none and the legacy file is asked.
  vltest::write_file(job + "/data/session.json", R"({"manifestPath":"   "})");
  vltest::write_file(job + "/Velloran_session.json", R"({"manifestPath":"A.vlmoments"})");
  EXPECT_EQ(vl::locate_job_manifest(job)->path.value_or(""), job + "/A.vlmoments");
  // A path passed by the caller outranks the session files, which at this point name A.vlmoments.
  EXPECT_EQ(vl::locate_job_manifest(job, job + "/B.VLMOMENTS")->path.value_or(""), job + "/B.VLMOMENTS");
  // rfind with position 0 is a prefix test; the rest of the message is left open because it
  // follows the system's wording.
  EXPECT_EQ(vl::locate_job_manifest(job + "/missing").error().rfind("Cannot inspect job folder " + job + "/missing: ", 0),
            0u);
}

TEST(JobFolder, PathHelpers) {
  // Doubled slashes, "." components and a trailing slash drop out of the comparison, while letter
  // case and the leading slash count.
  EXPECT_TRUE(vl::same_path("/a//b/./c/", "/a/b/c"));
  EXPECT_FALSE(vl::same_path("/a/b", "/a/B"));
  EXPECT_FALSE(vl::same_path("a/b", "/a/b"));
  EXPECT_FALSE(vl::same_path("/a/b", "/a/b/c"));
  // Component order: a path sorts before its own children, the root before any name, and empty
  // or "." components count for nothing.
  struct OrderCase {
    const char* a;
    const char* b;
    bool less;
  };
  // "/a/b" before "/a-b" is where component order departs from plain text order: '-' sorts before
  // '/' as a byte, but the component "a" is a prefix of "a-b". The two spellings of /a/b are tried
  // both ways, since a sort needs equal paths to be less in neither direction.
  for (const auto& c : std::vector<OrderCase>{{"/a", "/a/b", true},
                                              {"/a/b", "/a", false},
                                              {"/a/b", "/a-b", true},
                                              {"/a", "a", true},
                                              {"a", "/a", false},
                                              {"/a/./b", "/a//b/", false},
                                              {"/a//b/", "/a/./b", false},
                                              {"", "/", true},
                                              {"/", "", false},
                                              {"/x/B", "/x/a", true}}) {
    EXPECT_EQ(vl::path_order_less(c.a, c.b), c.less) << c.a << " < " << c.b;
  }
  EXPECT_EQ(vl::parent_path("/a/b/c").value_or("none"), "/a/b");
  EXPECT_EQ(vl::parent_path("/a").value_or("none"), "/");
  // A bare name has an empty parent, whereas the root has none; value_or("none") keeps the two
  // apart.
  EXPECT_EQ(vl::parent_path("x").value_or("none"), "");
  EXPECT_FALSE(vl::parent_path("/"));
  EXPECT_EQ(vl::file_name_of("/a/b.json").value_or("none"), "b.json");
  EXPECT_FALSE(vl::file_name_of("/a/.."));
  EXPECT_EQ(vl::lower_extension("Clip.FCPXML"), "fcpxml");
  EXPECT_EQ(vl::lower_extension(".vlmoments"), "");
  EXPECT_EQ(vl::canonical_or_given("/no/such/place"), "/no/such/place");
}

TEST(JobFolder, ManifestPathFallsBackOnTheProjectName) {
  std::string job = vltest::fresh_dir("layout-manifest-path");
  EXPECT_EQ(*vl::job_manifest_path(job, "My:Shoot"), job + "/MyShoot.vlmoments");
  vltest::write_file(job + "/Other.vlmoments", "{}");
  // A single manifest already in the folder wins over the project name, which serves just when
  // there is none.
  EXPECT_EQ(*vl::job_manifest_path(job, "My:Shoot"), job + "/Other.vlmoments");
  vltest::write_file(job + "/Third.vlmoments", "{}");
  EXPECT_FALSE(vl::job_manifest_path(job, "x").ok());  // two, none recorded
}

TEST(JobFolder, DataMarkers) {
  std::string job = vltest::fresh_dir("layout-markers");
  ASSERT_TRUE(vl::make_folders(job + "/data").ok());
  EXPECT_FALSE(vl::job_root_from_data_markers(job));
  // Each marker gets a fresh folder to show that it suffices alone. The content "x" is no valid
  // JSON, so presence is what counts.
  for (const char* marker : {"report.csv", "session.json", "originals.json"}) {
    std::string other = vltest::fresh_dir(std::string("layout-marker-") + marker);
    ASSERT_TRUE(vl::make_folders(other + "/data").ok());
    vltest::write_file(other + "/data/" + marker, "x");
    EXPECT_EQ(vl::job_root_from_data_markers(other).value_or(""), other) << marker;
    EXPECT_TRUE(vl::job_data_markers(other + "/data"));
  }
}

TEST(JobFolder, GuardedReadCapsAndShapes) {
  std::string dir = vltest::fresh_dir("layout-cap");
  const std::string big = dir + "/big.json";
  // The comma expression creates the empty file before truncate stretches it to 134217728 bytes,
  // exactly the cap, which is still accepted; one byte more is refused below.
  ASSERT_EQ(::truncate((vltest::write_file(big, ""), big).c_str(), 134217728), 0);
  auto whole = vl::read_job_file_limited(big, vl::kJobFileReadCap);
  ASSERT_TRUE(whole.ok()) << whole.error();
  EXPECT_EQ(whole->size(), 134217728u);
  // clear() alone keeps the capacity, so shrink_to_fit asks for the large buffer to be released
  // before the next read.
  whole->clear();
  whole->shrink_to_fit();
  ASSERT_EQ(::truncate(big.c_str(), 134217729), 0);
  EXPECT_EQ(vl::read_job_file_limited(big, vl::kJobFileReadCap).error(), "This job file is too large to open safely.");
  ::unlink(big.c_str());
  // /proc reports a size of 0 and then delivers more than the cap: refused the same way.
  EXPECT_EQ(vl::read_job_file_limited("/proc/self/status", 10).error(), "This job file is too large to open safely.");
  ASSERT_EQ(::mkdir((dir + "/session.json").c_str(), 0755), 0);
  EXPECT_EQ(vl::read_job_file_limited(dir + "/session.json", 100).error(), "This job file is not a regular file.");
  vltest::write_file(dir + "/real.json", "{}");
  ASSERT_EQ(::symlink((dir + "/real.json").c_str(), (dir + "/link.json").c_str()), 0);
  EXPECT_EQ(*vl::read_job_file_limited(dir + "/link.json", 100), "{}");
  ASSERT_EQ(::symlink((dir + "/gone").c_str(), (dir + "/dangling").c_str()), 0);
  EXPECT_EQ(vl::resolve_existing_path(dir + "/dangling", "Session path").error(), "Session path no longer exists.");
  // The link resolves to its target; the expected path is made canonical too, as the test folder
  // may itself lie behind a link.
  EXPECT_EQ(*vl::resolve_existing_path(dir + "/link.json", "Session path"), vl::canonical_or_given(dir + "/real.json"));
}

// Three rates over 1001 keep their fraction. The other rows give the numerator alone, with no
// division: 24000 over 1000 stays "24000".
TEST(JobFolder, RateTexts) {
  struct Case {
    int64_t num;
    uint64_t den;
    const char* text;
  } cases[] = {{24000, 1001, "24000/1001"}, {30000, 1001, "30000/1001"}, {60000, 1001, "60000/1001"},
               {30, 1, "30"},               {25, 1, "25"},               {48000, 1001, "48000"},
               {-24, 1, "-24"},             {24000, 1000, "24000"}};
  for (const auto& c : cases) EXPECT_EQ(vl::frame_rate_text(c.num, c.den), c.text) << c.num << "/" << c.den;
}

TEST(JobFolder, TimeTexts) {
  using namespace std::chrono;
  // 2025-01-02T03:04:05 UTC
  const system_clock::time_point second{seconds{1735787045}};
  // The fraction takes 0, 3, 6 or 9 digits, the fewest that lose nothing: 120 ms prints .120 and
  // 1000 ns prints .000001. The nanosecond rows convert implicitly, so the table needs a
  // system_clock that ticks at least that finely.
  struct Case {
    system_clock::duration extra;
    const char* text;
  } cases[] = {{nanoseconds{0}, "2025-01-02T03:04:05+00:00"},
               {milliseconds{120}, "2025-01-02T03:04:05.120+00:00"},
               {microseconds{123456}, "2025-01-02T03:04:05.123456+00:00"},
               {nanoseconds{123456789}, "2025-01-02T03:04:05.123456789+00:00"},
               {nanoseconds{1000}, "2025-01-02T03:04:05.000001+00:00"}};
  for (const auto& c : cases) EXPECT_EQ(vl::rfc3339_utc(second + duration_cast<system_clock::duration>(c.extra)), c.text);

  const char* saved = std::getenv("TZ");
  // The value is copied because setenv may invalidate the pointer from getenv; afterwards the
  // pointer serves just as a flag for whether TZ was set.
  std::string before = saved ? saved : "";
  ::setenv("TZ", "UTC-05:30", 1);  // 5 h 30 min east of UTC
  ::tzset();
  // POSIX TZ offsets count westward, so the minus sign means east: 03:04:05 plus 5:30 is 08:34:05.
  EXPECT_EQ(vl::rfc3339_local(second + milliseconds{7}), "2025-01-02T08:34:05.007+05:30");
  EXPECT_EQ(vl::backup_stamp(second + milliseconds{7}), "20250102-083405-007");
  EXPECT_EQ(vl::local_log_stamp(1735787045), "2025-01-02 08:34:05");
  ::setenv("TZ", "UTC+03", 1);
  ::tzset();
  EXPECT_EQ(vl::rfc3339_local(second), "2025-01-02T00:04:05-03:00");
  // An unset TZ and an empty one differ, so each is restored as it was. The checks above are
  // EXPECT, not ASSERT, so a failed one still reaches this and later tests keep their zone.
  if (saved) {
    ::setenv("TZ", before.c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
}

}  // namespace

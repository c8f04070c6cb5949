// Where a job keeps its files: file names from user text, the session file, the manifest, and
// the path helpers they share.
#include <gtest/gtest.h>

#include "sessions/file_names.h"
#include "sessions/job_folder.h"
#include "sessions/manifest_locate.h"
#include "sessions/paths.h"
#include "support/fixtures.h"
#include "timeline/export_names.h"
#include "media/tools.h"

namespace {

TEST(JobLayout, SanitizedFileNames) {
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
  };
  for (const auto& c : cases) EXPECT_EQ(vl::sanitize_file_name(c.text), c.name) << c.text;
  EXPECT_EQ(vl::legacy_export_names("/jobs/A", "My:Shoot").manifest, "/jobs/A/MyShoot.vlmoments");
}

TEST(JobLayout, SessionFilePrefersDataFolder) {
  std::string job = vltest::fresh_dir("layout-session");
  EXPECT_FALSE(vl::session_file_path(job));
  vltest::write_file(job + "/Velloran_session.json", "{}");
  EXPECT_EQ(vl::session_file_path(job).value_or(""), job + "/Velloran_session.json");
  ASSERT_TRUE(vl::make_folders(job + "/data").ok());
  vltest::write_file(job + "/data/session.json", "{}");
  EXPECT_EQ(vl::session_file_path(job).value_or(""), job + "/data/session.json");
}

TEST(JobLayout, LocateManifest) {
  std::string job = vltest::fresh_dir("layout-manifest");
  ASSERT_TRUE(vl::make_folders(job + "/data").ok());
  vltest::write_file(job + "/data/session.json", R"({"manifestPath":"/old/place/Shoot.vlmoments"})");
  auto none = vl::locate_job_manifest(job);
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->path);  // recorded, but no file

  vltest::write_file(job + "/A.vlmoments", "{}");
  vltest::write_file(job + "/.vlmoments", "{}");  // no stem: not a candidate
  auto single = vl::locate_job_manifest(job);
  EXPECT_EQ(single->path.value_or(""), job + "/A.vlmoments");
  EXPECT_EQ(single->warning, "");

  vltest::write_file(job + "/B.VLMOMENTS", "{}");
  EXPECT_EQ(vl::locate_job_manifest(job).error(),
            "Multiple .vlmoments manifests found in " + job +
                " and none is recorded for this job. Open it from Recent or remove the unrelated manifest.");
  vltest::write_file(job + "/data/session.json", R"({"manifestPath":"/old/place/B.VLMOMENTS"})");
  auto recorded = vl::locate_job_manifest(job);
  EXPECT_EQ(recorded->path.value_or(""), job + "/B.VLMOMENTS");
  EXPECT_EQ(recorded->warning, "Multiple .vlmoments manifests found in " + job + "; using recorded B.VLMOMENTS.");
  // File names compare byte for byte; a blank record counts as none and the legacy file is asked.
  vltest::write_file(job + "/data/session.json", R"({"manifestPath":"   "})");
  vltest::write_file(job + "/Velloran_session.json", R"({"manifestPath":"A.vlmoments"})");
  EXPECT_EQ(vl::locate_job_manifest(job)->path.value_or(""), job + "/A.vlmoments");
  EXPECT_EQ(vl::locate_job_manifest(job, job + "/B.VLMOMENTS")->path.value_or(""), job + "/B.VLMOMENTS");
  EXPECT_EQ(vl::locate_job_manifest(job + "/missing").error().rfind("Cannot inspect job folder " + job + "/missing: ", 0),
            0u);
}

TEST(JobLayout, PathHelpers) {
  EXPECT_TRUE(vl::same_path("/a//b/./c/", "/a/b/c"));
  EXPECT_FALSE(vl::same_path("/a/b", "/a/B"));
  EXPECT_FALSE(vl::same_path("a/b", "/a/b"));
  EXPECT_EQ(vl::parent_path("/a/b/c").value_or("none"), "/a/b");
  EXPECT_EQ(vl::parent_path("/a").value_or("none"), "/");
  EXPECT_EQ(vl::parent_path("x").value_or("none"), "");
  EXPECT_FALSE(vl::parent_path("/"));
  EXPECT_EQ(vl::file_name_of("/a/b.json").value_or("none"), "b.json");
  EXPECT_FALSE(vl::file_name_of("/a/.."));
  EXPECT_EQ(vl::lower_extension("Clip.FCPXML"), "fcpxml");
  EXPECT_EQ(vl::lower_extension(".vlmoments"), "");
  EXPECT_EQ(vl::canonical_or_given("/no/such/place"), "/no/such/place");
}

}  // namespace

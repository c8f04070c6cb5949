// The export set built and written into a real job folder, and what the clean-up removes, keeps
// and prunes.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "support/fixtures.h"
#include "support/xml_checks.h"
#include "timeline/builder.h"
#include "timeline/export_write.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Builds export sets from hand-made rows and checks the files they leave in a job folder. The
// tests make a folder, fill in rows and settings, call write_exports and then read files back or
// list the whole folder with tree; one calls the builder directly and inspects the paths and texts
// it returns. Each test first creates a PortableOff, which sets VL_PORTABLE_PATHS to off for its
// lifetime and puts the former state back at the end. The environment belongs to the whole
// process, so the object must outlive every export call of its test.
class PortableOff {
 public:
  PortableOff() {
    // getenv returns a pointer into the environment that setenv may invalidate, so the value is
    // copied before it is replaced.
    if (const char* old = std::getenv("VL_PORTABLE_PATHS")) old_ = old;
    ::setenv("VL_PORTABLE_PATHS", "off", 1);
  }
  ~PortableOff() {
    if (old_) ::setenv("VL_PORTABLE_PATHS", old_->c_str(), 1);
    else ::unsetenv("VL_PORTABLE_PATHS");
  }

 private:
  // Holds nothing when the variable was not set at all; the destructor then unsets it rather than
  // leaving an empty value behind.
  std::optional<std::string> old_;
};

// The media files here are not real video, so rate, length and size come from this row. In 0.5 and
// Out 2.5 select 2 s of a 4 s clip.
vl::MomentResult row_export_write(const std::string& file, const std::string& moment, const std::string& flag, double fps = 25) {
  vl::MomentResult m;
  m.file = file;
  m.clip = fs::path(file).filename().string();
  m.moment = moment;
  m.flag = flag;
  m.src_fps = fps;
  m.src_duration = 4;
  m.in = 0.5;
  m.out = 2.5;
  m.score = 0.7;
  m.width = 1920;
  m.height = 1080;
  return m;
}

vl::BatchSettings settings(const std::string& project) {
  vl::BatchSettings s = vl::default_batch_settings();
  s.output_mode = "xml";
  s.project_name = project;
  s.conform_fps = "25";
  s.xml_layout = "selects";
  s.xml_timelines = "master";
  return s;
}

// Files below the job folder, relative, sorted; data/ and the journal files left out.
std::vector<std::string> tree(const std::string& job) {
  std::vector<std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(job)) {
    std::string rel = fs::relative(entry.path(), job).string();
    if (rel.rfind("data", 0) == 0 || rel.rfind(".velloran", 0) == 0 || rel.find("journal") != std::string::npos) continue;
    // Folders are listed too, with a slash at the end, so a folder left empty by the clean-up
    // shows up as a difference.
    files.push_back(entry.is_directory() ? rel + "/" : rel);
  }
  std::sort(files.begin(), files.end());
  return files;
}

struct ExportWriteJob {
  std::string folder;
  std::string a, b;
};

// The two files differ in content as well as in name, so the export cannot take them for the same
// footage.
ExportWriteJob make_job_export_write(const std::string& label) {
  ExportWriteJob job{vltest::fresh_dir(label), "", ""};
  job.a = job.folder + "/media/a.mov";
  job.b = job.folder + "/media/b.mov";
  fs::create_directories(job.folder + "/media");
  vltest::write_file(job.a, "a");
  vltest::write_file(job.b, "b");
  return job;
}

TEST(ExportWrite, WritesEveryTierWithItsManifestAndTimelines) {
  PortableOff off;
  ExportWriteJob job = make_job_export_write("export-full");
  std::vector<vl::MomentResult> rows = {row_export_write(job.a, "A", "ok"), row_export_write(job.a, "B", "review"), row_export_write(job.b, "A", "low")};
  ASSERT_TRUE(vl::write_exports(job.folder, rows, settings("Trip: Day 1")));
  const std::vector<std::string> expected_tiers = {"High + Medium + Low", "High + Medium (recommended)", "High only"};
  const std::vector<std::string> slugs = {"high-medium-low", "high-medium", "high-only"};
  const std::vector<std::string> labels = {"High + Medium + Low", "High + Medium", "High only"};
  EXPECT_TRUE(vltest::file_exists(job.folder + "/Trip Day 1.vlmoments"));
  // The three lists share the index t and must stay in the same order. Labels and folder names
  // differ only at t = 1, where the folder adds (recommended).
  for (size_t t = 0; t < 3; ++t) {
    const std::string tier = job.folder + "/XML/" + expected_tiers[t];
    EXPECT_TRUE(vltest::file_exists(job.folder + "/VL Moments/Trip Day 1 (" + labels[t] + ").vlmoments")) << labels[t];
    const std::string premiere = tier + "/Premiere Pro/Trip Day 1_selects-only_" + slugs[t] + ".xml";
    const std::string resolve = tier + "/DaVinci Resolve/Trip Day 1_selects-only_" + slugs[t] + ".xml";
    const std::string fcp = tier + "/Final Cut Pro/Trip Day 1_selects-only_" + slugs[t] + ".fcpxml";
    ASSERT_TRUE(vltest::file_exists(premiere)) << premiere;
    ASSERT_TRUE(vltest::file_exists(resolve)) << resolve;
    ASSERT_TRUE(vltest::file_exists(fcp)) << fcp;
    vltest::expect_sound_xmeml(vltest::read_file(premiere), premiere);
    vltest::expect_sound_xmeml(vltest::read_file(resolve), resolve);
    vltest::expect_valid_fcpxml(vltest::read_file(fcp), fcp);
  }
  const json low = json::parse(vltest::read_file(job.folder + "/VL Moments/Trip Day 1 (High + Medium + Low).vlmoments"));
  EXPECT_EQ(low["moments"].size(), 3u);
  EXPECT_EQ(low["jobMomentCount"], 3);
  EXPECT_EQ(low["confidenceSet"], "High + Medium + Low");
  EXPECT_EQ(low["projectName"], "Trip Day 1 - High + Medium + Low");
  EXPECT_EQ(low["binName"], "Trip Day 1 Moments (High + Medium + Low)");
  const json high = json::parse(vltest::read_file(job.folder + "/VL Moments/Trip Day 1 (High only).vlmoments"));
  ASSERT_EQ(high["moments"].size(), 1u);
  EXPECT_EQ(high["moments"][0]["moment"], "A");
  EXPECT_EQ(high["sequenceName"], "Trip Day 1 Selects (High only)");
  // General JSON values: members in byte order, two spaces, a final line feed.
  const std::string text = vltest::read_file(job.folder + "/VL Moments/Trip Day 1 (High only).vlmoments");
  EXPECT_EQ(text.rfind("{\n  \"binName\": ", 0), 0u) << text.substr(0, 80);
  EXPECT_EQ(text.back(), '\n');
}

TEST(ExportWrite, AllLowJobGetsNoPicksNotesAndFullClipsAndPerRateFiles) {
  PortableOff off;
  ExportWriteJob job = make_job_export_write("export-low");
  vl::BatchSettings s = settings("Low");
  s.xml_layout = "fullClips";
  s.media_original = true;
  // Both rows are low, so two of the three sets end up without picks.
  std::vector<vl::MomentResult> rows = {row_export_write(job.a, "A", "low", 24), row_export_write(job.b, "A", "low", 50)};
  ASSERT_TRUE(vl::write_exports(job.folder, rows, s));
  EXPECT_EQ(vltest::read_file(job.folder + "/XML/High + Medium (recommended)/No picks in this set.txt"),
            "This job has no picks for High + Medium, so this set has no XMLs.\n");
  EXPECT_EQ(vltest::read_file(job.folder + "/XML/High only/No picks in this set.txt"),
            "This job has no picks for High only, so this set has no XMLs.\n");
  // A set without picks gets neither editor folders nor a manifest, only the note.
  EXPECT_FALSE(vltest::file_exists(job.folder + "/XML/High only/Premiere Pro"));
  EXPECT_FALSE(vltest::file_exists(job.folder + "/VL Moments/Low (High only).vlmoments"));
  const std::string tier = job.folder + "/XML/High + Medium + Low";
  // 24p on a 25 timeline gets its own selects file; 50p (a whole multiple) does not.
  for (const char* editor : {"/DaVinci Resolve/", "/Premiere Pro/"}) {
    const std::string rate_file = tier + editor + "Low_selects_24p_high-medium-low.xml";
    ASSERT_TRUE(vltest::file_exists(rate_file)) << rate_file;
    vltest::expect_sound_xmeml(vltest::read_file(rate_file), rate_file);
    EXPECT_FALSE(vltest::file_exists(tier + editor + "Low_selects_50p_high-medium-low.xml"));
  }
  const std::string stringout = tier + "/Final Cut Pro/Low_stringout_selects-on-V2_high-medium-low.fcpxml";
  ASSERT_TRUE(vltest::file_exists(stringout));
  vltest::expect_valid_fcpxml(vltest::read_file(stringout), stringout);
  const std::string premiere = tier + "/Premiere Pro/Low_stringout_selects-on-V2_high-medium-low.xml";
  ASSERT_TRUE(vltest::file_exists(premiere));
  vltest::expect_sound_xmeml(vltest::read_file(premiere), premiere);
  // Media kept at its own rate: no conform rate in the manifest.
  EXPECT_EQ(vltest::read_file(job.folder + "/Low.vlmoments").find("conformFps"), std::string::npos);
}

TEST(ExportWrite, CleansEarlierNamesAndLayoutsButKeepsTheUsersFiles) {
  PortableOff off;
  ExportWriteJob job = make_job_export_write("export-clean");
  const std::string j = job.folder;
  // An earlier export under the name "Old" and earlier layouts.
  ASSERT_TRUE(vl::write_exports(j, {row_export_write(job.a, "A", "ok")}, settings("Old")));
  // job_export_names prefers a manifest found in the folder to the project setting, so
  // Old.vlmoments has to go before the name New can take effect.
  fs::remove(j + "/Old.vlmoments");
  fs::create_directories(j + "/XML/OK only/Premiere Pro");
  vltest::write_file(j + "/XML/OK only/Premiere Pro/Old_selects.xml", "<xmeml/>");
  // The folder must lose its .DS_Store but stay, because the note next to it belongs to the user.
  // OK + Review below holds nothing but an export and disappears entirely.
  vltest::write_file(j + "/XML/OK only/Premiere Pro/.DS_Store", "x");
  vltest::write_file(j + "/XML/OK only/Premiere Pro/my note.txt", "mine");
  fs::create_directories(j + "/XML/OK + Review/Final Cut Pro");
  vltest::write_file(j + "/XML/OK + Review/Final Cut Pro/Old_selects.fcpxml", "<fcpxml/>");
  // This name belongs to neither Old nor New and is partly in capitals, yet the file must go as
  // well: the expected list has no Premiere Pro folder under High only.
  vltest::write_file(j + "/XML/High only/Premiere Pro/Shot_SELECTS.XML", "<xmeml/>");
  vltest::write_file(j + "/New_selects.xml", "<xmeml/>");  // root file of an earlier layout

  // The job now has a new name, and its only pick became low: two tiers lose their picks.
  ASSERT_TRUE(vl::write_exports(j, {row_export_write(job.a, "A", "low")}, settings("New")));
  const std::vector<std::string> files = tree(j);
  // Sorted by bytes, so ( comes before +, + before o, and capitals before small letters. That is
  // why High + Medium (recommended) leads the sets and media comes last.
  const std::vector<std::string> expected = {
      "New.vlmoments",
      "VL Moments/",
      "VL Moments/New (High + Medium + Low).vlmoments",
      "XML/",
      "XML/High + Medium (recommended)/",
      "XML/High + Medium (recommended)/No picks in this set.txt",
      "XML/High + Medium + Low/",
      "XML/High + Medium + Low/DaVinci Resolve/",
      "XML/High + Medium + Low/DaVinci Resolve/New_selects-only_high-medium-low.xml",
      "XML/High + Medium + Low/Final Cut Pro/",
      "XML/High + Medium + Low/Final Cut Pro/New_selects-only_high-medium-low.fcpxml",
      "XML/High + Medium + Low/Premiere Pro/",
      "XML/High + Medium + Low/Premiere Pro/New_selects-only_high-medium-low.xml",
      "XML/High only/",
      "XML/High only/No picks in this set.txt",
      "XML/OK only/",
      "XML/OK only/Premiere Pro/",
      "XML/OK only/Premiere Pro/my note.txt",
      "media/",
      "media/a.mov",
      "media/b.mov",
  };
  EXPECT_EQ(files, expected);
}

TEST(ExportWrite, OtherOutputModesWriteOnlyTheMainManifest) {
  PortableOff off;
  ExportWriteJob job = make_job_export_write("export-renders");
  vl::BatchSettings s = settings("Renders");
  s.output_mode = "renders";
  // This mode makes neither XML nor VL Moments. Comparing the whole tree shows that no empty
  // folder is left either.
  ASSERT_TRUE(vl::write_exports(job.folder, {row_export_write(job.a, "A", "ok")}, s));
  EXPECT_EQ(tree(job.folder), (std::vector<std::string>{"Renders.vlmoments", "media/", "media/a.mov", "media/b.mov"}));
}

TEST(ExportWrite, BuilderPutsOriginalsInTheTimelinesAndKeepsTheAnalysedPathInTheManifest) {
  PortableOff off;
  ExportWriteJob job = make_job_export_write("export-originals");
  // The key is the analysed path. b.mov has no entry, so its originalPath falls back to its own
  // path.
  std::map<std::string, std::string> originals = {{job.a, "/raw/A001C002.R3D"}};
  // The last argument takes the place of the project name Orig. Its colon is dropped, so the paths
  // must contain Renamed B.
  auto files = vl::export_full_clips_and_selects(job.folder, {row_export_write(job.a, "A", "ok"), row_export_write(job.b, "A", "ok")},
                                                 settings("Orig"), originals, std::string("Renamed: B"));
  ASSERT_TRUE(files) << files.error();
  ASSERT_FALSE(files->empty());
  // The main manifest comes first in the list of path and text pairs; the checks below depend on
  // that order.
  EXPECT_EQ((*files)[0].first, job.folder + "/Renamed B.vlmoments");
  const json manifest = json::parse((*files)[0].second);
  EXPECT_EQ(manifest["moments"][0]["source"], job.a);
  EXPECT_EQ(manifest["moments"][0]["analysedPath"], job.a);
  EXPECT_EQ(manifest["moments"][0]["originalPath"], "/raw/A001C002.R3D");
  EXPECT_EQ(manifest["moments"][1]["originalPath"], job.b);
  bool original_in_timeline = false;
  for (const auto& [path, text] : *files) {
    EXPECT_NE(path.find("Renamed B"), std::string::npos) << path;
    // The clip name is matched without its closing tag, so it passes with or without the .R3D
    // extension. One Premiere Pro file with both strings is enough.
    if (path.find("/Premiere Pro/") != std::string::npos && text.find("A001C002.R3D") != std::string::npos &&
        text.find("<name>A001C002") != std::string::npos) {
      original_in_timeline = true;
    }
  }
  EXPECT_TRUE(original_in_timeline);
}

// Names written in decomposed Unicode: a file listed in the composed form of a name just written
// is the same export on a normalising file system, so the clean-up keeps it.
TEST(ExportWrite, ComposedListingOfADecomposedNameIsKept) {
  PortableOff off;
  ExportWriteJob job = make_job_export_write("export-nfd");
  // The first ends in e plus the combining accent U+0301 (3 bytes), the second in U+00E9 (2
  // bytes). The strings differ, yet show the same word.
  const std::string decomposed = "Cafe\xCC\x81", composed = "Caf\xC3\xA9";
  const std::string folder = job.folder + "/XML/High + Medium + Low/Premiere Pro/";
  fs::create_directories(folder);
  const std::string listed = folder + composed + "_selects-only_high-medium-low.xml";
  vltest::write_file(listed, "<xmeml/>");
  vltest::write_file(folder + "Other_selects-only_high-medium-low.xml", "<xmeml/>");
  // On a file system that keeps the two spellings apart, two files stand side by side afterwards;
  // on a normalising one they are a single file. The two checks that follow hold either way.
  ASSERT_TRUE(vl::write_exports(job.folder, {row_export_write(job.a, "A", "ok")}, settings(decomposed)));
  EXPECT_TRUE(vltest::file_exists(folder + decomposed + "_selects-only_high-medium-low.xml"));
  EXPECT_TRUE(vltest::file_exists(listed));
  EXPECT_FALSE(vltest::file_exists(folder + "Other_selects-only_high-medium-low.xml"));  // a stale export
}

// A job folder that is gone (an unplugged drive) gets an error and is not made again.
TEST(ExportWrite, MissingJobFolderFailsAndCreatesNothing) {
  PortableOff off;
  ExportWriteJob job = make_job_export_write("export-missing");
  const std::string gone = job.folder + "/gone";
  // Both modes are tried because renders writes the main manifest alone and must not create the
  // folder for it either.
  for (const char* mode : {"xml", "renders"}) {
    vl::BatchSettings s = settings("Gone");
    s.output_mode = mode;
    auto written = vl::write_exports(gone, {row_export_write(job.a, "A", "ok")}, s);
    EXPECT_FALSE(written) << mode;
    // error() may be read only when there is no value, and a failed EXPECT above does not stop the
    // test.
    if (!written) {
      EXPECT_FALSE(written.error().empty());
    }
    // A folder made again here would hold an export at the place where the missing drive belongs.
    EXPECT_FALSE(fs::exists(gone)) << mode;
  }
}

}  // namespace

// Choosing the job folder for dropped footage, each clip's output folder, preparing the job
// folder, and the output size estimate.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include <gtest/gtest.h>

#include "mediatools/output_folders.h"
#include "mediatools/size_estimate.h"
#include "core/paths.h"
#include "support/fixtures.h"

namespace {


// Checks four helpers that decide where results go and how large they will be. The folder choice
// and the job folder preparation run against real directories and links made under fresh test
// folders, while the per-clip folder and the size estimate are computed from settings and jobs
// built in memory. Most tests walk a table of cases and compare exact strings or byte counts, so a
// changed message, folder name or model constant shows up here as a failed row.
TEST(ChooseOutputFolder, CommonShootFolderOrARefusal) {
  // Expected folders are built from this root and compared as exact text, so links on the way to
  // the test folder are resolved first.
  std::string root = *vl::canonical_path(vltest::fresh_dir("choose-output"));
  for (const char* dir : {"/Shoot/A001", "/Shoot/A2", "/Shoot/a/b/c/d/e", "/Other", "/Home/me"}) {
    ASSERT_EQ(vltest::run_process("mkdir", {"-p", root + dir}).status, 0);
  }
  for (const char* file : {"/Shoot/A001/c1.mov", "/Shoot/A001/c2.mov", "/Shoot/A2/c3.mov", "/Shoot/a/b/c/d/e/deep.mov",
                           "/Shoot/a/b/c/d/four.mov", "/Other/x.mov", "/Home/me/own.mov", "/Home/me/two.mov"}) {
    vltest::write_file(root + file, "v");
  }
  // Stays alive for the whole table: with HOME set here, own.mov and two.mov lie directly in the
  // home folder, which is what gets them refused below.
  vltest::HomeOverride home(root + "/Home/me");
  const std::string refused = vl::kNoShootFolder;
  struct Case {
    std::vector<std::string> paths;
    std::optional<std::string> explicit_folder;
    std::string expected;
  };
  // A folder given as input counts as itself, a file as its parent. four.mov lies in a/b/c/d, four
  // folders below /Shoot, and deep.mov in a/b/c/d/e, five below, so only the second is refused. An
  // explicit folder is returned as it stands, without "Velloran Output" added, and it is checked
  // even when there are no paths: a missing one reports its own error rather than "No input".
  const std::vector<Case> cases = {
      {{root + "/Shoot/A001/c1.mov", root + "/Shoot/A001/c2.mov"}, {}, root + "/Shoot/A001/Velloran Output"},
      // Sibling folders whose names share a prefix meet in their parent, not in "A".
      {{root + "/Shoot/A001/c1.mov", root + "/Shoot/A2/c3.mov"}, {}, root + "/Shoot/Velloran Output"},
      {{root + "/Shoot/a/b/c/d/e"}, {}, root + "/Shoot/a/b/c/d/e/Velloran Output"},
      {{root + "/Shoot/A001/", root + "/Shoot/A001/c1.mov"}, {}, root + "/Shoot/A001/Velloran Output"},
      // Four levels below the common folder are accepted, five are not.
      {{root + "/Shoot/a/b/c/d/four.mov", root + "/Shoot/A2/c3.mov"}, {}, root + "/Shoot/Velloran Output"},
      {{root + "/Shoot/a/b/c/d/e/deep.mov", root + "/Shoot/A2/c3.mov"}, {}, refused},
      {{"/etc/hosts", root + "/Other/x.mov"}, {}, refused},       // common folder "/"
      {{"/usr/a.mov", "/usr/b.mov"}, {}, refused},                // root-level "/usr"
      {{root + "/Home/me/own.mov"}, {}, refused},                 // the home folder itself
      {{root + "/Home/me/own.mov", root + "/Home/me/two.mov"}, {}, refused},
      {{}, {}, "No input"},
      {{}, std::string("  "), "No input"},  // blanks count as no folder
      {{root + "/Other/x.mov"}, root + "/Shoot", root + "/Shoot"},
      {{}, root + "/Other/x.mov", "Output folder is not a folder."},
      {{}, root + "/Missing", "Output folder no longer exists."},
  };
  for (const auto& c : cases) {
    auto chosen = vl::choose_output_folder(c.paths, c.explicit_folder);
    // One comparison serves both outcomes, because expected holds either the folder or the error
    // text.
    EXPECT_EQ(chosen.ok() ? *chosen : chosen.error(), c.expected) << (c.paths.empty() ? "" : c.paths[0]);
  }
  // HOME is read at every call: unset, it matches no folder.
  ::unsetenv("HOME");
  // The same clip was refused in the table. That it is accepted now shows the refusal came from
  // the match with HOME, not from where the folder lies.
  auto unset = vl::choose_output_folder({root + "/Home/me/own.mov"}, {});
  EXPECT_EQ(unset.ok() ? *unset : unset.error(), root + "/Home/me/Velloran Output");
}

TEST(ClipOutputFolder, LayoutsAndPanelJobs) {
  struct Case {
    std::string layout;
    std::optional<std::string> output_dir;
    std::string relative_dir;
    std::optional<std::string> panel;
    std::string expected;
  };
  // In "inplace" the first part of relative_dir is placed beside the job folder: "Day 1/Card A"
  // with /shoot/Job gives /shoot/Day 1/Velloran Output, and "Card A" plays no part. An empty
  // relative_dir, or the layout name in other letter case, falls back to the job folder. A panel
  // job's output_dir comes before the layout unless it is blank.
  const std::vector<Case> cases = {
      {"mirror", {}, "Day 1/Card A", {}, "/shoot/Job"},
      {"inplace", {}, "Day 1/Card A", {}, "/shoot/Day 1/Velloran Output"},
      {"inplace", {}, "", {}, "/shoot/Job"},
      {"Inplace", {}, "Day 1", {}, "/shoot/Job"},
      {"INPLACE", {}, "Day 1", {}, "/shoot/Job"},
      {"inplace", std::string("/panel/out"), "Day 1", std::string("p1"), "/panel/out"},
      {"inplace", std::string("   "), "Day 1", std::string("p1"), "/shoot/Day 1/Velloran Output"},
      {"mirror", std::string("/panel/out"), "Day 1", {}, "/shoot/Job"},  // only panel jobs take outputDir
  };
  for (const auto& c : cases) {
    vl::BatchSettings settings;
    settings.output_layout = c.layout;
    settings.output_dir = c.output_dir;
    vl::ClipJob job;
    job.relative_dir = c.relative_dir;
    job.panel_ramp_id = c.panel;
    auto [folder, relative] = vl::clip_output_folder("/shoot/Job", settings, job);
    EXPECT_EQ(folder, c.expected) << c.layout << " " << c.relative_dir;
    // The relative folder comes back unchanged in every layout, even when its first part is
    // already in the chosen folder.
    EXPECT_EQ(relative, c.relative_dir);
  }
}

TEST(EnsureJobFolders, CreatesFoldersAndClearsOnlyPerRunReports) {
  std::string job = *vl::canonical_path(vltest::fresh_dir("ensure-job"));
  ASSERT_TRUE(vl::ensure_job_folders(job).ok());
  struct stat st {};
  EXPECT_EQ(::stat((job + "/data").c_str(), &st), 0);
  EXPECT_EQ(::stat((job + "/Ramps").c_str(), &st), 0);
  // Two names to clear and three near misses: no run number, another extension, and a capital R.
  for (const char* name : {"report-w1.csv", "report-w12.csv", "report.csv", "report-w1.txt", "Report-w1.csv"}) {
    vltest::write_file(job + "/data/" + name, "x");
  }
  std::string outside = vltest::fresh_dir("ensure-job-outside") + "/report-w3.csv";
  vltest::write_file(outside, "keep");
  ASSERT_EQ(::symlink(outside.c_str(), (job + "/data/report-w3.csv").c_str()), 0);
  // The folders exist by now, so this second call also shows that preparing a job folder again
  // succeeds.
  ASSERT_TRUE(vl::ensure_job_folders(job).ok());
  for (const char* gone : {"report-w1.csv", "report-w12.csv", "report-w3.csv"}) {
    // lstat looks at the entry itself. With stat, a link left behind after its target was deleted
    // would wrongly count as gone.
    EXPECT_NE(::lstat((job + "/data/" + gone).c_str(), &st), 0) << gone;
  }
  for (const char* kept : {"report.csv", "report-w1.txt", "Report-w1.csv"}) {
    EXPECT_EQ(::lstat((job + "/data/" + kept).c_str(), &st), 0) << kept;
  }
  EXPECT_EQ(vltest::read_file(outside), "keep");  // the link went, not its target

  // A data entry that is a file: the creation's own error comes back.
  std::string broken = vltest::fresh_dir("ensure-job-broken");
  vltest::write_file(broken + "/data", "not a folder");
  EXPECT_FALSE(vl::ensure_job_folders(broken).ok());
}

TEST(OutputSizeEstimate, ModelAndFormatting) {
  auto clip = [](double duration, uint32_t w, uint32_t h) {
    vl::ClipJob job;
    job.media.duration_seconds = duration;
    job.media.width = w;
    job.media.height = h;
    return job;
  };
  auto settings = [](std::string mode, std::vector<std::string> ramps, std::string codec = "prores",
                     std::string moments = "single") {
    vl::BatchSettings s;
    s.output_mode = std::move(mode);
    s.ramps = std::move(ramps);
    s.codec = std::move(codec);
    s.moments = std::move(moments);
    return s;
  };
  std::vector<vl::ClipJob> many(500, clip(20, 3840, 2160));
  struct Case {
    std::vector<vl::ClipJob> clips;
    vl::BatchSettings settings;
    uint64_t bytes;
  };
  // In "xml" mode without ramps, 500 clips come to 10,000,000 bytes, or 20,000 a clip. One ramp
  // lifts the same 20-second clip in "both" mode from 144,000,000 to 936,000,000. A width of 0
  // gives the same figure as 1280x720, so unknown dimensions still yield an estimate.
  const std::vector<Case> cases = {
      {many, settings("xml", {}), 10'000'000},
      {{}, settings("both", {}), 0},
      {{clip(20, 3840, 2160)}, settings("both", {}), 144'000'000},
      {{clip(20, 3840, 2160)}, settings("both", {"easein"}), 936'000'000},
      {{clip(20, 3840, 2160)}, settings("xml", {"easein"}, "source"), 258'000'000},
      {{clip(2, 1280, 720)}, settings("both", {}), 13'000'000},
      {{clip(2, 0, 720)}, settings("both", {}), 13'000'000},
      {{clip(100, 3840, 2160)}, settings("both", {}, "prores", "all"), 810'000'000},
  };
  for (const auto& c : cases) EXPECT_EQ(vl::estimate_output_bytes(c.clips, c.settings), c.bytes);

  // Units step by 1000 and are picked before rounding: 999,999 / 1000 is 999.999, which prints as
  // 1000.0 but stays in KB. TB is the last unit, so larger values keep growing in it.
  const std::vector<std::pair<uint64_t, std::string>> sizes = {
      {999, "999.0 B"}, {1'500'000, "1.5 MB"}, {999'999, "1000.0 KB"}, {2'000'000'000'000'000, "2000.0 TB"}, {0, "0.0 B"}};
  for (const auto& [bytes, text] : sizes) EXPECT_EQ(vl::format_decimal_size(bytes), text);
}

}  // namespace

// The export plan: which moments are written, which are pulled back to the clip's end, which are
// left out and why, and which copies of the same footage are written once.
#include <gtest/gtest.h>

#include <filesystem>

#include "platform/self_path.h"
#include "support/fixtures.h"
#include "jobfiles/export_names.h"
#include "timeline/export_plan.h"

namespace {

// Checks which moments an export plan keeps and what the export files are called. The plan test
// runs a table: rows built here go through plan_exports, and each case compares the planned Out
// times, the left-out reasons and the clamp and dedupe notes with exact texts. The staged worker
// path has to be set before the first plan is made. The name test takes a project name through the
// legacy, per-tier and located-manifest routes and compares the resulting paths.
vl::MomentResult row(const std::string& file, const std::string& moment, double fps, double duration, double in,
                     double out, const std::string& flag = "ok") {
  vl::MomentResult m;
  m.file = file;
  m.clip = file.substr(file.find_last_of("/\\") + 1);
  m.moment = moment;
  m.src_fps = fps;
  m.src_duration = duration;
  m.in = in;
  m.out = out;
  m.score = 0.5;
  m.flag = flag;
  return m;
}

// One case of the table. eligible counts the rows with an accepted flag before any is dropped, so
// it can exceed the number of outs: two copies of one moment give eligible 2 and a single Out.
struct PlanCase {
  std::string what;
  std::vector<vl::MomentResult> rows;
  size_t eligible;
  std::vector<double> outs;  // Out of each planned row, in order
  std::vector<std::string> left_out;  // "label: reason"
  std::vector<std::string> notes;     // clamp notes then dedupe notes
};

// The last folder of this path, named folder, is what the dedupe notes quote, so changing it
// changes the expected texts.
std::string missing(const std::string& name) { return "/no/such/folder/" + name; }

TEST(ExportPlan, EdgeCases) {
  vl::set_self_executable_path(VL_STAGED_EXE);  // fingerprints come from the staged worker
  const std::string a = missing("a.mov"), b = missing("b.mov");
  // The overrun cases bracket a limit of about one frame. At 25 fps a frame is 0.04 s, so 10.03 on
  // a 10 s clip becomes 10 and 10.05 is refused. At 60 fps a frame is only 0.017 s, yet 10.041709
  // is still pulled back, because one frame at 23.976 fps (1/23.976 = 0.0417 s) is allowed there
  // too.
  const std::vector<PlanCase> cases = {
      {"empty list", {}, 0, {}, {}, {}},
      {"same path and label: the second is dropped",
       {row(a, "", 25, 10, 1, 2), row(a, "A", 25, 10, 3, 4)},
       2, {2}, {},
       {"a.mov in folder (1 moment) is the same footage as a.mov in folder: written once, from folder"}},
      {"two duplicates make one note with a plural",
       {row(a, "B", 25, 10, 1, 2), row(a, "B", 25, 10, 3, 4), row(a, "B", 25, 10, 5, 6)},
       3, {2}, {},
       {"a.mov in folder (2 moments) is the same footage as a.mov in folder: written once, from folder"}},
      {"overrun of 0.03 s at 25 fps is pulled back",
       {row(a, "A", 25, 10, 9, 10.03)}, 1, {10}, {},
       {"a.mov (A) ended 0.030 s after the clip; its Out is now the clip's end"}},
      {"overrun of 0.05 s at 25 fps is left out",
       {row(a, "A", 25, 10, 9, 10.05)}, 1, {}, {"a.mov (A): it ends 0.05 s after the clip"}, {}},
      {"60 fps still allows the 23.976 frame",
       {row(a, "A", 60, 10, 9, 10.041709)}, 1, {10}, {},
       {"a.mov (A) ended 0.042 s after the clip; its Out is now the clip's end"}},
      {"relative path", {row("clips/a.mov", "A", 25, 10, 1, 2)}, 1, {},
       {"a.mov (A): its clip has no usable file path"}, {}},
      {"drive letter and double backslash count as absolute",
       {row("C:/clips/a.mov", "A", 25, 10, 1, 2), row("\\\\server\\share\\b.mov", "A", 25, 10, 1, 2)}, 2, {2, 2}, {}, {}},
      {"unknown flags are ignored and not counted",
       {row(a, "A", 25, 10, 1, 2, "rejected"), row(b, "A", 25, 10, 1, 2, "review")}, 1, {2}, {}, {}},
      {"In equal to Out", {row(a, "A", 25, 10, 2, 2)}, 1, {}, {"a.mov (A): its In and Out are not usable"}, {}},
      {"bad frame rate", {row(a, "A", 0, 10, 1, 2)}, 1, {}, {"a.mov (A): its clip's frame rate or length is not usable"}, {}},
      {"a left-out first copy still suppresses its duplicate",
       {row(a, "A", 25, 10, 2, 2), row(a, "A", 25, 10, 1, 2)}, 2, {},
       {"a.mov (A): its In and Out are not usable"},
       {"a.mov in folder (1 moment) is the same footage as a.mov in folder: written once, from folder"}},
      {"different labels are all kept", {row(a, "A", 25, 10, 1, 2), row(a, "B", 25, 10, 3, 4)}, 2, {2, 4}, {}, {}},
  };
  for (const auto& c : cases) {
    vl::ExportPlan plan = vl::plan_exports(c.rows);
    EXPECT_EQ(plan.eligible_count, c.eligible) << c.what;
    EXPECT_EQ(plan.exported_count, plan.rows.size()) << c.what;
    std::vector<double> outs;
    for (const auto& r : plan.rows) outs.push_back(r.out);
    EXPECT_EQ(outs, c.outs) << c.what;
    std::vector<std::string> left;
    for (const auto& [label, reason] : plan.left_out) left.push_back(label + ": " + reason);
    EXPECT_EQ(left, c.left_out) << c.what;
    // Clamp notes go first, as the notes field of PlanCase expects. Joining the two lists lets one
    // comparison also catch a note that no case asked for.
    std::vector<std::string> notes = plan.clamp_notes;
    notes.insert(notes.end(), plan.dedupe_notes.begin(), plan.dedupe_notes.end());
    EXPECT_EQ(notes, c.notes) << c.what;
  }
}

TEST(ExportNames, ProjectNamesAreSanitisedAndPathKeysNormalised) {
  const std::string job = "/jobs/J";
  // Only the colon goes from the project name. The legacy timeline path points into the widest
  // set, High + Medium + Low.
  vl::JobExportNames names = vl::legacy_export_names(job, "Trip: Day 1");
  EXPECT_EQ(names.name, "Trip Day 1");
  EXPECT_EQ(names.manifest, "/jobs/J/Trip Day 1.vlmoments");
  EXPECT_EQ(names.premiere_selects, "/jobs/J/XML/High + Medium + Low/Premiere Pro/Trip Day 1_selects-only_high-medium-low.xml");
  const std::vector<std::pair<int, std::string>> manifests = {
      {0, "/jobs/J/VL Moments/Trip Day 1 (High + Medium + Low).vlmoments"},
      {1, "/jobs/J/VL Moments/Trip Day 1 (High + Medium).vlmoments"},
      {2, "/jobs/J/VL Moments/Trip Day 1 (High only).vlmoments"}};
  for (const auto& [tier, path] : manifests) {
    // The tier number narrows the set: 0 holds all three confidence levels, 1 drops low and 2
    // keeps high alone.
    vl::TierExportPaths paths = vl::tier_export_paths(job, "Trip: Day 1", tier);
    EXPECT_EQ(paths.tier_manifest, path);
    for (const std::string* file : {&paths.premiere_selects, &paths.resolve_selects, &paths.fcp_selects,
                                    &paths.premiere_stringout, &paths.resolve_stringout, &paths.fcp_stringout}) {
      EXPECT_NE(file->find("/Trip Day 1_"), std::string::npos) << *file;
    }
  }
  // The folder carries the word (recommended), while the suffix of the file is plain high-medium.
  EXPECT_EQ(vl::tier_export_paths(job, "T", 1).fcp_stringout,
            "/jobs/J/XML/High + Medium (recommended)/Final Cut Pro/T_stringout_selects-on-V2_high-medium.fcpxml");

  // The job's located manifest names the job, whatever the project name says now.
  std::string dir = vltest::fresh_dir("export-names");
  // Only the last extension comes off, so Shoot.v2.vlmoments gives Shoot.v2 and not Shoot.
  vltest::write_file(dir + "/Shoot.v2.vlmoments", "{}");
  auto found = vl::job_export_names(dir, "Other");
  ASSERT_TRUE(found) << found.error();
  EXPECT_EQ(found->name, "Shoot.v2");
  EXPECT_EQ(found->manifest, dir + "/Shoot.v2.vlmoments");
  auto fresh = vl::job_export_names(vltest::fresh_dir("export-names-none"), "Trip: Day 1");
  ASSERT_TRUE(fresh) << fresh.error();
  EXPECT_EQ(fresh->name, "Trip Day 1");

  // The first spelling is e plus the combining accent U+0301, the second is the single character
  // U+00E9. Both must give one key, or one file would count as two.
  EXPECT_EQ(vl::export_path_key("/j/Cafe\xCC\x81.xml"), vl::export_path_key("/j/Caf\xC3\xA9.xml"));
  EXPECT_NE(vl::export_path_key("/j/a.xml"), vl::export_path_key("/j/b.xml"));
}

}  // namespace

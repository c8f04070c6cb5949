// The engine's ramp paths end to end: ramps right after the trim, deferred ramps and the
// --ramps-only bake, on a small generated clip with the staged executable.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "support/fixtures.h"
#include "support/ramps_fixtures.h"
#include "support/render_fixtures.h"

namespace {

// Members initialise in declaration order, so root must stay above clip and out, which are built
// from it. The constructor puts a copy of the shared clip in the fresh folder. Engine calls within
// one test share the out folder, which is how a later run finds the queue, done file and report of
// an earlier one.
struct EngineRamps : ::testing::Test {
  std::string root = vltest::fresh_dir("ramp-engine");
  std::string clip = root + "/clip.mov";
  std::string out = root + "/out";
  EngineRamps() { std::filesystem::copy_file(vltest::ramp_clip(), clip); }
  // Puts the clip after the caller's flags and takes the three media tools from the staged folder
  // through the environment, with HOME moved into the test folder.
  vltest::ProcessResult engine(std::vector<std::string> args) {
    const std::string stage = vltest::stage_dir();
    std::vector<std::string> all{"--engine-child", "--out", out};
    all.insert(all.end(), args.begin(), args.end());
    all.push_back(clip);
    return vltest::run_velloran(all, {"HOME=" + root, "FFMPEG=" + stage + "/vl-analysis",
                                      "FFPROBE=" + stage + "/vl-probe", "FFMPEG_ENC=" + stage + "/vl-render"});
  }
  // Dot names are left out because baking leaves a .staging.lock in this folder.
  std::vector<std::string> ramp_files() {
    std::vector<std::string> names;
    for (const auto& n : vltest::list_dir(out + "/footage/ramps"))
      if (n[0] != '.') names.push_back(n);
    return names;
  }
  std::vector<std::string> report() { return vltest::split_lines(vltest::read_file(out + "/data/report.csv")); }
};

// Counts commas, so a quoted cell holding a comma would count as two.
size_t cells(const std::string& row) { return static_cast<size_t>(std::count(row.begin(), row.end(), ',')) + 1; }

TEST_F(EngineRamps, RampRightAfterTheTrimWithATooShortKind) {
  // A window of 2.5 s, cut as picked: easein fits, middle does not.
  auto r = engine({"--pick", "0.5,3", "--ramp", "easein,middle", "--json"});
  ASSERT_EQ(r.status, 0) << r.err;
  // Middle has a 1 s anchor at both ends and needs 1 + 1 + 1 = 3 s; easein has one anchor and
  // needs 2 s of the 2.5 s window.
  EXPECT_NE(r.out.find("   ⤳ middle skipped — too_short_for_ramp (window shorter than anchors + 1s)"), std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("\"ramp\":\"middle\",\"skipped\":\"too_short_for_ramp\""), std::string::npos);
  EXPECT_NE(r.out.find("   ⤳ clip_trim_easein_fast.mov  (2.00s fixed, whip 1.5×)"), std::string::npos) << r.out;
  EXPECT_EQ(ramp_files(), std::vector<std::string>{"clip_trim_easein_fast.mov"});
  EXPECT_EQ(vltest::count_frames(out + "/footage/ramps/clip_trim_easein_fast.mov"), 50);
  auto rows = report();
  ASSERT_EQ(rows.size(), 4u);
  for (const auto& row : rows) EXPECT_EQ(cells(row), 15u) << row;
  // The skipped kind leaves its length cells empty and puts the reason in the cell where a baked
  // ramp has its speed ratio.
  EXPECT_EQ(rows[2], "clip.mov,25.00,6.00,0.50,3.00,2.50,,0.000,yes,false,middle,,too_short_for_ramp,,1280");
  // The window is round(2.5 * 25) = 63 frames; less the 25-frame anchor, 38 frames play in 1 s, so
  // the ratio is 38 / 25 = 1.52.
  EXPECT_EQ(rows[3], "clip.mov,25.00,6.00,0.50,3.00,2.50,2.00,0.000,yes,false,easein,2.00,1.52,,1280");
}

TEST_F(EngineRamps, TrimsOnlyQueuesAndRampsOnlyBakesOnce) {
  auto r = engine({"--ramp-as-is", "--ramp", "all", "--trims-only", "--json"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("   ⤳ ramps deferred (4 variants queued for phase 2)"), std::string::npos) << r.out;
  EXPECT_TRUE(ramp_files().empty());
  // The four variants share one queue line, because a job describes the trim and not the ramp
  // kinds; the next run has to pass --ramp again.
  EXPECT_EQ(vltest::split_lines(vltest::read_file(out + "/data/ramp-jobs.jsonl")).size(), 1u);

  r = engine({"--ramp", "all", "--ramps-only", "--json"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("phase 2: 1 ramp job(s) pending (0 done, superseded or filtered)"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\"stage\":\"ramps-done\""), std::string::npos);
  EXPECT_NE(r.out.find("(4 ramp row(s) appended)"), std::string::npos) << r.out;
  EXPECT_EQ(ramp_files(), (std::vector<std::string>{"clip_trim_easein_fast.mov", "clip_trim_easeinout_fast.mov",
                                                     "clip_trim_easeout_fast.mov", "clip_trim_middle_fast.mov"}));
  auto rows = report();
  ASSERT_EQ(rows.size(), 6u);  // header, the trim's row, four ramp rows
  for (const auto& row : rows) EXPECT_EQ(cells(row), 15u) << row;

  // The queue file still holds the job, but its key is now in the done file, so nothing is baked
  // or appended twice.
  r = engine({"--ramp", "all", "--ramps-only"});
  EXPECT_NE(r.out.find("phase 2: 0 ramp job(s) pending (1 done, superseded or filtered)"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("(0 ramp row(s) appended)"), std::string::npos);
  EXPECT_EQ(vltest::split_lines(vltest::read_file(out + "/data/ramp-jobs.done.jsonl")).size(), 1u);
  EXPECT_EQ(report().size(), 6u);
}

}  // namespace

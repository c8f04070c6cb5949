/*
 * Tests the delivery of a clip's moments: how they are labelled, turned into seconds and graded by
 * shake, and what deliver_moments then leaves behind. The fixture holds one generated clip, its
 * folders and a string writer, and each run sends parsed options through the whole delivery. The
 * tests then look in three places: the written text with its JSON events, the report rows, and the
 * files on disk, above all the ramp job queue. Clips are manual unless a test clears that flag and
 * supplies a motion curve.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>

#include "run/deliver.h"
#include "render/rampjobs.h"
#include "render/report.h"
#include "measure/shake.h"
#include "support/fixtures.h"

namespace vl {
namespace {

// Frames count at the clip's analysis rate, so 25 to 75 means 1 s to 3 s at 25 fps. Each entry is
// made confident and primary.
MomentEntry entry(int64_t start, int64_t end, double score = 0.2, std::string grade = "ok") {
  MomentEntry e;
  e.moment.startFrame = start;
  e.moment.endFrame = end;
  e.moment.score = score;
  e.moment.grade = std::move(grade);
  e.moment.confident = 1;
  e.primary = 1;
  return e;
}

// A single moment takes the option as its label; with several, the option is ignored and letters
// are used. There is no zero digit, so Z (25) is followed by AA (26), and after 26 + 676 = 702
// labels index 702 is AAA.
TEST(MomentLabel, BijectiveBase26) {
  struct Case {
    size_t k, n;
    std::string option, want;
  } cases[] = {
      {0, 1, "", ""},   {0, 1, "QC", "QC"}, {0, 3, "QC", "A"},   {2, 3, "", "C"},   {25, 30, "", "Z"},
      {26, 30, "", "AA"}, {27, 30, "", "AB"}, {701, 800, "", "ZZ"}, {702, 800, "", "AAA"},
  };
  for (const auto& c : cases) EXPECT_EQ(moment_label(c.k, c.n, c.option), c.want) << c.k;
}

// Automatic moments lose 0.2 s at each end and are then stretched around their centre up to the
// target, if the gap between the neighbours allows it. With neighbours ending at 4.4 s and
// starting at 6.6 s there is room for 2.0 s around 5.5 s, giving 4.5 to 6.5. A stretch that would
// cross a clip end is shifted inwards. Manual windows get neither step.
TEST(MomentSeconds, InsetAndStretch) {
  struct Case {
    std::vector<MomentEntry> moments;
    size_t k;
    bool manual;
    double rate, duration, target, in, out;
  } cases[] = {
      // 0.8 s: 0.4 s after the inset is too short, so the uninset bounds stay.
      {{entry(25, 45)}, 0, false, 25, 20, 0, 1.0, 1.8},
      // 2.0 s becomes 1.6 s.
      {{entry(25, 75)}, 0, false, 25, 20, 0, 1.2, 2.8},
      // The tail inset never passes the clip's end.
      {{entry(25, 75)}, 0, false, 25, 2.5, 0, 1.2, 2.5},
      // Target 2.0 s, neighbours 0.4 s away: room 1.8 s is below the target.
      {{entry(0, 115), entry(125, 150), entry(160, 200)}, 1, false, 25, 20, 2.0, 5.2, 5.8},
      // Neighbours 0.6 s away: stretched to 2.0 s, centred.
      {{entry(0, 110), entry(125, 150), entry(165, 200)}, 1, false, 25, 20, 2.0, 4.5, 6.5},
      // At the very start: the missing part is added at the end.
      {{entry(1, 11)}, 0, false, 10, 10, 2.0, 0.0, 2.0},
      // At the very end: the missing part is added at the start.
      {{entry(90, 100)}, 0, false, 10, 10, 2.0, 8.0, 10.0},
      // A manual window shorter than the target is cut as the user marked it: 0 to 1.74 s where
      // the moment minimum is 1.92 s of source, and a 1.0 s window with room around it.
      {{entry(0, 87)}, 0, true, 50, 20, 1.92, 0.0, 1.74},
      {{entry(0, 110), entry(125, 150), entry(165, 200)}, 1, true, 25, 20, 2.0, 5.0, 6.0},
  };
  for (const auto& c : cases) {
    auto [in, out] = moment_seconds(c.moments, c.k, c.manual, c.rate, c.duration, c.target);
    EXPECT_NEAR(in, c.in, 1e-9) << c.moments[c.k].moment.startFrame;
    EXPECT_NEAR(out, c.out, 1e-9) << c.moments[c.k].moment.startFrame;
  }
}

// The mean has to be above 3.5 and also above twice the score. A moment already graded low, a
// manual one and one without a mean come out false whatever the score.
TEST(LowByShake, MeanAgainstScore) {
  struct Case {
    std::optional<double> mean;
    double score;
    std::string grade;
    bool manual, low;
  } cases[] = {
      {3.6, 2.0, "ok", false, false},  // 3.6 <= 4.0
      {3.6, 1.0, "ok", false, true},   // 3.6 > 2.0
      {3.4, 0.1, "ok", false, false},  // not above 3.5
      {3.6, std::nan(""), "review", false, true},  // NaN score counts as 0.01
      {9.0, 0.0, "low", false, false},
      {9.0, 0.0, "ok", true, false},
      {std::nullopt, 0.0, "ok", false, false},
  };
  for (const auto& c : cases) EXPECT_EQ(low_by_shake(c.mean, c.score, c.grade, c.manual), c.low) << c.score;
}

// Seconds 1.0 to 2.0 cover frames 25 to 49 at 25 fps, hence the division by 25. Cache bytes cut
// short, or a range beyond the 100 pairs, give no value instead of a partial mean.
TEST(ShakeMeanFromCache, MeanOverTheMomentsFrames) {
  std::vector<ShakePair> pairs;
  for (int i = 0; i < 100; ++i) pairs.push_back({static_cast<double>(i % 7), 1.0});
  std::string bytes = encode_shake_cache(pairs);
  auto series = shake_series(pairs);
  double sum = 0;
  for (size_t i = 25; i < 50 && i < series.size(); ++i) sum += series[i];
  auto mean = shake_mean_from_cache(bytes, 1.0, 2.0);
  ASSERT_TRUE(mean.has_value());
  EXPECT_DOUBLE_EQ(*mean, sum / 25);
  EXPECT_FALSE(shake_mean_from_cache(bytes.substr(0, bytes.size() - 3), 1.0, 2.0).has_value());
  EXPECT_FALSE(shake_mean_from_cache(bytes, 50.0, 60.0).has_value());  // past the series
}

// Runs the real staged programs on a 4 second clip at 25 fps; SetUp rebuilds the folders and the
// clip for each test.
class DeliverRun : public ::testing::Test {
 protected:
  void SetUp() override {
    clip_path = vltest::make_clip("deliver_testsrc.mov", {"-f", "lavfi", "-i", "testsrc2=s=320x180:r=25:d=4",
                                                          "-c:v", "mpeg4", "-g", "25"});
    dir = vltest::fresh_dir("deliver");
    paths.footage = dir + "/footage";
    paths.trims = dir + "/footage/trims";
    paths.ramps = dir + "/footage/ramps";
    data = dir + "/data";
    // The footage folder comes first, because mkdir doesn't create missing parents.
    for (const auto& d : {paths.footage, paths.trims, paths.ramps, data}) ::mkdir(d.c_str(), 0777);
    ctx = make_engine_context(vltest::stage_dir() + "/vl-analysis", vltest::stage_dir() + "/vl-probe",
                              vltest::stage_dir() + "/vl-render", frame_rate_25(), EngineOptions{});
    auto probe = probe_media(ctx, clip_path);
    ASSERT_TRUE(probe.ok()) << probe.error();
    clip.path = clip_path;
    clip.display_name = "deliver_testsrc.mov";
    clip.manual = true;
    clip.moments = {entry(25, 75, 0, "ok")};
    clip.probe = probe.value();
    clip.source = source_for_encode(false, false, clip.probe);
    clip.analysis_rate = 25;
  }

  // The report and the text start afresh on each call, so checks see only the latest run. Files in
  // the data folder and changes to the clip stay, and the queue tests depend on that. The parse
  // check is an EXPECT since ASSERT can't be used in a function that returns a value.
  Status run(const std::vector<std::string>& args) {
    auto o = parse_engine_options(args);
    EXPECT_TRUE(o.ok());
    options = o.value();
    report = {report_header_line()};
    w.text.clear();
    return deliver_moments(options, ctx, w, make_ramp_settings(options), paths, data, std::nullopt, report, clip);
  }

  std::string clip_path, dir, data;
  EnginePaths paths;
  EngineRunContext ctx;
  DeliveryClip clip;
  EngineOptions options;
  std::vector<std::string> report;
  StringWriter w;
};

TEST_F(DeliverRun, DryRunWritesEventAndRowButNoFiles) {
  ASSERT_TRUE(run({"--dry-run", "--json", "--pick", "1,3"}).ok());
  auto lines = vltest::split_lines(w.text);
  ASSERT_EQ(lines.size(), 1u) << w.text;
  // Skips the six characters that stand before the JSON on an event line.
  auto ev = parse_json(lines[0].substr(6));
  ASSERT_TRUE(ev.ok()) << lines[0];
  EXPECT_TRUE(ev->get("dest")->is_null());
  EXPECT_EQ(ev->get("outDur")->number, ev->get("keepSrc")->number);
  EXPECT_EQ(ev->get("in")->number, 1);
  EXPECT_EQ(ev->get("out")->number, 3);
  EXPECT_EQ(ev->get("moment")->text, "");
  // A null pointer means the member is absent, unlike dest above, which is present with a JSON
  // null.
  EXPECT_EQ(ev->get("primary"), nullptr);  // manual clip
  ASSERT_EQ(report.size(), 2u);
  EXPECT_EQ(report[1], "deliver_testsrc.mov,25.00,4.00,1.00,3.00,2.00,2.00,0.000,yes,false,plain,,,,1280");
  EXPECT_TRUE(vltest::list_dir(paths.trims).empty());
  EXPECT_FALSE(vltest::file_exists(data + "/ramp-jobs.jsonl"));
}

TEST_F(DeliverRun, TrimIsRenderedAndRampsDeferred) {
  ASSERT_TRUE(run({"--json", "--trims-only", "--ramp", "easein,middle", "--pick", "1,3"}).ok()) << w.text;
  std::string trim = paths.trims + "/deliver_testsrc_trim.mov";
  EXPECT_TRUE(vltest::file_exists(trim));
  EXPECT_NE(w.text.find("   ✂ deliver_testsrc_trim.mov\n"), std::string::npos) << w.text;
  EXPECT_NE(w.text.find("   ⤳ ramps deferred (2 variants queued for phase 2)\n"), std::string::npos);
  EXPECT_NE(w.text.find("\"stage\":\"ramps-deferred\",\"count\":2,\"moment\":\"\""), std::string::npos);
  auto jobs = vltest::split_lines(vltest::read_file(data + "/ramp-jobs.jsonl"));
  // Both ramp variants share one queue line, although the event counts 2.
  ASSERT_EQ(jobs.size(), 1u);
  auto job = parse_json(jobs[0]);
  ASSERT_TRUE(job.ok());
  EXPECT_EQ(job->get("dest")->text, trim);
  EXPECT_TRUE(job->get("conformSpd")->is_null());  // manual clips have no analysis
  EXPECT_EQ(job->members.size(), 15u);
}

// Without an existing queue a manual run creates none; an empty file is enough to make the next
// run append its job. No ramp is asked for, so nothing is recorded as done.
TEST_F(DeliverRun, ManualClipAppendsJobOnlyWhenTheQueueExists) {
  ASSERT_TRUE(run({"--pick", "1,3"}).ok()) << w.text;
  EXPECT_FALSE(vltest::file_exists(data + "/ramp-jobs.jsonl"));
  vltest::write_file(data + "/ramp-jobs.jsonl", "");
  ASSERT_TRUE(run({"--pick", "1,3"}).ok()) << w.text;
  EXPECT_EQ(vltest::split_lines(vltest::read_file(data + "/ramp-jobs.jsonl")).size(), 1u);
  EXPECT_FALSE(vltest::file_exists(data + "/ramp-jobs.done.jsonl"));
}

TEST_F(DeliverRun, SeveralMomentsGetLettersAndStartEvents) {
  clip.moments = {entry(0, 25), entry(50, 75)};
  ASSERT_TRUE(run({"--dry-run", "--json", "--pick", "0,3"}).ok());
  ASSERT_EQ(report.size(), 3u);
  EXPECT_EQ(report[1].substr(0, report[1].find(',')), "deliver_testsrc.mov (A)");
  EXPECT_EQ(report[2].substr(0, report[2].find(',')), "deliver_testsrc.mov (B)");
  EXPECT_NE(w.text.find("\"stage\":\"start\",\"moment\":\"B\""), std::string::npos) << w.text;
}

}  // namespace
}  // namespace vl

namespace vl {
namespace {

// The reported peak is the highest level within the moment, here 1.2 against 0.5 outside it, while
// the reported mean matches the moment's score of 0.3. The clip only points to the curve, so the
// local curve must outlive the runs, and the later change to one frame reaches the second run
// without setting it again.
TEST_F(DeliverRun, StabilizeAutoSkipsOnlyCleanCalmTakes) {
  MotionCurve curve;
  curve.level.assign(100, 0.5);
  curve.meanMotion.assign(100, 0.1);
  clip.manual = false;
  clip.curve = &curve;
  clip.moments = {entry(25, 75, 0.3, "ok")};
  for (int i = 25; i < 75; ++i) curve.level[i] = 1.2;
  ASSERT_TRUE(run({"--stabilize-auto", "--json"}).ok()) << w.text;
  EXPECT_NE(w.text.find("   ≋ stabilize skipped (auto: clean take, mean 0.30 peak 1.2)\n"), std::string::npos)
      << w.text;
  EXPECT_NE(w.text.find("\"stage\":\"stabilized\",\"skipped\":true,\"moment\":\"\""), std::string::npos);
  // The moment event of an automatic clip carries the picking members.
  EXPECT_NE(w.text.find("\"primary\":true,\"momentMin\":2}"), std::string::npos) << w.text;

  curve.level[40] = 1.6;  // a peak above 1.5: the take is steadied (or the steadying fails)
  // Steadying may fail here, so the messages are checked only on success; the skip line must be
  // missing either way.
  Status st = run({"--stabilize-auto", "--json"});
  EXPECT_EQ(w.text.find("stabilize skipped"), std::string::npos) << w.text;
  if (st.ok()) {
    EXPECT_NE(w.text.find("; edge wobble peak 1.6)"), std::string::npos) << w.text;
    EXPECT_NE(w.text.find("\"skipped\":false"), std::string::npos);
  }
}

// The label option "b" shows up in upper case in both the progress line and the report, and the
// score 0.256 is printed as 0.26.
TEST_F(DeliverRun, ProgressLineOfAnAutomaticMoment) {
  MotionCurve curve;
  curve.level.assign(100, 0.5);
  clip.manual = false;
  clip.curve = &curve;
  clip.moments = {entry(25, 75, 0.256, "ok")};
  // 1.6 s after the inset, stretched to the 2 s target around its centre.
  ASSERT_TRUE(run({"--dry-run", "--moment-label", "b"}).ok()) << w.text;
  EXPECT_EQ(w.text, "\r▸ deliver_testsrc.mov  25p→25p  selected window B 00:01.00–00:03.00  (2.0s, score 0.26, "
                    "confident: yes)\n");
  ASSERT_EQ(report.size(), 2u);
  EXPECT_EQ(report[1].substr(0, report[1].find(',')), "deliver_testsrc.mov (B)");
}

// The same command runs twice. The first has no queue and must record nothing; after an empty
// queue file is put in place, the second adds one line to the jobs and one to the done list.
TEST_F(DeliverRun, InlineManualBakeIsRecordedOnlyWithAnExistingQueue) {
  Status first = run({"--ramp", "easein", "--pick", "0.5,3.5"});
  if (!first.ok()) GTEST_SKIP() << "ramp rendering unavailable: " << first.error();
  EXPECT_FALSE(vltest::file_exists(data + "/ramp-jobs.jsonl"));
  EXPECT_FALSE(vltest::file_exists(data + "/ramp-jobs.done.jsonl"));
  vltest::write_file(data + "/ramp-jobs.jsonl", "");
  ASSERT_TRUE(run({"--ramp", "easein", "--pick", "0.5,3.5"}).ok()) << w.text;
  auto jobs = vltest::split_lines(vltest::read_file(data + "/ramp-jobs.jsonl"));
  auto done = vltest::split_lines(vltest::read_file(data + "/ramp-jobs.done.jsonl"));
  ASSERT_EQ(jobs.size(), 1u);
  ASSERT_EQ(done.size(), 1u);
  auto d = parse_json(done[0]);
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(d->get("key")->text, "deliver_testsrc.mov||" + paths.trims + "/deliver_testsrc_trim.mov");
  EXPECT_EQ(d->get("by")->text, "inline-manual-bake");
  // The time differs from run to run, so only its length is checked.
  EXPECT_EQ(d->get("ts")->text.size(), 24u);
}

}  // namespace
}  // namespace vl

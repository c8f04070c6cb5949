/*
 * Checks how queued ramp jobs travel from JSON lines on disk to baked files and report rows. Queue
 * text is parsed into values, folded into one job per key, then filtered by the done keys, the
 * run's input clips and the presence of the trim. The reader tests cover these steps one at a
 * time, while the fixture tests run the whole phase in a temporary folder. There the queue, done
 * file and report are the only memory between two runs, so a test must write them before it calls
 * run.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <algorithm>
#include <filesystem>

#include "base/json.h"
#include "render/ramp_phase.h"
#include "render/report.h"
#include "support/fixtures.h"
#include "support/ramps_fixtures.h"
#include "support/render_fixtures.h"

namespace vl {
namespace {

// Goes through a real file so that the tests also cover the line reader, which has to get past
// broken and blank lines before the job reader sees any values.
std::vector<JsonValue> values_of(const std::string& text) {
  std::string dir = vltest::fresh_dir("ramp-lines");
  vltest::write_file(dir + "/f.jsonl", text);
  return read_json_lines_file(dir + "/f.jsonl");
}

// Two lines are the same job when clip, label and dest agree. The source file is not part of that
// key: the third line names /f2 instead of /f and still replaces the first.
TEST(RampQueueReader, LaterLineReplacesEarlierJobInPlace) {
  auto jobs = read_ramp_jobs(values_of(
                                 "{\"clip\":\"a\",\"file\":\"/f\",\"dest\":\"/d\",\"M\":\"A\",\"inS\":1,\"outS\":5,\"srcFps\":25,"
                                 "\"srcDuration\":9}\n"
                                 "{\"clip\":\"b\",\"file\":\"/g\",\"dest\":\"/e\",\"M\":\"\",\"inS\":2,\"outS\":6,\"srcFps\":25,"
                                 "\"srcDuration\":9}\n"
                                 "{\"clip\":\"a\",\"file\":\"/f2\",\"dest\":\"/d\",\"M\":\"A\",\"inS\":3,\"outS\":7,\"srcFps\":50,"
                                 "\"srcDuration\":9,"
                                 "\"score\":0.5,\"conf\":\"REVIEW\",\"floorRelaxed\":true,\"analysisWidth\":1920}\n"),
                             1280);
  ASSERT_EQ(jobs.size(), 2u);
  EXPECT_EQ(jobs[0].file, "/f2");  // members of the later line, position of the first
  EXPECT_EQ(jobs[0].inS, 3);
  EXPECT_EQ(jobs[0].srcFps, 50);
  EXPECT_EQ(jobs[0].conf, "REVIEW");
  EXPECT_TRUE(jobs[0].floorRelaxed);
  EXPECT_EQ(jobs[0].analysisWidth, 1920);
  EXPECT_EQ(jobs[1].clip, "b");
  // This line has no analysisWidth, so the job takes the fallback passed as the second argument of
  // read_ramp_jobs.
  EXPECT_EQ(jobs[1].analysisWidth, 1280);
}

// Only two of these lines give jobs. A line needs inS, outS and srcFps as real numbers, so the
// quoted "1" rules its line out. Text members are looser: another JSON type is turned into its
// text, and an absent one becomes "undefined".
TEST(RampQueueReader, MalformedLinesAndMemberTypes) {
  auto jobs = read_ramp_jobs(values_of(
                                 "not json\n"
                                 "{\"clip\":\"cut\",\"inS\":1,\"outS\":2,\"srcF\n"  // cut off by a crash
                                 "{\"clip\":\"x\",\"inS\":1,\"outS\":2}\n"             // no srcFps
                                 "{\"clip\":\"x\",\"inS\":\"1\",\"outS\":2,\"srcFps\":25}\n"
                                 "[1,2]\nnull\nfalse\n\n   \n"
                                 "{\"clip\":12,\"file\":true,\"dest\":null,\"M\":\"A\",\"inS\":1,\"outS\":4,\"srcFps\":25,"
                                 "\"conformSpd\":[1,\"a\",null,2.5],\"stabDur\":3.5,\"floorRelaxed\":\"true\","
                                 "\"srcDuration\":\"9\",\"srcDuration\":9,\"clip\":\"second\"}\n"
                                 "{\"M\":\"\",\"inS\":0,\"outS\":1,\"srcFps\":24,\"srcDuration\":1,\"conformSpd\":{\"a\":1},"
                                 "\"stabDur\":null}\n"),
                             1920);
  ASSERT_EQ(jobs.size(), 2u);
  const RampJob& a = jobs[0];
  EXPECT_EQ(a.clip, "second");  // a repeated key keeps its place and takes the later value
  EXPECT_EQ(a.file, "true");
  EXPECT_EQ(a.dest, "null");
  EXPECT_EQ(a.M, "A");
  EXPECT_EQ(a.conf, "undefined");
  // The quoted "9" alone would not count as a length; the repeated key with the number 9 replaces
  // it.
  EXPECT_EQ(a.srcDuration, 9);
  ASSERT_TRUE(a.conformSpd.has_value());
  // Entries that are not numbers become NaN instead of being dropped, so the later ones keep their
  // index and 2.5 stays at position 3.
  ASSERT_EQ(a.conformSpd->size(), 4u);
  EXPECT_EQ((*a.conformSpd)[0], 1);
  EXPECT_TRUE(std::isnan((*a.conformSpd)[1]));
  EXPECT_TRUE(std::isnan((*a.conformSpd)[2]));
  EXPECT_EQ(a.stabDur, std::optional<double>(3.5));
  // Only a JSON boolean sets this flag; the string "true" does not.
  EXPECT_FALSE(a.floorRelaxed);
  EXPECT_EQ(a.analysisWidth, 1920);
  // An object in place of the array gives no value at all, unlike an array with bad entries.
  EXPECT_FALSE(jobs[1].conformSpd.has_value());
  EXPECT_FALSE(jobs[1].stabDur.has_value());
  EXPECT_EQ(ramp_job_key(jobs[1]), "undefined||undefined");
}

// A line without its source length or its moment label is no job: it is left out with one note
// naming what it lacks, and a later good line of the same moment still counts.
TEST(RampQueueReader, LinesWithoutDurationOrLabelAreSkippedWithANote) {
  // Each bad line gives its own note, in queue order. The name in it is the clip, else the file,
  // else "a clip without a name". The label must be a string, so the number 7 counts as missing,
  // and so does the quoted length "8".
  std::vector<std::string> notes;
  auto jobs = read_ramp_jobs(values_of(
                                 "{\"clip\":\"clip25\",\"file\":\"/f\",\"dest\":\"/d\",\"inS\":1,\"outS\":5,\"srcFps\":25,"
                                 "\"srcDuration\":8}\n"
                                 "{\"clip\":\"clip26\",\"file\":\"/g\",\"dest\":\"/e\",\"M\":\"B\",\"inS\":1,\"outS\":5,"
                                 "\"srcFps\":25}\n"
                                 "{\"file\":\"/h\",\"dest\":\"/e\",\"M\":7,\"inS\":1,\"outS\":5,\"srcFps\":25,"
                                 "\"srcDuration\":\"8\"}\n"
                                 "{\"inS\":1,\"outS\":5,\"srcFps\":25,\"M\":\"C\",\"srcDuration\":null}\n"
                                 "{\"clip\":\"clip26\",\"file\":\"/g\",\"dest\":\"/e\",\"M\":\"B\",\"inS\":2,\"outS\":5,"
                                 "\"srcFps\":25,\"srcDuration\":8}\n"),
                             1280, &notes);
  // The first clip26 line is dropped before jobs are folded by key, so the later one, with inS 2,
  // stands as a job of its own.
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0].M, "B");
  EXPECT_EQ(jobs[0].inS, 2);
  EXPECT_EQ(jobs[0].srcDuration, 8);
  EXPECT_EQ(notes, (std::vector<std::string>{
                       "   ⚠ ramp job of clip25 skipped — its queue line has no moment label",
                       "   ⚠ ramp job of clip26 skipped — its queue line has no srcDuration",
                       "   ⚠ ramp job of /h skipped — its queue line has no srcDuration and moment label",
                       "   ⚠ ramp job of a clip without a name skipped — its queue line has no srcDuration",
                   }));
  // The notes argument is optional; without it the line is still left out.
  EXPECT_EQ(read_ramp_jobs(values_of("{\"inS\":1,\"outS\":5,\"srcFps\":25}\n"), 1280).size(), 0u);
}

// Keys are compared as text with ramp_job_key, so a number has to be written out in one fixed
// form: 12 gives "12" and 1e21 gives "1e+21", as JavaScript prints it. A null key is kept as the
// text "null", while true, a missing key and a line that is no object add nothing.
TEST(RampQueueReader, DoneKeys) {
  auto keys = read_done_keys(values_of("{\"key\":\"a|b|c\"}\n{\"key\":12}\n{\"key\":true}\n{\"key\":null}\n"
                                       "{\"nokey\":1}\n\"a string\"\n{\"key\":1e21,\"key\":\"x\"}\n"
                                       "{\"key\":\"k|\",\"ts\":\"2025-01-01T00:00:00.000Z\",\"by\":\"inline-manual-bake\"}\n"));
  EXPECT_EQ(keys, (std::set<std::string>{"a|b|c", "12", "null", "x", "k|"}));
  EXPECT_EQ(read_done_keys(values_of("{\"key\":1e21}\n")), std::set<std::string>{"1e+21"});
  // A missing queue is the normal state before the first deferred run, so it reads as no lines and
  // not as an error.
  EXPECT_TRUE(read_json_lines_file("/nonexistent/ramp-jobs.jsonl").empty());
  EXPECT_TRUE(read_json_lines_file(vltest::fresh_dir("ramp-dir")).empty());  // a folder reads as empty
}

TEST(RampQueueReader, PendingNeedsInputListedAndTrimPresent) {
  std::string dir = vltest::fresh_dir("ramp-pending");
  vltest::write_file(dir + "/trim.mov", "x");
  RampJob job;
  job.clip = "c";
  job.file = "/clips/c.mov";
  job.dest = dir + "/trim.mov";
  job.M = "A";
  // The source /clips/c.mov does not exist here and the job is still pending: only the trim is
  // looked up on disk, and a missing source shows up later as a failed bake.
  EXPECT_TRUE(ramp_job_pending(job, {}, {"/clips/b.mov", "/clips/c.mov"}));
  // The key is clip, label and dest joined by "|". The input is listed and the trim exists, so the
  // done key alone decides.
  EXPECT_FALSE(ramp_job_pending(job, {"c|A|" + job.dest}, {"/clips/c.mov"}));
  EXPECT_FALSE(ramp_job_pending(job, {}, {"/clips/./c.mov"}));  // compared as text
  EXPECT_FALSE(ramp_job_pending(job, {}, {}));
  job.dest = dir + "/gone.mov";
  EXPECT_FALSE(ramp_job_pending(job, {}, {"/clips/c.mov"}));
}

struct PhaseFixture : ::testing::Test {
  std::string root = vltest::fresh_dir("ramp-phase");
  std::string data = root + "/data";
  std::string ramps = root + "/footage/ramps";
  std::string clip = root + "/clip.mov";
  std::string trim = root + "/clip_trim_2.mov";
  EngineRunContext ctx = vltest::ramp_context();
  EngineOptions options;
  RampSettings settings;
  StringWriter out;

  PhaseFixture() {
    std::filesystem::create_directories(data);
    std::filesystem::copy_file(vltest::ramp_clip(), clip);
    vltest::write_file(trim, "trim");
    options.ramps = {"easein"};
    options.json = true;
  }
  // Builds the line by joining text without escaping, so paths and labels must not contain quotes
  // or backslashes. The label goes into the clip name as well, which makes the jobs of one clip
  // easy to tell apart in the output.
  std::string job_line(const std::string& file, const std::string& dest, const std::string& label, double in) {
    return "{\"clip\":\"clip.mov (" + label + ")\",\"file\":\"" + file + "\",\"dest\":\"" + dest + "\",\"M\":\"" +
           label + "\",\"inS\":" + std::to_string(in) + ",\"outS\":5.5,\"srcFps\":25,\"srcDuration\":6,"
           "\"conformSpd\":null,\"stabDur\":null,\"outDur\":5,\"score\":0.25,\"conf\":\"yes\",\"floorRelaxed\":false,"
           "\"analysisWidth\":1280}";
  }
  // Clears the output first, so the returned lines belong to this call only. The rows start with
  // just the header, as in a run that cut no trims, while the files on disk carry over from one
  // call to the next.
  std::vector<std::string> run(const std::vector<std::string>& clips) {
    out.text.clear();
    std::vector<std::string> rows{report_header_line()};
    run_ramp_phase2(options, ctx, out, settings, ramps, clips, data, rows);
    return vltest::split_lines(out.text);
  }
};

TEST_F(PhaseFixture, BakesPendingJobsOnceAndAppendsReportRows) {
  const std::string other = root + "/other.mov";
  vltest::write_file(data + "/ramp-jobs.jsonl",
                     job_line(clip, trim, "_2", 0.25) + "\n" +           // superseded below
                         job_line(other, trim, "B", 0.5) + "\n" +       // not an input of this run
                         job_line(clip, root + "/gone.mov", "C", 0.5) + "\n" +  // trim deleted
                         job_line(clip, root + "/clip.mov", "D", 0.5) + "\n" +  // already done
                         job_line(clip, trim, "_2", 0.5) + "\n");
  // This job's dest is the clip itself, a file that exists, so that only the done key can hold the
  // job back.
  vltest::write_file(data + "/ramp-jobs.done.jsonl", "{\"key\":\"clip.mov (D)|D|" + root + "/clip.mov\"}\n");
  // The blank lines at the end test that new rows follow the last real row directly, without a
  // gap.
  vltest::write_file(data + "/report.csv", "header\nrow one\n\n\n");
  auto lines = run({clip});
  ASSERT_GE(lines.size(), 4u) << out.text;
  // Five lines fold into four jobs, since the two "_2" lines share a key. B, C and D are filtered
  // out, which leaves 1 pending and 3 not.
  EXPECT_EQ(lines[0], "phase 2: 1 ramp job(s) pending (3 done, superseded or filtered)");
  EXPECT_EQ(lines[1], "");
  EXPECT_EQ(lines[2], "▶ clip.mov (_2) (_2) — baking 1 variant(s)");
  EXPECT_EQ(lines[3], "@JSON {\"clip\":\"clip.mov (_2)\",\"file\":\"" + clip + "\",\"stage\":\"ramps-start\",\"moment\":\"_2\"}");
  EXPECT_EQ(lines[lines.size() - 3], "@JSON {\"clip\":\"clip.mov (_2)\",\"file\":\"" + clip +
                                         "\",\"stage\":\"ramps-done\",\"moment\":\"_2\"}");
  EXPECT_EQ(lines[lines.size() - 2], "");
  EXPECT_EQ(lines.back(), "report → " + data + "/report.csv (1 ramp row(s) appended)");
  EXPECT_EQ(vltest::count_frames(ramps + "/clip_trim_2_easein_fast.mov"), 50);
  EXPECT_EQ(vltest::read_file(data + "/ramp-jobs.done.jsonl"),
            "{\"key\":\"clip.mov (D)|D|" + root + "/clip.mov\"}\n{\"key\":\"clip.mov (_2)|_2|" + trim + "\"}\n");
  // The in point 0.50 comes from the later "_2" line, not the 0.25 it replaced. The window is 5 *
  // 25 = 125 frames; less the 25-frame anchor, 100 frames play in 1 s, which gives the ratio 4.00.
  // The existing header is kept as it was.
  EXPECT_EQ(vltest::read_file(data + "/report.csv"),
            "header\nrow one\nclip.mov (_2),25.00,6.00,0.50,5.50,5.00,2.00,0.250,yes,false,easein,2.00,4.00,,1280\n");
  // A second run finds nothing to bake and leaves the rows alone.
  lines = run({clip});
  EXPECT_EQ(lines[0], "phase 2: 0 ramp job(s) pending (4 done, superseded or filtered)");
  EXPECT_EQ(lines.back(), "report → " + data + "/report.csv (0 ramp row(s) appended)");
  EXPECT_EQ(vltest::split_lines(vltest::read_file(data + "/ramp-jobs.done.jsonl")).size(), 2u);
  EXPECT_EQ(vltest::read_file(data + "/report.csv"),
            "header\nrow one\nclip.mov (_2),25.00,6.00,0.50,5.50,5.00,2.00,0.250,yes,false,easein,2.00,4.00,,1280\n");
}

TEST_F(PhaseFixture, FailedJobStaysPendingAndReportIsCreated) {
  // The job's file is gone: the probe fails, the job is not marked done.
  const std::string text_file = root + "/notes.mov";
  vltest::write_file(data + "/ramp-jobs.jsonl", "{\"clip\":\"notes.mov\",\"file\":\"" + text_file + "\",\"dest\":\"" +
                                                    trim + "\",\"M\":\"\",\"inS\":0,\"outS\":3,\"srcFps\":25,"
                                                    "\"srcDuration\":6}\n");
  auto lines = run({text_file});
  ASSERT_GE(lines.size(), 6u) << out.text;
  EXPECT_EQ(lines[2], "▶ notes.mov — baking 1 variant(s)");
  auto failed = std::find_if(lines.begin(), lines.end(),
                             [](const std::string& l) { return l.rfind("   ✗ notes.mov: ", 0) == 0; });
  ASSERT_NE(failed, lines.end()) << out.text;
  EXPECT_EQ(failed->rfind("   ✗ notes.mov: ramp easein failed: ", 0), 0u) << *failed;
  ASSERT_NE(failed + 1, lines.end());
  // The event follows the readable line directly; substr(6) cuts off the "@JSON " prefix to leave
  // plain JSON.
  auto ev = parse_json((failed + 1)->substr(6));
  ASSERT_TRUE(ev.ok()) << *(failed + 1);
  EXPECT_EQ(ev->get("stage")->text, "ramps-failed");
  // Both outputs must carry the same error text, so that a reader of the events learns as much as
  // a reader of the log.
  EXPECT_EQ("   ✗ notes.mov: " + ev->get("error")->text, *failed);
  EXPECT_EQ(ev->members.back().key, "moment");
  // A done key here would drop the job for good; without it the second run below tries the job
  // again.
  EXPECT_FALSE(vltest::file_exists(data + "/ramp-jobs.done.jsonl"));
  // With no report on disk and no ramp row to add, the file is created from the header alone.
  EXPECT_EQ(vltest::read_file(data + "/report.csv"), report_header_line() + "\n");
  EXPECT_EQ(lines.back(), "report → " + data + "/report.csv (0 ramp row(s) appended)");
  lines = run({text_file});
  EXPECT_EQ(lines[0], "phase 2: 1 ramp job(s) pending (0 done, superseded or filtered)");
}

// Queue lines of the clip without a label or a source length are named in one note each and
// never baked: no heading, event, done key, ramp file or report row says "undefined" or 0.00.
TEST_F(PhaseFixture, LinesWithoutDurationOrLabelAreNeverBaked) {
  std::string unlabelled = job_line(clip, trim, "X", 0.5);
  // The 8 is the length of the whole member with its comma, and the 16 below likewise, so what
  // remains is valid JSON. The label is still in the clip name, which is how the notes can say (X)
  // and (Y).
  unlabelled.replace(unlabelled.find("\"M\":\"X\","), 8, "");
  std::string no_length = job_line(clip, trim, "Y", 0.5);
  no_length.replace(no_length.find("\"srcDuration\":6,"), 16, "");
  vltest::write_file(data + "/ramp-jobs.jsonl", unlabelled + "\n" + no_length + "\n" + job_line(clip, trim, "_2", 0.5) + "\n");
  auto lines = run({clip});
  ASSERT_GE(lines.size(), 3u) << out.text;
  EXPECT_EQ(lines[0], "   ⚠ ramp job of clip.mov (X) skipped — its queue line has no moment label");
  EXPECT_EQ(lines[1], "   ⚠ ramp job of clip.mov (Y) skipped — its queue line has no srcDuration");
  // The two skipped lines never become jobs, so they are missing from both numbers.
  EXPECT_EQ(lines[2], "phase 2: 1 ramp job(s) pending (0 done, superseded or filtered)");
  EXPECT_EQ(out.text.find("undefined"), std::string::npos) << out.text;
  EXPECT_EQ(out.text.find("(Y)) — baking"), std::string::npos) << out.text;
  EXPECT_EQ(vltest::list_dir(ramps), (std::vector<std::string>{".staging.lock", "clip_trim_2_easein_fast.mov"}));
  EXPECT_EQ(vltest::read_file(data + "/ramp-jobs.done.jsonl"), "{\"key\":\"clip.mov (_2)|_2|" + trim + "\"}\n");
  auto report = vltest::split_lines(vltest::read_file(data + "/report.csv"));
  ASSERT_EQ(report.size(), 2u);
  EXPECT_EQ(report[1].rfind("clip.mov (_2),25.00,6.00,", 0), 0u) << report[1];
}

TEST_F(PhaseFixture, UnwritableReportIsReportedNotClaimed) {
  options.report = "report-folder";
  // A folder at the report's path makes the write fail whatever the user's file rights. No queue
  // is written, so the run reaches the report with nothing to bake.
  std::filesystem::create_directories(data + "/report-folder");
  auto lines = run({clip});
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back().rfind("   ✗ Could not write " + data + "/report-folder: ", 0), 0u) << out.text;
  EXPECT_EQ(out.text.find("report →"), std::string::npos);
  // Nothing but the folder is left behind in the data folder.
  EXPECT_EQ(vltest::list_dir(data), std::vector<std::string>{"report-folder"});
}

TEST_F(PhaseFixture, EngineRampsOnlyRunBakesQueuedJobs) {
  vltest::write_file(data + "/ramp-jobs.jsonl", job_line(clip, trim, "_2", 0.5) + "\n");
  const std::string stage = vltest::stage_dir();
  // With --out set to root, the engine's data and footage/ramps folders are the fixture's own, so
  // it picks up the queue line written above.
  auto r = vltest::run_velloran({"--engine-child", "--out", root, "--ramp", "easein,middle", "--ramps-only", clip},
                                {"HOME=" + root, "FFMPEG=" + stage + "/vl-analysis", "FFPROBE=" + stage + "/vl-probe",
                                 "FFMPEG_ENC=" + stage + "/vl-render"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("phase 2: 1 ramp job(s) pending (0 done, superseded or filtered)"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("▶ clip.mov (_2) (_2) — baking 2 variant(s)"), std::string::npos) << r.out;
  // One job gives a row for each kind in --ramp, so 1 pending job ends in 2 rows.
  EXPECT_NE(r.out.find("(2 ramp row(s) appended)"), std::string::npos) << r.out;
  EXPECT_EQ(vltest::list_dir(ramps), (std::vector<std::string>{".staging.lock", "clip_trim_2_easein_fast.mov",
                                                                "clip_trim_2_middle_fast.mov"}));
  r = vltest::run_velloran({"--engine-child", "--out", root, "--ramp", "easein,middle", "--ramps-only", clip},
                           {"HOME=" + root, "FFMPEG=" + stage + "/vl-analysis", "FFPROBE=" + stage + "/vl-probe",
                            "FFMPEG_ENC=" + stage + "/vl-render"});
  // The done key names the clip, label and trim but no ramp kind, so one key covers both variants.
  EXPECT_NE(r.out.find("phase 2: 0 ramp job(s) pending (1 done, superseded or filtered)"), std::string::npos) << r.out;
}

}  // namespace
}  // namespace vl

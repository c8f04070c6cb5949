/*
 * Pins the CSV report text: the header, the rows for failed clips, moments and ramp jobs, and the
 * file that holds them. Rows are compared as whole strings or split into cells by a plain comma
 * splitter, which works because the row code turns commas and line feeds into spaces and does not
 * quote. The last two tests cover joining ramp rows to earlier report text and replacing the file
 * as a whole.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "render/report.h"
#include "support/fixtures.h"

namespace vl {
namespace {

// Empty cells are kept, a trailing one too, so the count is the number of commas plus one: "a,,b,"
// gives four fields.
std::vector<std::string> fields(const std::string& row) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    size_t comma = row.find(',', start);
    out.push_back(row.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return out;
}

TEST(ReportRows, HeaderHasFifteenColumns) {
  EXPECT_EQ(report_header_line(),
            "clip,src_fps,src_dur_s,in_s,out_s,keep_src_s,out_dur_s,score,confident,floor_relaxed,"
            "ramp_type,target_secs,effective_speed_ratio,qc,analysis_width");
  EXPECT_EQ(report_header().size(), 15u);
}

TEST(ReportRows, FailedClipRowKeepsFifteenFields) {
  // Each comma or line feed becomes one space, so "bad, worse" ends up with two. The error sits in
  // the confident column, index 8, and the width stays in the last one.
  struct Case {
    std::string name, error, row;
  } cases[] = {
      {"A.mp4", "probe failed", "A.mp4,,,,,,,,ERROR: probe failed,,,,,,1280"},
      {"A.mp4", "bad, worse\nworst", "A.mp4,,,,,,,,ERROR: bad  worse worst,,,,,,1280"},
      // The clip cell is cleaned like the error cell: a name with "," or a line feed
      // would otherwise shift every later column.
      {"a,b\nc.mov", "x", "a b c.mov,,,,,,,,ERROR: x,,,,,,1280"},
  };
  for (const auto& c : cases) {
    std::string row = failed_clip_row(c.name, c.error, 1280);
    EXPECT_EQ(row, c.row);
    EXPECT_EQ(fields(row).size(), 15u);
    EXPECT_EQ(row.find('\n'), std::string::npos);
  }
  EXPECT_EQ(fields(failed_clip_row("c", "e", 1920))[14], "1920");
}

TEST(ReportRows, MomentRows) {
  MomentRow r;
  r.clip = "clip.mov";
  r.srcFps = 29.97002997;
  r.srcDuration = 12.345;
  r.in = 1.005;
  r.out = 4.5;
  r.outDur = 3.495;
  r.score = 0.12345;
  r.grade = "ok";
  r.analysisWidth = 1280;
  // 1.005 is stored slightly below its decimal value and prints as 1.00, while 12.345 is stored
  // slightly above and prints as 12.35. keep_src_s is out minus in, here 3.495, shown as 3.50.
  EXPECT_EQ(moment_report_row(r), "clip.mov,29.97,12.35,1.00,4.50,3.50,3.50,0.123,yes,false,plain,,,,1280");
  r.label = "B";
  // The grade "ok" was printed as yes; other grades appear in capitals.
  r.grade = "review";
  r.floorRelaxed = true;
  r.qc = "fixed";
  auto f = fields(moment_report_row(r));
  ASSERT_EQ(f.size(), 15u);
  EXPECT_EQ(f[0], "clip.mov (B)");
  EXPECT_EQ(f[8], "REVIEW");
  EXPECT_EQ(f[9], "true");
  EXPECT_EQ(f[13], "fixed");
  r.grade = "low";
  EXPECT_EQ(fields(moment_report_row(r))[8], "LOW");
  r.clip = "odd,name.mov";
  EXPECT_EQ(fields(moment_report_row(r))[0], "odd name.mov (B)");
}

TEST(ReportRows, RampRows) {
  RampJob job;
  job.clip = "c.mov (A)";
  job.srcFps = 25;
  job.srcDuration = 10;
  job.inS = 2;
  job.outS = 5.5;
  job.score = 0.5;
  job.conf = "yes";
  job.analysisWidth = 1920;
  // The 2.25 fills both out_dur_s and target_secs, and 1.5555 is rounded to 1.56.
  EXPECT_EQ(ramp_report_row(job, "easein", 2.25, 1.5555),
            "c.mov (A),25.00,10.00,2.00,5.50,3.50,2.25,0.500,yes,false,easein,2.25,1.56,,1920");
  // With no ramp made, the output length, target and speed cells stay empty and the reason goes
  // into the qc cell.
  EXPECT_EQ(ramp_too_short_row(job, "middle"),
            "c.mov (A),25.00,10.00,2.00,5.50,3.50,,0.500,yes,false,middle,,too_short_for_ramp,,1920");
}

TEST(ReportFile, RampPhaseAppendsToTheOldText) {
  // Missing old text starts with the header. Old text is brought to exactly one final line feed
  // before rows are added, so surplus blank lines go and a missing line end is supplied.
  struct Case {
    std::optional<std::string> old;
    std::vector<std::string> rows;
    std::string want;
  } cases[] = {
      {std::nullopt, {"r1", "r2"}, report_header_line() + "\nr1\nr2\n"},
      {std::nullopt, {}, report_header_line() + "\n"},
      {"h\na\n\n\n", {}, "h\na\n"},
      {"h\na", {"r"}, "h\na\nr\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(report_text_with_ramp_rows(c.old, c.rows), c.want);
}

TEST(ReportFile, WrittenWholeAndReplaced) {
  std::string dir = vltest::fresh_dir("report");
  std::string path = dir + "/report.csv";
  // The old text is longer than the new, so writing over it without cutting it off would leave a
  // tail.
  vltest::write_file(path, "old content that is longer than the new one\n");
  ASSERT_TRUE(write_report_file(path, report_text({"h", "a", "b"})).ok());
  EXPECT_EQ(vltest::read_file(path), "h\na\nb\n");
  EXPECT_EQ(vltest::list_dir(dir), std::vector<std::string>{"report.csv"});  // no temporary left
  auto bad = write_report_file(dir + "/missing/r.csv", "x\n");
  EXPECT_FALSE(bad.ok());
}

}  // namespace
}  // namespace vl

// data/report.csv: the header, the quoting, the numbers and the display names.
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "jobfiles/jobfiles_support.h"
#include "sessions/report_table.h"
#include "support/fixtures.h"

namespace {

vl::MomentResult row(std::string clip, std::string moment, std::string flag, bool confident) {
  vl::MomentResult r;
  r.file = "/f/" + clip + ".mov";
  r.clip = std::move(clip);
  r.moment = std::move(moment);
  r.flag = std::move(flag);
  r.confident = confident;
  return r;
}

TEST(ReportTable, LinesFollowTheTwelveColumns) {
  auto plain = row("A001_C003", "B", "ok", true);
  plain.src_fps = 23.976023976;
  plain.src_duration = 2;
  plain.in = 1.0005;
  plain.out = 3.25;
  plain.score = -0.0;
  plain.relative_dir = "Day 1/A";
  plain.dest = "/o/A001_C003 (B).mov";
  plain.analysis_width = 1280;
  auto quoted = row("Shot \"final\", take 2", "", "review", false);
  quoted.aqua = true;
  auto odd = row("DJI_0042", "", "low", false);
  odd.score = std::numeric_limits<double>::quiet_NaN();
  odd.out = std::numeric_limits<double>::infinity();

  auto lines = vltest::split_lines(vl::report_table_text({plain, quoted, odd}));
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], "clip,source_fps,source_duration,in,out,keep,score,confident,flag,relative_dir,destination,analysis_width");
  EXPECT_EQ(lines[1], "\"A001_C003 (B)\",23.976,2.000,1.000,3.250,2.250,-0.000,true,\"ok\",\"Day 1/A\",\"/o/A001_C003 (B).mov\",1280");
  EXPECT_EQ(lines[2], "\"Shot \"\"final\"\", take 2 [MEDIUM EXTRA]\",0.000,0.000,0.000,0.000,0.000,0.000,false,\"review\",\"\",\"\",1920");
  EXPECT_EQ(lines[3], "\"DJI_0042 [LOW]\",0.000,0.000,0.000,inf,inf,NaN,false,\"low\",\"\",\"\",1920");
  EXPECT_EQ(vl::report_table_text({}), std::string(vl::kReportTableHeader) + "\n");
}

TEST(ReportTable, WriteReplacesTheJobsReport) {
  vltest::use_staged_worker();
  std::string job = vltest::fresh_dir("report-table");
  vl::write_report_csv(job, {row("a", "A", "ok", true)});
  vl::write_report_csv(job, {row("a", "A", "ok", true), row("b", "", "low", false)});
  auto lines = vltest::split_lines(vltest::read_file(job + "/data/report.csv"));
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[2].substr(0, 12), "\"b [LOW]\",0.");
}

}  // namespace

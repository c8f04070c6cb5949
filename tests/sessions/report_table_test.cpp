// data/report.csv: the header, the quoting, the numbers and the display names.
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "jobfiles/jobfiles_support.h"
#include "base/files.h"
#include "timeline/report_table.h"
#include "support/fixtures.h"

namespace {

// Sets a few fields and leaves the rest at their defaults. r.file is put together before clip is
// moved into r.clip; after the move, clip could no longer be read for it.
vl::MomentResult row_report_table(std::string clip, std::string moment, std::string flag, bool confident) {
  vl::MomentResult r;
  r.file = "/f/" + clip + ".mov";
  r.clip = std::move(clip);
  r.moment = std::move(moment);
  r.flag = std::move(flag);
  r.confident = confident;
  return r;
}

TEST(ReportTable, LinesFollowTheTwelveColumns) {
  auto plain = row_report_table("A001_C003", "B", "ok", true);
  plain.src_fps = 23.976023976;
  plain.src_duration = 2;
  // The double nearest 1.0005 lies just below it, so three decimals give 1.000 and not 1.001. The
  // keep column is out minus in, 3.25 - 1.0005 = 2.2495, printed as 2.250.
  plain.in = 1.0005;
  plain.out = 3.25;
  // A negative zero keeps its sign in the table: -0.000.
  plain.score = -0.0;
  plain.relative_dir = "Day 1/A";
  plain.dest = "/o/A001_C003 (B).mov";
  plain.analysis_width = 1280;
  // Quotes inside a value are doubled and the comma stays, as the whole name is quoted. The flag
  // review together with aqua turns the suffix into [MEDIUM EXTRA].
  auto quoted = row_report_table("Shot \"final\", take 2", "", "review", false);
  quoted.aqua = true;
  auto odd = row_report_table("DJI_0042", "", "low", false);
  // Numbers that are not finite are written as words, NaN and inf. An infinite out also makes the
  // keep column inf, as inf - 0 is inf.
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
  vl::write_report_csv(job, {row_report_table("a", "A", "ok", true)});
  vl::write_report_csv(job, {row_report_table("a", "A", "ok", true), row_report_table("b", "", "low", false)});
  auto lines = vltest::split_lines(vltest::read_file(job + "/data/report.csv"));
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[2].substr(0, 12), "\"b [LOW]\",0.");
}

// Reading the table back: the round trips of awkward names, old and short lines, numbers,
// guard records and ramps beside a trim.
TEST(ReportTable, ReadsBackWhatItWrote) {
  vltest::use_staged_worker();
  std::string job = vltest::fresh_dir("report-read");
  auto quote = row_report_table("Shot \"final\"", "B", "ok", true);
  auto comma = row_report_table("a,b", "", "low", false);
  // The clip's own name ends in parentheses, so the reader must take the last pair, (B), as the
  // moment and leave (final) in the name.
  auto parens = row_report_table("Shot (final)", "B", "review", false);
  parens.aqua = true;
  // Its line breaks sit inside the quoted name, so a reader that cut the file at each break would
  // turn this row into several.
  auto broken = row_report_table("two\nlines\r\nclip", "C", "ok", true);
  auto fast = row_report_table("fast", "", "ok", true);
  fast.src_fps = 50;
  fast.in = 1;
  fast.out = 3;
  fast.dest = job + "/trims/A001.mov";
  fast.analysis_width = 1280;
  vl::write_report_csv(job, {quote, comma, parens, broken, fast});
  ASSERT_TRUE(vl::make_folders(job + "/data/guards").ok());
  // Guard records give a row its source file back, matched by clip name: fast gets its path and
  // counts as relinked. The record for a,b holds a number instead of a path, so that row keeps an
  // empty file and relinked false.
  vltest::write_file(job + "/data/guards/a.json", R"({"clip":"fast","file":"/footage/fast.mov"})");
  vltest::write_file(job + "/data/guards/b.json", R"({"clip":"a,b","file":7})");
  ASSERT_TRUE(vl::make_folders(job + "/ramps").ok());
  // The trim's file name, A001, ties these to the row of fast. Two kinds come out, easein and
  // middle: the first two names share the key easein|slow, and the part x is left out of
  // middle|fast. The name without slow or fast, the .MOV ending and the unknown kind wobble add no
  // entry to rampPaths.
  for (const char* name : {"A001_easein_slow.mov", "A001_easein_slow_002.mov", "A001_easein.mov",
                           "A001_middle_x_fast.mov", "A001_easeout_slow.MOV", "A001_wobble_fast.mov"}) {
    vltest::write_file(job + "/ramps/" + name, "");
  }

  auto table = vl::read_report_csv(job);
  ASSERT_TRUE(table.ok()) << table.error();
  EXPECT_EQ((*table)["source"], "report");
  EXPECT_EQ((*table)["outputDir"], job);
  const nlohmann::json& rows = (*table)["rows"];
  ASSERT_EQ(rows.size(), 5u);
  struct Expect {
    const char* clip;
    const char* moment;
    const char* flag;
  } expect[] = {{"Shot \"final\"", "B", "ok"}, {"a,b", "", "low"}, {"Shot (final)", "B", "review"},
                {"two\nlines\r\nclip", "C", "ok"}, {"fast", "", "ok"}};
  for (size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(rows[i]["clip"], expect[i].clip) << i;
    EXPECT_EQ(rows[i]["moment"], expect[i].moment) << i;
    EXPECT_EQ(rows[i]["flag"], expect[i].flag) << i;
    EXPECT_FALSE(rows[i].contains("seq"));
  }
  EXPECT_EQ(rows[1]["file"], "");
  EXPECT_EQ(rows[1]["relinked"], false);
  // An empty destination column comes back as null, not as an empty string.
  EXPECT_EQ(rows[1]["dest"], nullptr);
  const nlohmann::json& f = rows[4];
  EXPECT_EQ(f["file"], "/footage/fast.mov");
  EXPECT_EQ(f["relinked"], true);
  EXPECT_EQ(f["keepSrc"], 2.0);
  EXPECT_EQ(f["outDur"], 4.0);  // 2 s at 50 fps plays 4 s at 25
  EXPECT_EQ(rows[0]["outDur"], rows[0]["keepSrc"]);
  EXPECT_EQ(f["analysisWidth"], 1280);
  EXPECT_EQ(rows[0]["analysisWidth"], 1920);
  EXPECT_EQ(f["ramps"], nlohmann::json::array({"easein", "middle"}));
  EXPECT_EQ(f["rampPaths"].size(), 2u);
  EXPECT_EQ(f["rampPaths"]["middle|fast"], job + "/ramps/A001_middle_x_fast.mov");
  // Both files carry the same key, so either may hold it; the test does not fix which.
  const std::string easein = f["rampPaths"]["easein|slow"].get<std::string>();
  EXPECT_TRUE(easein == job + "/ramps/A001_easein_slow.mov" || easein == job + "/ramps/A001_easein_slow_002.mov");
}

TEST(ReportTable, ReaderLinesAndFailures) {
  std::string job = vltest::fresh_dir("report-lines");
  ASSERT_TRUE(vl::make_folders(job + "/data").ok());
  EXPECT_EQ(vl::read_report_csv(job).error(), "This folder has no readable report.csv.");
  vltest::write_file(job + "/data/report.csv", std::string(vl::kReportTableHeader) + "\n");
  EXPECT_EQ(vl::read_report_csv(job).error(), "report.csv holds no moments to reopen.");
  // The bytes ff fe are not valid UTF-8, and one such line makes the whole table unreadable
  // instead of just being skipped.
  vltest::write_file(job + "/data/report.csv", "x\n\xff\xfe\n");
  EXPECT_EQ(vl::read_report_csv(job).error(), "This folder has no readable report.csv.");
  // Three of the five lines become rows. The row old has no twelfth field, so its width falls back
  // to 1920, and the blanks around its flag and folder go. In w, nan and inf become null, the in
  // point x becomes 0, TRUE in capitals does not count as true, and 1280.0 is read as 1280. The
  // last line needs no line break, and its width, a word, falls back to 1920.
  vltest::write_file(job + "/data/report.csv",
                     "\"A (B)\",1,2,3,4,1,0.5,true,\"ok\",\"\",\"\",720\r\n"  // first line: skipped whatever it is
                     "\"old (B) [LOW]\",30,10,1,2,1,0.5,false,\" low \",\" d \",\"\"\n"        // 11 fields
                     "\"short\",1,2,3\n"                                                  // too few: skipped
                     "\"w\",nan,inf,x,2,1,1,TRUE,\"ok\",\"\",\"\",1280.0\r\n"
                     "\"v\",1,1,0,1,1,1,true,\"ok\",\"\",\"\",word");
  auto table = vl::read_report_csv(job);
  ASSERT_TRUE(table.ok()) << table.error();
  const nlohmann::json& rows = (*table)["rows"];
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0]["clip"], "old");
  EXPECT_EQ(rows[0]["moment"], "B");
  EXPECT_EQ(rows[0]["flag"], "low");
  EXPECT_EQ(rows[0]["relativeDir"], "d");
  EXPECT_EQ(rows[0]["analysisWidth"], 1920);
  EXPECT_EQ(rows[1]["srcFps"], nullptr);
  EXPECT_EQ(rows[1]["srcDuration"], nullptr);
  EXPECT_EQ(rows[1]["inS"], 0.0);
  EXPECT_EQ(rows[1]["confident"], false);
  EXPECT_EQ(rows[1]["analysisWidth"], 1280);
  EXPECT_EQ(rows[2]["analysisWidth"], 1920);
  // The splitter on its own: a quoted line break stays in its field, a doubled quote becomes one,
  // CRLF leaves no carriage return behind, and the last record needs no line break.
  auto records = vl::report_table_records("a,\"b\nc\"\"d\",e\r\nx");
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0], (std::vector<std::string>{"a", "b\nc\"d", "e"}));
  EXPECT_EQ(records[1], (std::vector<std::string>{"x"}));
}

}  // namespace

namespace {

// An engine's per-run report: the header and its rows, 15 plain fields each.
constexpr const char* kRunHeader =
    "clip,src_fps,src_dur_s,in_s,out_s,keep_src_s,out_dur_s,score,confident,floor_relaxed,ramp_type,target_secs,"
    "effective_speed_ratio,qc,analysis_width\n";

}  // namespace

// Per-run reports that a killed batch left are folded into the table in its own columns, in one
// step with their removal; what cannot be read stays, and a table that cannot be read is never
// replaced.
TEST(ReportTable, PerRunReportsOfAnUnfinishedBatchFoldIntoTheTable) {
  vltest::use_staged_worker();
  // In the first case the plain row of A001 is kept, while its easein row, a ramp of the same
  // moment, and the error row BAD give none. The grade moves into two columns: yes becomes true
  // and ok, REVIEW false and review, LOW false and low. In the second case the newer row takes the
  // old one's place before C003, and the old destination is not carried over.
  struct Case {
    const char* name;
    std::optional<std::string> table;  // data/report.csv before; none: absent
    std::string run1, run2;            // report-w1.csv, report-w7.csv
    std::vector<std::string> expect;   // the table's rows after (none: report.csv unchanged)
    bool runs_removed;
  } cases[] = {
      {"no table yet",
       std::nullopt,
       std::string(kRunHeader) + "A001 (A),25.00,4.00,0.50,2.50,2.00,2.00,0.812,yes,false,plain,,,,1920\n" +
           "A001 (A),25.00,4.00,0.50,2.50,2.00,1.20,0.812,yes,false,easein,1.20,1.67,,1920\n" +
           "BAD,,,,,,,,ERROR: no video stream,,,,,,1920\n",
       std::string(kRunHeader) + "B002,50.00,9.00,1.00,4.00,3.00,3.00,0.300,LOW,true,plain,,,,1280\n",
       {"\"A001 (A)\",25.000,4.000,0.500,2.500,2.000,0.812,true,\"ok\",\"\",\"\",1920",
        "\"B002\",50.000,9.000,1.000,4.000,3.000,0.300,false,\"low\",\"\",\"\",1280"},
       true},
      {"a finished clip run again",
       std::string(vl::kReportTableHeader) + "\n\"A001 (A)\",25.000,4.000,0.100,1.100,1.000,0.200,false,\"low\",\"\",\"/o/a.mov\",1920\n" +
           "\"C003\",25.000,4.000,0.100,1.100,1.000,0.200,false,\"review\",\"Day 2\",\"\",1920\n",
       std::string(kRunHeader) + "A001 (A),25.00,4.00,0.50,2.50,2.00,2.00,0.650,REVIEW,false,plain,,,,1920\n",
       "",
       {"\"A001 (A)\",25.000,4.000,0.500,2.500,2.000,0.650,false,\"review\",\"\",\"\",1920",
        "\"C003\",25.000,4.000,0.100,1.100,1.000,0.200,false,\"review\",\"Day 2\",\"\",1920"},
       true},
      {"unreadable table", std::string("clip,x\n\xff\xfe\n"),
       std::string(kRunHeader) + "A001,25.00,4.00,0.50,2.50,2.00,2.00,0.812,yes,false,plain,,,,1920\n", "", {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string job = vltest::fresh_dir("report-fold");
    ASSERT_TRUE(vl::make_folders(job + "/data").ok());
    if (c.table) vltest::write_file(job + "/data/report.csv", *c.table);
    vltest::write_file(job + "/data/report-w1.csv", c.run1);
    if (!c.run2.empty()) vltest::write_file(job + "/data/report-w7.csv", c.run2);
    vltest::write_file(job + "/data/report-w9.csv", "not \xff text\n");  // unreadable: stays
    // The call succeeds in all three cases, so success alone does not tell that rows were folded
    // or reports removed.
    ASSERT_TRUE(vl::fold_run_reports_into_table(job).ok());
    EXPECT_TRUE(vltest::file_exists(job + "/data/report-w9.csv"));
    EXPECT_EQ(vltest::file_exists(job + "/data/report-w1.csv"), !c.runs_removed);
    // An empty list stands for the unreadable table: the file must still hold the same bytes, and
    // report-w1.csv stays beside it.
    if (c.expect.empty()) {
      EXPECT_EQ(vltest::read_file(job + "/data/report.csv"), *c.table);
      continue;
    }
    auto lines = vltest::split_lines(vltest::read_file(job + "/data/report.csv"));
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0], vl::kReportTableHeader);
    EXPECT_EQ(std::vector<std::string>(lines.begin() + 1, lines.end()), c.expect);
    EXPECT_FALSE(vltest::file_exists(job + "/data/report-w7.csv"));
  }
}

// A table that a crash left half merged (its rows and per-run rows after them) reads every row
// by its own columns: the per-run row's score and grade, never its other numbers.
TEST(ReportTable, HalfMergedTableReadsPerRunRowsByTheirColumns) {
  vltest::use_staged_worker();
  std::string job = vltest::fresh_dir("report-mixed");
  ASSERT_TRUE(vl::make_folders(job + "/data").ok());
  // Read by the table's columns, a per-run row would be off by one from the seventh field on:
  // out_dur_s 2.00 would pass for the score and 0.812 for confident. The two A001 rows give one
  // result, since easein is a ramp of the plain moment; with C003 that makes two.
  vltest::write_file(job + "/data/report.csv",
                     std::string(vl::kReportTableHeader) +
                         "\n\"C003\",25.000,4.000,0.100,1.100,1.000,0.200,false,\"review\",\"\",\"\",1920\n" +
                         "A001 (B),25.00,4.00,0.50,2.50,2.00,2.00,0.812,yes,false,plain,,,,1280\n" +
                         "A001 (B),25.00,4.00,0.50,2.50,2.00,1.20,0.812,yes,false,easein,1.20,1.67,,1280\n");
  auto table = vl::read_report_csv(job);
  ASSERT_TRUE(table.ok()) << table.error();
  const nlohmann::json& rows = (*table)["rows"];
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[1]["clip"], "A001");
  EXPECT_EQ(rows[1]["moment"], "B");
  EXPECT_EQ(rows[1]["score"], 0.812);
  EXPECT_EQ(rows[1]["flag"], "ok");
  EXPECT_EQ(rows[1]["confident"], true);
  EXPECT_EQ(rows[1]["analysisWidth"], 1280);
}

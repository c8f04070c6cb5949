// Folding per-run engine reports into data/report.csv without ever losing a row, and the
// report's row order.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "mediatools/report_merge.h"
#include "core/paths.h"
#include "support/driver.h"
#include "support/fixtures.h"

namespace {

std::string job_with(const std::string& label, const std::vector<std::pair<std::string, std::string>>& files) {
  std::string job = *vl::canonical_path(vltest::fresh_dir(label));
  EXPECT_EQ(vltest::run_process("mkdir", {"-p", job + "/data"}).status, 0);
  for (const auto& [name, text] : files) vltest::write_file(job + "/data/" + name, text);
  return job;
}

const std::string kHeader = "clip,in,out,destination\n";

// The merge runs in the driver: replacing an existing report goes through the job-file write,
// whose verification runs the staged executable's worker.
void merge(vltest::Driver& driver, const std::string& job) {
  auto merged = driver.fn("merge_worker_reports", {{"folder", job}});
  ASSERT_TRUE(merged.ok) << merged.error;
}

TEST(ReportMerge, RowKeys) {
  EXPECT_EQ(vl::report_row_key(R"("/a.mov",1,2,"/out/a_1.mov")"), R"("/a.mov|/out/a_1.mov")");
  EXPECT_EQ(vl::report_row_key("/a.mov,1,2,/out/a_1.mov"), "/a.mov,1,2,/out/a_1.mov|/a.mov,1,2,/out/a_1.mov");
  EXPECT_EQ(vl::report_row_key(R"("/a.mov",x)"), R"("/a.mov|"/a.mov",x)");
}

TEST(ReportMerge, FoldsPerRunReportsInByteOrder) {
  struct Case {
    std::string label;
    std::vector<std::pair<std::string, std::string>> files;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"merge-two",
       {{"report-w1.csv", kHeader + "\"/a\",1,2,\"/o/a1\"\n\"/b\",1,2,\"/o/b1\"\n"},
        {"report-w2.csv", "clip,other\n\"/a\",5,6,\"/o/a1\"\n\"/c\",1,2,\"/o/c1\"\n"}},
       kHeader + "\"/a\",5,6,\"/o/a1\"\n\"/b\",1,2,\"/o/b1\"\n\"/c\",1,2,\"/o/c1\"\n"},
      // w10 comes before w2; CRLF lines come back with line feeds; blank lines are skipped.
      {"merge-order",
       {{"report-w2.csv", "\"/a\",2,2,\"/o/a1\"\r\n\r\n"}, {"report-w10.csv", "\"/a\",10,10,\"/o/a1\"\r\n\"/z\",1,1,\"/o/z\""}},
       std::string(vl::kDefaultReportHeader) + "\n\"/a\",2,2,\"/o/a1\"\n\"/z\",1,1,\"/o/z\"\n"},
      // The existing report's rows stay, in place, and its header is kept.
      {"merge-existing",
       {{"report.csv", "clip,old\r\n\"/a\",0,0,\"/o/a1\"\n\"/k\",0,0,\"/o/k\"\n"},
        {"report-w1.csv", "\"/a\",9,9,\"/o/a1\"\nclip,late row\n"}},
       "clip,old\n\"/a\",9,9,\"/o/a1\"\n\"/k\",0,0,\"/o/k\"\nclip,late row\n"},
  };
  vltest::Driver driver;
  for (const auto& c : cases) {
    std::string job = job_with(c.label, c.files);
    merge(driver, job);
    EXPECT_EQ(vltest::read_file(job + "/data/report.csv"), c.expected) << c.label;
    for (const auto& [name, text] : c.files) {
      if (name != "report.csv") {
        EXPECT_FALSE(vltest::file_exists(job + "/data/" + name)) << c.label << " " << name;
      }
    }
  }
}

TEST(ReportMerge, NeverLeavesFewerRowsThanItRead) {
  vltest::Driver driver;
  // No per-run report: report.csv is not rewritten.
  std::string quiet = job_with("merge-none", {{"report.csv", "clip,a\r\nrow\r\n"}});
  merge(driver, quiet);
  EXPECT_EQ(vltest::read_file(quiet + "/data/report.csv"), "clip,a\r\nrow\r\n");

  // report.csv is a directory: nothing is written and the per-run files remain.
  std::string blocked = job_with("merge-blocked", {{"report-w1.csv", "\"/a\",1,1,\"/o/a\"\n"}});
  ASSERT_EQ(::mkdir((blocked + "/data/report.csv").c_str(), 0755), 0);
  merge(driver, blocked);
  EXPECT_EQ(vltest::read_file(blocked + "/data/report-w1.csv"), "\"/a\",1,1,\"/o/a\"\n");

  // An existing report that is not UTF-8 stops the merge the same way.
  std::string binary = job_with("merge-binary", {{"report.csv", "clip,a\n\xff\xfe\n"}, {"report-w1.csv", "row\n"}});
  merge(driver, binary);
  EXPECT_EQ(vltest::read_file(binary + "/data/report.csv"), "clip,a\n\xff\xfe\n");
  EXPECT_TRUE(vltest::file_exists(binary + "/data/report-w1.csv"));

  // A per-run report that cannot be decoded stays for the next merge; the readable one goes.
  std::string mixed = job_with("merge-mixed", {{"report-w1.csv", "good\n"}, {"report-w2.csv", "bad \xff\n"}});
  merge(driver, mixed);
  EXPECT_EQ(vltest::read_file(mixed + "/data/report.csv"), std::string(vl::kDefaultReportHeader) + "\ngood\n");
  EXPECT_FALSE(vltest::file_exists(mixed + "/data/report-w1.csv"));
  EXPECT_TRUE(vltest::file_exists(mixed + "/data/report-w2.csv"));

  // The merged report cannot be written (the data folder is read-only): the per-run files stay.
  if (::geteuid() != 0) {
    std::string locked = job_with("merge-readonly", {{"report-w1.csv", "row\n"}});
    ASSERT_EQ(::chmod((locked + "/data").c_str(), 0555), 0);
    merge(driver, locked);
    ASSERT_EQ(::chmod((locked + "/data").c_str(), 0755), 0);
    EXPECT_TRUE(vltest::file_exists(locked + "/data/report-w1.csv"));
    EXPECT_FALSE(vltest::file_exists(locked + "/data/report.csv"));
  }
}

TEST(ReportMerge, RowOrder) {
  auto row = [](std::string dir, std::optional<std::string> created, std::string file, std::string moment) {
    vl::MomentResult r;
    r.relative_dir = std::move(dir);
    r.creation_time = std::move(created);
    r.file = std::move(file);
    r.moment = std::move(moment);
    return r;
  };
  std::vector<vl::MomentResult> rows = {
      row("B", {}, "/b.mov", "A"),
      row("A", std::string("2024-01-02"), "/a2.mov", "A"),
      row("A", std::string("2024-01-01"), "/a3.mov", "AA"),
      row("A", std::string("2024-01-01"), "/a3.mov", "B"),
      row("A", std::string("2024-01-01"), "/a3.mov", "A"),
      row("A", {}, "/z.mov", "A"),
      row("A", std::string("2024-01-01"), "/a1.mov", "A"),
  };
  vl::sort_report_rows(rows);
  std::vector<std::string> order;
  for (const auto& r : rows) order.push_back(r.file + ":" + r.moment);
  EXPECT_EQ(order, (std::vector<std::string>{"/z.mov:A", "/a1.mov:A", "/a3.mov:A", "/a3.mov:B", "/a3.mov:AA",
                                             "/a2.mov:A", "/b.mov:A"}));
}

}  // namespace

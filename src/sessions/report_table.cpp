/*
 * Formats moment results as CSV text and stores it in the job's data folder. Text fields are
 * always quoted and numbers never are, so commas in names cannot shift the columns.
 */
#include "sessions/report_table.h"

#include <cmath>

#include <fmt/format.h>

#include "jobfiles/cloud.h"
#include "jobfiles/guards.h"
#include "jobfiles/journal.h"
#include "sessions/paths.h"
#include "timeline/xml_text.h"

namespace vl {

namespace {

// Doubles inner quotes as CSV requires: a"b becomes "a""b".
std::string quoted(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

// Fixed-point with three decimals; "NaN", "inf" and "-inf" for the values that are not finite.
std::string decimal3(double value) {
  // Handled apart because fmt would print a lowercase "nan".
  if (std::isnan(value)) return "NaN";
  return fmt::format("{:.3f}", value);
}

}  // namespace

std::string report_table_text(const std::vector<MomentResult>& rows) {
  std::string text = std::string(kReportTableHeader) + "\n";
  for (const MomentResult& row : rows) {
    text += quoted(xml_clip_name(row));
    // The order must match kReportTableHeader. The fifth value is the kept length: in 1.5 and out
    // 4 give 2.500.
    for (double value : {row.src_fps, row.src_duration, row.in, row.out, row.out - row.in, row.score}) {
      text += ',' + decimal3(value);
    }
    text += row.confident ? ",true," : ",false,";
    text += quoted(row.flag) + ',' + quoted(row.relative_dir) + ',' + quoted(row.dest.value_or("")) + ',';
    text += std::to_string(row.analysis_width) + "\n";
  }
  return text;
}

void write_report_csv(const std::string& job_folder, const std::vector<MomentResult>& rows) {
  if (portable_paths_enabled() && is_shared_cloud_job(job_folder)) return;
  const std::string data = child_path(job_folder, "data");
  (void)create_job_directory(job_folder, data);
  (void)write_job_file(job_folder, child_path(data, "report.csv"), report_table_text(rows));
}

}  // namespace vl

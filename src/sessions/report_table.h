#pragma once
// data/report.csv of a job: one line per moment, readable by spreadsheets and people.
#include <string>
#include <vector>

#include "sessions/session_types.h"

namespace vl {

inline constexpr const char* kReportTableHeader =
    "clip,source_fps,source_duration,in,out,keep,score,confident,flag,relative_dir,destination,analysis_width";

// The table's text: the header, then one line per row in the given order, each ended by a
// line feed.
std::string report_table_text(const std::vector<MomentResult>& rows);

// Writes data/report.csv of the job folder from the rows (in the order given) through the
// journalled job-file write. Never fails towards the caller: a job in a shared or cloud folder
// with portable paths on is left untouched, and a failed write is dropped.
void write_report_csv(const std::string& job_folder, const std::vector<MomentResult>& rows);

}  // namespace vl

#pragma once
// Folding the engines' per-run reports (data/report-w*.csv) into the job's data/report.csv, and
// the order of the report's rows.
#include <string>
#include <string_view>
#include <vector>

#include "core/session_types.h"

namespace vl {

inline constexpr const char* kDefaultReportHeader =
    "clip,source_fps,source_duration,in,out,keep,score,confident,flag,relative_dir,destination";

// The per-run reports of the job folder (data/report-w*.csv, names valid UTF-8), sorted by path;
// none when the data folder cannot be listed.
std::vector<std::string> worker_report_paths(const std::string& job_folder);

// Merges every per-run report of the job folder into data/report.csv (one row per key; a later
// row replaces an earlier one in place) and, once the merged text is written, deletes the
// per-run reports it read. An existing report.csv that cannot be read stops the merge with
// nothing written or deleted; a per-run report that cannot be read stays for the next merge.
// Nothing is reported; a shared or cloud job with portable paths on is left alone.
void merge_worker_reports(const std::string& job_folder);

// The merged text of the existing report (empty when there is none) and the per-run reports in
// merge order: the first header met (or the default one), then one line per key in the order
// the keys were first met, each the latest line of its key, every line ending in a line feed.
std::string compose_merged_report(std::string_view existing, const std::vector<std::string>& per_run);

// The merge key of a report row: the text before the first `",`, "|", and the text after the
// last `,"` (the whole line where a marker does not occur).
std::string report_row_key(std::string_view line);

// Report row order: relative folder, creation time (absent first), file, moment label (shorter
// first), each in byte order.
bool report_row_before(const MomentResult& a, const MomentResult& b);
// Sorts stably in report row order.
void sort_report_rows(std::vector<MomentResult>& rows);

}  // namespace vl

#pragma once
// data/report.csv of a job: one line per moment, readable by spreadsheets and people.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"

#include "core/session_types.h"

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
// The same write with the per-run reports whose rows the batch has taken in (paths in the data
// folder) removed in the same transaction: a crash leaves the old table with its per-run
// reports or the new table without them.
void write_report_csv(const std::string& job_folder, const std::vector<MomentResult>& rows,
                      const std::vector<std::string>& consumed_reports);

// The records of a report table's text: fields split at commas outside quotes, records at line
// feeds outside quotes (one carriage return before such a line feed removed), so a quoted value
// keeps its line breaks. Quotes open and close anywhere; "" inside quotes is one quote.
std::vector<std::vector<std::string>> report_table_records(const std::string& text);

// One field of a report table's text: its raw bytes [begin, end) (without the carriage return
// that the record end drops), its value with the quoting undone, and whether a record ends with it.
struct TableField {
  size_t begin = 0;
  size_t end = 0;
  std::string value;
  bool ends_record = false;
};
// Hands every field of the text to `take`, in order, by the rules of report_table_records.
void scan_report_table(std::string_view text, const std::function<void(const TableField&)>& take);
// The field quoted for the table: in double quotes, an inner quote doubled.
std::string csv_quoted(std::string_view text);

// One row of an engine's per-run report (15 plain fields: clip, src_fps, src_dur_s, in_s, out_s,
// keep_src_s, out_dur_s, score, confident, floor_relaxed, ramp_type, target_secs,
// effective_speed_ratio, qc, analysis_width) as the 12 fields of the job's table: confident
// "yes" is true, the flag "ok", "review" or "low" from "yes", "REVIEW" and "LOW", relative folder
// and destination empty. None for ramp rows, failed-clip rows and anything else.
std::optional<std::vector<std::string>> table_fields_from_run_row(const std::vector<std::string>& fields);

// Folds the per-run engine reports that a batch left in the job's data folder without reaching
// its end into data/report.csv, in the table's own form (a run row replaces the table row with
// the same clip text and relative folder, else it is added), and removes those reports in the
// same journalled transaction: afterwards the table holds their rows, or nothing changed. A
// report.csv that is there but cannot be read, and a shared or cloud job with portable paths on,
// are left alone. Nothing to fold is success.
Status fold_run_reports_into_table(const std::string& job_folder);

// What a fold would do, without doing it: the table's new text and the per-run reports it takes
// in (paths, in merge order). None when there is nothing to fold or the fold leaves the job alone.
struct RunReportFold {
  std::string table_text;
  std::vector<std::string> consumed;
};
std::optional<RunReportFold> plan_run_report_fold(const std::string& job_folder);

// The display texts (first field, trimmed) of the moment rows of one per-run report's text.
std::vector<std::string> run_report_row_names(const std::string& text);

// The job's data/report.csv as review rows: {outputDir, source: "report", rows}, each row with
// the clip and moment parsed from the display name, the numbers, the source file from the guard
// records and the rendered ramps found beside the trim. Errors: "This folder has no readable
// report.csv." and "report.csv holds no moments to reopen."
// With `table_text`, that text is read in place of the file (a fold the open could not write).
Result<nlohmann::json> read_report_csv(const std::string& job_folder, const std::string* table_text = nullptr);
// The review rows of a table's text, only those whose display text (first field, trimmed) the
// filter takes when one is given.
nlohmann::json report_table_rows(const std::string& job_folder, const std::string& text,
                                 const std::function<bool(const std::string&)>& keep = {});

}  // namespace vl

#pragma once
// Where a job's output goes: the job folder for dropped footage, each clip's output folder, and
// the job folder's fixed subfolders.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/result.h"
#include "core/clip_job.h"

namespace vl {

inline constexpr const char* kDefaultOutputFolderName = "Velloran Output";
inline constexpr const char* kNoShootFolder =
    "This selection spans locations that don't share a shoot folder. Choose an output folder (folder button "
    "above), or drop the shoot's root folder instead.";

// The explicit folder when one is given (resolved; it must be a folder), else the dropped
// paths' common folder joined with "Velloran Output" unless that folder is root-level, the home
// folder, or more than 4 levels above one of the dropped paths' folders. Nothing is created.
Result<std::string> choose_output_folder(const std::vector<std::string>& dropped,
                                         const std::optional<std::string>& explicit_folder);

// The clip's output folder and its relative folder (always the job's own).
std::pair<std::string, std::string> clip_output_folder(const std::string& root, const BatchSettings& settings,
                                                       const ClipJob& job);

// Creates data and Ramps in the job folder and deletes stale per-run engine reports
// (data/report-w*.csv) through the deletion guard. Callers that start work in a user's job fold
// the readable ones into the job's table first (fold_run_reports_into_table).
Status ensure_job_folders(const std::string& job_folder);

// Whether a file name is a per-run engine report: "report-w" … ".csv".
bool is_worker_report_name(std::string_view name);

}  // namespace vl

#pragma once
// The clips that finished after the job's session was last saved: a batch that never reached its
// end (the app killed mid-batch) leaves their rows in per-run engine reports only. Each save
// records which per-run reports it saw; at the next open, the rows of reports the save did not
// see join the session, while rows the user removed after seeing them stay removed.
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "base/result.h"

namespace vl {

// The session key that holds what a save saw.
inline constexpr const char* kRunReportsSeenKey = "runReportsSeen";

// The per-run reports of the job as a save sees them: [{name, size, modifiedNs}], by name.
nlohmann::json run_reports_seen(const std::string& job_folder);

// What a session written from nothing (a new project, or a job that had no session yet) has
// seen: none of the reports, since it holds none of their rows, so at the next open the rows of
// every report already there join it.
inline nlohmann::json no_run_reports_seen() { return nlohmann::json::array(); }

// A fold the open could not write (a full disk, say): the table and the session as it would
// have written them, which the open reads in place of the files. The per-run reports stay where
// they are, and the next open or batch start folds them.
struct UnwrittenFold {
  std::string why;                          // the write's failure sentence
  std::string table_text;                   // data/report.csv with the reports' rows
  std::optional<std::string> session_text;  // data/session.json with their rows, when it gains any
};

// Folds the job's per-run reports into data/report.csv (as fold_run_reports_into_table does)
// and, in the same transaction, adds to data/session.json the moment rows of the reports that
// its last save did not see, unless the session already has a row of that clip and moment. A
// session that records nothing of what it saw (written before this record existed) gains no
// rows. None when folded or when there was nothing to fold; the unwritten fold when the
// transaction could not be written; an error when the job could not be read for it.
Result<std::optional<UnwrittenFold>> fold_run_reports_at_open(const std::string& job_folder);

}  // namespace vl

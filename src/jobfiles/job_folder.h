#pragma once
// Where a job keeps its files. At the top of the job folder: the moments manifest(s), Ramps/,
// XML/, the legacy Velloran_session.json (read, never written), the job lock and data/. In
// data/: session.json and its backups, report.csv, the originals records, the note files, the
// caches, the job logs and the engines' per-run reports and guard records.
#include <optional>
#include <string>

#include "jobfiles/job_file_read.h"  // read_job_file_limited and its caps

namespace vl {

inline constexpr const char* kSessionFile = "data/session.json";
inline constexpr const char* kLegacySessionFile = "Velloran_session.json";

// data/session.json when it is a regular file, else the legacy Velloran_session.json at the
// top of the job folder; none when neither is.
std::optional<std::string> session_file_path(const std::string& job_folder);

// Whether report.csv, session.json or originals.json exists directly in the folder.
bool job_data_markers(const std::string& folder);
// The folder itself when its data/ subfolder holds a data marker.
std::optional<std::string> job_root_from_data_markers(const std::string& folder);

}  // namespace vl

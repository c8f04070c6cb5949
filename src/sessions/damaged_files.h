#pragma once
// Damaged job files found when a job is opened: the session file, the moments manifests, the
// originals records and the rewrite journals. A damaged file is kept aside under a new name
// ("<name>.damaged-<stamp>") and the newest good copy (a session backup, a transaction backup)
// takes its place, so one bad file never blocks the whole job. The user hears of each in one
// sentence.
#include <string>
#include <vector>

#include "base/result.h"

namespace vl {

// The part of a set-aside name that follows the damaged file's own name.
inline constexpr const char* kDamagedMarker = ".damaged-";

struct DamagedFile {
  std::string path;    // the file as found
  std::string reason;  // what is wrong with it, as a short clause
};

// The damaged job files of a job folder, in a fixed order (session, manifests, originals
// records, journals). Only reads.
std::vector<DamagedFile> find_damaged_job_files(const std::string& job_folder);

// Sets every damaged file aside and restores the newest good copy where one exists; returns one
// sentence per file. Refused (nothing moved) when nothing the job opens from would be left, or
// when the job lies in a shared or cloud folder.
Result<std::vector<std::string>> mend_damaged_job_files(const std::string& job_folder);

}  // namespace vl

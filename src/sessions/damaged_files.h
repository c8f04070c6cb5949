#pragma once
// Damaged job files found when a job is opened: the session file, the moments manifests, the
// originals records and the rewrite journals, and beside them the job lock file, the report
// table and the small records the job keeps (the resolution cache, the last export written). A
// damaged file is kept aside under a new name ("<name>.damaged-<stamp>") and the newest good copy
// (a session backup, a transaction backup) takes its place, or the file is made anew (the lock
// file, the report table from the job's moments), so one bad file never blocks the whole job. The
// user hears of each in one sentence.
#include <cstdint>
#include <string>
#include <vector>

#include "base/result.h"
#include "jobfiles/set_aside.h"

namespace vl {

// data/exports-written.json holds one small record ({"seq":N}); a larger file is no such record.
inline constexpr uint64_t kExportsWrittenReadCap = 1ull << 20;

struct MendedFiles {
  std::vector<std::string> notes;  // one sentence per damaged file
  bool report_set_aside = false;   // data/report.csv is to be written again from the job's moments
};

// Sets every damaged file aside, restores the newest good copy where one exists and makes a new
// lock file; returns one sentence per file. Refused (nothing moved) when nothing the job opens
// from would be left, or when the job lies in a shared or cloud folder (where only the files the
// job opens from are looked at: nothing else is written there).
Result<MendedFiles> mend_damaged_job_files(const std::string& job_folder);

}  // namespace vl

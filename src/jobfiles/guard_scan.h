#pragma once
// The guard scan: every job file that records source paths (session, manifest, guard files,
// JSON-lines logs) read into source references before the job's sources are resolved or
// rewritten, plus a check of the job's XML outputs. A session or manifest that cannot be read
// stops the open; every other unreadable artifact is only reported.
#include <string>
#include <vector>

#include "base/result.h"
#include "jobfiles/evidence.h"

namespace vl {

struct GuardEntry {
  std::string path;
  std::string kind;  // "session", "manifest", "guard" or "jsonl"
};

struct GuardScan {
  std::vector<GuardEntry> entries;  // read successfully, in path order
  std::vector<std::string> messages;
};

// The guard entries of the job and the scan's notes, or the preflight failure message.
Result<GuardScan> scan_job_guards(const std::string& job_folder);

// Reads one artifact (through the worker) and records its references into the table.
Status read_guard_entry(const std::string& path, const std::string& kind, SourceEvidenceMap& table);

}  // namespace vl

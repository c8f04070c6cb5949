#pragma once
// The guard scan: every job file that records source paths (session, manifest, guard files,
// JSON-lines logs) read into source references before the job's sources are resolved or
// rewritten, plus a check of the job's XML outputs. A session or manifest that cannot be read
// stops the open; every other unreadable artifact is only reported.
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "jobfiles/evidence.h"

namespace vl {

// One artifact as read and checked: its JSON document, or for "jsonl" each non-blank line's
// value with its line number.
struct GuardContent {
  nlohmann::json document;
  std::vector<std::pair<size_t, nlohmann::json>> lines;
};

struct GuardEntry {
  std::string path;
  std::string kind;  // "session", "manifest", "guard" or "jsonl"
  // What the scan read, kept so that the job's sources are collected without a second read.
  std::shared_ptr<const GuardContent> content;
};

struct GuardScan {
  std::vector<GuardEntry> entries;  // read successfully, in path order
  std::vector<std::string> messages;
};

// One read of a folder listing: an entry's name, the end of the listing, or a failure (errno).
struct ListingRead {
  enum class Kind { entry, end, failed };
  Kind kind = Kind::end;
  std::string name;
  int error = 0;
};

// The guard files (extension "json") of the folder data/guards, read entry by entry through
// `next`: an entry that cannot be read adds "Skipped diagnostic guard entry in {}: {}" and the
// listing goes on; a read that fails again right after a failure ends it.
void collect_guard_listing(const std::string& folder, const std::function<ListingRead()>& next, GuardScan& scan,
                           std::vector<GuardEntry>& entries);

// The guard entries of the job and the scan's notes, or the preflight failure message.
Result<GuardScan> scan_job_guards(const std::string& job_folder);

// Reads one artifact (through the worker) and records its references into the table.
Status read_guard_entry(const std::string& path, const std::string& kind, SourceEvidenceMap& table);

// Reads and checks one artifact (through the worker) without recording anything.
Result<GuardContent> load_guard_entry(const std::string& path, const std::string& kind);

// Records the references of an artifact already read into the table.
void collect_guard_content(const GuardContent& content, const std::string& path, const std::string& kind,
                           SourceEvidenceMap& table);

// Records a scanned entry's references into the table: from what the scan read when it kept it,
// else read afresh.
Status collect_guard_entry(const GuardEntry& entry, SourceEvidenceMap& table);

}  // namespace vl

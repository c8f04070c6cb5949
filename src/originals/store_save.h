#pragma once
// Saving a job's originals store together with the session's "needsProxies", merging a store
// into a job's store and carrying one job's store into another.
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "jobfiles/originals_store.h"
#include "core/originals_types.h"

namespace vl {

// Appends folders to the store's manualFolders, then sorts the list by bytes and drops repeats.
void add_manual_folders(OriginalsStore& store, const std::vector<std::string>& folders);

// Writes data/originals.json and, in the same job-file transaction, data/session.json with
// "needsProxies" recomputed from the store (a job without a session file and without
// data/report.csv gets a new session {"needsProxies": …, "rows": []}). A damaged session file
// blocks the save: nothing is written.
Status save_originals_store(const std::string& job_folder, const OriginalsStore& store);

// Folds the incoming store's originals, links, reviews and proxy sets (by key) and its
// manualFolders into the job's store and saves it; nothing is read or written when the incoming
// store has no originals, links or proxy sets.
Status merge_recorded_originals(const std::string& job_folder, const OriginalsStore& incoming);

// Merges the source folder's store into the job folder's, unless both name the same folder.
Status carry_originals_store(const std::string& job_folder, const std::string& source_folder);

}  // namespace vl

#pragma once
// Repair of a local job on open, under the job lock: historical artifacts quarantined into
// _velloran-migration, interrupted rewrites settled, legacy backups moved into data/backups,
// orphan stage files removed and old transaction backups pruned.
#include <string>
#include <vector>

#include "base/result.h"

namespace vl {

// The notes of what was done, or the message that stopped the pass (moves made before stay).
Result<std::vector<std::string>> repair_local_job(const std::string& job_folder);

}  // namespace vl

#pragma once
// Recovery of interrupted rewrites when a job is opened: every journal left in the job folder
// is rolled forward where the content on disk proves it safe, undone from its backups where an
// entry not yet in place has lost its staged content, or refused with a conflict (a file changed
// by someone else, a backup that does not prove the old content).
#include <string>
#include <vector>

#include "base/result.h"

namespace vl {

// A legacy journal is a conflict; otherwise the transaction journals of the job folder, sorted.
Result<std::vector<std::string>> find_legacy_journal(const std::string& job_folder);

Status recover_rewrite_journal(const std::string& job_folder);

}  // namespace vl

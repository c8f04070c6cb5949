#pragma once
// Recovery of interrupted rewrites when a job is opened: every journal left in the job folder
// is rolled forward where the content on disk proves it safe, or refused with a conflict.
#include <string>
#include <vector>

#include "result.h"

namespace vl {

// A legacy journal is a conflict; otherwise the transaction journals of the job folder, sorted.
Result<std::vector<std::string>> find_legacy_journal(const std::string& job_folder);

Status recover_rewrite_journal(const std::string& job_folder);

}  // namespace vl

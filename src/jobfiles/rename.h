#pragma once
// The file half of a project rename: new files written and old ones removed in one journalled
// transaction, never replacing an unrelated existing file.
#include <set>
#include <string>
#include <vector>

#include "jobfiles/journal.h"
#include "result.h"

namespace vl {

std::set<std::string> string_set_from_slice(const std::vector<std::string>& texts);

Result<std::vector<std::string>> rename_project_files(const std::string& job_folder,
                                                      const std::vector<WriteRequest>& writes,
                                                      const std::vector<std::string>& deletions);

}  // namespace vl

#pragma once
// The whole export set of a job built in memory: the moments manifest, then per confidence tier
// its manifest and timelines (or the no-picks note), ready for one job-file transaction.
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/result.h"
#include "core/batch_settings.h"
#include "core/session_types.h"

namespace vl {

using ExportFiles = std::vector<std::pair<std::string, std::string>>;  // (path, bytes) in write order

// The job's files, the main manifest first. `originals` maps analysed sources to the originals
// that stand in for them in the timelines; `project_name_override` (a rename) names everything.
Result<ExportFiles> export_full_clips_and_selects(const std::string& job_folder, const std::vector<MomentResult>& moments,
                                                  const BatchSettings& settings,
                                                  const std::map<std::string, std::string>& originals,
                                                  const std::optional<std::string>& project_name_override = std::nullopt);

}  // namespace vl

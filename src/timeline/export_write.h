#pragma once
// Writing a job's export set in one transaction, then clearing away what earlier names and
// layouts left in the XML tree and in "VL Moments".
#include <string>
#include <vector>

#include "base/result.h"
#include "core/batch_settings.h"
#include "core/session_types.h"

namespace vl {

// With outputMode "xml" or "both": the whole timeline set, then the clean-up; otherwise only the
// job's main moments manifest.
Status write_exports(const std::string& job_folder, const std::vector<MomentResult>& rows,
                     const BatchSettings& settings);

// Every export-like file of the XML tree and every tier manifest (candidates for removal).
std::vector<std::string> stale_export_files(const std::string& job_folder);

// Creates the tier, editor and "VL Moments" folders, prunes empty folders of earlier layouts and
// returns stale_export_files. For callers that commit a build themselves.
Result<std::vector<std::string>> prepare_tier_folders(const std::string& job_folder);

}  // namespace vl

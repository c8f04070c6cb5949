#pragma once
// The moments manifest (.vlmoments): the portable description of a job's moments that every
// timeline, the project reopen and the editors' panel read.
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "core/originals_types.h"
#include "core/session_types.h"
#include "timeline/rates.h"

namespace vl {

// The links of the job's data/originals.json (analysed proxy → original); empty when the file is
// missing or cannot be read.
std::map<std::string, Link> attach_original_paths(const std::string& job_folder);

// The manifest's bytes (declared member order, two-space indentation, a final line feed). Reads
// the earlier manifest, data/originals.json and the sources; writes nothing.
Result<std::string> write_moments_manifest(const std::vector<MomentResult>& moments,
                                           const std::optional<StandardRate>& conform, const std::string& job_folder,
                                           const std::string& project_name,
                                           const std::optional<std::string>& ramps_folder);

}  // namespace vl

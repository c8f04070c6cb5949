#pragma once
// Checks that a path handed in by the page belongs to the job.
#include <string>
#include <vector>

#include "result.h"

namespace vl {

struct RuntimeState;

// Whether the canonical path is in the working list (or, with allow_generated, in the loaded
// job's generated media).
bool is_in_working_list(RuntimeState& state, const std::string& canonical, bool allow_generated);
// Resolves the path ("{label} no longer exists." / "Cannot resolve {label}: {}") and requires it
// to be in the working list or the job's generated media, else "{label} is not part of the
// current working list or this job's generated media."; returns the canonical path.
Result<std::string> check_working_list_path(RuntimeState& state, const std::string& path,
                                            bool allow_generated, const std::string& label);
// Resolves with the label "Source" and requires a working-list source ("Source is not part of
// the current working list.").
Result<std::string> require_working_list_source(RuntimeState& state, const std::string& path);

}  // namespace vl

#pragma once
// Checks that a path handed in by the page belongs to the job.
#include <string>
#include <utility>
#include <vector>

#include "base/result.h"

namespace vl {

struct RuntimeState;

// Whether the path, once resolved, belongs to the loaded job's generated media (equal to or
// below one of the job folders or generated-media roots) or, with accept_sources, is a source of
// the working list. False when the path cannot be resolved.
bool is_in_working_list(RuntimeState& state, const std::string& path, bool accept_sources);
// Resolves the path ("{label} no longer exists." / "Cannot resolve {label}: {}") and requires
// is_in_working_list, else "{label} is not part of the current working list or this job's
// generated media."; returns the canonical path.
Result<std::string> check_working_list_path(RuntimeState& state, const std::string& path,
                                            bool accept_sources, const std::string& label);
// Resolves with the label "Source" and requires a working-list source ("Source is not part of
// the current working list."). Answers (the path to run the clip under, the canonical path): the
// text as given when it is absolute, has no "." or ".." component and names a regular file,
// else the canonical path.
Result<std::pair<std::string, std::string>> require_working_list_source(RuntimeState& state, const std::string& path);

}  // namespace vl

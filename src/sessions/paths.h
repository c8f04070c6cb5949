#pragma once
// Path resolution shared by projects and sessions.
#include <string>

#include "base/result.h"

namespace vl {

struct RuntimeState;

// The canonical path of an existing file or folder: "{label} no longer exists." when it does not
// exist, "Cannot resolve {label}: {}" with the system's reason otherwise.
Result<std::string> resolve_existing_path(const std::string& path, const std::string& label);
// resolve_existing_path with the label "Source", then membership of the working list
// ("Source is not part of the current working list.").
Result<std::string> is_working_list_source(RuntimeState& state, const std::string& path);

// The absolute path with every link, "." and ".." resolved; the system's error text when that
// cannot be done.
Result<std::string> canonical_path(const std::string& path);
// Whether `path` is `folder` or lies below it, compared component by component (so "/a/b2" is
// not inside "/a/b"). Both are expected in canonical form.
bool path_within(const std::string& path, const std::string& folder);

}  // namespace vl

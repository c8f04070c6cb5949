#pragma once
// Finding a system program the way a shell would, without a shell.
#include <optional>
#include <string>

namespace vl::platform {

// The first executable regular file named `name` in the folders of PATH (an empty entry is the
// current folder); none when PATH is unset or holds no such file.
std::optional<std::string> find_on_search_path(const std::string& name);

}  // namespace vl::platform

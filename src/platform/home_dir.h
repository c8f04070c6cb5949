#pragma once
// The user's home folder.
#include <string>

#include "base/result.h"

namespace vl {

// The home folder: $HOME (when not empty), else the user database's entry; "unknown path"
// when neither is known.
Result<std::string> home_dir();

}  // namespace vl

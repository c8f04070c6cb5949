#pragma once
// Where the main mode keeps its own files.
#include <string>

#include "base/result.h"
#include "platform/home_dir.h"

namespace vl {

// $HOME (else the user database's home) + "Library/Application Support/com.dorwen.velloran.standalone".
// Fails with "unknown path" when neither is known.
Result<std::string> app_support_dir();

}  // namespace vl

#pragma once
// Where the main mode keeps its own files.
#include <string>

#include "result.h"

namespace vl {

// $HOME (else the user database's home) + "Library/Application Support/com.dorwen.velloran.standalone".
// Fails with the reason ("no home folder") when neither is known.
Result<std::string> app_support_dir();
// The home folder: $HOME, else the user database's entry; none when neither is known.
Result<std::string> home_dir();

}  // namespace vl

#pragma once
// The executable that worker processes start.
#include <string>

#include "result.h"

namespace vl {

// The running executable, unless set_self_executable_path named another (the test driver names
// the staged app, unit tests too).
Result<std::string> self_executable_path();
void set_self_executable_path(std::string path);

}  // namespace vl

#pragma once
// The panel service's body reader as a fuzz entry point (see targets.h). Built into its own small
// fuzz library and the normal test run.
#include <vector>

#include "fuzz/targets.h"

namespace vlfuzz {

const std::vector<Target>& panel_targets();

}  // namespace vlfuzz

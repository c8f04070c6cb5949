#pragma once
// The diagnostics record of the main mode (extended by the diagnostics subsystem).
#include <string>

namespace vl {

struct DiagnosticsContext {
  std::string run_id;
};

}  // namespace vl

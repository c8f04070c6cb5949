// Default for builds without the ramp phase; the ramp stage's own definition replaces it.
#include "runner_hooks.h"

namespace vl {

__attribute__((weak)) void run_ramp_phase2(const EngineOptions&, EngineRunContext&, Writer& out,
                                           const RampSettings&, const std::string&,
                                           const std::vector<std::string>&, const std::string&,
                                           std::vector<std::string>&) {
  print_line(out, "phase 2: ramp baking is not available in this build");
}

}  // namespace vl

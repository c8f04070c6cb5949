// Defaults for builds without the ramp and steadying stages; the stages' own definitions
// replace these (the engine library is linked whole, so a strong definition always wins).
#include "runner_hooks.h"

namespace vl {

__attribute__((weak)) void run_ramp_phase2(const EngineOptions&, EngineRunContext&, Writer& out,
                                           const RampSettings&, const std::string&,
                                           const std::vector<std::string>&, const std::string&,
                                           std::vector<std::string>&) {
  print_line(out, "phase 2: ramp baking is not available in this build");
}

__attribute__((weak)) Result<double> steady_clip(EngineRunContext&, const EncodeSource&,
                                                 const std::string&, double) {
  return err("stabilizing is not available in this build");
}

__attribute__((weak)) Status render_ramps_staged(const EngineOptions&, EngineRunContext&, Writer&,
                                                 const RampSettings&, const EncodeSource&,
                                                 const std::string&, const RampJob&,
                                                 std::vector<std::string>&, bool) {
  return err("ramp rendering is not available in this build");
}

}  // namespace vl

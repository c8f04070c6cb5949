/*
 * Fails each clip at once with a fixed error text; no argument is read, and the report rows and
 * record stay untouched.
 */
#include "pipeline.h"

namespace vl {

Status process_clip(const EngineOptions&, EngineRunContext&, Writer&, const RampSettings&,
                    const EnginePaths&, const std::string&, const std::string&, const std::string&,
                    const std::string&, const std::optional<std::string>&, bool,
                    std::vector<std::string>&, ClipAnalysisRecord&) {
  return err("clip analysis is not available in this build");
}

}  // namespace vl

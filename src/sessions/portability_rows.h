#pragma once
// A saved session's rows brought in line with what the portability gate found on opening:
// moved sources renamed, every row marked online or offline, other spellings of a clip-mode
// file realigned, duplicate spellings of one file dropped, and the report added.
#include <nlohmann/json.hpp>

#include "jobfiles/gate.h"

namespace vl {

// Changes the session object in place; never fails. A report that is not enabled changes
// nothing.
void apply_portability_to_session(nlohmann::json& session, const PortabilityReport& report);

}  // namespace vl

#pragma once
// Random ids and the diagnostics event log.
#include <string>

#include "base/result.h"

namespace vl {

struct App;
namespace platform {
class Entropy;
}

// 16 random bytes as 32 lowercase hex digits; fails when the system supplies no random bytes.
Result<std::string> make_random_hex_id(platform::Entropy& entropy);

enum class DiagnosticEvent { session_started = 0 };
// Appends (run id, event name) to the diagnostics event log; every failure is swallowed.
// Does nothing until the diagnostics subsystem is built.
void log_diagnostic_event(App& app, DiagnosticEvent event);

}  // namespace vl

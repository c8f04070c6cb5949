#pragma once
// Recording diagnostic event codes of the batch and the clip runs.
#include <string>

namespace vl {

struct App;
struct RuntimeState;

// Appends the code to the run's diagnostics record; never fails.
void log_diagnostic_event(App& app, RuntimeState& state, const std::string& code);

}  // namespace vl

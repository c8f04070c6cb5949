#pragma once
// Recording diagnostic event codes of the batch and the clip runs.
#include <string>

namespace vl {

struct App;
struct RuntimeState;

// Appends the code to the run's diagnostics record; never fails.
void log_diagnostic_event(App& app, RuntimeState& state, const std::string& code);

// Whether diagnostics are on: VL_LADYBUG is not "0", "OFF" or "off".
bool ladybug_enabled();

// When diagnostics are on, appends the action ("BATCH_STARTED", …) to the ring of the last 64
// recent actions.
void push_recent_action(RuntimeState& state, const std::string& action);

}  // namespace vl

#include "diagnostics/events.h"

#include "app/runtime_state.h"

namespace vl {

void log_diagnostic_event(App&, RuntimeState& state, const std::string& code) {
  auto guard = state.diagnostics_context.lock();
  auto& events = state.diagnostics_context.value.events;
  events.push_back(code);
  if (events.size() > kDiagnosticEventCap) events.erase(events.begin(), events.end() - kDiagnosticEventCap);
}

}  // namespace vl

/*
 * Appends event codes and recent actions to capped lists in the runtime state, each under the
 * diagnostics context's lock, and reads the environment switch that turns action recording off.
 */
#include "diagnostics/events.h"

#include <cstdlib>
#include <string_view>

#include "app/runtime_state.h"

namespace vl {

void log_diagnostic_event(App&, RuntimeState& state, const std::string& code) {
  auto guard = state.diagnostics_context.lock();
  auto& events = state.diagnostics_context.value.events;
  events.push_back(code);
  // With 2001 codes, end minus 2000 is the second one, so just the oldest is erased.
  if (events.size() > kDiagnosticEventCap) events.erase(events.begin(), events.end() - kDiagnosticEventCap);
}

bool ladybug_enabled() {
  const char* value = std::getenv("VL_LADYBUG");
  // Unset means on, and so does a spelling not listed below, such as "Off".
  if (value == nullptr) return true;
  std::string_view v(value);
  return !(v == "0" || v == "OFF" || v == "off");
}

void push_recent_action(RuntimeState& state, const std::string& action) {
  if (!ladybug_enabled()) return;
  auto guard = state.diagnostics_context.lock();
  auto& ring = state.diagnostics_context.value.recent_actions;
  ring.push_back(action);
  if (ring.size() > kRecentActionCap) ring.erase(ring.begin(), ring.end() - kRecentActionCap);
}

}  // namespace vl

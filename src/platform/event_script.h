#pragma once
// The script that hands events to the page through its bridge.
#include <string>
#include <utility>
#include <vector>

namespace vl {

// The one evaluation that delivers a batch of (event name, payload JSON text) to the page:
// `__VL_BRIDGE__.__dispatch("name", payload);` for each, in order, then `void 0`.
std::string event_dispatch_script(const std::vector<std::pair<std::string, std::string>>& batch);

}  // namespace vl

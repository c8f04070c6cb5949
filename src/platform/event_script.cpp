/*
 * Joins a batch into one script, in order; an empty batch yields just "void 0".
 */
#include "platform/event_script.h"

#include <nlohmann/json.hpp>

namespace vl {

std::string event_dispatch_script(const std::vector<std::pair<std::string, std::string>>& batch) {
  std::string script;
  for (const auto& [name, payload] : batch) {
    script += "__VL_BRIDGE__.__dispatch(";
    // Invalid UTF-8 in a name is replaced instead of making dump throw.
    script += nlohmann::json(name).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    script += ", ";
    script += payload;
    script += ");";
  }
  script += "void 0";
  return script;
}

}  // namespace vl

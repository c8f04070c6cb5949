#pragma once
// The watch folder setting of the runtime state.
#include <memory>
#include <string>
#include <unordered_map>

#include "core/originals_types.h"

namespace vl {

// What is watched: a canonical absolute folder, and whether its ramp and pace folders route.
struct WatchConfig {
  std::string folder;
  bool route_by_folder = false;
  // The watch folder's files as they were when watching started (size and modification time):
  // only these are not news. Without it, the task's first pass under the configuration takes
  // what it finds then.
  std::shared_ptr<const std::unordered_map<std::string, FileChangeStamp>> baseline = nullptr;
};

}  // namespace vl

#pragma once
// The watch folder setting of the runtime state.
#include <string>

namespace vl {

// What is watched: a canonical absolute folder, and whether its ramp and pace folders route.
struct WatchConfig {
  std::string folder;
  bool route_by_folder = false;
};

}  // namespace vl

#pragma once
// Parts of the runtime state that projects and sessions own.
#include <string>

#include <nlohmann/json.hpp>

namespace vl {

// One session row: one moment of one clip, as the page and the session file carry it.
struct MomentResult {
  nlohmann::ordered_json row;
};
struct ClipRecord {};
struct ActiveJob {
  std::string output_dir;
};

}  // namespace vl

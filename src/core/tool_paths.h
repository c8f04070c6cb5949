#pragma once
// Where the running executable and the bundle's three FFmpeg programs are.
#include <string>

namespace vl {

// The running executable and the three FFmpeg programs.
struct ToolPaths {
  std::string exe;       // as the system reports it (not canonicalised)
  std::string analysis;  // canonical path of vl-analysis
  std::string render;    // canonical path of vl-render
  std::string probe;     // canonical path of vl-probe
};

}  // namespace vl

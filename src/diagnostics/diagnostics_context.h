#pragma once
// The diagnostics record of the main mode (extended by the diagnostics subsystem).
#include <cstdint>
#include <string>
#include <vector>

namespace vl {

struct DiagnosticsContext {
  std::string run_id;
  // Event codes recorded in this run, oldest first (the newest kDiagnosticEventCap kept).
  std::vector<std::string> events;
  // What the last clip run was doing: "idle", "probe", "analysis", "validation", "render",
  // "session" or "panel"; and how long it took.
  std::string processing_stage = "idle";
  uint64_t elapsed_ms = 0;
};

inline constexpr size_t kDiagnosticEventCap = 2000;

}  // namespace vl

#pragma once
// The diagnostics record of the main mode (extended by the diagnostics subsystem).
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace vl {

// What problem reports keep of one clip of the last batch.
struct MediaSummary {
  uint64_t duration_ms = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t fps_milli = 0;
  uint32_t audio_sample_rate_hz = 0;
  uint8_t audio_channels = 0;
  uint8_t container = 0;
  uint8_t video_codec = 0;
  uint8_t pixel_format = 0;
  uint8_t primaries_code = 255;
  uint8_t transfer_code = 255;
  uint8_t matrix_code = 255;
  uint8_t audio_codec = 0;
  bool has_audio = false;
  bool operator==(const MediaSummary&) const = default;
};

inline constexpr size_t kRecentActionCap = 64;

struct DiagnosticsContext {
  std::string run_id;
  // Event codes recorded in this run, oldest first (the newest kDiagnosticEventCap kept).
  std::vector<std::string> events;
  // What the last clip run was doing: "idle", "probe", "analysis", "validation", "render",
  // "session" or "panel"; and how long it took.
  std::string processing_stage = "idle";
  uint64_t elapsed_ms = 0;
  // 1 once a batch's footage is classified, 2 once it runs.
  uint8_t batch_stage = 0;
  // One record per clip of the last batch started, in job order.
  std::vector<MediaSummary> media_summaries;
  // The last kRecentActionCap actions, oldest first.
  std::vector<std::string> recent_actions;
};

inline constexpr size_t kDiagnosticEventCap = 2000;

}  // namespace vl

#pragma once
// The eight standard frame rates of timelines, and how measured or typed rates find them.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vl {

struct StandardRate {
  uint32_t numerator = 25;
  uint32_t denominator = 1;
  uint32_t timebase = 25;
  bool ntsc = false;
  std::string name = "25";  // "23.976", "24", … "60"
  bool standard = true;      // false for a rate that snapped to none of the eight
};

// A typed conform rate: trimmed, matched by name ("29.97"), by "numerator/denominator" text
// ("30000/1001") or by integer ("30"), else read as a number and snapped within 0.001. None
// when it is none of the eight.
std::optional<StandardRate> conform_fps_name(std::string_view text);

// The nearest standard rate within 0.02; otherwise the rounded rate (at least 1) over 1,
// marked as not standard.
StandardRate snap_frame_rate(double fps);

}  // namespace vl

/*
 * Estimates a batch's output from seconds kept, frame size and ramp count, and formats byte counts
 * for display. The sum saturates instead of wrapping.
 */
#include "mediatools/size_estimate.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include <fmt/core.h>

namespace vl {

uint64_t estimate_output_bytes(const std::vector<ClipJob>& jobs, const BatchSettings& settings) {
  if (settings.output_mode == "xml" && settings.ramps.empty()) return 10'000'000;
  const double ramp_rate = settings.codec == "source" ? 19.0 : 132.0;
  const double ramp_count = static_cast<double>(settings.ramps.size());
  uint64_t total = 0;
  for (const ClipJob& job : jobs) {
    double d = job.media.duration_seconds;
    double kept = settings.moments == "all" ? std::max(0.45 * d, 3.0) : std::max(std::min(d, 8.0), 3.0);
    double pixels = static_cast<double>(std::max<uint32_t>(job.media.width, 1)) *
                    static_cast<double>(std::max<uint32_t>(job.media.height, 1));
    double size = std::max(pixels / 8'294'400.0, 0.25);
    // A 20 s clip of 3840x2160 has size 1 and, unless moments is "all", keeps 8 s: 8 * 18 = 144,
    // plus 6 * 132 = 792 for one ramp when the codec is not "source", so 936 MB.
    double megabytes = kept * size * 18.0 + std::min(kept, 6.0) * size * ramp_rate * ramp_count;
    // Non-finite or negative durations count as nothing rather than as a huge number.
    if (!(megabytes > 0)) continue;
    double whole = std::trunc(megabytes);
    // The limit is tested before the cast, as converting a double beyond the integer's range is
    // undefined; below 1.8e13 the product still fits 64 bits.
    uint64_t bytes = whole >= 1.8e13 ? UINT64_MAX : static_cast<uint64_t>(whole) * 1'000'000ull;
    total = bytes > UINT64_MAX - total ? UINT64_MAX : total + bytes;  // saturates
  }
  return total;
}

std::string format_decimal_size(uint64_t bytes) {
  static const char* const kUnits[] = {"B", "KB", "MB", "GB", "TB"};
  double x = static_cast<double>(bytes);
  int unit = 0;
  while (x >= 1000.0 && unit < 4) {
    x /= 1000.0;
    ++unit;
  }
  return fmt::format("{:.1f} {}", x, kUnits[unit]);
}

}  // namespace vl

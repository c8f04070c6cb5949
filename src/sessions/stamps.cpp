/*
 * Formats frame rates and the current time as text; the functions are independent and keep no
 * state.
 */
#include "sessions/stamps.h"

#include <chrono>
#include <cmath>
#include <ctime>

#include <fmt/format.h>

namespace vl {

std::string frame_rate_text(uint32_t numerator, uint32_t denominator) {
  // Only these exact pairs stay fractions; other rates are rounded, so 2997/100 gives "30".
  if (denominator == 1001 && (numerator == 24000 || numerator == 30000 || numerator == 60000)) {
    return fmt::format("{}/1001", numerator);
  }
  if (denominator == 0) return "0";
  return fmt::format("{}", static_cast<uint64_t>(std::llround(static_cast<double>(numerator) / denominator)));
}

std::string rfc3339_now() {
  auto now = std::chrono::system_clock::now();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  // Whole seconds and milliseconds are split: 1500 ms becomes second 1 and ".500".
  std::time_t seconds = static_cast<std::time_t>(ms / 1000);
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
  return fmt::format("{}.{:03}Z", text, static_cast<int>(ms % 1000));
}

}  // namespace vl

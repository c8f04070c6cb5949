#include "timeline/rates.h"

#include <array>
#include <cmath>
#include <cstdlib>

namespace vl {

namespace {

const std::array<StandardRate, 8>& standard_rates() {
  static const std::array<StandardRate, 8> rates = {{
      {24000, 1001, 24, true, "23.976", true},
      {24, 1, 24, false, "24", true},
      {25, 1, 25, false, "25", true},
      {30000, 1001, 30, true, "29.97", true},
      {30, 1, 30, false, "30", true},
      {50, 1, 50, false, "50", true},
      {60000, 1001, 60, true, "59.94", true},
      {60, 1, 60, false, "60", true},
  }};
  return rates;
}

double rate_value(const StandardRate& rate) { return static_cast<double>(rate.numerator) / rate.denominator; }

std::string_view trim(std::string_view text) {
  const char* space = " \t\r\n\f\v";
  size_t first = text.find_first_not_of(space);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(space) - first + 1);
}

}  // namespace

std::optional<StandardRate> conform_fps_name(std::string_view text) {
  text = trim(text);
  if (text.empty()) return std::nullopt;
  for (const auto& rate : standard_rates()) {
    std::string fraction = std::to_string(rate.numerator) + "/" + std::to_string(rate.denominator);
    if (text == rate.name || text == fraction || (!rate.ntsc && text == std::to_string(rate.timebase))) return rate;
  }
  std::string copy(text);
  char* end = nullptr;
  double value = std::strtod(copy.c_str(), &end);
  if (end != copy.c_str() + copy.size() || !std::isfinite(value)) return std::nullopt;
  for (const auto& rate : standard_rates()) {
    if (std::fabs(value - rate_value(rate)) <= 0.001) return rate;
  }
  return std::nullopt;
}

StandardRate snap_frame_rate(double fps) {
  const StandardRate* best = nullptr;
  double best_gap = 0;
  for (const auto& rate : standard_rates()) {
    double gap = std::fabs(fps - rate_value(rate));
    if (gap <= 0.02 && (!best || gap < best_gap)) {
      best = &rate;
      best_gap = gap;
    }
  }
  if (best) return *best;
  double rounded = std::isfinite(fps) ? std::round(fps) : 1.0;
  uint32_t whole = rounded < 1 ? 1 : rounded > 1e6 ? 1000000u : static_cast<uint32_t>(rounded);
  return {whole, 1, whole, false, std::to_string(whole), false};
}

}  // namespace vl

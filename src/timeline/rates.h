#pragma once
// The standard timeline frame rates: snapping a measured rate, reading a conform setting, and
// naming a rational rate.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vl {

struct StandardRate {
  std::string label;  // "23.976", "24", …; empty for the integer fallback of snap_frame_rate
  int64_t num = 25;
  int64_t den = 1;
  int64_t timebase = 25;
  bool ntsc = false;
  double fps() const { return static_cast<double>(num) / static_cast<double>(den); }
  bool operator==(const StandardRate&) const = default;
};

// The nearest standard rate within 0.02 fps (earlier rows win ties), else the rate rounded to
// an integer of at least 1 (NaN gives 1, beyond the range the largest 64-bit value).
StandardRate snap_frame_rate(double fps);
// A conform setting: a label or rational name, or a number within 0.001 of a standard rate.
std::optional<StandardRate> conform_fps_name(std::string_view text);
// "24000/1001", "25", …; empty when num/den is not exactly one of the standard rows.
std::string standard_rate_rational_name(int64_t num, int64_t den);
// 2 for an integer standard rate over 1, 10 for one over 1001, 0 for anything else.
int standard_rate_kind(int64_t num, int64_t den);

// Timeline arithmetic shared by the writers.
// Seconds to frames: seconds × num ÷ den in double, rounded half away from zero, saturated;
// NaN gives 0.
int64_t frames_at(double seconds, const StandardRate& rate);
// A double rounded half away from zero, saturated to 64 bits; NaN gives 0.
int64_t round_saturated(double value);
// a − b and a + b, saturating.
int64_t sat_sub(int64_t a, int64_t b);
int64_t sat_add(int64_t a, int64_t b);
// |a − b| ≤ 0.02 fps.
bool rates_close(const StandardRate& a, const StandardRate& b);
// a.num × b.den == b.num × a.den, exactly.
bool rates_equal(const StandardRate& a, const StandardRate& b);
// The snapped rate of a moment's source: max(fps, 1) snapped (NaN counts as 1).
StandardRate source_rate(double src_fps);

// The exact ratio k = q / s of two rates as a fraction (a divisor below 1 counts as 1), with
// ceil and floor of n × k in integers.
struct RateRatio {
  __int128 num = 1;
  __int128 den = 1;
  RateRatio(const StandardRate& q, const StandardRate& s);
  int64_t ceil_times(int64_t n) const;
  int64_t floor_times(int64_t n) const;
};

}  // namespace vl

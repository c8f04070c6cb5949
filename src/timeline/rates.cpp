/*
 * Holds the table of standard frame rates and the frame arithmetic of the timeline. Measured
 * rates, conform settings and rational names are all matched against the same rows, so a rate
 * added there is known to each lookup. Seconds become frames through double, while sums, exact
 * comparison and rate ratios use 128-bit integers. Frame counts that leave the 64-bit range are
 * clamped instead of wrapping.
 */
#include "timeline/rates.h"

#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>

#include "base/utf8.h"

namespace vl {

namespace {

struct Row {
  const char* label;
  const char* rational;
  int64_t num;
  int64_t den;
  int64_t timebase;
  bool ntsc;
};

constexpr Row kRows[] = {
    {"23.976", "24000/1001", 24000, 1001, 24, true}, {"24", "24", 24, 1, 24, false},
    {"25", "25", 25, 1, 25, false},                   {"29.97", "30000/1001", 30000, 1001, 30, true},
    {"30", "30", 30, 1, 30, false},                   {"50", "50", 50, 1, 50, false},
    {"59.94", "60000/1001", 60000, 1001, 60, true},   {"60", "60", 60, 1, 60, false},
};

StandardRate rate_of(const Row& row) { return StandardRate{row.label, row.num, row.den, row.timebase, row.ntsc}; }

double row_fps(const Row& row) { return static_cast<double>(row.num) / static_cast<double>(row.den); }

int64_t clamp_int128(__int128 v) {
  if (v > std::numeric_limits<int64_t>::max()) return std::numeric_limits<int64_t>::max();
  if (v < std::numeric_limits<int64_t>::min()) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(v);
}

}  // namespace

int64_t round_saturated(double value) {
  if (std::isnan(value)) return 0;
  double r = std::round(value);
  // The largest 64-bit integer has no exact double and becomes 2^63 here, which no longer fits, so
  // the test must be >=. Casting a double outside the range would be undefined behaviour.
  if (r >= 9223372036854775807.0) return std::numeric_limits<int64_t>::max();
  if (r <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(r);
}

StandardRate snap_frame_rate(double fps) {
  const Row* best = &kRows[0];
  double best_distance = std::fabs(row_fps(kRows[0]) - fps);
  for (size_t i = 1; i < std::size(kRows); ++i) {
    double distance = std::fabs(row_fps(kRows[i]) - fps);
    if (distance < best_distance) {
      best = &kRows[i];
      best_distance = distance;
    }
  }
  // 23.98 lies about 0.004 from 24000/1001 and snaps to it; 12.5 is near no row and becomes 13
  // over 1. A NaN rate makes each distance NaN, fails this test and ends as 1.
  if (best_distance <= 0.02) return rate_of(*best);
  int64_t n = std::isnan(fps) ? 1 : std::max<int64_t>(round_saturated(fps), 1);
  return StandardRate{"", n, 1, n, false};
}

std::optional<StandardRate> conform_fps_name(std::string_view text) {
  std::string_view trimmed = trim_unicode_space(text);
  for (const Row& row : kRows) {
    if (trimmed == row.label || trimmed == row.rational) return rate_of(row);
  }
  if (trimmed.empty()) return std::nullopt;
  std::string owned(trimmed);
  // A plain decimal number: digits, one point, an optional sign and exponent; no hex, inf or nan.
  for (char c : owned) {
    if (!(std::isdigit(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '+' || c == 'e' || c == 'E')) {
      return std::nullopt;
    }
  }
  char* end = nullptr;
  double value = std::strtod(owned.c_str(), &end);
  if (end != owned.c_str() + owned.size() || !std::isfinite(value)) return std::nullopt;
  for (const Row& row : kRows) {
    // Tighter than the 0.02 of snap_frame_rate: "23.9760" is accepted, while "23.98" is about
    // 0.004 away and gives none.
    if (std::fabs(row_fps(row) - value) <= 0.001) return rate_of(row);
  }
  return std::nullopt;
}

std::string standard_rate_rational_name(int64_t num, int64_t den) {
  for (const Row& row : kRows) {
    if (row.num == num && row.den == den) return row.rational;
  }
  return "";
}

int standard_rate_kind(int64_t num, int64_t den) {
  for (const Row& row : kRows) {
    if (row.num == num && row.den == den) return row.den == 1 ? 2 : 10;
  }
  return 0;
}

int64_t frames_at(double seconds, const StandardRate& rate) {
  return round_saturated(seconds * static_cast<double>(rate.num) / static_cast<double>(rate.den));
}

// Widening comes before the operation, so the true result exists before it is clamped.
int64_t sat_sub(int64_t a, int64_t b) { return clamp_int128(static_cast<__int128>(a) - b); }
int64_t sat_add(int64_t a, int64_t b) { return clamp_int128(static_cast<__int128>(a) + b); }

bool rates_close(const StandardRate& a, const StandardRate& b) { return std::fabs(a.fps() - b.fps()) <= 0.02; }

bool rates_equal(const StandardRate& a, const StandardRate& b) {
  // Multiplying crosswise avoids rounding and a division: 50/2 equals 25/1.
  return static_cast<__int128>(a.num) * b.den == static_cast<__int128>(b.num) * a.den;
}

StandardRate source_rate(double src_fps) { return snap_frame_rate(std::isnan(src_fps) ? 1.0 : std::max(src_fps, 1.0)); }

// q / s is (q.num × s.den) / (q.den × s.num), left unreduced. Raising the divisor to at least 1
// rules out a division by zero and keeps it positive, which the sign tests in ceil_times and
// floor_times rely on.
RateRatio::RateRatio(const StandardRate& q, const StandardRate& s) {
  num = static_cast<__int128>(q.num) * s.den;
  den = static_cast<__int128>(q.den) * s.num;
  if (den < 1) den = 1;
}

int64_t RateRatio::ceil_times(int64_t n) const {
  __int128 p = static_cast<__int128>(n) * num;
  __int128 q = p / den;
  // Integer division cuts towards zero, which is already the ceiling of a negative product. With
  // 25/50 and n = 3, 75 / 50 is 1 with a remainder, so the result is 2.
  if (p % den != 0 && p > 0) q += 1;
  return clamp_int128(q);
}

int64_t RateRatio::floor_times(int64_t n) const {
  __int128 p = static_cast<__int128>(n) * num;
  __int128 q = p / den;
  // The mirror case: with 25/50 and n = −3 the division gives −1 with a remainder, and the floor
  // is −2.
  if (p % den != 0 && p < 0) q -= 1;
  return clamp_int128(q);
}

}  // namespace vl

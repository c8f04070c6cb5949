// ECMAScript array and Math semantics over per-frame series.
#include "base/jsarr.h"

#include <algorithm>
#include <cmath>
#include <initializer_list>
#include <limits>

namespace vl {
namespace {

// Turns one slice argument into an index from 0 to n. With n = 5, -2 becomes 3, -9 becomes 0 and 7
// becomes 5; an infinity ends at 0 or at n, so the integer casts made from the result stay in
// range.
double clamp_bound(double b, double n) {
  if (std::isnan(b)) return 0;
  b = std::trunc(b);
  if (b < 0) return std::max(n + b, 0.0);
  return std::min(b, n);
}

template <class T>
double mean_of_slice(const std::vector<T>& list, double start, double end) {
  SliceRange r = js_slice_range(list.size(), start, end);
  // Without this an empty slice would divide 0 by 0 and give NaN.
  if (r.count == 0) return 0;
  double sum = 0;
  for (int64_t i = r.start; i < r.start + r.count; ++i) sum += static_cast<double>(list[static_cast<size_t>(i)]);
  return sum / static_cast<double>(r.count);
}

template <class T>
double element_at(const std::vector<T>& list, double position) {
  // Written as a negated >= so that NaN fails it too. The tests have to come before the cast to
  // size_t, which is undefined for NaN and for values out of its range.
  if (!(position >= 0) || position != std::trunc(position) || position >= static_cast<double>(list.size()))
    return std::numeric_limits<double>::quiet_NaN();
  return static_cast<double>(list[static_cast<size_t>(position)]);
}

double hypot_of(std::initializer_list<double> values) {
  double largest = 0;
  bool any_nan = false;
  for (double v : values) {
    if (std::isinf(v)) return std::numeric_limits<double>::infinity();
    // A NaN is only noted here, because an infinity in a later component still decides the result.
    if (std::isnan(v)) any_nan = true;
    else largest = std::max(largest, std::fabs(v));
  }
  if (any_nan) return std::numeric_limits<double>::quiet_NaN();
  if (largest == 0) return 0;
  // Scaled by the largest magnitude; compensated summation keeps the last bits.
  double sum = 0, compensation = 0;
  for (double v : values) {
    // Ratios are at most 1, so their squares cannot overflow; squaring 1e200 directly would give
    // infinity.
    double scaled = std::fabs(v) / largest;
    double summand = scaled * scaled - compensation;
    double next = sum + summand;
    compensation = (next - sum) - summand;
    sum = next;
  }
  return std::sqrt(sum) * largest;
}

}  // namespace

SliceRange js_slice_range(size_t length, double start, double end) {
  const double n = static_cast<double>(length);
  double from = clamp_bound(start, n), to = clamp_bound(end, n);
  if (to <= from) return {static_cast<int64_t>(from), 0};
  return {static_cast<int64_t>(from), static_cast<int64_t>(to - from)};
}

std::vector<double> js_slice(const std::vector<double>& list, double start, double end) {
  SliceRange r = js_slice_range(list.size(), start, end);
  return std::vector<double>(list.begin() + r.start, list.begin() + r.start + r.count);
}

double slice_mean(const std::vector<double>& list, double start, double end) {
  return mean_of_slice(list, start, end);
}
double slice_mean(const std::vector<float>& list, double start, double end) {
  return mean_of_slice(list, start, end);
}

double js_at(const std::vector<double>& list, double position) { return element_at(list, position); }
double js_at(const std::vector<float>& list, double position) { return element_at(list, position); }

double js_round(double x) {
  if (!std::isfinite(x)) return x;
  double c = std::ceil(x);
  // For 2.4, c is 3 and 2.5 > 2.4 steps down to 2; for 2.5 the test fails and 3 stays; -2.5 gives
  // -2. Adding 0.5 and flooring would take 0.49999999999999994 up to 1, as that sum rounds to 1.
  return (c - 0.5 > x) ? c - 1 : c;
}

int64_t round_frames(double x) {
  double r = js_round(x);
  if (std::isnan(r)) return 0;
  // As a double this literal is 2^63, one past the largest int64_t, so equality must be clamped as
  // well: the cast below is undefined from there on.
  if (r >= 9223372036854775807.0) return std::numeric_limits<int64_t>::max();
  if (r <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(r);
}

double js_hypot(double a, double b, double c) { return hypot_of({a, b, c}); }
double js_hypot(double a, double b, double c, double d) { return hypot_of({a, b, c, d}); }

double js_max(double a, double b) {
  if (std::isnan(a) || std::isnan(b)) return std::numeric_limits<double>::quiet_NaN();
  // Equal values differ only when they are +0 and -0; the one without the sign bit is the larger.
  if (a == b) return std::signbit(a) ? b : a;
  return a > b ? a : b;
}

double js_min(double a, double b) {
  if (std::isnan(a) || std::isnan(b)) return std::numeric_limits<double>::quiet_NaN();
  if (a == b) return std::signbit(a) ? a : b;
  return a < b ? a : b;
}

}  // namespace vl

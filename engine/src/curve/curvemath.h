/*
 * Gives the curve code one short set of names for number helpers that follow JavaScript rules.
 * Most functions forward to the shared base library; the two-value hypot and the slice copy are
 * worked out here. Nothing keeps state, so calls can come in any order.
 */
#pragma once
// The ECMAScript number rules as the curve stages and the clip guards spell them.
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "base/jsarr.h"
#include "base/stats.h"

namespace vl::cm {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

using vl::js_round;
using vl::or_zero;
using vl::round_frames;
inline double jmax(double a, double b) { return js_max(a, b); }
inline double jmin(double a, double b) { return js_min(a, b); }

// Math.hypot over two to four values.
inline double js_hypot(const double* v, int n) {
  if (n == 4) return vl::js_hypot(v[0], v[1], v[2], v[3]);
  if (n == 3) return vl::js_hypot(v[0], v[1], v[2]);
  // Two values: the same scaled, compensated sum.
  double big = 0;
  bool nan = false;
  for (int i = 0; i < n; ++i) {
    // Infinity wins even when a NaN came earlier, so a NaN is only remembered and reported after
    // the loop.
    if (std::isinf(v[i])) return std::numeric_limits<double>::infinity();
    if (std::isnan(v[i])) nan = true;
    else big = std::fmax(big, std::fabs(v[i]));
  }
  if (nan) return kNaN;
  // Zeros leave here, as dividing by big below would give NaN.
  if (big == 0) return 0;
  double sum = 0, comp = 0;
  for (int i = 0; i < n; ++i) {
    // Dividing by the largest value keeps the squares from overflowing: 3e200 and 4e200 become
    // 0.75 and 1, whose root sum 1.25 times 4e200 is 5e200. The comp term carries the rounding
    // error of each addition into the next.
    double r = std::fabs(v[i]) / big;
    double s = r * r - comp;
    double p = sum + s;
    comp = (p - sum) - s;
    sum = p;
  }
  return std::sqrt(sum) * big;
}
inline double hypot2(double a, double b) { double v[2] = {a, b}; return js_hypot(v, 2); }
inline double hypot3(double a, double b, double c) { return vl::js_hypot(a, b, c); }
inline double hypot4(double a, double b, double c, double d) { return vl::js_hypot(a, b, c, d); }

inline double median(const std::vector<double>& values) { return vl::median(values); }
inline double upper_median(const std::vector<double>& values, double empty) {
  return vl::upper_median(values, empty);
}

inline double read_at(const std::vector<double>& list, double pos) { return js_at(list, pos); }
inline double read_at(const std::vector<float>& list, double pos) { return js_at(list, pos); }

// The values of list.slice(start, end) as doubles.
template <class T>
std::vector<double> slice_values(const std::vector<T>& list, double start, double end) {
  SliceRange r = js_slice_range(list.size(), start, end);
  std::vector<double> out;
  out.reserve(static_cast<size_t>(r.count));
  for (int64_t i = 0; i < r.count; ++i) out.push_back(static_cast<double>(list[static_cast<size_t>(r.start + i)]));
  return out;
}

}  // namespace vl::cm

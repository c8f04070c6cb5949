#pragma once
// Number rules of the picking code: ECMAScript Math.round / Math.min / Math.max / Math.hypot,
// Array.prototype.slice bounds, slice means, element reads and the two order statistics.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

namespace vl::pickmath {

inline constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
inline constexpr double kInf = std::numeric_limits<double>::infinity();

// Math.round: halves toward +infinity; NaN stays NaN.
inline double js_round(double x) {
  if (std::isnan(x) || std::isinf(x)) return x;
  double c = std::ceil(x);
  return (c - 0.5 > x) ? c - 1.0 : c;
}

// A real number as a frame count or index: NaN gives 0.
inline int64_t to_frames(double x) {
  if (std::isnan(x)) return 0;
  if (x >= 9.2e18) return std::numeric_limits<int64_t>::max();
  if (x <= -9.2e18) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(x);
}

// round(seconds * fps) as a frame count.
inline int64_t frames_of(double seconds, double fps) { return to_frames(js_round(seconds * fps)); }

inline double js_max(double a, double b) {
  if (std::isnan(a) || std::isnan(b)) return kNaN;
  if (a == 0 && b == 0) return std::signbit(a) ? b : a;
  return a > b ? a : b;
}
inline double js_min(double a, double b) {
  if (std::isnan(a) || std::isnan(b)) return kNaN;
  if (a == 0 && b == 0) return std::signbit(a) ? a : b;
  return a < b ? a : b;
}

// x || 0: NaN and zero give 0.
inline double or_zero(double x) { return (std::isnan(x) || x == 0) ? 0.0 : x; }

// Math.hypot of any number of values, scaled by the largest magnitude.
template <std::size_t N>
inline double js_hypot(const double (&v)[N]) {
  bool nan = false;
  double big = 0;
  for (double x : v) {
    if (std::isinf(x)) return kInf;
    if (std::isnan(x)) nan = true;
    else big = std::max(big, std::fabs(x));
  }
  if (nan) return kNaN;
  if (big == 0) return 0;
  double sum = 0;
  for (double x : v) {
    double s = x / big;
    sum += s * s;
  }
  return std::sqrt(sum) * big;
}
inline double hypot3(double a, double b, double c) {
  const double v[3] = {a, b, c};
  return js_hypot(v);
}
inline double hypot4(double a, double b, double c, double d) {
  const double v[4] = {a, b, c, d};
  return js_hypot(v);
}

// Array.prototype.slice bounds: [begin, end) clamped to a list of length n.
struct Range {
  int64_t begin = 0;
  int64_t end = 0;
  int64_t size() const { return end - begin; }
  bool empty() const { return end <= begin; }
};
inline int64_t slice_bound(double b, int64_t n) {
  if (std::isnan(b)) return 0;
  double t = std::trunc(b);
  if (t < 0) return std::max<int64_t>(static_cast<int64_t>(std::max(t, -9.2e18)) + n, 0);
  return t >= static_cast<double>(n) ? n : static_cast<int64_t>(t);
}
inline Range slice_range(int64_t n, double start, double end) {
  Range r{slice_bound(start, n), slice_bound(end, n)};
  if (r.end < r.begin) r.end = r.begin;
  return r;
}

template <class T>
inline std::vector<double> slice(const std::vector<T>& v, double start, double end) {
  Range r = slice_range(static_cast<int64_t>(v.size()), start, end);
  std::vector<double> out;
  out.reserve(static_cast<std::size_t>(r.size()));
  for (int64_t i = r.begin; i < r.end; ++i) out.push_back(static_cast<double>(v[static_cast<std::size_t>(i)]));
  return out;
}

// Mean of a slice, summed in index order; 0 for an empty slice.
template <class T>
inline double slice_mean(const std::vector<T>& v, double start, double end) {
  Range r = slice_range(static_cast<int64_t>(v.size()), start, end);
  if (r.empty()) return 0;
  double sum = 0;
  for (int64_t i = r.begin; i < r.end; ++i) sum += static_cast<double>(v[static_cast<std::size_t>(i)]);
  return sum / static_cast<double>(r.size());
}

// Element read: NaN outside the list or at a position that is not a whole number.
template <class T>
inline double at_real(const std::vector<T>& v, double x) {
  if (!(x >= 0) || x != std::floor(x) || x >= static_cast<double>(v.size())) return kNaN;
  return static_cast<double>(v[static_cast<std::size_t>(x)]);
}
template <class T>
inline double at(const std::vector<T>& v, int64_t i) {
  if (i < 0 || i >= static_cast<int64_t>(v.size())) return kNaN;
  return static_cast<double>(v[static_cast<std::size_t>(i)]);
}

inline std::vector<double> sorted_copy(std::vector<double> v) {
  std::stable_sort(v.begin(), v.end(), [](double a, double b) { return a < b; });
  return v;
}

// Percentile without interpolation; 0 for an empty list.
inline double percentile(const std::vector<double>& v, double p) {
  if (v.empty()) return 0;
  std::vector<double> s = sorted_copy(v);
  double n = static_cast<double>(s.size());
  double pos = std::floor((p / 100) * n);
  if (std::isnan(pos)) return kNaN;
  if (pos > n - 1) pos = n - 1;
  if (pos < 0) pos = 0;
  return s[static_cast<std::size_t>(pos)];
}

// Median (mean of the two middle values for an even count); NaN for an empty list.
inline double median(const std::vector<double>& v) {
  if (v.empty()) return kNaN;
  std::vector<double> s = sorted_copy(v);
  std::size_t n = s.size();
  if (n % 2 == 1) return s[n / 2];
  return (s[n / 2 - 1] + s[n / 2]) * 0.5;
}

// The element at floor(n/2) of the sorted copy; `empty` for no values.
inline double upper_median(const std::vector<double>& v, double empty) {
  if (v.empty()) return empty;
  std::vector<double> s = sorted_copy(v);
  return s[s.size() / 2];
}

// round(x * 10^d) / 10^d with Math.round.
inline double round_decimals(double x, int d) {
  double f = std::pow(10.0, d);
  return js_round(x * f) / f;
}

}  // namespace vl::pickmath

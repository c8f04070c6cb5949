#pragma once
// Small ECMAScript-style number helpers shared by the curve stages and the clip guards.
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

namespace vl::cm {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Math.round: halves go toward +infinity.
inline double js_round(double x) {
  if (std::isnan(x) || std::isinf(x)) return x;
  double c = std::ceil(x);
  return (c - 0.5 > x) ? c - 1 : c;
}

// Math.round(x) as a frame count (NaN gives 0).
inline int64_t round_frames(double x) {
  double r = js_round(x);
  if (std::isnan(r)) return 0;
  if (r >= 9.2e18) return INT64_MAX;
  if (r <= -9.2e18) return INT64_MIN;
  return static_cast<int64_t>(r);
}

// Math.max / Math.min of two numbers: NaN wins; +0 counts above -0.
inline double jmax(double a, double b) {
  if (std::isnan(a) || std::isnan(b)) return kNaN;
  if (a == b) return std::signbit(a) ? b : a;
  return a > b ? a : b;
}
inline double jmin(double a, double b) {
  if (std::isnan(a) || std::isnan(b)) return kNaN;
  if (a == b) return std::signbit(a) ? a : b;
  return a < b ? a : b;
}

// x || 0
inline double or_zero(double x) { return std::isnan(x) ? 0.0 : x; }

// Math.hypot over n values: any infinity gives +inf, else any NaN gives NaN.
inline double js_hypot(const double* v, int n) {
  bool nan = false;
  double big = 0;
  for (int i = 0; i < n; ++i) {
    if (std::isinf(v[i])) return std::numeric_limits<double>::infinity();
    if (std::isnan(v[i])) nan = true;
    else big = std::fmax(big, std::fabs(v[i]));
  }
  if (nan) return kNaN;
  if (big == 0) return 0;
  double sum = 0, comp = 0;
  for (int i = 0; i < n; ++i) {
    double r = v[i] / big;
    double s = r * r - comp;
    double p = sum + s;
    comp = (p - sum) - s;
    sum = p;
  }
  return std::sqrt(sum) * big;
}
inline double hypot2(double a, double b) { double v[2] = {a, b}; return js_hypot(v, 2); }
inline double hypot3(double a, double b, double c) { double v[3] = {a, b, c}; return js_hypot(v, 3); }
inline double hypot4(double a, double b, double c, double d) {
  double v[4] = {a, b, c, d};
  return js_hypot(v, 4);
}

// Ascending stable sort with plain less-than (NaN compares equal to everything).
std::vector<double> sorted_copy(std::vector<double> values);
// Median: mean of the two middle values for an even count, NaN for none.
double median(std::vector<double> values);
// Upper median: the element at index n/2 of the sorted values; `empty` for none.
double upper_median(std::vector<double> values, double empty);

// Array.prototype.slice bounds of [start, end) over a list of length n: first index and count.
struct SliceRange {
  int64_t begin = 0;
  int64_t count = 0;
};
SliceRange slice_range(int64_t n, double start, double end);

// Reading a list outside its bounds (or at a non-whole position) gives NaN.
template <class T>
double read_at(const std::vector<T>& list, double pos) {
  if (std::isnan(pos) || pos < 0 || pos != std::floor(pos) || pos >= static_cast<double>(list.size()))
    return kNaN;
  return static_cast<double>(list[static_cast<size_t>(pos)]);
}

// Mean of list.slice(start, end): the sum in order divided by the count; 0 when empty.
template <class T>
double slice_mean(const std::vector<T>& list, double start, double end) {
  SliceRange r = slice_range(static_cast<int64_t>(list.size()), start, end);
  if (r.count == 0) return 0;
  double sum = 0;
  for (int64_t i = 0; i < r.count; ++i) sum += static_cast<double>(list[r.begin + i]);
  return sum / static_cast<double>(r.count);
}

// The values of list.slice(start, end) as doubles.
template <class T>
std::vector<double> slice_values(const std::vector<T>& list, double start, double end) {
  SliceRange r = slice_range(static_cast<int64_t>(list.size()), start, end);
  std::vector<double> out;
  out.reserve(r.count);
  for (int64_t i = 0; i < r.count; ++i) out.push_back(static_cast<double>(list[r.begin + i]));
  return out;
}

}  // namespace vl::cm

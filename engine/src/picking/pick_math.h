#pragma once
// Number helpers of the picking code on top of the shared ECMAScript array and Math rules:
// frame counts from seconds, slices and means over byte masks, element reads by frame index.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

#include "base/jsarr.h"
#include "base/stats.h"

namespace vl::pickmath {

inline constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
inline constexpr double kInf = std::numeric_limits<double>::infinity();

// A whole (or already rounded) number as a frame index: NaN gives 0, clamped to 64 bits.
inline int64_t to_frames(double x) { return round_frames(std::trunc(x)); }
// round(seconds * fps) as a frame count.
inline int64_t frames_of(double seconds, double fps) { return round_frames(seconds * fps); }

inline double hypot3(double a, double b, double c) { return js_hypot(a, b, c); }
inline double hypot4(double a, double b, double c, double d) { return js_hypot(a, b, c, d); }

// Array.prototype.slice bounds as [begin, end).
struct Range {
  int64_t begin = 0;
  int64_t end = 0;
  int64_t size() const { return end - begin; }
  bool empty() const { return end <= begin; }
};
inline Range slice_range(int64_t n, double start, double end) {
  SliceRange r = js_slice_range(static_cast<std::size_t>(n), start, end);
  return {r.start, r.start + r.count};
}

template <class T>
inline std::vector<double> slice(const std::vector<T>& v, double start, double end) {
  Range r = slice_range(static_cast<int64_t>(v.size()), start, end);
  std::vector<double> out;
  out.reserve(static_cast<std::size_t>(r.size()));
  for (int64_t i = r.begin; i < r.end; ++i) out.push_back(static_cast<double>(v[static_cast<std::size_t>(i)]));
  return out;
}

// Slice mean of any numeric series (byte masks included); 0 for an empty slice.
template <class T>
inline double mean_of(const std::vector<T>& v, double start, double end) {
  Range r = slice_range(static_cast<int64_t>(v.size()), start, end);
  if (r.empty()) return 0;
  double sum = 0;
  for (int64_t i = r.begin; i < r.end; ++i) sum += static_cast<double>(v[static_cast<std::size_t>(i)]);
  return sum / static_cast<double>(r.size());
}

// Element read by whole frame index: NaN outside the list.
template <class T>
inline double at(const std::vector<T>& v, int64_t i) {
  if (i < 0 || i >= static_cast<int64_t>(v.size())) return kNaN;
  return static_cast<double>(v[static_cast<std::size_t>(i)]);
}
// Element read at a real position: NaN outside the list or at a fractional position.
inline double at_real(const std::vector<double>& v, double x) { return js_at(v, x); }

// round(x * 10^d) / 10^d with Math.round.
inline double round_decimals(double x, int d) {
  double f = std::pow(10.0, d);
  return js_round(x * f) / f;
}

}  // namespace vl::pickmath

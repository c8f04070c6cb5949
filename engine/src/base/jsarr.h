#pragma once
// ECMAScript array and Math semantics for per-frame series: slice bounds, element reads,
// Math.round, Math.hypot, Math.min/Math.max and the x || 0 rule.
#include <cstddef>
#include <cstdint>
#include <vector>

namespace vl {

// A contiguous part of a list: first index and number of elements.
struct SliceRange {
  int64_t start = 0;
  int64_t count = 0;
};

// Array.prototype.slice(start, end) bounds on a list of the given length: truncated toward zero,
// NaN as 0, negative from the end; never runs backwards.
SliceRange js_slice_range(size_t length, double start, double end);
std::vector<double> js_slice(const std::vector<double>& list, double start, double end);
// Mean of the slice, summed first to last; an empty slice has the mean 0.
double slice_mean(const std::vector<double>& list, double start, double end);
double slice_mean(const std::vector<float>& list, double start, double end);

// list[position]: NaN when the position is negative, fractional, NaN or not below the length.
double js_at(const std::vector<double>& list, double position);
double js_at(const std::vector<float>& list, double position);

// Math.round: halves toward positive infinity (−0.5 gives −0).
double js_round(double x);
// Math.round as a frame count: NaN gives 0; values beyond the 64-bit range are clamped.
int64_t round_frames(double x);

// Math.hypot of three or four components.
double js_hypot(double a, double b, double c);
double js_hypot(double a, double b, double c, double d);

// Math.max / Math.min of two values: NaN when either is NaN; +0 is larger than −0.
double js_max(double a, double b);
double js_min(double a, double b);

// x || 0 for a number: NaN and ±0 give 0.
inline double or_zero(double x) { return (x == 0 || x != x) ? 0.0 : x; }

}  // namespace vl

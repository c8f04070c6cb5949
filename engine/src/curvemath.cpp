/*
 * Sorts values for the two medians and turns slice bounds into a checked first index and count.
 * Both medians work on a sorted copy, so the caller's order is kept. The sort is written out
 * because NaN breaks the ordering that std::sort requires.
 */
#include "curvemath.h"

#include <algorithm>

namespace vl::cm {

namespace {

void insertion_sort(std::vector<double>& v, size_t lo, size_t hi) {
  for (size_t i = lo + 1; i < hi; ++i) {
    double x = v[i];
    size_t j = i;
    while (j > lo && x < v[j - 1]) {
      v[j] = v[j - 1];
      --j;
    }
    v[j] = x;
  }
}

// One buffer as long as v serves the whole recursion, since each call writes only its own [lo, hi)
// part.
void merge_sort(std::vector<double>& v, std::vector<double>& tmp, size_t lo, size_t hi) {
  if (hi - lo <= 20) {
    insertion_sort(v, lo, hi);
    return;
  }
  size_t mid = lo + (hi - lo) / 2;
  merge_sort(v, tmp, lo, mid);
  merge_sort(v, tmp, mid, hi);
  size_t a = lo, b = mid, k = lo;
  while (a < mid && b < hi) {
    // Take from the right only when strictly less: keeps equal (and NaN) values in order.
    if (v[b] < v[a]) tmp[k++] = v[b++];
    else tmp[k++] = v[a++];
  }
  while (a < mid) tmp[k++] = v[a++];
  while (b < hi) tmp[k++] = v[b++];
  std::copy(tmp.begin() + lo, tmp.begin() + hi, v.begin() + lo);
}

}  // namespace

std::vector<double> sorted_copy(std::vector<double> values) {
  std::vector<double> tmp(values.size());
  merge_sort(values, tmp, 0, values.size());
  return values;
}

double median(std::vector<double> values) {
  if (values.empty()) return kNaN;
  std::vector<double> s = sorted_copy(std::move(values));
  size_t n = s.size();
  if (n % 2 == 1) return s[n / 2];
  return (s[n / 2 - 1] + s[n / 2]) * 0.5;
}

// For 1, 2, 3, 4 this gives 3, where median gives 2.5.
double upper_median(std::vector<double> values, double empty) {
  if (values.empty()) return empty;
  std::vector<double> s = sorted_copy(std::move(values));
  return s[s.size() / 2];
}

SliceRange slice_range(int64_t n, double start, double end) {
  auto clamp = [n](double b) -> int64_t {
    if (std::isnan(b)) b = 0;
    b = std::trunc(b);
    // Negative bounds count from the end: with n = 10, -3 becomes 7. The inner limit of -1 keeps a
    // huge negative value within the integer range before the cast.
    if (b < 0) return std::max<int64_t>(static_cast<int64_t>(std::max(static_cast<double>(n) + b, -1.0)), 0);
    if (b >= static_cast<double>(n)) return n;
    return static_cast<int64_t>(b);
  };
  int64_t s = clamp(start);
  int64_t e = clamp(end);
  if (e <= s) return SliceRange{s, 0};
  return SliceRange{s, e - s};
}

}  // namespace vl::cm

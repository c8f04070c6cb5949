// Order statistics: a stable ascending copy, percentile and median.
#include "stats.h"

#include <cmath>
#include <cstddef>

namespace vl {
namespace {

// Sorts [from, to) in place. The strict comparison stops at an equal value, which keeps ties in
// their input order.
void insertion_sort(std::vector<double>& v, size_t from, size_t to) {
  for (size_t i = from + 1; i < to; ++i) {
    double x = v[i];
    size_t j = i;
    while (j > from && x < v[j - 1]) {
      v[j] = v[j - 1];
      --j;
    }
    v[j] = x;
  }
}

// Stable merge sort of v[from, to) using scratch; runs of up to 20 are insertion-sorted.
void merge_sort(std::vector<double>& v, std::vector<double>& scratch, size_t from, size_t to) {
  // Also ends the recursion, so the halves below are never empty.
  if (to - from <= 20) {
    insertion_sort(v, from, to);
    return;
  }
  size_t mid = from + (to - from) / 2;
  merge_sort(v, scratch, from, mid);
  merge_sort(v, scratch, mid, to);
  // The right half wins only when strictly smaller; on a tie the left value goes first, which
  // keeps the sort stable.
  size_t i = from, j = mid, k = from;
  while (i < mid && j < to) scratch[k++] = (v[j] < v[i]) ? v[j++] : v[i++];
  while (i < mid) scratch[k++] = v[i++];
  while (j < to) scratch[k++] = v[j++];
  for (size_t m = from; m < to; ++m) v[m] = scratch[m];
}

}  // namespace

std::vector<double> sorted_copy(const std::vector<double>& list) {
  std::vector<double> v = list;
  if (v.size() <= 20) {
    insertion_sort(v, 0, v.size());
  } else {
    // One buffer serves the whole recursion, as each call writes only its own [from, to).
    std::vector<double> scratch(v.size());
    merge_sort(v, scratch, 0, v.size());
  }
  return v;
}

// Picks an element without interpolating: with four values, p = 50 gives index 2, and p = 100
// gives 4, clamped to 3.
double percentile(const std::vector<double>& list, double p) {
  if (list.empty()) return 0;
  std::vector<double> sorted = sorted_copy(list);
  const double n = static_cast<double>(sorted.size());
  double position = std::floor((p / 100) * n);
  // NaN would pass both clamps below, and casting it to an index is undefined.
  if (std::isnan(position)) return position;
  if (position > n - 1) position = n - 1;
  if (position < 0) position = 0;
  return sorted[static_cast<size_t>(position)];
}

double median(const std::vector<double>& list) {
  if (list.empty()) return std::nan("");
  std::vector<double> sorted = sorted_copy(list);
  size_t n = sorted.size();
  if (n % 2 == 1) return sorted[n / 2];
  return (sorted[n / 2 - 1] + sorted[n / 2]) * 0.5;
}

// Takes the higher middle value of an even count: {1, 2, 3, 4} gives 3, where median gives 2.5.
double upper_median(const std::vector<double>& list, double if_empty) {
  if (list.empty()) return if_empty;
  return sorted_copy(list)[list.size() / 2];
}

}  // namespace vl

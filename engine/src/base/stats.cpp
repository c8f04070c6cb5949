// Order statistics: a stable ascending copy, percentile and median.
#include "base/stats.h"

#include <algorithm>
#include <cmath>
#include <cstddef>

namespace vl {
namespace {

// Stable ascending sort with plain less-than.
void insertion_sort(double* v, size_t n) {
  for (size_t i = 1; i < n; ++i) {
    const double x = v[i];
    size_t j = i;
    while (j > 0 && x < v[j - 1]) {
      v[j] = v[j - 1];
      --j;
    }
    v[j] = x;
  }
}

// Stable merge sort using tmp (n values); runs of up to 20 are insertion-sorted.
void merge_sort(double* v, double* tmp, size_t n) {
  if (n <= 20) {
    insertion_sort(v, n);
    return;
  }
  const size_t mid = n / 2;
  merge_sort(v, tmp, mid);
  merge_sort(v + mid, tmp, n - mid);
  std::copy(v, v + n, tmp);
  size_t i = 0, j = mid, k = 0;
  // The right element goes first only when it is strictly less, which keeps equal (and
  // incomparable) elements in their order.
  while (i < mid && j < n) v[k++] = tmp[j] < tmp[i] ? tmp[j++] : tmp[i++];
  while (i < mid) v[k++] = tmp[i++];
  while (j < n) v[k++] = tmp[j++];
}

}  // namespace

void sort_values(double* values, size_t n) {
  if (n <= 20) {
    insertion_sort(values, n);
  } else {
    std::vector<double> tmp(n);
    merge_sort(values, tmp.data(), n);
  }
}

std::vector<double> sorted_copy(const std::vector<double>& list) {
  std::vector<double> v = list;
  sort_values(v.data(), v.size());
  return v;
}

double percentile(const std::vector<double>& list, double p) {
  if (list.empty()) return 0;
  std::vector<double> sorted = sorted_copy(list);
  const double n = static_cast<double>(sorted.size());
  double position = std::floor((p / 100) * n);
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

double upper_median(const std::vector<double>& list, double if_empty) {
  if (list.empty()) return if_empty;
  return sorted_copy(list)[list.size() / 2];
}

}  // namespace vl

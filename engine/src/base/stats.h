#pragma once
// Order statistics over per-frame series, computed the way the analysis has always computed them.
#include <cstddef>
#include <vector>

namespace vl {

// Sorts values[0, n) ascending in place, the same way sorted_copy orders its copy.
void sort_values(double* values, size_t n);
// A new ascending list (stable; plain less-than is the only comparison, so NaN compares equal).
std::vector<double> sorted_copy(const std::vector<double>& list);
// The element at floor((p / 100) * n) of the sorted copy, limited to [0, n − 1]; no interpolation.
// An empty list gives 0; a NaN p gives NaN.
double percentile(const std::vector<double>& list, double p);
// The middle element, or the mean of the two middle elements; an empty list gives NaN.
double median(const std::vector<double>& list);
// The element at n / 2 of the sorted copy without averaging; `if_empty` for an empty list.
double upper_median(const std::vector<double>& list, double if_empty);

}  // namespace vl

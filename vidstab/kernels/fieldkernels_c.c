/* The plain C field kernels: the reference every vector kernel must match. */
#include "fieldkernels.h"

unsigned int vsFieldSad_c(const uint8_t* a, int stride_a, const uint8_t* b, int stride_b,
                          int width, int rows, unsigned int threshold) {
  unsigned int sum = 0;
  for (int r = 0; r < rows; r++) {
    for (int k = 0; k < width; k++) {
      int d = (int)a[k] - (int)b[k];
      sum += (unsigned int)(d < 0 ? -d : d);
    }
    if (sum > threshold) break;
    a += stride_a;
    b += stride_b;
  }
  return sum;
}

void vsFieldRange_c(const uint8_t* p, int stride, int width, int rows, uint8_t* lowest,
                    uint8_t* highest) {
  uint8_t lo = 255, hi = 0;
  for (int r = 0; r < rows; r++) {
    for (int k = 0; k < width; k++) {
      if (p[k] < lo) lo = p[k];
      if (p[k] > hi) hi = p[k];
    }
    p += stride;
  }
  *lowest = lo;
  *highest = hi;
}

/* The plain C field kernels: the reference every vector kernel must match. */
#include "fieldkernels.h"

unsigned int vsFieldSad_c(const uint8_t* a, int stride_a, const uint8_t* b, int stride_b,
                          int width, int rows, unsigned int threshold) {
  unsigned int sum = 0;
  for (int r = 0; r < rows; r++) {
    sum += vsFieldSadRow(a, b, 0, width);
    /* The test is strict, so a sum equal to the threshold goes on to the next row and stays exact;
       with threshold 100, row sums 60, 40 and 5 return 105 after the third row. */
    if (sum > threshold) break;
    a += stride_a;
    b += stride_b;
  }
  return sum;
}

int vsFieldSearch_c(const uint8_t* a, int stride_a, const uint8_t* b, int stride_b, int width,
                    int rows, const ptrdiff_t* offsets, int count, unsigned int* best) {
  return vsFieldSearchBySad(vsFieldSad_c, a, stride_a, b, stride_b, width, rows, offsets, count,
                            best);
}

void vsFieldRange_c(const uint8_t* p, int stride, int width, int rows, uint8_t* lowest,
                    uint8_t* highest) {
  /* Starting from the opposite extremes lets the first byte replace both; a field without bytes
     reports 255 and 0. */
  uint8_t lo = 255, hi = 0;
  for (int r = 0; r < rows; r++) {
    vsFieldRangeRow(p, 0, width, &lo, &hi);
    p += stride;
  }
  *lowest = lo;
  *highest = hi;
}

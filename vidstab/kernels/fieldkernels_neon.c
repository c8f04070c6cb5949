/*
 * NEON field kernels for AArch64 (Advanced SIMD is part of every AArch64 processor): UABD takes
 * the absolute differences of 16 bytes, UADALP adds their pairs into 16-bit lanes, UADDLV adds the
 * lanes up; UMIN/UMAX with UMINV/UMAXV give the range.
 */
#include "fieldkernels.h"

#if defined(__aarch64__)
#include <arm_neon.h>

unsigned int vsFieldSad_neon(const uint8_t* a, int stride_a, const uint8_t* b, int stride_b,
                             int width, int rows, unsigned int threshold) {
  unsigned int sum = 0;
  const int w16 = width & ~15, group = vsFieldSadGroup(width);
  for (int r = 0; r < rows;) {
    const int end = r + group < rows ? r + group : rows;
    unsigned int part = 0;
    for (; r < end; r++) {
      int k = 0;
      while (k < w16) {
        /* A 16-bit lane gains at most 2 x 255 per 16 bytes: drain well before it could wrap. */
        uint16x8_t acc0 = vdupq_n_u16(0), acc1 = vdupq_n_u16(0);
        const int stop = k + 16 * 120 < w16 ? k + 16 * 120 : w16;
        for (; k + 16 < stop; k += 32) {
          acc0 = vpadalq_u8(acc0, vabdq_u8(vld1q_u8(a + k), vld1q_u8(b + k)));
          acc1 = vpadalq_u8(acc1, vabdq_u8(vld1q_u8(a + k + 16), vld1q_u8(b + k + 16)));
        }
        if (k < stop) {
          acc0 = vpadalq_u8(acc0, vabdq_u8(vld1q_u8(a + k), vld1q_u8(b + k)));
          k += 16;
        }
        part += vaddlvq_u16(vaddq_u16(acc0, acc1));
      }
      if (k < width) part += vsFieldSadRow(a, b, k, width);
      a += stride_a;
      b += stride_b;
    }
    sum += part;
    if (sum > threshold) break;
  }
  return sum;
}

int vsFieldSearch_neon(const uint8_t* a, int stride_a, const uint8_t* b, int stride_b, int width,
                       int rows, const ptrdiff_t* offsets, int count, unsigned int* best) {
  return vsFieldSearchBySad(vsFieldSad_neon, a, stride_a, b, stride_b, width, rows, offsets, count,
                            best);
}

void vsFieldRange_neon(const uint8_t* p, int stride, int width, int rows, uint8_t* lowest,
                       uint8_t* highest) {
  uint8x16_t lo = vdupq_n_u8(255), hi = vdupq_n_u8(0);
  uint8_t tlo = 255, thi = 0;
  const int w16 = width & ~15;
  for (int r = 0; r < rows; r++) {
    int k = 0;
    for (; k < w16; k += 16) {
      uint8x16_t v = vld1q_u8(p + k);
      lo = vminq_u8(lo, v);
      hi = vmaxq_u8(hi, v);
    }
    vsFieldRangeRow(p, k, width, &tlo, &thi);
    p += stride;
  }
  uint8_t vlo = vminvq_u8(lo), vhi = vmaxvq_u8(hi);
  *lowest = vlo < tlo ? vlo : tlo;
  *highest = vhi > thi ? vhi : thi;
}
#else
typedef int vs_fieldkernels_neon_unused;
#endif

/*
 * SSE2 field kernels: PSADBW sums the absolute differences of 16 bytes into two 64-bit lanes in
 * one instruction, so nothing is widened and nothing saturates; PMINUB/PMAXUB find the range.
 * Compiled with -msse2.
 */
#include "fieldkernels.h"

#if defined(__x86_64__) || defined(__i386__)
#include <emmintrin.h>

#include "fieldkernels_x86.h"

static inline __m128i sad16(const uint8_t* a, const uint8_t* b) {
  return _mm_sad_epu8(_mm_loadu_si128((const __m128i*)a), _mm_loadu_si128((const __m128i*)b));
}

unsigned int vsFieldSad_sse2(const uint8_t* a, int stride_a, const uint8_t* b, int stride_b,
                             int width, int rows, unsigned int threshold) {
  unsigned int sum = 0;
  /* The masks round the width down to whole blocks: width 50 gives w32 = 32 and w16 = 48, leaves
     two bytes to the scalar tail, and makes groups of 256 / 50 = 5 rows. */
  const int w32 = width & ~31, w16 = width & ~15, group = vsFieldSadGroup(width);
  for (int r = 0; r < rows;) {
    const int end = r + group < rows ? r + group : rows;
    __m128i acc0 = _mm_setzero_si128(), acc1 = _mm_setzero_si128();
    unsigned int tail = 0;
    for (; r < end; r++) {
      int k = 0;
      for (; k < w32; k += 32) {
        acc0 = _mm_add_epi64(acc0, sad16(a + k, b + k));
        acc1 = _mm_add_epi64(acc1, sad16(a + k + 16, b + k + 16));
      }
      /* After the 32-byte steps at most one full 16-byte block is left, so a single test is
         enough. */
      if (k < w16) {
        acc0 = _mm_add_epi64(acc0, sad16(a + k, b + k));
        k += 16;
      }
      if (k < width) tail += vsFieldSadRow(a, b, k, width);
      a += stride_a;
      b += stride_b;
    }
    /* Each register holds two 64-bit partial sums; merging the registers and then adding the high
       lane to the low one leaves the group's total in the low 32 bits read below. */
    acc0 = _mm_add_epi64(acc0, acc1);
    acc0 = _mm_add_epi64(acc0, _mm_unpackhi_epi64(acc0, acc0));
    sum += (unsigned int)_mm_cvtsi128_si32(acc0) + tail;
    /* Looking only between groups can return a larger value than the C kernel once the threshold
       is passed, but sums at or below it are identical. */
    if (sum > threshold) break;
  }
  return sum;
}

int vsFieldSearch_sse2(const uint8_t* a, int stride_a, const uint8_t* b, int stride_b, int width,
                       int rows, const ptrdiff_t* offsets, int count, unsigned int* best) {
  return vsFieldSearchBySad(vsFieldSad_sse2, a, stride_a, b, stride_b, width, rows, offsets, count,
                            best);
}

void vsFieldRange_sse2(const uint8_t* p, int stride, int width, int rows, uint8_t* lowest,
                       uint8_t* highest) {
  /* These are the neutral values for min and max, so in a field narrower than 16 bytes the
     registers stay untouched and the fold below leaves the scalar result as it is. */
  __m128i lo = _mm_set1_epi8((char)0xFF), hi = _mm_setzero_si128();
  uint8_t tlo = 255, thi = 0;
  const int w16 = width & ~15;
  for (int r = 0; r < rows; r++) {
    int k = 0;
    for (; k < w16; k += 16) {
      __m128i v = _mm_loadu_si128((const __m128i*)(p + k));
      lo = _mm_min_epu8(lo, v);
      hi = _mm_max_epu8(hi, v);
    }
    vsFieldRangeRow(p, k, width, &tlo, &thi);
    p += stride;
  }
  vsFieldRangeFold16(lo, hi, &tlo, &thi);
  *lowest = tlo;
  *highest = thi;
}
#else
typedef int vs_fieldkernels_sse2_unused;
#endif

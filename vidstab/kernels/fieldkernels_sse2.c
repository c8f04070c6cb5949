/*
 * SSE2 field kernels: PSADBW sums the absolute differences of 16 bytes into two 64-bit lanes in
 * one instruction, so nothing is widened and nothing saturates; PMINUB/PMAXUB find the range.
 * Compiled with -msse2.
 */
#include "fieldkernels.h"

#if defined(__x86_64__) || defined(__i386__)
#include <emmintrin.h>

static inline unsigned int row_tail_sad(const uint8_t* a, const uint8_t* b, int from, int width) {
  unsigned int s = 0;
  for (int k = from; k < width; k++) {
    int d = (int)a[k] - (int)b[k];
    s += (unsigned int)(d < 0 ? -d : d);
  }
  return s;
}

static inline __m128i sad16(const uint8_t* a, const uint8_t* b) {
  return _mm_sad_epu8(_mm_loadu_si128((const __m128i*)a), _mm_loadu_si128((const __m128i*)b));
}

unsigned int vsFieldSad_sse2(const uint8_t* a, int stride_a, const uint8_t* b, int stride_b,
                             int width, int rows, unsigned int threshold) {
  unsigned int sum = 0;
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
      if (k < w16) {
        acc0 = _mm_add_epi64(acc0, sad16(a + k, b + k));
        k += 16;
      }
      if (k < width) tail += row_tail_sad(a, b, k, width);
      a += stride_a;
      b += stride_b;
    }
    acc0 = _mm_add_epi64(acc0, acc1);
    acc0 = _mm_add_epi64(acc0, _mm_unpackhi_epi64(acc0, acc0));
    sum += (unsigned int)_mm_cvtsi128_si32(acc0) + tail;
    if (sum > threshold) break;
  }
  return sum;
}

void vsFieldRange_sse2(const uint8_t* p, int stride, int width, int rows, uint8_t* lowest,
                       uint8_t* highest) {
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
    for (; k < width; k++) {
      if (p[k] < tlo) tlo = p[k];
      if (p[k] > thi) thi = p[k];
    }
    p += stride;
  }
  lo = _mm_min_epu8(lo, _mm_srli_si128(lo, 8));
  lo = _mm_min_epu8(lo, _mm_srli_si128(lo, 4));
  lo = _mm_min_epu8(lo, _mm_srli_si128(lo, 2));
  lo = _mm_min_epu8(lo, _mm_srli_si128(lo, 1));
  hi = _mm_max_epu8(hi, _mm_srli_si128(hi, 8));
  hi = _mm_max_epu8(hi, _mm_srli_si128(hi, 4));
  hi = _mm_max_epu8(hi, _mm_srli_si128(hi, 2));
  hi = _mm_max_epu8(hi, _mm_srli_si128(hi, 1));
  uint8_t vlo = (uint8_t)_mm_cvtsi128_si32(lo), vhi = (uint8_t)_mm_cvtsi128_si32(hi);
  *lowest = vlo < tlo ? vlo : tlo;
  *highest = vhi > thi ? vhi : thi;
}
#else
typedef int vs_fieldkernels_sse2_unused;
#endif

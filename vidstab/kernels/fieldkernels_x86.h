/* What the SSE2 and AVX2 field kernels share: the range of a register's 16 bytes. */
#ifndef VS_FIELDKERNELS_X86_H
#define VS_FIELDKERNELS_X86_H

#include <emmintrin.h>
#include <stdint.h>

/* Folds the smallest of `lo`'s bytes and the largest of `hi`'s into *lowest and *highest. */
static inline void vsFieldRangeFold16(__m128i lo, __m128i hi, uint8_t* lowest, uint8_t* highest) {
  lo = _mm_min_epu8(lo, _mm_srli_si128(lo, 8));
  lo = _mm_min_epu8(lo, _mm_srli_si128(lo, 4));
  lo = _mm_min_epu8(lo, _mm_srli_si128(lo, 2));
  lo = _mm_min_epu8(lo, _mm_srli_si128(lo, 1));
  hi = _mm_max_epu8(hi, _mm_srli_si128(hi, 8));
  hi = _mm_max_epu8(hi, _mm_srli_si128(hi, 4));
  hi = _mm_max_epu8(hi, _mm_srli_si128(hi, 2));
  hi = _mm_max_epu8(hi, _mm_srli_si128(hi, 1));
  uint8_t vlo = (uint8_t)_mm_cvtsi128_si32(lo), vhi = (uint8_t)_mm_cvtsi128_si32(hi);
  if (vlo < *lowest) *lowest = vlo;
  if (vhi > *highest) *highest = vhi;
}

#endif

/*
 * AVX2 field kernels: VPSADBW over 32 bytes at a time (a 16-byte-wide field puts two rows in one
 * register), VPMINUB/VPMAXUB for the range. Compiled with -mavx2; only called after the dispatch
 * has seen AVX2 and the operating system's support for its registers.
 */
#include "fieldkernels.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>

#include "fieldkernels_x86.h"

static inline __m128i lanes128(__m256i v) {
  return _mm_add_epi64(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
}

static inline unsigned int low_lanes_total(__m128i v) {
  return (unsigned int)_mm_cvtsi128_si32(_mm_add_epi64(v, _mm_unpackhi_epi64(v, v)));
}

static inline __m256i sad32(const uint8_t* a, const uint8_t* b) {
  return _mm256_sad_epu8(_mm256_loadu_si256((const __m256i*)a), _mm256_loadu_si256((const __m256i*)b));
}

/* Two 16-byte rows in one register. */
static inline __m256i sad_two_rows16(const uint8_t* a, int stride_a, const uint8_t* b, int stride_b) {
  __m256i va = _mm256_inserti128_si256(_mm256_castsi128_si256(_mm_loadu_si128((const __m128i*)a)),
                                       _mm_loadu_si128((const __m128i*)(a + stride_a)), 1);
  __m256i vb = _mm256_inserti128_si256(_mm256_castsi128_si256(_mm_loadu_si128((const __m128i*)b)),
                                       _mm_loadu_si128((const __m128i*)(b + stride_b)), 1);
  return _mm256_sad_epu8(va, vb);
}

/* A field 16 bytes wide: rows r and r + 1 in one register. */
static unsigned int sad_width16(const uint8_t* a, int stride_a, const uint8_t* b, int stride_b,
                                int rows, unsigned int threshold) {
  const int group = vsFieldSadGroup(16);
  unsigned int sum = 0;
  int r = 0;
  while (r + 1 < rows) {
    const int end = r + group < rows ? r + group : rows;
    __m256i acc = _mm256_setzero_si256();
    for (; r + 1 < end; r += 2) {
      acc = _mm256_add_epi64(acc, sad_two_rows16(a, stride_a, b, stride_b));
      a += 2 * stride_a;
      b += 2 * stride_b;
    }
    sum += low_lanes_total(lanes128(acc));
    if (sum > threshold) return sum;
  }
  if (r < rows)
    sum += low_lanes_total(
        _mm_sad_epu8(_mm_loadu_si128((const __m128i*)a), _mm_loadu_si128((const __m128i*)b)));
  return sum;
}

/* A field 32 bytes wide: one register a row. */
static unsigned int sad_width32(const uint8_t* a, int stride_a, const uint8_t* b, int stride_b,
                                int rows, unsigned int threshold) {
  const int group = vsFieldSadGroup(32);
  unsigned int sum = 0;
  for (int r = 0; r < rows;) {
    const int end = r + group < rows ? r + group : rows;
    __m256i acc0 = _mm256_setzero_si256(), acc1 = _mm256_setzero_si256();
    for (; r + 1 < end; r += 2) {
      acc0 = _mm256_add_epi64(acc0, sad32(a, b));
      acc1 = _mm256_add_epi64(acc1, sad32(a + stride_a, b + stride_b));
      a += 2 * stride_a;
      b += 2 * stride_b;
    }
    if (r < end) {
      acc0 = _mm256_add_epi64(acc0, sad32(a, b));
      a += stride_a;
      b += stride_b;
      r++;
    }
    sum += low_lanes_total(lanes128(_mm256_add_epi64(acc0, acc1)));
    if (sum > threshold) break;
  }
  return sum;
}

unsigned int vsFieldSad_avx2(const uint8_t* a, int stride_a, const uint8_t* b, int stride_b,
                             int width, int rows, unsigned int threshold) {
  if (width == 16) return sad_width16(a, stride_a, b, stride_b, rows, threshold);
  if (width == 32) return sad_width32(a, stride_a, b, stride_b, rows, threshold);
  unsigned int sum = 0;
  const int w64 = width & ~63, w32 = width & ~31, w16 = width & ~15, group = vsFieldSadGroup(width);
  for (int r = 0; r < rows;) {
    const int end = r + group < rows ? r + group : rows;
    __m256i acc0 = _mm256_setzero_si256(), acc1 = _mm256_setzero_si256();
    __m128i acc16 = _mm_setzero_si128();
    unsigned int tail = 0;
    for (; r < end; r++) {
      int k = 0;
      for (; k < w64; k += 64) {
        acc0 = _mm256_add_epi64(acc0, sad32(a + k, b + k));
        acc1 = _mm256_add_epi64(acc1, sad32(a + k + 32, b + k + 32));
      }
      if (k < w32) {
        acc0 = _mm256_add_epi64(acc0, sad32(a + k, b + k));
        k += 32;
      }
      if (k < w16) {
        acc16 = _mm_add_epi64(acc16, _mm_sad_epu8(_mm_loadu_si128((const __m128i*)(a + k)),
                                                  _mm_loadu_si128((const __m128i*)(b + k))));
        k += 16;
      }
      if (k < width) tail += vsFieldSadRow(a, b, k, width);
      a += stride_a;
      b += stride_b;
    }
    sum += low_lanes_total(_mm_add_epi64(lanes128(_mm256_add_epi64(acc0, acc1)), acc16)) + tail;
    if (sum > threshold) break;
  }
  return sum;
}

/* Rows 2k and 2k + 1 of a 16-byte-wide field, the first in the low half. */
static inline __m256i rows16(const uint8_t* p, int stride, int k) {
  return _mm256_inserti128_si256(
      _mm256_castsi128_si256(_mm_loadu_si128((const __m128i*)(p + 2 * k * stride))),
      _mm_loadu_si128((const __m128i*)(p + (2 * k + 1) * stride)), 1);
}

/* The search over offsets of a 16 x 16 field: the field of `a` stays in eight registers and only
 * `b` is read at each offset. The first eight rows are summed and looked at, as the comparison
 * looks after its first group, then the rest; an offset is kept only when its full sum is below
 * the best so far, so every choice is the comparison's. */
static int search16x16(const uint8_t* a, int stride_a, const uint8_t* b, int stride_b,
                       const ptrdiff_t* offsets, int count, unsigned int* best) {
  const __m256i a0 = rows16(a, stride_a, 0), a1 = rows16(a, stride_a, 1), a2 = rows16(a, stride_a, 2),
                a3 = rows16(a, stride_a, 3), a4 = rows16(a, stride_a, 4), a5 = rows16(a, stride_a, 5),
                a6 = rows16(a, stride_a, 6), a7 = rows16(a, stride_a, 7);
  int found = -1;
  unsigned int least = *best;
  for (int k = 0; k < count; k++) {
    const uint8_t* p = b + offsets[k];
    __m256i s = _mm256_add_epi64(
        _mm256_add_epi64(_mm256_sad_epu8(a0, rows16(p, stride_b, 0)), _mm256_sad_epu8(a1, rows16(p, stride_b, 1))),
        _mm256_add_epi64(_mm256_sad_epu8(a2, rows16(p, stride_b, 2)), _mm256_sad_epu8(a3, rows16(p, stride_b, 3))));
    unsigned int sum = low_lanes_total(lanes128(s));
    if (sum > least) continue;
    s = _mm256_add_epi64(
        _mm256_add_epi64(_mm256_sad_epu8(a4, rows16(p, stride_b, 4)), _mm256_sad_epu8(a5, rows16(p, stride_b, 5))),
        _mm256_add_epi64(_mm256_sad_epu8(a6, rows16(p, stride_b, 6)), _mm256_sad_epu8(a7, rows16(p, stride_b, 7))));
    sum += low_lanes_total(lanes128(s));
    if (sum < least) {
      least = sum;
      found = k;
    }
  }
  *best = least;
  return found;
}

int vsFieldSearch_avx2(const uint8_t* a, int stride_a, const uint8_t* b, int stride_b, int width,
                       int rows, const ptrdiff_t* offsets, int count, unsigned int* best) {
  if (width == 16 && rows == 16) return search16x16(a, stride_a, b, stride_b, offsets, count, best);
  return vsFieldSearchBySad(vsFieldSad_avx2, a, stride_a, b, stride_b, width, rows, offsets, count,
                            best);
}

void vsFieldRange_avx2(const uint8_t* p, int stride, int width, int rows, uint8_t* lowest,
                       uint8_t* highest) {
  __m256i lo = _mm256_set1_epi8((char)0xFF), hi = _mm256_setzero_si256();
  __m128i lo16 = _mm_set1_epi8((char)0xFF), hi16 = _mm_setzero_si128();
  uint8_t tlo = 255, thi = 0;
  const int w32 = width & ~31, w16 = width & ~15;
  for (int r = 0; r < rows; r++) {
    int k = 0;
    for (; k < w32; k += 32) {
      __m256i v = _mm256_loadu_si256((const __m256i*)(p + k));
      lo = _mm256_min_epu8(lo, v);
      hi = _mm256_max_epu8(hi, v);
    }
    if (k < w16) {
      __m128i v = _mm_loadu_si128((const __m128i*)(p + k));
      lo16 = _mm_min_epu8(lo16, v);
      hi16 = _mm_max_epu8(hi16, v);
      k += 16;
    }
    vsFieldRangeRow(p, k, width, &tlo, &thi);
    p += stride;
  }
  lo16 = _mm_min_epu8(lo16, _mm_min_epu8(_mm256_castsi256_si128(lo), _mm256_extracti128_si256(lo, 1)));
  hi16 = _mm_max_epu8(hi16, _mm_max_epu8(_mm256_castsi256_si128(hi), _mm256_extracti128_si256(hi, 1)));
  vsFieldRangeFold16(lo16, hi16, &tlo, &thi);
  *lowest = tlo;
  *highest = thi;
}
#else
typedef int vs_fieldkernels_avx2_unused;
#endif

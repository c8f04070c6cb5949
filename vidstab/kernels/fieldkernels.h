/*
 * Field kernels of the motion search: the sum of absolute differences of a field against the
 * previous frame at one candidate offset, and the darkest and brightest value of a field (its
 * contrast). One function pointer per kernel, chosen once from the processor's features.
 *
 * A field is `rows` rows of `width` bytes; each row starts `stride` bytes after the one before.
 *
 * vsFieldSad: the sum over the field of |a - b|. It adds the field up a few rows at a time and
 * stops once the running sum exceeds `threshold`, returning that running sum. So it returns
 * exactly the full sum whenever the full sum is at or below the threshold, and a value above the
 * threshold otherwise (the C kernel looks after every row, the vector kernels after each group of
 * up to eight rows that fits in 256 bytes); the motion search keeps an offset only when its sum is below the
 * best so far, so every kernel makes the same choices.
 *
 * vsFieldSearch: the motion search's loop over candidate offsets for one field, as it would
 * call vsFieldSad at each in turn with the best sum so far as the threshold: `offsets` are byte
 * offsets into `b`, `*best` holds the best sum so far (the threshold of the first comparison) and
 * ends with the best sum found. Returns the index of the offset whose sum was the last to be
 * below every sum before it, or -1 when none was below the starting `*best`. A kernel may keep
 * the field of `a` in registers across the offsets.
 *
 * vsFieldRange: the smallest and largest byte of the field.
 */
#ifndef VS_FIELDKERNELS_H
#define VS_FIELDKERNELS_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef unsigned int (*vsFieldSadFunc)(const uint8_t* a, int stride_a, const uint8_t* b,
                                       int stride_b, int width, int rows, unsigned int threshold);
typedef int (*vsFieldSearchFunc)(const uint8_t* a, int stride_a, const uint8_t* b, int stride_b,
                                 int width, int rows, const ptrdiff_t* offsets, int count,
                                 unsigned int* best);
typedef void (*vsFieldRangeFunc)(const uint8_t* p, int stride, int width, int rows,
                                 uint8_t* lowest, uint8_t* highest);

/* Kernel levels, lowest first. NEON is the AArch64 level; SSE2 and AVX2 are the x86 levels. */
typedef enum { VS_KERNELS_C = 0, VS_KERNELS_SSE2, VS_KERNELS_AVX2, VS_KERNELS_NEON } vsKernelLevel;

typedef struct {
  const char* name;           /* "c", "sse2", "avx2", "neon" */
  vsFieldSadFunc sad;
  vsFieldSearchFunc search;
  vsFieldRangeFunc range;
} vsFieldKernels;

/* Rows the vector kernels add up between two looks at the threshold: as many as fit in 256
 * bytes, at most eight, at least one. */
static inline int vsFieldSadGroup(int width) {
  return width >= 128 ? 1 : width <= 32 ? 8 : 256 / width;
}

/* One row's sum from byte `from` on, and one row's range folded into *lowest and *highest: the
 * C kernels' steps, and the vector kernels' for the bytes past their last full vector. */
static inline unsigned int vsFieldSadRow(const uint8_t* a, const uint8_t* b, int from, int width) {
  unsigned int s = 0;
  for (int k = from; k < width; k++) {
    int d = (int)a[k] - (int)b[k];
    s += (unsigned int)(d < 0 ? -d : d);
  }
  return s;
}

static inline void vsFieldRangeRow(const uint8_t* p, int from, int width, uint8_t* lowest,
                                   uint8_t* highest) {
  for (int k = from; k < width; k++) {
    if (p[k] < *lowest) *lowest = p[k];
    if (p[k] > *highest) *highest = p[k];
  }
}

/* The search over offsets by calls of one level's comparison: the search loop itself. */
static inline int vsFieldSearchBySad(vsFieldSadFunc sad, const uint8_t* a, int stride_a,
                                     const uint8_t* b, int stride_b, int width, int rows,
                                     const ptrdiff_t* offsets, int count, unsigned int* best) {
  int found = -1;
  unsigned int least = *best;
  for (int k = 0; k < count; k++) {
    unsigned int sum = sad(a, stride_a, b + offsets[k], stride_b, width, rows, least);
    if (sum < least) {
      least = sum;
      found = k;
    }
  }
  *best = least;
  return found;
}

/* The kernels in use, set by vsFieldKernelsInit. */
extern vsFieldSadFunc vsFieldSad;
extern vsFieldSearchFunc vsFieldSearch;
extern vsFieldRangeFunc vsFieldRange;

/*
 * Chooses the kernels once (later calls return the first choice): the highest level this build
 * has and this processor runs, capped by the environment variable VL_VIDSTAB_SIMD ("c", "sse2",
 * "avx2" or "neon": use no level above it). Returns the level chosen.
 */
const vsFieldKernels* vsFieldKernelsInit(void);

/* The kernels of one level when this build has them and this processor runs them, else 0. */
const vsFieldKernels* vsFieldKernelsAt(vsKernelLevel level);

/* The highest level at or below `cap` that vsFieldKernelsAt offers. */
const vsFieldKernels* vsFieldKernelsBest(vsKernelLevel cap);

/* The level a VL_VIDSTAB_SIMD value names, or -1 when it names none. */
int vsFieldKernelsParseLevel(const char* text);

/* The kernels of each level (each defined only where that level is built). */
unsigned int vsFieldSad_c(const uint8_t* a, int stride_a, const uint8_t* b, int stride_b,
                          int width, int rows, unsigned int threshold);
int vsFieldSearch_c(const uint8_t* a, int stride_a, const uint8_t* b, int stride_b, int width,
                    int rows, const ptrdiff_t* offsets, int count, unsigned int* best);
void vsFieldRange_c(const uint8_t* p, int stride, int width, int rows, uint8_t* lowest,
                    uint8_t* highest);
#if defined(__x86_64__) || defined(__i386__)
unsigned int vsFieldSad_sse2(const uint8_t* a, int stride_a, const uint8_t* b, int stride_b,
                             int width, int rows, unsigned int threshold);
int vsFieldSearch_sse2(const uint8_t* a, int stride_a, const uint8_t* b, int stride_b, int width,
                       int rows, const ptrdiff_t* offsets, int count, unsigned int* best);
void vsFieldRange_sse2(const uint8_t* p, int stride, int width, int rows, uint8_t* lowest,
                       uint8_t* highest);
unsigned int vsFieldSad_avx2(const uint8_t* a, int stride_a, const uint8_t* b, int stride_b,
                             int width, int rows, unsigned int threshold);
int vsFieldSearch_avx2(const uint8_t* a, int stride_a, const uint8_t* b, int stride_b, int width,
                       int rows, const ptrdiff_t* offsets, int count, unsigned int* best);
void vsFieldRange_avx2(const uint8_t* p, int stride, int width, int rows, uint8_t* lowest,
                       uint8_t* highest);
#endif
#if defined(__aarch64__)
unsigned int vsFieldSad_neon(const uint8_t* a, int stride_a, const uint8_t* b, int stride_b,
                             int width, int rows, unsigned int threshold);
int vsFieldSearch_neon(const uint8_t* a, int stride_a, const uint8_t* b, int stride_b, int width,
                       int rows, const ptrdiff_t* offsets, int count, unsigned int* best);
void vsFieldRange_neon(const uint8_t* p, int stride, int width, int rows, uint8_t* lowest,
                       uint8_t* highest);
#endif

#ifdef __cplusplus
}
#endif

#endif /* VS_FIELDKERNELS_H */

/*
 * Chooses the field kernels once, from the processor's features: on x86 CPUID for SSE2 and AVX2
 * and XGETBV for the operating system's saving of the AVX registers; on AArch64 NEON is always
 * there. Compiled with the baseline flags only, so nothing here runs an instruction the
 * processor may lack. VL_VIDSTAB_SIMD caps the level (tests and benchmarks compare levels).
 */
#include "fieldkernels.h"

#include <pthread.h>
#include <stdlib.h>
#include <string.h>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

vsFieldSadFunc vsFieldSad = vsFieldSad_c;
vsFieldSearchFunc vsFieldSearch = vsFieldSearch_c;
vsFieldRangeFunc vsFieldRange = vsFieldRange_c;

static const vsFieldKernels kernels_c = {"c", vsFieldSad_c, vsFieldSearch_c, vsFieldRange_c};
#if defined(__x86_64__) || defined(__i386__)
static const vsFieldKernels kernels_sse2 = {"sse2", vsFieldSad_sse2, vsFieldSearch_sse2,
                                            vsFieldRange_sse2};
static const vsFieldKernels kernels_avx2 = {"avx2", vsFieldSad_avx2, vsFieldSearch_avx2,
                                            vsFieldRange_avx2};

static int cpu_has_sse2(void) {
  unsigned int a, b, c, d;
  if (!__get_cpuid(1, &a, &b, &c, &d)) return 0;
  return (d >> 26) & 1;
}

static int cpu_has_avx2(void) {
  unsigned int a, b, c, d;
  if (!__get_cpuid(1, &a, &b, &c, &d)) return 0;
  const unsigned int osxsave = 1u << 27, avx = 1u << 28;
  if ((c & (osxsave | avx)) != (osxsave | avx)) return 0;
  /* XGETBV(0): the operating system saves the XMM (bit 1) and YMM (bit 2) state. */
  unsigned int xcr0_lo, xcr0_hi;
  __asm__ volatile("xgetbv" : "=a"(xcr0_lo), "=d"(xcr0_hi) : "c"(0));
  (void)xcr0_hi;
  if ((xcr0_lo & 6u) != 6u) return 0;
  if (__get_cpuid_max(0, 0) < 7) return 0;
  __cpuid_count(7, 0, a, b, c, d);
  return (b >> 5) & 1;
}
#endif
#if defined(__aarch64__)
static const vsFieldKernels kernels_neon = {"neon", vsFieldSad_neon, vsFieldSearch_neon,
                                            vsFieldRange_neon};
#endif

const vsFieldKernels* vsFieldKernelsAt(vsKernelLevel level) {
  switch (level) {
    case VS_KERNELS_C:
      return &kernels_c;
#if defined(__x86_64__) || defined(__i386__)
    case VS_KERNELS_SSE2:
      return cpu_has_sse2() ? &kernels_sse2 : 0;
    case VS_KERNELS_AVX2:
      return cpu_has_avx2() ? &kernels_avx2 : 0;
#endif
#if defined(__aarch64__)
    case VS_KERNELS_NEON:
      return &kernels_neon;
#endif
    default:
      return 0;
  }
}

const vsFieldKernels* vsFieldKernelsBest(vsKernelLevel cap) {
  for (int level = cap; level > VS_KERNELS_C; level--) {
    const vsFieldKernels* k = vsFieldKernelsAt((vsKernelLevel)level);
    if (k) return k;
  }
  return &kernels_c;
}

int vsFieldKernelsParseLevel(const char* text) {
  static const char* const names[] = {"c", "sse2", "avx2", "neon"};
  if (!text) return -1;
  for (int i = 0; i < 4; i++)
    if (strcmp(text, names[i]) == 0) return i;
  return -1;
}

static const vsFieldKernels* chosen = &kernels_c;
static pthread_once_t chosen_once = PTHREAD_ONCE_INIT;

static void choose(void) {
  int cap = vsFieldKernelsParseLevel(getenv("VL_VIDSTAB_SIMD"));
  chosen = vsFieldKernelsBest(cap < 0 ? VS_KERNELS_NEON : (vsKernelLevel)cap);
  vsFieldSad = chosen->sad;
  vsFieldSearch = chosen->search;
  vsFieldRange = chosen->range;
}

const vsFieldKernels* vsFieldKernelsInit(void) {
  pthread_once(&chosen_once, choose);
  return chosen;
}

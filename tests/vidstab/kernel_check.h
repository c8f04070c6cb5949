/*
 * The field kernels of the project's vid.stab build checked against the library's own C code:
 * every kernel level this build has and this processor runs, over a table of field sizes,
 * positions, offsets and thresholds, and the search over a list of shifts against the library's
 * loop of comparisons; the threaded box blur against the serial one.
 * Plain C, so the same check runs natively and cross-compiled for AArch64 under qemu-user.
 */
#ifndef VL_TESTS_VIDSTAB_KERNEL_CHECK_H
#define VL_TESTS_VIDSTAB_KERNEL_CHECK_H

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
  int cases;          /* comparisons made */
  int failures;       /* comparisons that broke the rule */
  char levels[64];    /* the kernel levels checked, e.g. "c sse2 avx2" */
} VlKernelCheckCounts;

/* Runs the whole table; each broken rule is reported through `report` (one line, no newline). */
VlKernelCheckCounts vl_kernel_check(void (*report)(void* ctx, const char* line), void* ctx);

#ifdef __cplusplus
}
#endif

#endif

/* The kernel check as a program of its own (the AArch64 build runs it under qemu-user). */
#include <stdio.h>

#include "kernel_check.h"

static void print_line(void* ctx, const char* line) {
  (void)ctx;
  printf("FAILED: %s\n", line);
}

int main(void) {
  VlKernelCheckCounts counts = vl_kernel_check(print_line, 0);
  printf("levels: %s\n", counts.levels);
  printf("%d passed, %d failed\n", counts.cases - counts.failures, counts.failures);
  return counts.failures == 0 && counts.cases > 0 ? 0 : 1;
}

#!/usr/bin/env bash
# The NEON field kernels, checked where they run: the project's patched vid.stab sources and the
# kernel check built with Debian's AArch64 cross compiler (static, so no AArch64 libraries are
# needed at run time) and run under qemu-user. Both come from scripts/deps.
# Usage: tests/vidstab/aarch64.sh <patched vid.stab src folder> <work folder>
set -euo pipefail
src=$1
work=$2
here=$(cd "$(dirname "$0")" && pwd)
cc=aarch64-linux-gnu-gcc
command -v "$cc" >/dev/null || { echo "aarch64.sh: $cc is missing; scripts/deps installs gcc-aarch64-linux-gnu." >&2; exit 1; }
command -v qemu-aarch64 >/dev/null || { echo "aarch64.sh: qemu-aarch64 is missing; scripts/deps installs qemu-user." >&2; exit 1; }
[ -f "$src/fieldkernels_neon.c" ] || { echo "aarch64.sh: $src holds no patched vid.stab sources." >&2; exit 1; }
mkdir -p "$work"
# The library's own sources (the ORC file is unused), without OpenMP: the check is single-threaded
# but for the box blur, whose thread counts it compares, and serial results are its reference.
sources=(frameinfo transformtype libvidstab transform transformfixedpoint motiondetect
         motiondetect_opt serialize localmotion2transform boxblur vsvector
         fieldkernels_c fieldkernels_dispatch fieldkernels_neon)
files=()
for s in "${sources[@]}"; do files+=("$src/$s.c"); done
"$cc" -O2 -std=gnu99 -static -Wall -Wno-pointer-sign -Wno-unknown-pragmas -I "$src" "${files[@]}" \
  "$here/kernel_check.c" "$here/kernel_check_main.c" -lm -o "$work/kernel_check" 2>"$work/build.log" ||
  { cat "$work/build.log" >&2; exit 1; }
file_type=$(od -An -tx1 -j18 -N2 "$work/kernel_check" | tr -d ' ')
[ "$file_type" = "b700" ] || { echo "aarch64.sh: the check was not built for AArch64 (machine $file_type)." >&2; exit 1; }
out=$(qemu-aarch64 "$work/kernel_check")
echo "$out"
grep -q '^levels: c neon$' <<<"$out" || { echo "aarch64.sh: the NEON kernels were not checked." >&2; exit 1; }

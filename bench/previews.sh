#!/usr/bin/env bash
# Preview benchmarks: peak resident memory and wall time of the reversed 10 s 1080p "full"
# preview in 86-frame chunks against the one-pass command (farm-bench, runs in turn, ratio pair
# by pair), then the in-process costs (proxy encode against plain FFmpeg, cache hits among 1,000
# previews, key derivation, resident memory around 200 prefetch targets).
# Usage: bench/previews.sh [build-dir]   (RUNS=n, default 3)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
stage=$build/stage/Velloran.app/Contents/MacOS
bench=$build/bench_preview_bench
[ -x "$bench" ] && [ -x "$stage/vl-render" ] || { echo "build first: $bench or $stage is missing" >&2; exit 1; }
command -v farm-bench >/dev/null || { echo "farm-bench is needed" >&2; exit 1; }
runs=${RUNS:-3}
work=$(mktemp -d "${TMPDIR:-/tmp}/vl-bench-previews.XXXXXX")
trap 'rm -rf "$work"' EXIT

clip1080=$work/clip-1080-2997-10s.mp4
"$stage/vl-render" -y -hide_banner -loglevel error -f lavfi -i "testsrc2=s=1920x1080:r=30000/1001:d=10" \
  -c:v libx264 -preset ultrafast -pix_fmt yuv420p "$clip1080"
clip=$work/clip-320x240-4s.mp4
"$stage/vl-render" -y -hide_banner -loglevel error -f lavfi -i "testsrc2=s=320x240:r=25:d=4" \
  -f lavfi -i "sine=frequency=440:sample_rate=48000:duration=4" -c:v libx264 -preset ultrafast -pix_fmt yuv420p \
  -c:a aac -shortest "$clip"

echo "== reversed 10 s 1080p full: chunked (A) against one-pass (B)"
farm-bench -n "$runs" --timeout 900 --vs "$bench reverse-onepass $stage $clip1080 $work/onepass" \
  -- "$bench" reverse-chunked "$stage" "$clip1080" "$work/chunked"

frames() {
  "$stage/vl-probe" -v error -count_frames -select_streams v:0 -show_entries stream=nb_read_frames -of csv=p=0 "$1"
}
echo "frames in the reversed preview: chunked $(frames "$work/chunked/bench.partial.mp4"), one-pass $(frames "$work/onepass/bench.partial.mp4") (the window holds 300)"

echo "== in-process costs"
"$bench" costs "$stage" "$clip" "$work"

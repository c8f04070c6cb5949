#!/usr/bin/env bash
# Cold-cache analysis of the engine against plain FFmpeg running the same combined decode
# graph (analysis filter branch and grey-frame branch) to null outputs, on a generated 20 s
# 1080p25 clip. Reports wall-clock and CPU seconds (CPU is the steadier figure on a busy
# machine) and checks that a warm-cache rerun does not decode.
# Usage: bench/measure_combined.sh [build-dir]   (RUNS=n, default 3)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
stage=$build/stage/Velloran.app/Contents/MacOS
[ -x "$stage/velloran" ] || { echo "build first: $stage/velloran is missing" >&2; exit 1; }
command -v bc >/dev/null || { echo "bc is needed" >&2; exit 1; }
work=$(mktemp -d "${TMPDIR:-/tmp}/vl-bench-measure.XXXXXX")
trap 'rm -rf "$work"' EXIT
clip=$work/bench-1080p25.mp4

# 20 s of 1080p25: a textured still moved by crop expressions, light temporal grain.
"$stage/vl-render" -hide_banner -loglevel error -y -f lavfi -i \
  "color=gray:s=400x230,noise=alls=100:allf=u,scale=2400:1380:flags=bicubic,loop=loop=-1:size=1,crop=1920:1080:'200+120*sin(n/9)*gt(mod(n\,150)\,60)':'120+60*sin(n/7)',noise=alls=3:allf=t,fps=25" \
  -frames:v 500 -c:v libx264 -preset veryfast -crf 18 -pix_fmt yuv420p "$clip"

# Runs a command under /usr/bin/time; prints "wall cpu".
timed() {
  /usr/bin/time -f '%e %U %S' -o "$work/time" "$@" >"$work/stdout"
  awk '{ printf "%s %.2f\n", $1, $2 + $3 }' "$work/time"
}
min() { if [ -z "$1" ] || (( $(echo "$2 < $1" | bc) )); then echo "$2"; else echo "$1"; fi; }

graph="[0:v]split[a][b];[a]fps=25,scale=1280:-2,vidstabdetect=shakiness=5:accuracy=15:result='$work/plain.trf'[o];[b]fps=25,scale=384:216:flags=area,format=gray[g]"
engine_env=(env FFMPEG="$stage/vl-analysis" FFPROBE="$stage/vl-probe" VELLORAN_CACHE_DIR="$work/cache")
ew=; ec=; aw=; pw=; pc=
for i in $(seq "${RUNS:-3}"); do
  rm -rf "$work/cache" "$work/out"
  read -r w c < <(timed "${engine_env[@]}" "$stage/velloran" --engine-child --json --dry-run --out "$work/out" "$clip")
  a=$(grep -o '"analysisMs":[0-9.]*' "$work/stdout" | head -1 | cut -d: -f2)
  a=$(echo "${a:-0} / 1000" | bc -l)
  ls "$work/cache"/*.vlm >/dev/null 2>&1 || { echo "engine wrote no analysis cache" >&2; exit 1; }
  read -r p q < <(timed "$stage/vl-analysis" -hide_banner -loglevel error -y -autorotate 1 -i "$clip" \
    -filter_complex "$graph" -map '[o]' -an -f null - -map '[g]' -an -f rawvideo -)
  printf 'run %d: engine %.2fs wall %.2fs cpu (analysis %.2fs)  plain ffmpeg %.2fs wall %.2fs cpu\n' \
    "$i" "$w" "$c" "$a" "$p" "$q"
  ew=$(min "$ew" "$w"); ec=$(min "$ec" "$c"); aw=$(min "$aw" "$a"); pw=$(min "$pw" "$p"); pc=$(min "$pc" "$q")
done

# Warm cache: the second-check data comes from the cache; the decoder never runs.
printf '#!/bin/sh\necho "$*" >> "%s/calls"\nexec "%s" "$@"\n' "$work" "$stage/vl-analysis" >"$work/logging-ffmpeg"
chmod +x "$work/logging-ffmpeg"
read -r warm _ < <(timed env FFMPEG="$work/logging-ffmpeg" FFPROBE="$stage/vl-probe" VELLORAN_CACHE_DIR="$work/cache" \
  "$stage/velloran" --engine-child --json --dry-run --out "$work/out" "$clip")
grep -q '"stage":"cache-hit"' "$work/stdout" || { echo "warm run reported no cache hit" >&2; exit 1; }
decodes=$(grep -c -- ' -i ' "$work/calls" || true)

printf 'best of %s: engine %.2fs wall / %.2fs cpu (analysis %.2fs); plain ffmpeg %.2fs wall / %.2fs cpu\n' \
  "${RUNS:-3}" "$ew" "$ec" "$aw" "$pw" "$pc"
printf 'ratios: analysis/plain wall %.3f; engine/plain wall %.3f; engine/plain cpu %.3f (target <= 1.15)\n' \
  "$(echo "$aw / $pw" | bc -l)" "$(echo "$ew / $pw" | bc -l)" "$(echo "$ec / $pc" | bc -l)"
printf 'warm-cache engine run: %.2fs, decoder runs: %s\n' "$warm" "$decodes"

#!/usr/bin/env bash
# Cold-cache analysis of the engine against plain FFmpeg running the same combined decode
# graph (analysis filter branch and grey-frame branch) to null outputs.
# Usage: bench/measure_combined.sh [build-dir]   (default: build)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
stage=$build/stage/Velloran.app/Contents/MacOS
[ -x "$stage/velloran" ] || { echo "build first: $stage/velloran is missing" >&2; exit 1; }
work=$(mktemp -d "${TMPDIR:-/tmp}/vl-bench-measure.XXXXXX")
trap 'rm -rf "$work"' EXIT
clip=$work/bench-1080p25.mp4

# 20 s of 1080p25: a textured still moved by crop expressions (shake with steady stretches).
"$stage/vl-render" -hide_banner -loglevel error -y -f lavfi -i \
  "color=gray:s=400x230,noise=alls=100:allf=u,scale=2400:1380:flags=bicubic,loop=loop=-1:size=1,crop=1920:1080:'200+120*sin(n/9)*gt(mod(n\,150)\,60)':'120+60*sin(n/7)',noise=alls=3:allf=t,fps=25" \
  -frames:v 500 -c:v libx264 -preset veryfast -crf 18 -pix_fmt yuv420p "$clip"

now() { date +%s.%N; }
runs=${RUNS:-3}
engine_best=; plain_best=
for i in $(seq "$runs"); do
  rm -rf "$work/cache" "$work/out"
  t0=$(now)
  FFMPEG=$stage/vl-analysis FFPROBE=$stage/vl-probe VELLORAN_CACHE_DIR=$work/cache \
    "$stage/velloran" --engine-child --json --dry-run --out "$work/out" "$clip" >"$work/engine.out"
  t1=$(now)
  e=$(echo "$t1 - $t0" | bc)
  # The analysis itself (second-check load: the combined decode and the result parse).
  a=$(grep -o '"analysisMs":[0-9.]*' "$work/engine.out" | head -1 | cut -d: -f2)
  a=$(echo "${a:-0} / 1000" | bc -l)
  [ -n "$(ls "$work/cache"/*.vlm 2>/dev/null)" ] || { echo "engine wrote no analysis cache" >&2; exit 1; }

  # The same graph the engine runs: analysis branch at 1280 wide, grey 384x216 frames.
  graph="[0:v]split[a][b];[a]fps=25,scale=1280:-2,vidstabdetect=shakiness=5:accuracy=15:result='$work/plain.trf'[o];[b]fps=25,scale=384:216:flags=area,format=gray[g]"
  t0=$(now)
  "$stage/vl-analysis" -hide_banner -loglevel error -y -autorotate 1 -i "$clip" -filter_complex "$graph" \
    -map '[o]' -an -f null - -map '[g]' -an -f rawvideo - >/dev/null
  t1=$(now)
  p=$(echo "$t1 - $t0" | bc)
  printf 'run %d: engine %.2fs (analysis %.2fs)  plain ffmpeg %.2fs\n' "$i" "$e" "$a" "$p"
  if [ -z "$engine_best" ] || (( $(echo "$e < $engine_best" | bc) )); then engine_best=$e; fi
  if [ -z "${analysis_best:-}" ] || (( $(echo "$a < $analysis_best" | bc) )); then analysis_best=$a; fi
  if [ -z "$plain_best" ] || (( $(echo "$p < $plain_best" | bc) )); then plain_best=$p; fi
done

# Warm cache: the decoder must not run at all.
t0=$(now)
FFMPEG=$stage/vl-analysis FFPROBE=$stage/vl-probe VELLORAN_CACHE_DIR=$work/cache \
  "$stage/velloran" --engine-child --json --dry-run --out "$work/out" "$clip" | grep -q '"stage":"cache-hit"'
t1=$(now)
printf 'best: analysis %.2fs  whole engine run %.2fs  plain ffmpeg %.2fs\n' \
  "$analysis_best" "$engine_best" "$plain_best"
printf 'ratio analysis/plain %.3f  whole-run/plain %.3f (target <= 1.15)\n' \
  "$(echo "$analysis_best / $plain_best" | bc -l)" "$(echo "$engine_best / $plain_best" | bc -l)"
printf 'warm-cache engine run: %.2fs\n' "$(echo "$t1 - $t0" | bc)"

#!/usr/bin/env bash
# Cold-cache analysis of the engine against plain FFmpeg running the same combined decode
# graph (analysis filter branch and grey-frame branch) to null outputs, on generated 20 s
# 1080p25 clips. Each figure is the median of alternating pairs (engine first, then FFmpeg
# first, and so on). Like for like first, both sides with OMP_WAIT_POLICY=PASSIVE (the analysis
# filter's OpenMP threads sleep while they wait, as the engine has its children do):
#   1. one engine against one FFmpeg run: wall-clock and CPU-seconds ratios;
#   2. three engines started together on three different clips against the same three graphs
#      run together in FFmpeg: wall-clock ratio.
# Every decoded frame of these clips differs from the one before, as in camera footage. A clip
# whose decode repeats a frame takes another road: its shake readings are not kept and each
# moment's stretch is decoded and measured once more after the analysis, work the plain graph
# does not do. That road is timed on its own clip (3.), against the same plain graph.
# Then the same against FFmpeg run with its waits as given (no OMP_WAIT_POLICY: its OpenMP
# threads spin while they wait, which on a loaded machine slows it and favours the engine).
# The bundle's own vid.stab (the project's field kernels) against the system's ffmpeg with
# Debian's library, both with passive waits:
#   4. the detection graph alone (the analysis branch): bundle's vl-analysis / system ffmpeg;
#   5. the engine's cold analysis / the same combined graph in the system's ffmpeg.
# Also checks that a warm-cache rerun does not decode. Prints the core count and the load
# average, since other work on the machine moves every figure.
# With THREADS=1 it measures only the analysis filter's thread count instead: 1, 4 and 8 engines
# started together on as many clips, each engine's filter with its default thread count (the
# library's share of all cores, four fifths of them) against as many threads as there are cores
# per engine (OMP_NUM_THREADS set so that the library's share comes out at that count).
# Usage: bench/measure_combined.sh [build-dir]   (RUNS=n pairs, default 3; WIDTH=1920 or 1280,
# the analysis width, default 1920 as the app gives its engines; THREADS=1; GIVEN=0 leaves out
# the runs with the waits as given, which with spinning threads on a loaded machine take long)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
stage=$build/stage/Velloran.app/Contents/MacOS
runs=${RUNS:-3}
width=${WIDTH:-1920}
case $width in 1920) scale="" ;; 1280) scale=",scale=1280:-2" ;; *) echo "WIDTH must be 1920 or 1280" >&2; exit 1 ;; esac
system_ffmpeg=/usr/bin/ffmpeg
[ -x "$system_ffmpeg" ] || { echo "the system's ffmpeg ($system_ffmpeg) is missing" >&2; exit 1; }
[ -x "$stage/velloran" ] || { echo "build first: $stage/velloran is missing" >&2; exit 1; }
work=$(mktemp -d "${TMPDIR:-/tmp}/vl-bench-measure.XXXXXX")
trap 'rm -rf "$work"' EXIT

# 20 s of 1080p25: a textured still moved by crop expressions, light temporal grain. The three
# clips differ in texture and path. The grain alone does not survive the encoder everywhere
# (where the still stands, two decoded frames can come out alike), so a small square crossing
# the bottom edge makes every frame its own. Clip "r" is clip 0 without the square: its decode
# repeats a frame.
make_clip() {  # index [marker]
  local i=$1 marker=${2:-1} still
  still="color=gray:s=400x230,noise=alls=100:allf=u:all_seed=$((7 + i)),scale=2400:1380:flags=bicubic,loop=loop=-1:size=1,crop=1920:1080:'200+120*sin(n/(9+$i))*gt(mod(n\,150)\,60)':'120+60*sin(n/(7+$i))',noise=alls=3:allf=t"
  local graph="$still,fps=25" name=bench-$i.mp4
  if (( marker )); then
    graph="$still[m];color=white:s=16x16[b];[m][b]overlay=x='mod(n*7\,1900)':y=1040:shortest=1,fps=25[out0]"
  else
    name=bench-r.mp4
  fi
  "$stage/vl-render" -hide_banner -loglevel error -y -f lavfi -i "$graph" \
    -frames:v 500 -c:v libx264 -preset veryfast -crf 18 -pix_fmt yuv420p "$work/$name"
}
if [ "${THREADS:-0}" = 1 ]; then
  for i in 0 1 2 3 4 5 6 7; do make_clip "$i" & done
else
  for i in 0 1 2; do make_clip "$i" & done
  make_clip 0 0 &
fi
wait

# "wall cpu" of a command run under /usr/bin/time (its output goes to $work/stdout.<tag>).
timed() {  # tag command...
  local tag=$1
  shift
  /usr/bin/time -f '%e %U %S' -o "$work/time.$tag" "$@" >"$work/stdout.$tag"
  awk '{ printf "%s %.2f\n", $1, $2 + $3 }' "$work/time.$tag"
}
median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", a / b }'; }


detector() {  # result path: the engine's analysis filter at its accuracy
  echo "fps=25$scale,vidstabdetect=shakiness=5:accuracy=15:result='$1'"
}
graph() {  # index
  echo "[0:v]split[a][b];[a]$(detector "$work/plain-$1.trf")[o];[b]fps=25,scale=384:216:flags=area,format=gray[g]"
}
engine() {  # index
  rm -rf "$work/cache-$1" "$work/out-$1"
  env FFMPEG="$stage/vl-analysis" FFPROBE="$stage/vl-probe" VELLORAN_CACHE_DIR="$work/cache-$1" \
    "$stage/velloran" --engine-child --json --dry-run --analysis-width "$width" --out "$work/out-$1" "$work/bench-$1.mp4"
}
plain() {  # index [program]
  "${2:-$stage/vl-analysis}" -hide_banner -loglevel error -y -autorotate 1 -i "$work/bench-$1.mp4" \
    -filter_complex "$(graph "$1")" -map '[o]' -an -f null - -map '[g]' -an -f rawvideo -
}
plain_system() { plain "$1" "$system_ffmpeg"; }
detect() {  # index [program]
  "${2:-$stage/vl-analysis}" -hide_banner -loglevel error -y -autorotate 1 -i "$work/bench-$1.mp4" \
    -vf "$(detector "$work/detect-$1.trf")" -an -f null -
}
detect_system() { detect "$1" "$system_ffmpeg"; }
three() {  # engine|plain
  "$1" 0 >"$work/three.0" & "$1" 1 >"$work/three.1" & "$1" 2 >"$work/three.2" &
  wait
}
export -f engine plain plain_system detect detect_system three graph detector
export stage work width scale system_ffmpeg

# One alternating pair: "wall-a cpu-a wall-b cpu-b"; the second command runs first in even pairs.
pair() {  # index command-a command-b
  local a b
  if (( $1 % 2 )); then
    a=$(timed a bash -c "$2"); b=$(timed b bash -c "$3")
  else
    b=$(timed b bash -c "$3"); a=$(timed a bash -c "$2")
  fi
  echo "$a $b"
}
passive='export OMP_WAIT_POLICY=PASSIVE;'

# The engine says when a decode repeated frames; the figures of the clips with distinct frames
# must not have come from that road, nor the figure of clip "r" from the other.
repeat_note='the decoder repeated'
common_road() {  # engine output...
  if grep -l "$repeat_note" "$@" >&2; then echo "a clip with distinct frames took the repeated-frame road" >&2; exit 1; fi
}
given='unset OMP_WAIT_POLICY;'
med() { printf '%s\n' "$@" | median; }

if [ "${THREADS:-0}" = 1 ]; then
  cores=$(nproc)
  engines_at_once() {  # count: that many engines on clips 0.. at once
    local n=$1 i
    for ((i = 0; i < n; i++)); do engine "$i" >"$work/group.$i" & done
    wait
  }
  export -f engines_at_once
  echo "cores: $cores; analysis width $width; load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
  for n in 1 4 8; do
    per=$(( cores / n )); (( per >= 1 )) || per=1
    # The library uses four fifths of OMP_NUM_THREADS (at least one): this gives it `per`.
    omp=$(( (5 * per + 3) / 4 ))
    rw=(); rc=()
    for i in $(seq "$runs"); do
      read -r sw sc fw fc < <(pair "$i" "$passive engines_at_once $n" "$passive export OMP_NUM_THREADS=$omp; engines_at_once $n")
      common_road "$work"/group.*
      rw+=("$(ratio "$fw" "$sw")"); rc+=("$(ratio "$fc" "$sc")")
      printf '%d at once, run %d: default threads %.2fs wall %.2fs cpu  %d threads each %.2fs wall %.2fs cpu  load %s\n' \
        "$n" "$i" "$sw" "$sc" "$per" "$fw" "$fc" "$(cut -d' ' -f1 /proc/loadavg)"
    done
    printf '%d engines at once: %d threads each (cores per engine) / the default (%d each), medians of %s: wall %s, cpu %s\n' \
      "$n" "$per" "$(( cores * 4 / 5 ))" "$runs" "$(med "${rw[@]}")" "$(med "${rc[@]}")"
  done
  echo "cores: $cores; load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
  exit 0
fi

echo "cores: $(nproc); analysis width $width; load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
one=(); cpu=(); one_g=(); cpu_g=(); three_p=(); three_g=()
for i in $(seq "$runs"); do
  read -r ew ec pw pc < <(pair "$i" "$passive engine 0" "$passive plain 0")
  ls "$work/cache-0"/*.vlm >/dev/null 2>&1 || { echo "engine wrote no analysis cache" >&2; exit 1; }
  common_road "$work/stdout.a"
  gw=nan gc=nan
  (( ${GIVEN:-1} )) && read -r gw gc < <(timed g bash -c "$given plain 0")
  one+=("$(ratio "$ew" "$pw")"); cpu+=("$(ratio "$ec" "$pc")")
  one_g+=("$(ratio "$ew" "$gw")"); cpu_g+=("$(ratio "$ec" "$gc")")
  printf 'pair %d: engine %.2fs wall %.2fs cpu  ffmpeg passive waits %.2fs wall %.2fs cpu  (waits as given %.2fs wall %.2fs cpu)  load %s\n' \
    "$i" "$ew" "$ec" "$pw" "$pc" "$gw" "$gc" "$(cut -d' ' -f1 /proc/loadavg)"
done
for i in $(seq "$runs"); do
  read -r ew _ pw _ < <(pair "$i" "$passive three engine" "$passive three plain")
  gw=nan
  (( ${GIVEN:-1} )) && read -r gw _ < <(timed g bash -c "$given three plain")
  common_road "$work"/three.[012]
  three_p+=("$(ratio "$ew" "$pw")"); three_g+=("$(ratio "$ew" "$gw")")
  printf 'three at once %d: engines %.2fs wall  ffmpeg passive waits %.2fs wall  (waits as given %.2fs wall)  load %s\n' \
    "$i" "$ew" "$pw" "$gw" "$(cut -d' ' -f1 /proc/loadavg)"
done
repeat_p=(); repeat_c=()
for i in $(seq "$runs"); do
  read -r ew ec pw pc < <(pair "$i" "$passive engine r" "$passive plain r")
  grep -q "$repeat_note" "$work/stdout.a" || { echo "clip r did not take the repeated-frame road" >&2; exit 1; }
  repeat_p+=("$(ratio "$ew" "$pw")"); repeat_c+=("$(ratio "$ec" "$pc")")
  printf 'repeated frame %d: engine %.2fs wall %.2fs cpu  ffmpeg passive waits %.2fs wall %.2fs cpu  load %s\n' \
    "$i" "$ew" "$ec" "$pw" "$pc" "$(cut -d' ' -f1 /proc/loadavg)"
done

# The bundle's vid.stab against Debian's in the system's ffmpeg.
det_w=(); det_c=(); sys_w=(); sys_c=()
for i in $(seq "$runs"); do
  read -r dw dc sw sc < <(pair "$i" "$passive detect 0" "$passive detect_system 0")
  det_w+=("$(ratio "$dw" "$sw")"); det_c+=("$(ratio "$dc" "$sc")")
  printf 'detection graph %d: bundle %.2fs wall %.2fs cpu  system ffmpeg %.2fs wall %.2fs cpu  load %s\n' \
    "$i" "$dw" "$dc" "$sw" "$sc" "$(cut -d' ' -f1 /proc/loadavg)"
  read -r ew ec pw pc < <(pair "$i" "$passive engine 0" "$passive plain_system 0")
  common_road "$work/stdout.a"
  sys_w+=("$(ratio "$ew" "$pw")"); sys_c+=("$(ratio "$ec" "$pc")")
  printf 'engine / system graph %d: engine %.2fs wall %.2fs cpu  system ffmpeg graph %.2fs wall %.2fs cpu  load %s\n' \
    "$i" "$ew" "$ec" "$pw" "$pc" "$(cut -d' ' -f1 /proc/loadavg)"
done

# Warm cache: the second-check data comes from the cache; the decoder never runs.
printf '#!/bin/sh\necho "$*" >> "%s/calls"\nexec "%s" "$@"\n' "$work" "$stage/vl-analysis" >"$work/logging-ffmpeg"
chmod +x "$work/logging-ffmpeg"
read -r warm _ < <(timed w env FFMPEG="$work/logging-ffmpeg" FFPROBE="$stage/vl-probe" \
  VELLORAN_CACHE_DIR="$work/cache-0" "$stage/velloran" --engine-child --json --dry-run \
  --analysis-width "$width" --out "$work/out-0" "$work/bench-0.mp4")
grep -q '"stage":"cache-hit"' "$work/stdout.w" || { echo "warm run reported no cache hit" >&2; exit 1; }
decodes=$(grep -c -- ' -i ' "$work/calls" || true)

echo "like for like, both sides with passive OpenMP waits (medians of $runs pairs):"
printf '  one engine / one FFmpeg run of the same graph: wall %s (target <= 1.10), cpu %s (target <= 1.0)\n' \
  "$(med "${one[@]}")" "$(med "${cpu[@]}")"
printf '  three engines / the same three graphs in FFmpeg at once: wall %s (target <= 1.0)\n' \
  "$(med "${three_p[@]}")"
printf '  a clip whose decode repeats a frame (moments decoded again) / the same graph: wall %s, cpu %s\n' \
  "$(med "${repeat_p[@]}")" "$(med "${repeat_c[@]}")"
echo "against FFmpeg with its waits as given (spinning OpenMP threads; medians of $runs):"
printf '  one engine / one FFmpeg run: wall %s, cpu %s\n' "$(med "${one_g[@]}")" "$(med "${cpu_g[@]}")"
printf '  three engines / three FFmpeg runs at once: wall %s\n' "$(med "${three_g[@]}")"
echo "the bundle's vid.stab against the system's ffmpeg with Debian's library, passive waits (medians of $runs pairs):"
printf '  the detection graph alone, bundle / system: wall %s (target <= 0.70), cpu %s (target <= 0.60)\n' \
  "$(med "${det_w[@]}")" "$(med "${det_c[@]}")"
printf '  one engine / the same combined graph in the system ffmpeg: wall %s (target <= 0.80), cpu %s (target <= 0.75)\n' \
  "$(med "${sys_w[@]}")" "$(med "${sys_c[@]}")"
printf 'warm-cache engine run: %.2fs, decoder runs: %s\n' "$warm" "$decodes"
echo "cores: $(nproc); load average after: $(cut -d' ' -f1-3 /proc/loadavg)"

#!/usr/bin/env bash
# Start-up of the real window under Xvfb and the resident memory of the idle app.
#
# Each run starts `dbus-run-session -- xvfb-run -a -s "-screen 0 1920x1200x24" velloran` with a
# fresh HOME and stamps every standard-error line as it arrives. Reported, as the median of the
# runs: wall time from launch to "startup-native: page-finished=" and to "startup-timing:", the
# values those lines carry, the first paint after the window maps ("startup-native: window-mapped"
# to "startup-native: window-painted", the still of the shell drawn until the page has loaded), and VmRSS / VmHWM (/proc/<pid>/status) of the app and of the web
# processes it started, read 3 s after page-finished. The same launch with `true` in place of the
# app gives the share of the session bus and Xvfb. SIGTERM ends each run; its status must be 0.
# Usage: bench/app_startup.sh [build-dir]   (RUNS=n, default 5)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
exe=$build/stage/Velloran.app/Contents/MacOS/velloran
[ -x "$exe" ] || { echo "build first: $exe is missing" >&2; exit 1; }
for tool in dbus-run-session xvfb-run pgrep; do
  command -v "$tool" >/dev/null || { echo "$tool is needed (scripts/deps installs it)" >&2; exit 1; }
done
runs=${RUNS:-5}
work=$(mktemp -d "${TMPDIR:-/tmp}/vl-bench-startup.XXXXXX")
launcher=
cleanup() {
  # Only the app this script started, by its own process id; the session bus and Xvfb end with it.
  if [ -n "$launcher" ] && kill -0 "$launcher" 2>/dev/null; then
    local app
    app=$(app_pid "$launcher" || true)
    [ -n "$app" ] && kill -TERM "$app" 2>/dev/null || true
    wait "$launcher" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT
xvfb=(dbus-run-session -- xvfb-run -a -s "-screen 0 1920x1200x24")

now_ms() { local t=$EPOCHREALTIME; echo $(( ${t%.*} * 1000 + 10#${t#*.} / 1000 )); }

# Every process below $1, depth first.
descendants() {
  local child
  for child in $(pgrep -P "$1" || true); do
    echo "$child"
    descendants "$child"
  done
}

# The staged app among the launcher's descendants.
app_pid() {
  local pid
  for pid in $(descendants "$1"); do
    if [ "$(readlink "/proc/$pid/exe" 2>/dev/null)" = "$(readlink -f "$exe")" ]; then
      echo "$pid"
      return 0
    fi
  done
  return 1
}

# "rss hwm pss" in kB of one process (0 when it is gone).
memory_of() {
  local rss hwm pss
  rss=$(awk '/^VmRSS:/ { print $2 }' "/proc/$1/status" 2>/dev/null || true)
  hwm=$(awk '/^VmHWM:/ { print $2 }' "/proc/$1/status" 2>/dev/null || true)
  pss=$(awk '/^Pss:/ { print $2 }' "/proc/$1/smaps_rollup" 2>/dev/null || true)
  echo "${rss:-0} ${hwm:-0} ${pss:-0}"
}

median() { sort -n | awk '{ v[NR] = $1 } END { if (NR == 0) print "-"; else if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

# Waits until the stamped log has a line starting with $2 (after the stamp); prints the line.
wait_line() {
  local log=$1 prefix=$2 deadline=$(( $(now_ms) + 90000 ))
  while (( $(now_ms) < deadline )); do
    local hit
    hit=$(awk -v p="$prefix" 'index(substr($0, index($0, " ") + 1), p) == 1 { print; exit }' "$log")
    if [ -n "$hit" ]; then
      echo "$hit"
      return 0
    fi
    kill -0 "$launcher" 2>/dev/null || { echo "the app ended before \"$prefix\"" >&2; return 1; }
    sleep 0.01
  done
  echo "no \"$prefix\" line within 90 s" >&2
  return 1
}

# The harness alone: session bus and Xvfb around `true`.
for i in $(seq "$runs"); do
  t0=$(now_ms)
  HOME=$work "${xvfb[@]}" true >/dev/null 2>&1
  echo $(( $(now_ms) - t0 )) >>"$work/harness"
done

for i in $(seq "$runs"); do
  home=$work/home-$i
  mkdir -p "$home"
  log=$work/stderr-$i
  fifo=$work/fifo-$i
  mkfifo "$fifo"
  : >"$log"
  # Stamps each line with the wall-clock millisecond it arrived.
  ( while IFS= read -r line; do t=$EPOCHREALTIME; printf '%s %s\n' "$(( ${t%.*} * 1000 + 10#${t#*.} / 1000 ))" "$line"; done <"$fifo" >>"$log" ) &
  stamper=$!
  t0=$(now_ms)
  HOME=$home "${xvfb[@]}" "$exe" >/dev/null 2>"$fifo" &
  launcher=$!

  mapped=$(wait_line "$log" "startup-native: window-mapped")
  painted=$(wait_line "$log" "startup-native: window-painted")
  page=$(wait_line "$log" "startup-native: page-finished=")
  timing=$(wait_line "$log" "startup-timing:")
  page_at=${page%% *}
  timing_at=${timing%% *}
  mapped_at=${mapped%% *}
  echo $(( mapped_at - t0 )) >>"$work/to-map"
  echo $(( ${painted%% *} - mapped_at )) >>"$work/map-to-paint"
  echo $(( page_at - mapped_at )) >>"$work/map-to-page"
  echo $(( page_at - t0 )) >>"$work/to-page"
  echo $(( timing_at - t0 )) >>"$work/to-timing"
  echo "${page#* }" | sed -E 's/.*page-finished=([0-9]+)ms.*/\1/' >>"$work/page-value"
  read -r shell settings reopen first <<<"$(echo "${timing#* }" |
    sed -E 's/.*shell=([0-9]+) settings=([0-9]+) reopen=([0-9]+) first-rows=([0-9]+) ms.*/\1 \2 \3 \4/')"
  echo "$shell" >>"$work/shell"; echo "$settings" >>"$work/settings"
  echo "$reopen" >>"$work/reopen"; echo "$first" >>"$work/first-rows"
  grep -E '^[0-9]+ startup-native: panel=' "$log" | sed -E 's/.*setup=([0-9]+)ms process=([0-9]+)ms.*/\1 \2/' |
    { read -r s p; echo "$s" >>"$work/setup"; echo "$p" >>"$work/process"; }

  # Idle: 3 s after page-finished.
  sleep_for=$(( page_at + 3000 - $(now_ms) ))
  (( sleep_for > 0 )) && sleep "$(( sleep_for / 1000 )).$(printf '%03d' $(( sleep_for % 1000 )))"
  app=$(app_pid "$launcher") || { echo "run $i: the app process is gone" >&2; exit 1; }
  read -r rss hwm pss <<<"$(memory_of "$app")"
  echo "$rss" >>"$work/app-rss"; echo "$hwm" >>"$work/app-hwm"; echo "$pss" >>"$work/app-pss"
  web_rss=0; web_hwm=0; web_pss=0; names=
  for child in $(descendants "$app"); do
    read -r r h p <<<"$(memory_of "$child")"
    web_rss=$(( web_rss + r )); web_hwm=$(( web_hwm + h )); web_pss=$(( web_pss + p ))
    names="$names $(cat "/proc/$child/comm" 2>/dev/null || echo gone)"
  done
  echo "$web_rss" >>"$work/web-rss"; echo "$web_hwm" >>"$work/web-hwm"; echo "$web_pss" >>"$work/web-pss"

  kill -TERM "$app"
  status=0
  wait "$launcher" || status=$?
  launcher=
  wait "$stamper" || true
  grep -q 'Velloran frontend injection failed' "$log" && { echo "run $i: frontend injection failed" >&2; exit 1; }
  printf 'run %d: page-finished +%d ms (value %s ms), startup-timing +%d ms; app RSS %d kB HWM %d kB; children%s RSS %d kB; exit %d\n' \
    "$i" $(( page_at - t0 )) "$(tail -1 "$work/page-value")" $(( timing_at - t0 )) "$rss" "$hwm" "$names" "$web_rss" "$status"
  [ "$status" -eq 0 ] || { echo "run $i: SIGTERM ended the app with status $status" >&2; exit 1; }
done

m() { median <"$work/$1"; }
echo
echo "median of $runs runs ($(nproc) cores), wall time from launch of the session bus + Xvfb + app:"
printf '  to the window mapped                %s ms\n' "$(m to-map)"
printf '  to "startup-native: page-finished="  %s ms\n' "$(m to-page)"
printf 'first paint after the window maps (the shell still): %s ms; the page loaded %s ms after the map\n' \
  "$(m map-to-paint)" "$(m map-to-page)"
printf '  to "startup-timing:"                %s ms\n' "$(m to-timing)"
printf '  session bus + Xvfb around `true`    %s ms\n' "$(m harness)"
printf 'values the lines carry (ms since the process started, medians): setup=%s process=%s page-finished=%s\n' \
  "$(m setup)" "$(m process)" "$(m page-value)"
printf '  startup-timing: shell=%s settings=%s reopen=%s first-rows=%s ms\n' \
  "$(m shell)" "$(m settings)" "$(m reopen)" "$(m first-rows)"
printf 'idle app (page-finished + 3 s), medians: velloran VmRSS %s kB, VmHWM %s kB, Pss %s kB\n' \
  "$(m app-rss)" "$(m app-hwm)" "$(m app-pss)"
printf '  web processes it started (sum): VmRSS %s kB, VmHWM %s kB, Pss %s kB\n' \
  "$(m web-rss)" "$(m web-hwm)" "$(m web-pss)"

#!/usr/bin/env bash
# The real window under Xvfb: start-up lines, the window itself, a second instance on the same
# display, headless start, SIGTERM, the desktop layer loaded only by the main mode, and the
# feedback form's mail link handed to the desktop's mail program, and the page driven through
# WebKitWebDriver (File menu and project dialog).
#
#   run.sh <staged velloran> <vl-smoke-mail-link>
#
# GLib, dbus-daemon and keybinder write lines of their own to standard error, so lines are
# matched by prefix or pattern, never counted.
set -uo pipefail

if [ "${1:-}" != "--inner" ]; then
  exe=${1:?usage: run.sh <staged velloran> <vl-smoke-mail-link>}
  mail_check=${2:?usage: run.sh <staged velloran> <vl-smoke-mail-link>}
  work=$(mktemp -d "${TMPDIR:-/tmp}/vl-smoke.XXXXXX")
  trap 'rm -rf "$work"' EXIT
  # A private session bus and a private X server; the script runs again inside them.
  dbus-run-session -- bash "$(dirname "$0")/xserver.sh" bash "$0" --inner "$exe" "$work" "$mail_check"
  exit $?
fi

exe=$2
work=$3
mail_check=$4
failures=0
pids=()

fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

cleanup() {
  for pid in "${pids[@]}"; do kill -KILL "$pid" 2>/dev/null; done
}
trap cleanup EXIT

# start NAME ARGS...: starts velloran with a fresh HOME, stderr into $work/NAME.err; sets $started.
start() {
  local name=$1
  shift
  mkdir -p "$work/$name-home"
  HOME="$work/$name-home" "$exe" "$@" 2>"$work/$name.err" >/dev/null &
  started=$!
  pids+=("$started")
}

# wait_line NAME REGEX [SECONDS]: waits until a line of NAME's stderr matches.
wait_line() {
  local name=$1 pattern=$2 limit=${3:-60}
  local deadline=$((SECONDS + limit))
  while [ $SECONDS -lt $deadline ]; do
    grep -qE "$pattern" "$work/$name.err" 2>/dev/null && return 0
    sleep 0.2
  done
  fail "$name: no line matching /$pattern/ within ${limit}s; its standard error:"
  sed 's/^/    /' "$work/$name.err" >&2
  return 1
}

# line_number NAME REGEX: the number of the first matching line (empty when none).
line_number() {
  grep -nE "$2" "$work/$1.err" | head -n 1 | cut -d: -f1
}

# in_order NAME REGEX...: each pattern matches a line after the previous one's.
in_order() {
  local name=$1
  shift
  local last=0 n
  for pattern in "$@"; do
    n=$(line_number "$name" "$pattern")
    if [ -z "$n" ]; then
      fail "$name: missing /$pattern/"
      return 1
    fi
    if [ "$n" -le "$last" ]; then
      fail "$name: /$pattern/ is out of order"
      return 1
    fi
    last=$n
  done
}

# stop_with_term NAME PID: SIGTERM must end the process with status 0.
stop_with_term() {
  kill -TERM "$2"
  wait "$2"
  local status=$?
  [ "$status" -eq 0 ] || fail "$1: SIGTERM ended it with status $status"
}

# The main window of PID: "<id> <visible 0|1> <width>x<height>"; empty when there is none.
main_window() {
  local pid=$1 id geometry visible
  for id in $(xdotool search --all --pid "$pid" --name "^Velloran v0\.3\.206$" 2>/dev/null); do
    geometry=$(xdotool getwindowgeometry "$id" | sed -n 's/^ *Geometry: //p')
    visible=0
    xdotool search --all --onlyvisible --pid "$pid" --name "^Velloran v0\.3\.206$" 2>/dev/null | grep -qx "$id" && visible=1
    echo "$id $visible $geometry"
    return 0
  done
}

# compact_geometry WxH: 880 wide and 380 to 760 high.
compact_geometry() {
  local width=${1%x*} height=${1#*x}
  [ "$width" = 880 ] && [ "$height" -ge 380 ] 2>/dev/null && [ "$height" -le 760 ]
}

run_re='^startup-native: run=[0-9]+ms$'
panel_re='^startup-native: panel=[0-9]+ms setup=[0-9]+ms process=[0-9]+ms$'
finished_re='^startup-native: page-finished=[0-9]+ms$'
timing_re='^startup-timing: shell=[0-9]+ settings=[0-9]+ reopen=[0-9]+ first-rows=[0-9]+ ms$'
shortcut_re='^Velloran: could not register the Cmd\+Option\+A global shortcut: '

# 1. A normal start: the lines in order, a visible compact window, the page booted.
start first
first=$started
if wait_line first "$timing_re"; then
  in_order first "$run_re" "$panel_re" "$finished_re" "$timing_re"
  grep -q "^Velloran frontend injection failed" "$work/first.err" && fail "first: the page script failed"
  grep -qE "$shortcut_re" "$work/first.err" && fail "first: the shortcut was taken"
  # The default view is the compact batch window: 880 wide, its height following the content.
  window=""
  deadline=$((SECONDS + 15))
  while [ $SECONDS -lt $deadline ]; do
    window=$(main_window "$first")
    [ -n "$window" ] && compact_geometry "$(echo "$window" | cut -d' ' -f3)" && break
    sleep 0.2
  done
  if [ -z "$window" ]; then
    fail "first: no window named \"Velloran v0.3.206\""
  else
    read -r _ visible geometry <<<"$window"
    [ "$visible" = 1 ] || fail "first: the window is not visible"
    compact_geometry "$geometry" || fail "first: the window is $geometry, not 880 wide and 380 to 760 high"
  fi
fi

# 2. A second instance on the same display: the shortcut is taken, the page still loads.
start second
second=$started
wait_line second "$shortcut_re" && wait_line second "$finished_re"
grep -q "^Velloran frontend injection failed" "$work/second.err" && fail "second: the page script failed"
stop_with_term second "$second"
stop_with_term first "$first"

# 3. Headless: the page loads, no window is shown.
start headless --headless
headless=$started
if wait_line headless "$finished_re"; then
  in_order headless "$run_re" "$panel_re" "^Velloran: started headless by the Premiere panel$" "$finished_re"
  window=$(main_window "$headless")
  [ -n "$window" ] && [ "$(echo "$window" | cut -d' ' -f2)" = 1 ] && fail "headless: the window is visible"
fi
stop_with_term headless "$headless"

# 4. The toolkit lives in the desktop layer: a worker start loads none of it, and a bundle
#    without the layer refuses the main mode with one sentence.
if LD_TRACE_LOADED_OBJECTS=1 "$exe" | grep -Eq 'libgtk|libwebkit|libgdk'; then
  fail "worker modes: the executable itself needs the toolkit libraries"
fi
mkdir -p "$work/bare/Contents/MacOS" "$work/bare-home"
cp "$exe" "$work/bare/Contents/MacOS/velloran"
HOME="$work/bare-home" timeout 20 "$work/bare/Contents/MacOS/velloran" >/dev/null 2>"$work/bare.err"
status=$?
[ "$status" = 1 ] || fail "no desktop layer: exit status $status, expected 1"
grep -q '^Velloran could not load its desktop layer: .*libvelloran-desktop.so' "$work/bare.err" ||
  fail "no desktop layer: $(head -c 300 "$work/bare.err")"

# 5. "Email instead": the page's mailto: navigation reaches the desktop's mail program (a
#    script registered as this session's mailto: handler), and the view does not load it.
mkdir -p "$work/xdg-data/applications" "$work/xdg-config" "$work/mail-home"
printf '#!/bin/sh\nprintf "%%s\\n" "$1" >"%s"\n' "$work/mail-link.txt" >"$work/fake-mail.sh"
chmod +x "$work/fake-mail.sh"
printf '[Desktop Entry]\nType=Application\nName=Fake mail\nExec=%s %%u\nMimeType=x-scheme-handler/mailto;\n' \
  "$work/fake-mail.sh" >"$work/xdg-data/applications/vl-fake-mail.desktop"
printf '[Default Applications]\nx-scheme-handler/mailto=vl-fake-mail.desktop\n' >"$work/xdg-config/mimeapps.list"
if ! HOME="$work/mail-home" XDG_DATA_HOME="$work/xdg-data" XDG_CONFIG_HOME="$work/xdg-config" \
  timeout 120 "$mail_check" "$work/mail-link.txt" >"$work/mail.out" 2>"$work/mail.err"; then
  fail "mail link: $(tail -n 5 "$work/mail.err")"
elif ! grep -q '^mailto:[^?]*?subject=Velloran%20feedback' "$work/mail-link.txt"; then
  fail "mail link: the mail program received $(head -c 300 "$work/mail-link.txt")"
fi

# 6. The page in the real window, driven through WebKitWebDriver: the File menu shows "Open
#    Recent" with its list, and Project settings… with no job opens the New project set-up; a
#    batch of one clip gives a moment that plays, seeks and takes a drag of its In handle; the
#    top bar keeps its choices across a restart; Re-analyse all gives the controls back when it
#    ends, and Start fresh after a failed reopen empties the list and the player (each part in a
#    session of its own).
if ! timeout 900 python3 "$(dirname "$0")/webdriver.py" "$exe" "$work" 2>"$work/webdriver.err"; then
  fail "webdriver: $(tail -n 8 "$work/webdriver.err")"
  tail -n 20 "$work/webdriver.log" >&2 2>/dev/null
fi

if [ "$failures" -gt 0 ]; then
  echo "$failures smoke check(s) failed" >&2
  exit 1
fi
echo "smoke: all checks passed"

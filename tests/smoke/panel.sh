#!/usr/bin/env bash
# The panel link with the real app under Xvfb: a headless instance beside a fake Premiere Pro
# quits once Premiere Pro has gone, one that never saw Premiere Pro keeps running, and a hotkey
# learned through POST /v1/hotkeys, pressed with xdotool, queues its command.
#
#   panel.sh <staged velloran>
set -uo pipefail

if [ "${1:-}" != "--inner" ]; then
  exe=${1:?usage: panel.sh <staged velloran>}
  work=$(mktemp -d "${TMPDIR:-/tmp}/vl-panel-smoke.XXXXXX")
  trap 'rm -rf "$work"' EXIT
  dbus-run-session -- bash "$(dirname "$0")/xserver.sh" bash "$0" --inner "$exe" "$work"
  exit $?
fi

exe=$2
work=$3
failures=0
pids=()
fake_group=""

fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

# Ends the fake Premiere Pro's process group with kill(2) on that group (never the kill program
# with a negative number), after checking it is a group of our own making.
end_fake_group() {
  [ -n "$fake_group" ] || return 0
  python3 - "$fake_group" <<'PY'
import os, signal, sys
group = int(sys.argv[1])
if group > 1 and group != os.getpgrp():
    try:
        os.killpg(group, signal.SIGKILL)
    except ProcessLookupError:
        pass
PY
  fake_group=""
}

cleanup() {
  end_fake_group
  for pid in "${pids[@]}"; do kill -KILL "$pid" 2>/dev/null; done
}
trap cleanup EXIT

start() {
  local name=$1
  shift
  mkdir -p "$work/$name-home"
  HOME="$work/$name-home" "$exe" "$@" 2>"$work/$name.err" >/dev/null &
  started=$!
  pids+=("$started")
}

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

# panel_call HOME METHOD PATH [BODY]: one request with the token of HOME's discovery file;
# prints the status and the body on one line.
panel_call() {
  python3 - "$@" <<'PY'
import http.client, json, sys
home, method, path = sys.argv[1:4]
body = sys.argv[4] if len(sys.argv) > 4 else None
with open(home + "/Library/Application Support/com.dorwen.velloran.standalone/premiere-panel-service.json") as f:
    d = json.load(f)
c = http.client.HTTPConnection("127.0.0.1", d["port"], timeout=10)
c.request(method, path, body=body, headers={"Authorization": "Bearer " + d["token"], "Content-Type": "application/json"})
r = c.getresponse()
print(r.status, r.read().decode())
PY
}

# --- a headless instance beside a fake Premiere Pro ---
bundle="$work/Adobe Premiere Pro 2025/Adobe Premiere Pro 2025.app/Contents/MacOS"
mkdir -p "$bundle"
cp /bin/sleep "$bundle/Adobe Premiere Pro 2025"
setsid "$bundle/Adobe Premiere Pro 2025" 600 &
fake_group=$!

start watched --headless
watched=$started
wait_line watched "^Velloran: started headless by the Premiere panel$"
# The watchdog looks every 5 s: give it two looks at Premiere Pro, then end Premiere Pro.
sleep 11
end_fake_group
# The process list is the machine's: an instance that never sees Premiere Pro starts only now.
start lonely --headless
lonely=$started
wait_line lonely "^Velloran: started headless by the Premiere panel$"
if wait_line watched "^Velloran: Premiere quit, closing headless app$" 40; then
  # Bounded: an app that hangs on its way out is a failure to report, not a test that hangs.
  for _ in $(seq 1 600); do kill -0 "$watched" 2>/dev/null || break; sleep 0.2; done
  if kill -0 "$watched" 2>/dev/null; then
    fail "watched: still running 120 s after it said it was closing; its standard error:"
    sed 's/^/    /' "$work/watched.err" >&2
  else
    wait "$watched"
    status=$?
    [ "$status" = 0 ] || fail "watched: exit status $status after Premiere Pro quit"
  fi
fi
# Never saw Premiere Pro: still running after more than two of its looks.
sleep 11
if ! kill -0 "$lonely" 2>/dev/null; then
  fail "lonely: a headless app that never saw Premiere Pro quit"
fi
grep -q "Premiere quit" "$work/lonely.err" && fail "lonely: wrote the quit line"
kill -TERM "$lonely" 2>/dev/null

# --- a learned hotkey, pressed on the X server ---
start hotkeys
hotkeys=$started
home="$work/hotkeys-home"
discovery="$home/Library/Application Support/com.dorwen.velloran.standalone/premiere-panel-service.json"
# A loaded machine can take its time over a start: the bound is generous.
deadline=$((SECONDS + 120))
while [ ! -s "$discovery" ] && [ $SECONDS -lt $deadline ]; do sleep 0.1; done
if [ ! -s "$discovery" ]; then
  fail "hotkeys: no discovery file within 120 s; its standard error:"
  sed 's/^/    /' "$work/hotkeys.err" >&2
  xdpyinfo >/dev/null 2>&1 || echo "    (the X server on $DISPLAY no longer answers)" >&2
fi
reply=$(panel_call "$home" POST /v1/hotkeys '{"chords":["Ctrl+Alt+K"]}')
[ "$reply" = '200 {"failed":[],"registered":["Ctrl+Alt+K"]}' ] || fail "hotkeys: registration answered $reply"
expected='200 {"chord":"Ctrl+Alt+K","id":1,"target":"panel","type":"hotkey"}'
got=""
deadline=$((SECONDS + 60))
while [ $SECONDS -lt $deadline ]; do
  xdotool key ctrl+alt+k
  got=$(panel_call "$home" GET "/v1/pending-command?consumer=panel")
  [ "$got" = "$expected" ] && break
  sleep 0.2
done
[ "$got" = "$expected" ] || fail "hotkeys: the pressed hotkey queued $got"
kill -TERM "$hotkeys" 2>/dev/null

if [ "$failures" = 0 ]; then
  echo "panel smoke: 1 passed, 0 failed"
  exit 0
fi
echo "panel smoke: 0 passed, 1 failed"
exit 1

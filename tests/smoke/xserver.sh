#!/usr/bin/env bash
# Runs a command inside a private X server. The server picks a free display itself
# (-displayfd), so servers started at the same moment never take one number, as two `xvfb-run -a`
# started together can (the later one's clients then cannot open their display).
#
#   xserver.sh COMMAND [ARG ...]   (exits with the command's status)
set -uo pipefail

dir=$(mktemp -d "${TMPDIR:-/tmp}/vl-xserver.XXXXXX")
Xvfb -displayfd 3 -screen 0 1920x1200x24 -nolisten tcp 3>"$dir/display" 2>"$dir/server.err" &
server=$!
trap 'kill "$server" 2>/dev/null; wait "$server" 2>/dev/null; rm -rf "$dir"' EXIT

# The server writes its display number once it takes connections.
deadline=$((SECONDS + 120))
until grep -qE '^[0-9]+$' "$dir/display" 2>/dev/null; do
  if ! kill -0 "$server" 2>/dev/null || [ $SECONDS -ge $deadline ]; then
    echo "xserver.sh: the X server did not start:" >&2
    sed 's/^/    /' "$dir/server.err" >&2
    exit 1
  fi
  sleep 0.05
done

DISPLAY=":$(cat "$dir/display")" "$@"

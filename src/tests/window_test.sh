#!/bin/sh
# The window for real: under Xvfb with Mesa's software renderer, a temporary
# HOME and data folder, no Secret Service, and a 16 MiB connections.json. The
# first frame must come (the window is mapped and drawn), a Start without a
# keyring must say why in the log line, a close request must end the process
# with 0, and the kept values must be found by a second run. Controls are
# clicked with xdotool where the window's test hook says they were drawn.
# Usage: window_test.sh QDBCORVANE X_PROBE
set -eu
exe=$1
probe=$2
here=$(dirname "$0")
drive="/usr/bin/python3 $here/window_driver.py"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export HOME="$work/home" QDBCORVANE_HOME="$work/data" LIBGL_ALWAYS_SOFTWARE=1 QDBCORVANE_TEST_DUMP="$work/state.json"
# No session bus, so no Secret Service: the window must not need one.
export DBUS_SESSION_BUS_ADDRESS="unix:path=$work/no-bus-here"
mkdir -p "$HOME" "$QDBCORVANE_HOME"
/usr/bin/python3 - "$QDBCORVANE_HOME/connections.json" <<'PY'
import json, sys
items, size = [], 2
while size < 16 * 1024 * 1024 - 400:
    c = {"id": "c%d" % len(items), "name": "n" * 200, "endpoint": "bolt://h:7687", "user": "u", "database": "", "ca_file": None}
    size += len(json.dumps(c)) + 1
    items.append(c)
open(sys.argv[1], "w").write(json.dumps(items))
PY

click() {
  xy=$($drive xy "$work/state.json" "$1") || { echo "$xy"; exit 1; }
  # shellcheck disable=SC2086
  xdotool mousemove --window "$wid" $xy click 1
}

run_once() {
  rm -f "$work/state.json"
  "$exe" >"$work/out" 2>"$work/err" &
  pid=$!
  wid=$(timeout 60 xdotool search --sync --limit 1 --classname quarvel-corvane)
  [ "$(xdotool getwindowname "$wid")" = "Quarvel DB Corvane" ] || { echo "wrong title"; exit 1; }
  # The first frame comes once the state is built, before any keyring call.
  $drive wait "$work/state.json" "d['status'] == 'Stopped'" 60
  if [ "${1:-}" = click-start ]; then
    # Start on the Server page: with no keyring the start cannot get its
    # password, and the log line says so instead of a start.
    click "Server"
    $drive wait "$work/state.json" "d['view'] == 0"
    click "Start server"
    $drive wait "$work/state.json" "'keyring' in d['log'] and d['status'] == 'Stopped'"
  fi
  "$probe" shot "$wid" "$work/shot.png"
  # The top bar's background, and the selected rail tile's accent line.
  [ "$($drive pixel "$work/shot.png" 300 4)" = "16 19 14" ] || { echo "top bar not in the palette's background"; exit 1; }
  [ "$($drive pixel "$work/shot.png" 2 80)" = "197 240 58" ] || { echo "no accent line on the selected rail tile"; exit 1; }
  "$probe" close "$wid"
  timeout 30 sh -c "while kill -0 $pid 2>/dev/null; do sleep 0.1; done" || { echo "did not close"; kill $pid; exit 1; }
  wait $pid || { echo "exit $?"; cat "$work/err"; exit 1; }
}

run_once click-start
grep -q '"qdbcorvane.prefs"' "$QDBCORVANE_HOME/shell.json" || { echo "kept values not saved"; exit 1; }
# The large connections file was read, not replaced.
[ "$(stat -c %s "$QDBCORVANE_HOME/connections.json")" -gt 16000000 ] || { echo "connections.json changed"; exit 1; }
run_once
echo ok

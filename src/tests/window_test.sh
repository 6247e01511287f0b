#!/bin/sh
# The window for real: under Xvfb with Mesa's software renderer, a temporary
# HOME and data folder, no Secret Service, and a 16 MiB connections.json. The
# first frame must come (the window is mapped and drawn), a close request
# must end the process with 0, and the kept values must be found by a
# second run. Usage: window_test.sh QDBCORVANE X_PROBE
set -eu
exe=$1
probe=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export HOME="$work/home" QDBCORVANE_HOME="$work/data" LIBGL_ALWAYS_SOFTWARE=1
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

run_once() {
  "$exe" >"$work/out" 2>"$work/err" &
  pid=$!
  wid=$(timeout 60 xdotool search --sync --limit 1 --classname quarvel-corvane)
  [ "$(xdotool getwindowname "$wid")" = "Quarvel DB Corvane" ] || { echo "wrong title"; exit 1; }
  # The first frame comes once the state is built; slower builds take longer.
  tries=0
  until "$probe" shot "$wid" "$work/shot.png" && drawn "$work/shot.png" 2>"$work/why"; do
    tries=$((tries + 1))
    [ $tries -lt 120 ] || { cat "$work/why"; exit 1; }
    sleep 0.5
  done
  if [ "${1:-}" = click-start ]; then
    # The Start button under the status line: a real click goes through the
    # message queue and the end of the frame to the keyring, whose absence
    # here is reported in the log line instead of a start.
    cp "$work/shot.png" "$work/before.png"
    xdotool mousemove --window "$wid" 30 56 click 1
    tries=0
    until "$probe" shot "$wid" "$work/shot.png" && changed "$work/before.png" "$work/shot.png"; do
      tries=$((tries + 1))
      [ $tries -lt 60 ] || { echo "the click changed nothing"; exit 1; }
      sleep 0.5
    done
  fi
  "$probe" close "$wid"
  timeout 30 sh -c "while kill -0 $pid 2>/dev/null; do sleep 0.1; done" || { echo "did not close"; kill $pid; exit 1; }
  wait $pid || { echo "exit $?"; cat "$work/err"; exit 1; }
}

drawn() {
  /usr/bin/python3 - "$1" <<'PY'
import sys, zlib, struct
d = open(sys.argv[1], 'rb').read(); i, idat = 8, b''
while i < len(d):
    n, t = struct.unpack('>I4s', d[i:i+8]); c = d[i+8:i+8+n]; i += 12 + n
    if t == b'IHDR': w, h = struct.unpack('>II', c[:8])
    elif t == b'IDAT': idat += c
raw = zlib.decompress(idat); st = w * 3
if (w, h) != (1480, 920): sys.exit("window is %dx%d" % (w, h))
colours = set()
for y in range(0, h, 7):
    row = raw[y * (st + 1) + 1:(y + 1) * (st + 1)]
    for x in range(0, w, 7): colours.add(bytes(row[x*3:x*3+3]))
# The dark palette's background, and text and a button drawn over it.
if bytes([16, 19, 14]) not in colours or len(colours) < 4: sys.exit("blank window: %s" % sorted(colours))
PY
}

# Whether the status and log lines (the top-left corner) were drawn anew.
changed() {
  /usr/bin/python3 - "$1" "$2" <<'PY'
import sys, zlib, struct
def rows(path):
    d = open(path, 'rb').read(); i, idat = 8, b''
    while i < len(d):
        n, t = struct.unpack('>I4s', d[i:i+8]); c = d[i+8:i+8+n]; i += 12 + n
        if t == b'IHDR': w = struct.unpack('>I', c[:4])[0]
        elif t == b'IDAT': idat += c
    raw = zlib.decompress(idat); st = w * 3 + 1
    return [raw[y * st + 1:y * st + 1 + 1000 * 3] for y in range(0, 120)]
sys.exit(0 if rows(sys.argv[1]) != rows(sys.argv[2]) else 1)
PY
}

run_once click-start
grep -q '"qdbcorvane.prefs"' "$QDBCORVANE_HOME/shell.json" || { echo "kept values not saved"; exit 1; }
# The large connections file was read, not replaced.
[ "$(stat -c %s "$QDBCORVANE_HOME/connections.json")" -gt 16000000 ] || { echo "connections.json changed"; exit 1; }
run_once
echo ok

#!/bin/sh
# The Servers panel of the real window with its own server running, under
# Xvfb with a real Secret Service (a throwaway gnome-keyring in a private
# D-Bus session): the local instance's databases are listed under it, and a
# database made with CREATE DATABASE through the editor is listed after F5.
# Usage: window_servers_test.sh QDBCORVANE X_PROBE
set -eu
exe=$1
probe=$2
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export HOME="$work/home" QDBCORVANE_HOME="$work/data" LIBGL_ALWAYS_SOFTWARE=1 QDBCORVANE_TEST_DUMP="$work/state.json"
export XDG_DATA_HOME="$HOME/.local/share" XDG_RUNTIME_DIR="$work/run"
mkdir -p "$HOME" "$QDBCORVANE_HOME" "$XDG_RUNTIME_DIR"
chmod 0700 "$XDG_RUNTIME_DIR"
drive="/usr/bin/python3 $here/window_driver.py"

port=$(/usr/bin/python3 -c '
import socket
for p in range(33000, 60000, 13):
    try:
        a, b = socket.socket(), socket.socket()
        a.bind(("127.0.0.1", p)); b.bind(("127.0.0.1", p + 5))
        a.close(); b.close(); print(p); break
    except OSError:
        pass')
printf '{"list":[{"name":"local","bolt_port":%s,"mcp_port":%s}],"selected":"local"}' "$port" $((port + 5)) \
  >"$QDBCORVANE_HOME/instances.json"

export exe probe work drive
dbus-run-session -- sh -eu -c '
eval "$(printf test-pass | gnome-keyring-daemon --unlock --components=secrets)"
export GNOME_KEYRING_CONTROL

fail() { echo "$1"; tail -20 "$work/err"; exit 1; }
click() {
  xy=$($drive xy "$work/state.json" "$1") || fail "$xy"
  xdotool mousemove --window "$wid" $xy click 1
}
click_until() {
  for attempt in 1 2 3 4 5; do
    click "$1"
    if $drive wait "$work/state.json" "$2" 5 >/dev/null; then return 0; fi
  done
  $drive wait "$work/state.json" "$2" 0; fail "after $1"
}
nudge() {
  f=$($drive get "$work/state.json" frames)
  xdotool mousemove_relative -- "$1" 0
  $drive wait "$work/state.json" "d[\"frames\"] > $f" 10
}
hold() {
  f=$($drive get "$work/state.json" frames)
  xdotool keydown "$1"
  $drive wait "$work/state.json" "d[\"frames\"] > $f" 10
  xdotool keyup "$1"
}
type_query() {
  for attempt in 1 2 3 4 5; do
    click "Query editor"
    nudge 1
    nudge -1
    hold ctrl+a
    xdotool type --delay 30 "$1"
    if $drive wait "$work/state.json" "d[\"tab\"][\"query\"] == \"$1\"" 5 >/dev/null; then return 0; fi
  done
  fail "the editor never held: $1"
}

"$exe" >"$work/out" 2>"$work/err" &
pid=$!
wid=$(timeout 60 xdotool search --sync --limit 1 --classname quarvel-corvane)
$drive wait "$work/state.json" "d[\"status\"] == \"Stopped\"" 60
click_until "Server" "d[\"view\"] == 0"
click_until "Start server" "not d[\"status\"].startswith(\"Stopped\")"
$drive wait "$work/state.json" "d[\"status\"].startswith(\"Running\")" 60 || fail "no start"
click_until "Explore" "d[\"view\"] == 1"
xdotool key ctrl+1
$drive wait "$work/state.json" "d[\"panel\"] == 0 and \"quarvel\" in d[\"databases\"]" 30 || fail "no databases listed"
$drive wait "$work/state.json" "any(w[\"label\"] == \"Database quarvel\" for w in d[\"widgets\"])" 10 || fail "the list is not drawn"

type_query "CREATE DATABASE films"
for attempt in 1 2 3 4 5; do
  hold ctrl+Return
  if $drive wait "$work/state.json" "d[\"tab\"][\"outcome\"] != \"Idle\"" 5 >/dev/null; then break; fi
done
$drive wait "$work/state.json" "d[\"tab\"][\"outcome\"] == \"Done\"" 60 || fail "CREATE DATABASE did not run"
xdotool key F5
$drive wait "$work/state.json" "\"films\" in d[\"databases\"]" 30 || fail "films is not listed after F5"
$drive wait "$work/state.json" "any(w[\"label\"] == \"Database films\" for w in d[\"widgets\"])" 10 || fail "films is not drawn"
nudge 1
"$probe" shot "$wid" "$work/servers.png"
box=$($drive box "$work/state.json" "Database films") || fail "$box"
set -- $box
bg=$($drive pixel "$work/servers.png" "$1" "$2")
inked=$($drive differ "$work/servers.png" "$1" "$2" "$3" "$4" "$bg")
[ "$inked" -gt 20 ] || fail "the films row drew $inked pixels"

"$probe" close "$wid"
timeout 60 sh -c "while kill -0 $pid 2>/dev/null; do sleep 0.1; done" || { kill $pid; fail "did not close"; }
'
echo "window servers: ok"

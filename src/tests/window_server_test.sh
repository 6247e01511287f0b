#!/bin/sh
# The window running its server, under Xvfb with a real Secret Service (a
# throwaway gnome-keyring in a private D-Bus session) and neo4j-driver
# clients. A port the test holds makes the start fail with ERROR and the
# offer "Use port {} and start", which then starts (the window draws
# STARTING, then RUNNING, while the start goes on). A client commits a node and stays
# connected; closing the window asks, dims the window behind the dialog,
# "Stop and quit" shows the stopping notice and the process ends with 0. A
# second run starts the instance again and finds the committed node; with no
# client connected it closes without asking. The MCP endpoint starts beside
# the server and stops again.
# Before the start, "Restore archive…" asks a scripted desktop file chooser
# (FAKE_PORTAL on the session bus) for the archive, confirms the replace by
# the typed database name, and runs the restore, which finds no such file.
# "Back up now" writes a .qdb; a node added afterwards is gone once that
# file is restored. With the server stopped, an archive of the instance and
# its restore bring the node count back.
# Usage: window_server_test.sh QDBCORVANE X_PROBE FAKE_PORTAL
set -eu
exe=$1
probe=$2
fake_portal=$3
here=$(cd "$(dirname "$0")" && pwd)
modules="${QDB_NPM_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/qdbcorvane/npm}/node_modules"
if ! command -v node >/dev/null || [ ! -d "$modules/neo4j-driver" ]; then
  echo "node or neo4j-driver is missing; run scripts/install-deps.sh"
  exit 77
fi
work=$(mktemp -d)
trap 'kill $holder 2>/dev/null || true; rm -rf "$work"' EXIT
export HOME="$work/home" QDBCORVANE_HOME="$work/data" LIBGL_ALWAYS_SOFTWARE=1 QDBCORVANE_TEST_DUMP="$work/state.json"
export XDG_DATA_HOME="$HOME/.local/share" XDG_RUNTIME_DIR="$work/run" NODE_PATH="$modules"
mkdir -p "$HOME" "$QDBCORVANE_HOME" "$XDG_RUNTIME_DIR"
chmod 0700 "$XDG_RUNTIME_DIR"
drive="/usr/bin/python3 $here/window_driver.py"
client="node $here/driver/app_client.cjs"

# A port whose next one is free too, in a block of its own below the
# kernel's port-0 range; the test holds the first.
port=$(/usr/bin/python3 -c '
import socket
for p in range(25500, 25995, 7):
    try:
        a, b = socket.socket(), socket.socket()
        a.bind(("127.0.0.1", p)); b.bind(("127.0.0.1", p + 1))
        a.close(); b.close(); print(p); break
    except OSError:
        pass')
next=$((port + 1))
printf '{"list":[{"name":"local","bolt_port":%s,"mcp_port":%s}],"selected":"local"}' "$port" $((port + 5)) \
  >"$QDBCORVANE_HOME/instances.json"
/usr/bin/python3 -c '
import socket, sys, time
s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.1", int(sys.argv[1]))); s.listen(1)
time.sleep(600)' "$port" &
holder=$!

export exe probe fake_portal work drive client port next holder here
dbus-run-session --config-file="$here/session-bus.conf" -- sh -eu -c '
. "$here/keyring_session.sh"

click() {
  xy=$($drive xy "$work/state.json" "$1") || { echo "$xy"; exit 1; }
  xdotool mousemove --window "$wid" $xy click 1
}
open_window() {
  rm -f "$work/state.json"
  "$exe" >"$work/out" 2>"$work/err" &
  pid=$!
  wid=$(timeout 60 xdotool search --sync --limit 1 --classname quarvel-corvane)
  $drive wait "$work/state.json" "d[\"status\"] == \"Stopped\"" 60
  click "Server"
  $drive wait "$work/state.json" "d[\"view\"] == 0"
}
# Keys that reach the window in the frame that takes the click are dropped
# before the field is active: type once two more frames are drawn. A loaded
# machine can still lose some, so the name is typed again over a selection
# of the whole field until Replace is enabled.
confirm_replace() {
  typed=0
  for attempt in 1 2 3; do
    click "##replace-typed"
    f=$($drive get "$work/state.json" frames)
    $drive wait "$work/state.json" "d[\"frames\"] >= $f + 2" 10
    xdotool key --delay 30 ctrl+a
    xdotool type --delay 30 quarvel
    if $drive wait "$work/state.json" "any(w[\"label\"] == \"Replace\" and w[\"enabled\"] for w in d[\"widgets\"])" 5 >/dev/null; then
      typed=1; break
    fi
  done
  [ "$typed" = 1 ] || { echo "the typed name never enabled Replace"; exit 1; }
  click "Replace"
}
toast_starting() {
  $drive wait "$work/state.json" "any(t.startswith(\"$1\") for t in d[\"toasts\"])" 120
}
count_is() {
  got=$($client count bolt://127.0.0.1:$next qdb "$password")
  [ "$got" = "count $1" ] || { echo "expected count $1, got $got"; exit 1; }
}
wait_exit() {
  timeout 60 sh -c "while kill -0 $pid 2>/dev/null; do sleep 0.1; done" || { echo "did not close"; kill $pid; exit 1; }
  wait $pid || { echo "exit $?"; cat "$work/err"; exit 1; }
}

printf "%s\n%s\n" "$work/old.tar.gz" "$work/snap.qdb" >"$work/portal-script"
"$fake_portal" "$work/portal-script" "$work/portal-log" >"$work/portal-out" &
timeout 10 sh -c "until grep -q ready \"$work/portal-out\"; do sleep 0.1; done"

open_window
click "Restore archive…"
$drive wait "$work/state.json" "\"confirm-work\" in d[\"modals\"]" 10
grep -qx "OpenFile name= folder=$QDBCORVANE_HOME/backups filter=Archive:\*.gz" "$work/portal-log" || { cat "$work/portal-log"; exit 1; }
confirm_replace
$drive wait "$work/state.json" "\"could not open $work/old.tar.gz: No such file or directory\" in d[\"toasts\"]" 10

click "Start server"
$drive wait "$work/state.json" "d[\"status\"].startswith(\"Error\") and \"already in use\" in d[\"status\"]" 60
kill $holder
click "Use port $next and start"
$drive wait "$work/state.json" "d[\"status\"].startswith(\"Running\")" 60
# The window drew STARTING while the server opened its database, then
# RUNNING: it kept answering during the start.
$drive wait "$work/state.json" "d[\"drawn_states\"][-3:] == [\"Error\", \"Starting\", \"Running\"]" 5
password=$(secret-tool lookup service quarvel-corvane account instance:local:qdb)
[ -n "$password" ] || { echo "no password stored"; exit 1; }
[ "$($client write bolt://127.0.0.1:$next qdb "$password")" = written ] || { echo "write failed"; exit 1; }
mkfifo "$work/hold"
$client hold 1 bolt://127.0.0.1:$next qdb "$password" <"$work/hold" >"$work/held" &
exec 3>"$work/hold"
# The writing client may still be counted while it closes: the count
# means the held one only once that client says it is connected.
timeout 60 sh -c "until grep -q ready \"$work/held\"; do sleep 0.1; done" || { cat "$work/held"; exit 1; }
$drive wait "$work/state.json" "d[\"connections\"] >= 1" 30
# "Back up now" suggests a timestamped file in the backups folder and
# writes the snapshot where the chooser says.
click "Back up now"
timeout 10 sh -c "until grep -q ^SaveFile \"$work/portal-log\"; do sleep 0.1; done"
grep -q "^SaveFile name=local-quarvel-[0-9]\{8\}-[0-9]\{6\}\.qdb folder=$QDBCORVANE_HOME/backups filter=Quarvel snapshot:\*.qdb\$" \
  "$work/portal-log" || { cat "$work/portal-log"; exit 1; }
toast_starting "Backed up "
[ "$(head -c 7 "$work/snap.qdb")" = QDBSNAP ] || { echo "no snapshot written"; exit 1; }
# A node written after the backup is gone once the snapshot is restored.
[ "$($client write bolt://127.0.0.1:$next qdb "$password")" = written ] || { echo "write failed"; exit 1; }
count_is 2
printf "%s\n" "$work/snap.qdb" >>"$work/portal-script"
click "Restore…"
$drive wait "$work/state.json" "\"confirm-work\" in d[\"modals\"]" 10
confirm_replace
toast_starting "Restored "
count_is 1
# The MCP endpoint starts on the MCP port of the instance, beside the server,
# and stops again.
click "MCP"
$drive wait "$work/state.json" "d[\"view\"] == 2"
click "Start MCP"
$drive wait "$work/state.json" "d[\"mcp\"] == \"ON\"" 30
click "Stop MCP"
$drive wait "$work/state.json" "d[\"mcp\"] == \"OFF\"" 30
"$probe" close "$wid"
$drive wait "$work/state.json" "d[\"confirm_quit\"]" 30
sleep 0.5
"$probe" shot "$wid" "$work/shot.png"
# Behind the dialog the top bar is dimmed by black at 100/255.
set -- $($drive pixel "$work/shot.png" 300 4)
[ $(( ($1 - 10) * ($1 - 10) + ($2 - 12) * ($2 - 12) + ($3 - 9) * ($3 - 9) )) -le 3 ] || { echo "no dim backdrop: $*"; exit 1; }
click "Stop and quit"
# The held client keeps the stop draining: the notice shows meanwhile.
$drive wait "$work/state.json" "\"stopping\" in d[\"modals\"]" 10
wait_exit
exec 3>&-

open_window
click "Start server"
$drive wait "$work/state.json" "d[\"status\"].startswith(\"Running\")" 60
count_is 1
# An archive of the stopped instance, then its restore, undo a later write.
click "Stop server"
$drive wait "$work/state.json" "d[\"status\"] == \"Stopped\"" 60
printf "%s\n" "$work/inst.tar.gz" >>"$work/portal-script"
click "Archive…"
toast_starting "Archived the instance "
tar -tzf "$work/inst.tar.gz" | grep -q "^data/" || { echo "the archive holds no data folder"; exit 1; }
click "Start server"
$drive wait "$work/state.json" "d[\"status\"].startswith(\"Running\")" 60
[ "$($client write bolt://127.0.0.1:$next qdb "$password")" = written ] || { echo "write failed"; exit 1; }
count_is 2
click "Stop server"
$drive wait "$work/state.json" "d[\"status\"] == \"Stopped\"" 60
printf "%s\n" "$work/inst.tar.gz" >>"$work/portal-script"
click "Restore archive…"
$drive wait "$work/state.json" "\"confirm-work\" in d[\"modals\"]" 10
confirm_replace
toast_starting "Restored the instance from "
click "Start server"
$drive wait "$work/state.json" "d[\"status\"].startswith(\"Running\")" 60
count_is 1
$drive wait "$work/state.json" "d[\"connections\"] == 0" 30
"$probe" close "$wid"
wait_exit
'
echo ok

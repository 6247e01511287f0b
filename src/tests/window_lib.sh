# Shared by the window tests. A test sources it twice: first for its scratch
# home and local instance, then inside its private D-Bus session for the
# helpers that drive the window. Every helper waits on the test hook's dump
# at $work/state.json, never on a fixed sleep.

# A scratch home, data folder and runtime folder for the window, removed at
# exit; sets work and drive.
window_home() {
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
  export HOME="$work/home" QDBCORVANE_HOME="$work/data" LIBGL_ALWAYS_SOFTWARE=1 QDBCORVANE_TEST_DUMP="$work/state.json"
  export XDG_DATA_HOME="$HOME/.local/share" XDG_RUNTIME_DIR="$work/run"
  mkdir -p "$HOME" "$QDBCORVANE_HOME" "$XDG_RUNTIME_DIR"
  chmod 0700 "$XDG_RUNTIME_DIR"
  drive="/usr/bin/python3 $here/window_driver.py"
}

# local_instance FIRST STEP: one instance named local, selected, on the first
# free Bolt port from FIRST on by STEP whose MCP port (5 above) is free too;
# sets port. Tests running side by side search blocks of their own (FIRST to
# FIRST+499), below the range the kernel hands out for port 0 and for
# outgoing connections, so that no other test takes the port between the
# probe and the window's start.
local_instance() {
  port=$(/usr/bin/python3 -c '
import socket, sys
for p in range(int(sys.argv[1]), int(sys.argv[1]) + 495, int(sys.argv[2])):
    try:
        a, b = socket.socket(), socket.socket()
        a.bind(("127.0.0.1", p)); b.bind(("127.0.0.1", p + 5))
        a.close(); b.close(); print(p); break
    except OSError:
        pass' "$1" "$2")
  printf '{"list":[{"name":"local","bolt_port":%s,"mcp_port":%s}],"selected":"local"}' "$port" $((port + 5)) \
    >"$QDBCORVANE_HOME/instances.json"
}

# Where a test keeps the screenshots a reader looks at: QDB_SHOTS (the build
# tree's) when it was given one, else its scratch folder; sets shots.
keep_shots() {
  shots=${QDB_SHOTS:-$work/shots}
  mkdir -p "$shots"
  export shots
}

# --- inside the session, once wid names the window. A test may define its
# own fail after sourcing.
fail() { echo "$1"; exit 1; }
click() {
  xy=$($drive xy "$work/state.json" "$1") || fail "$xy"
  xdotool mousemove --window "$wid" $xy click 1
}
# A loaded machine can lose a click: it is repeated until the dump shows
# what it did (the condition, within TIMEOUT seconds, 5 if none). A click
# the window took only after the wait may have done its work since, and
# taken its control away: the condition is looked at again before the
# next click, and once more when the control is gone.
click_until() {
  for attempt in 1 2 3 4 5; do
    if [ "$attempt" -gt 1 ] && $drive wait "$work/state.json" "$2" 0 >/dev/null; then return 0; fi
    if ! xy=$($drive xy "$work/state.json" "$1"); then
      $drive wait "$work/state.json" "$2" 1 >/dev/null && return 0
      fail "$xy"
    fi
    xdotool mousemove --window "$wid" $xy click 1
    if $drive wait "$work/state.json" "$2" "${3:-5}" >/dev/null; then return 0; fi
  done
  $drive wait "$work/state.json" "$2" 0 >/dev/null && return 0
  $drive wait "$work/state.json" "$2" 0 || true
  fail "after $1"
}
# The window draws only on events: a small move of the pointer makes a frame.
nudge() {
  f=$($drive get "$work/state.json" frames)
  xdotool mousemove_relative -- "$1" 0
  $drive wait "$work/state.json" "d[\"frames\"] > $f" 10
}
# The toolkit reads keys as held at each frame (typed characters are
# queued), so a press released before a frame read it is lost: a chord
# stays down until the dump shows a frame that read it down, as a hand
# holds it. A frame counted instead may be one the window drew before it
# looked at the press. The keys are first seen up, so that a dump from
# before an earlier release of the same keys does not count.
hold() {
  $drive held "$work/state.json" "$1" up >/dev/null || true
  xdotool keydown "$1"
  $drive held "$work/state.json" "$1" || true
  xdotool keyup "$1"
}
# The window draws only on events: two small moves of the pointer make two
# frames.
frames() {
  nudge 1
  nudge -1
}
# type_into FIELD TEXT CONDITION. Keys that reach the window in the frame
# that takes the click are dropped before the field is active, and a loaded
# machine can lose some more: the text is typed over a selection of the
# whole field until the dump shows CONDITION.
type_into() {
  for attempt in 1 2 3 4 5; do
    click "$1"
    frames
    hold ctrl+a
    xdotool type --delay 30 "$2"
    if $drive wait "$work/state.json" "$3" 5 >/dev/null; then return 0; fi
  done
  $drive wait "$work/state.json" "$3" 0 || true
  fail "the field $1 never held: $2; the tab: $($drive get "$work/state.json" tab)"
}
# The query editor holding exactly TEXT.
type_query() { type_into "Query editor" "$1" "d[\"tab\"][\"query\"] == \"$1\""; }
# A press a loaded machine loses is repeated until the dump shows CONDITION
# (a running tab takes no second run).
run_key() {
  for attempt in 1 2 3 4 5; do
    hold ctrl+Return
    if $drive wait "$work/state.json" "$1" 5 >/dev/null; then return 0; fi
  done
  $drive wait "$work/state.json" "$1" 0 || true
  fail "the run never showed: $1"
}
# Starts the window ($exe), then its local server from the Server page, and
# opens Explore; sets pid and wid.
open_window_with_server() {
  "$exe" >"$work/out" 2>"$work/err" &
  pid=$!
  wid=$(timeout 60 xdotool search --sync --limit 1 --classname quarvel-corvane)
  $drive wait "$work/state.json" "d[\"status\"] == \"Stopped\"" 60
  click_until "Server" "d[\"view\"] == 0"
  click_until "Start server" "not d[\"status\"].startswith(\"Stopped\")"
  $drive wait "$work/state.json" "d[\"status\"].startswith(\"Running\")" 60 || fail "the server did not start"
  click_until "Explore" "d[\"view\"] == 1"
}
# Closes the window ($wid), answers the quit prompt should a connection
# still be open, and waits for the program ($pid) to end cleanly.
close_window_and_quit() {
  "$probe" close "$wid"
  for i in $(seq 1 300); do
    kill -0 $pid 2>/dev/null || break
    if [ "$($drive get "$work/state.json" confirm_quit)" = True ]; then click "Stop and quit"; break; fi
    sleep 0.1
  done
  timeout 60 sh -c "while kill -0 $pid 2>/dev/null; do sleep 0.1; done" || { echo "did not close"; kill $pid; exit 1; }
  wait $pid || { echo "exit $?"; cat "$work/err"; exit 1; }
}
# Runs the script text $1 in a shell of its own under a private session bus
# with an unlocked keyring and this library loaded: the window tests' second
# stage. exe, probe, work, drive and here are passed on; export others first.
in_keyring_session() {
  export exe probe work drive here
  dbus-run-session --config-file="$here/session-bus.conf" -- sh -eu -c '
. "$here/keyring_session.sh"
. "$here/window_lib.sh"
eval "$1"' sh "$1"
}

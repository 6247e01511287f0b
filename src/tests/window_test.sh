#!/bin/sh
# The window for real: under Xvfb with Mesa's software renderer, a temporary
# HOME and data folder, no Secret Service, and a 16 MiB connections.json. The
# first frame must come (the window is mapped and drawn) and an idle window
# must draw nothing more; a Start without a keyring must say why in the log
# line; with the server stopped the backup buttons must ignore clicks; "Copy
# URL" must reach the clipboard (read with xclip) and "Show in folder" the
# desktop's opener (a stub xdg-open on PATH); the Classic look must round
# its buttons; a close request must end the process with 0, and the kept
# values must be found by a second run. Controls are clicked with xdotool
# where the window's test hook says they were drawn.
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
mkdir -p "$HOME" "$QDBCORVANE_HOME" "$work/bin"
# "Show in folder" is offered once the instance's folder exists.
mkdir -p "$QDBCORVANE_HOME/instances/local"
printf '#!/bin/sh\nprintf "%%s\\n" "$@" >"%s/opened"\n' "$work" >"$work/bin/xdg-open"
chmod +x "$work/bin/xdg-open"
export PATH="$work/bin:$PATH"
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

# A look change is drawn on a later frame than the state that reports it,
# and a software renderer under the sanitizers can take seconds for one.
settles() {
  for _ in $(seq 50); do
    "$@" && return 0
    sleep 0.2
  done
  return 1
}

run_once() {
  rm -f "$work/state.json"
  "$exe" >"$work/out" 2>"$work/err" &
  pid=$!
  wid=$(timeout 60 xdotool search --sync --limit 1 --classname quarvel-corvane)
  [ "$(xdotool getwindowname "$wid")" = "Quarvel DB Corvane" ] || { echo "wrong title"; exit 1; }
  # The first frame comes once the state is built, before any keyring call.
  $drive wait "$work/state.json" "d['status'] == 'Stopped'" 60
  # The glyph atlas went to the GPU in one channel, a quarter of the RGBA
  # texture's memory, read back as white with the coverage in alpha.
  [ "$($drive get "$work/state.json" glyph_texture)" = R8 ] || { echo "the glyph atlas is not single-channel"; exit 1; }
  if [ "${1:-}" = click-start ]; then
    # Idle, no frame comes: nothing is drawn without input or a timer.
    sleep 1
    before=$($drive get "$work/state.json" frames)
    sleep 2
    [ "$($drive get "$work/state.json" frames)" = "$before" ] || { echo "an idle window kept drawing"; exit 1; }
    # Start on the Server page: with no keyring the start cannot get its
    # password, and the log line says so instead of a start.
    click "Server"
    $drive wait "$work/state.json" "d['view'] == 0"
    click "Start server"
    $drive wait "$work/state.json" "'keyring' in d['log'] and d['status'] == 'Stopped'"
    # A backup needs the running server: the button is disabled and a click
    # on it does nothing.
    set -- $($drive box "$work/state.json" "Back up now")
    [ "$5" = 0 ] || { echo "Back up now is enabled while the server is stopped"; exit 1; }
    xdotool mousemove --window "$wid" $(( ($1 + $3) / 2 )) $(( ($2 + $4) / 2 )) click 1
    sleep 1
    [ "$($drive get "$work/state.json" toasts)" = "[]" ] || { echo "a disabled backup button answered"; exit 1; }
    click "Copy URL"
    $drive wait "$work/state.json" "'Copied to the clipboard' in d['toasts']"
    [ "$(xclip -selection clipboard -o)" = "bolt://127.0.0.1:7687" ] || { echo "the clipboard lacks the URL"; exit 1; }
    click "Show in folder"
    timeout 10 sh -c "while [ ! -s '$work/opened' ]; do sleep 0.1; done" || { echo "the opener was not started"; exit 1; }
    [ "$(cat "$work/opened")" = "$QDBCORVANE_HOME/instances/local" ] || { echo "opened $(cat "$work/opened")"; exit 1; }
    # The run button's corners: square in the Quarvel look, rounded by 6 in
    # the Classic one (the pixel in the corner is not the fill).
    corner_is_fill() {
      "$probe" shot "$wid" "$work/corner.png"
      set -- $($drive box "$work/state.json" "Start server")
      fill=$($drive pixel "$work/corner.png" $(( $1 + 2 )) $(( ($2 + $4) / 2 )))
      [ "$($drive pixel "$work/corner.png" "$1" "$2")" = "$fill" ]
    }
    corner_is_rounded() { ! corner_is_fill; }
    corner_is_fill || { echo "the Quarvel look rounds its buttons"; exit 1; }
    click "Settings"
    $drive wait "$work/state.json" "d['view'] == 3"
    click "Classic"
    $drive wait "$work/state.json" "d['look'] == 1"
    click "Server"
    $drive wait "$work/state.json" "d['view'] == 0"
    settles corner_is_rounded || { echo "the Classic look does not round its buttons"; exit 1; }
    click "Settings"
    $drive wait "$work/state.json" "d['view'] == 3"
    click "Quarvel"
    $drive wait "$work/state.json" "d['look'] == 0"
  fi
  # The top bar's background, and the selected rail tile's accent line.
  top_bar_in_palette() {
    "$probe" shot "$wid" "$work/shot.png"
    [ "$($drive pixel "$work/shot.png" 300 4)" = "16 19 14" ]
  }
  settles top_bar_in_palette || { echo "top bar not in the palette's background"; exit 1; }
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

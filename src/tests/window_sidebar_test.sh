#!/bin/sh
# The Explore sidebar and the window's shortcuts through the real window
# under Xvfb: every chord of the Settings page's Keyboard section is pressed
# with xdotool and the dump shows what it did; each panel is shot through
# X_PROBE and its header glyphs are looked for; the History header's "×"
# keeps only the favourite; a snippet row dragged with
# the pointer reaches snippets.json in its new order.
# Usage: window_sidebar_test.sh QDBCORVANE X_PROBE
set -eu
exe=$1
probe=$2
here=$(cd "$(dirname "$0")" && pwd)
. "$here/window_lib.sh"
drive="/usr/bin/python3 $here/window_driver.py"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export HOME="$work/home" QDBCORVANE_HOME="$work/data" LIBGL_ALWAYS_SOFTWARE=1 QDBCORVANE_TEST_DUMP="$work/state.json"
export DBUS_SESSION_BUS_ADDRESS="unix:path=$work/no-bus-here"
mkdir -p "$HOME" "$QDBCORVANE_HOME"
cp "$here/golden/history.json" "$QDBCORVANE_HOME/history.json"
/usr/bin/python3 - "$QDBCORVANE_HOME/snippets.json" <<'PY'
import json, sys
def snippet(i, name):
    return {"id": "s%d" % i, "name": name, "description": "", "query": "RETURN %d" % i, "database": "",
            "params": "", "created_ms": 1, "updated_ms": 1}
lib = {"collections": [{"id": "c1", "name": "Reports", "description": "",
                        "snippets": [snippet(2, "Alpha"), snippet(3, "Beta"), snippet(4, "Gamma")],
                        "collapsed": False, "created_ms": 1}], "next_id": 5}
open(sys.argv[1], "w").write(json.dumps(lib))
PY

fail() { echo "$1"; cat "$work/err" 2>/dev/null | tail -20; exit 1; }
# A chord, then the dump must show its effect.
chord() {
  xdotool key --clearmodifiers "$1"
  $drive wait "$work/state.json" "$2" 10 || fail "after $1"
}

"$exe" >"$work/out" 2>"$work/err" &
pid=$!
wid=$(timeout 60 xdotool search --sync --limit 1 --classname quarvel-corvane)
$drive wait "$work/state.json" "d[\"status\"] == \"Stopped\"" 60
xdotool mousemove --window "$wid" 700 400
nudge 1

# Ctrl+T opens the Explore view with a second tab; Ctrl+W closes it.
chord ctrl+t 'd["view"] == 1 and len(d["tab_ids"]) == 2'
chord ctrl+w 'len(d["tab_ids"]) == 1'
# The panels, each shot with its header glyph drawn.
chord ctrl+2 'd["panel"] == 1 and d["sidebar_open"]'
nudge -1
"$probe" shot "$wid" "$work/snippets.png"
chord ctrl+3 'd["panel"] == 2'
nudge 1
"$probe" shot "$wid" "$work/history.png"
# The History header's "×" and the favourite's "★" are drawn; the "×"
# clears all but the favourite.
for control in "Clear history (keeps favourites)" "Unfavourite history entry 2"; do
  box=$($drive box "$work/state.json" "$control") || fail "$box"
  set -- $box
  bg=$($drive pixel "$work/history.png" "$1" "$2")
  inked=$($drive differ "$work/history.png" "$1" "$2" "$3" "$4" "$bg")
  [ "$inked" -gt 8 ] || fail "$control drew $inked pixels"
done
xy=$($drive xy "$work/state.json" "Clear history (keeps favourites)") || fail "$xy"
xdotool mousemove --window "$wid" $xy click 1
$drive wait "$work/state.json" 'd["history"] == ["MATCH (n) RETURN n"]' 10 || fail "the history was not cleared"
chord ctrl+1 'd["panel"] == 0'
nudge -1
"$probe" shot "$wid" "$work/servers.png"
# The refresh glyph "↻" of the Servers header is drawn in its box: some
# pixels differ from the colour at the box's corner.
box=$($drive box "$work/state.json" "Refresh databases") || fail "$box"
set -- $box
bg=$($drive pixel "$work/servers.png" "$1" "$2")
inked=$($drive differ "$work/servers.png" "$1" "$2" "$3" "$4" "$bg")
[ "$inked" -gt 8 ] || fail "the refresh glyph drew $inked pixels"

# The layout chords toggle, and toggle back.
chord ctrl+b 'not d["sidebar_open"]'
chord ctrl+alt+b 'd["sidebar_open"]'
info=$($drive get "$work/state.json" info_open)
chord ctrl+i "d[\"info_open\"] != $info"
chord ctrl+i "d[\"info_open\"] == $info"
chord ctrl+j 'd["log_open"]'
chord ctrl+j 'not d["log_open"]'
# Tabs: a new one, next and previous (Ctrl+Shift+Tab only goes back), close.
chord ctrl+t 'len(d["tab_ids"]) == 2 and d["current_tab"] == d["tab_ids"][1]'
chord ctrl+Tab 'd["current_tab"] == d["tab_ids"][0]'
chord ctrl+Tab 'd["current_tab"] == d["tab_ids"][1]'
chord ctrl+shift+Tab 'd["current_tab"] == d["tab_ids"][0]'
chord ctrl+w 'len(d["tab_ids"]) == 1'
# Settings and back.
chord ctrl+comma 'd["view"] == 3'
chord ctrl+comma 'd["view"] == 1'
# The zoom chords.
chord ctrl+plus 'abs(d["zoom"] - 1.1) < 1e-4'
chord ctrl+equal 'abs(d["zoom"] - 1.2) < 1e-4'
chord ctrl+minus 'abs(d["zoom"] - 1.1) < 1e-4'
chord ctrl+0 'abs(d["zoom"] - 1.0) < 1e-4'
# Zoom scales the whole window from one factor: at 150% the top bar's tab,
# the rail's tiles and the editor are each half as large again
# (the dump gives window pixels), and the screenshot is kept.
# (The editor fills the width the window has: only its height counts.)
sizes() {
  for label in Explore Snippets Settings; do
    $drive box "$work/state.json" "$label" | awk '{print $3 - $1, $4 - $2}'
  done | tr '\n' ' '
  $drive box "$work/state.json" "Query editor" | awk '{print $4 - $2}'
}
chord ctrl+comma 'd["view"] == 3'
chord ctrl+comma 'd["view"] == 1'
frames
before=$(sizes)
for step in 1 2 3 4 5; do chord ctrl+plus "abs(d[\"zoom\"] - 1.$step) < 1e-4"; done
frames
frames
after=$(sizes)
/usr/bin/python3 - "$before" "$after" <<'PY' || fail "zoom did not scale everything: $before / $after"
import sys
a = [float(v) for v in sys.argv[1].split()]
b = [float(v) for v in sys.argv[2].split()]
pairs = [(x, y) for x, y in zip(a, b) if x > 0]
assert len(pairs) == 7, pairs
for x, y in pairs:
    assert abs(y / x - 1.5) < 0.12, (x, y)
PY
keep_shots
"$probe" shot "$wid" "$shots/zoom-150.png"
chord ctrl+0 'abs(d["zoom"] - 1.0) < 1e-4'
frames
# Ctrl+Shift+S on a blank query does nothing; with a query it opens the
# snippet form. F5 while the editor has the focus never reaches it.
chord ctrl+shift+s 'not d["snippet_form"]'
xy=$($drive xy "$work/state.json" "Query editor") || fail "$xy"
xdotool mousemove --window "$wid" $xy click 1
nudge 1
nudge -1
xdotool type --delay 30 "RETURN 1"
$drive wait "$work/state.json" 'd["tab"]["query"] == "RETURN 1"' 10 || fail "the editor did not take the query"
chord F5 'd["list_error"] != "" and d["tab"]["query"] == "RETURN 1"'
chord ctrl+shift+s 'd["snippet_form"]'
click_until "Cancel" 'not d["snippet_form"]'

# The editor's own chords, held until a frame has read them as the editor
# reads keys: Ctrl+F opens the find bar, Ctrl+Space the completion list.
xy=$($drive xy "$work/state.json" "Query editor") || fail "$xy"
xdotool mousemove --window "$wid" $xy click 1
nudge 1
nudge -1
hold ctrl+f
$drive wait "$work/state.json" 'any(w["label"] == "Find" for w in d["widgets"])' 10 || fail "Ctrl+F opened no find bar"
click_until "Close find" 'not any(w["label"] == "Find" for w in d["widgets"])'
xy=$($drive xy "$work/state.json" "Query editor") || fail "$xy"
xdotool mousemove --window "$wid" $xy click 1
nudge 1
nudge -1
hold End
xdotool type --delay 30 " c"
$drive wait "$work/state.json" 'd["tab"]["query"] == "RETURN 1 c"' 10 || fail "the editor did not take the text"
hold ctrl+space
$drive wait "$work/state.json" 'd["completion_shown"]' 10 || fail "Ctrl+Space showed no completions"
hold Escape
$drive wait "$work/state.json" 'not d["completion_shown"]' 10 || fail "Escape left the completions open"

# A snippet dragged below the last one goes to the end of its collection,
# and the library file follows.
chord ctrl+2 'd["panel"] == 1'
nudge 1
# F2 over a row opens its rename; Escape cancels it.
xy=$($drive xy "$work/state.json" "Snippet Beta in Reports") || fail "$xy"
set -- $xy
xdotool mousemove --window "$wid" $(($1 - 40)) "$2"
nudge 1
hold F2
$drive wait "$work/state.json" 'd["rename"] == "Beta"' 10 || fail "F2 opened no rename"
nudge -1
hold Escape
$drive wait "$work/state.json" 'd["rename"] is None' 10 || fail "Escape left the rename open"
# Ctrl+S writes the tab opened from a snippet back into it.
xy=$($drive xy "$work/state.json" "Snippet Beta in Reports") || fail "$xy"
xdotool mousemove --window "$wid" $xy click 1
$drive wait "$work/state.json" 'd["tab"]["query"] == "RETURN 3"' 10 || fail "the snippet did not open"
xy=$($drive xy "$work/state.json" "Query editor") || fail "$xy"
xdotool mousemove --window "$wid" $xy click 1
nudge 1
nudge -1
hold End
xdotool type --delay 30 "3"
$drive wait "$work/state.json" 'd["tab"]["query"] == "RETURN 33"' 10 || fail "the editor did not take the text"
hold ctrl+s
for _ in $(seq 50); do
  grep -q '"RETURN 33"' "$QDBCORVANE_HOME/snippets.json" && break
  sleep 0.2
done
grep -q '"RETURN 33"' "$QDBCORVANE_HOME/snippets.json" || fail "Ctrl+S did not save the snippet"
from=$($drive xy "$work/state.json" "Snippet Alpha in Reports") || fail "$from"
to=$($drive box "$work/state.json" "Snippet Gamma in Reports") || fail "$to"
set -- $from
fx=$(($1 - 40)); fy=$2
set -- $to
ty=$(($4 - 2))
xdotool mousemove --window "$wid" "$fx" "$fy"
nudge 1
xdotool mousedown 1
for dy in 2 6 12 20 30 40 50 60; do
  xdotool mousemove --window "$wid" "$fx" $((fy + dy))
  sleep 0.05
done
xdotool mousemove --window "$wid" "$fx" "$ty"
nudge 1
nudge -1
"$probe" shot "$wid" "$work/drag.png"
xdotool mouseup 1
nudge 1
for _ in $(seq 50); do
  order=$(/usr/bin/python3 -c 'import json,sys; print(" ".join(s["name"] for s in json.load(open(sys.argv[1]))["collections"][0]["snippets"]))' "$QDBCORVANE_HOME/snippets.json")
  [ "$order" = "Beta Gamma Alpha" ] && break
  sleep 0.2
done
[ "$order" = "Beta Gamma Alpha" ] || fail "snippets.json holds $order"

"$probe" close "$wid"
timeout 60 sh -c "while kill -0 $pid 2>/dev/null; do sleep 0.1; done" || { kill $pid; fail "did not close"; }
wait $pid || fail "exit $?"
echo "window sidebar: ok"

#!/bin/sh
# The Graph view of the window's own server, under Xvfb with Mesa's
# software renderer: a query's nodes drawn and one expanded by a double
# click; nodes and relationships created and deleted through the dialog;
# properties holding a character beyond U+FFFF saved through the inspector's
# editor and read back by a later run; and screenshots in 2D and 3D whose
# pixels at a node's centre are its label's fill and at the canvas's corner
# the field colour. The graph is also saved as PNG and as SVG through the
# toolbar's "Save image" menu and a scripted desktop file chooser
# (FAKE_PORTAL on the private session bus), which logs what each dialog
# asked. Every step waits on the test hook's dump.
# Usage: window_graph_test.sh QDBCORVANE X_PROBE FAKE_PORTAL
set -eu
exe=$1
probe=$2
fake_portal=$3
here=$(cd "$(dirname "$0")" && pwd)
. "$here/window_lib.sh"
window_home

local_instance 22000 13

export exe probe fake_portal work drive here
dbus-run-session --config-file="$here/session-bus.conf" -- sh -eu ${QDB_TRACE:+-x} -c '
. "$here/keyring_session.sh"
. "$here/window_lib.sh"
dump="$work/state.json"

run_query() {
  Q=$1
  export Q
  type_into "Query editor" "$1" "d[\"tab\"][\"query\"] == __import__(\"os\").environ[\"Q\"]"
  for attempt in 1 2 3 4 5; do
    hold ctrl+Return
    if $drive wait "$dump" "d[\"tab\"][\"outcome\"] != \"Idle\"" 5 >/dev/null; then break; fi
  done
  $drive wait "$dump" "d[\"tab\"][\"outcome\"] == \"Done\"" 60
}
# The screen centre of the node with this label, once the layout settled.
node_xy() {
  $drive wait "$dump" "d[\"graph\"][\"alpha\"] <= 0.02" 60 >/dev/null
  /usr/bin/python3 -c "
import json, sys
d = json.load(open(sys.argv[1]))
n = [n for n in d[\"graph\"][\"nodes\"] if sys.argv[2] in n[\"labels\"]][0]
print(int(round(n[\"x\"])), int(round(n[\"y\"])))" "$dump" "$1"
}
# The midpoint of the relationship of this type.
rel_xy() {
  $drive wait "$dump" "d[\"graph\"][\"alpha\"] <= 0.02" 60 >/dev/null
  /usr/bin/python3 -c "
import json, sys
g = json.load(open(sys.argv[1]))[\"graph\"]
r = [r for r in g[\"rels\"] if r[\"type\"] == sys.argv[2]][0]
at = {n[\"id\"]: n for n in g[\"nodes\"]}
a, b = at[r[\"start\"]], at[r[\"end\"]]
print(int(round((a[\"x\"] + b[\"x\"]) / 2)), int(round((a[\"y\"] + b[\"y\"]) / 2)))" "$dump" "$1"
}
click_node_until() {
  for attempt in 1 2 3 4 5; do
    # A click taken after the wait has done its work: none is added.
    if [ "$attempt" -gt 1 ] && $drive wait "$dump" "$2" 0 >/dev/null; then return 0; fi
    xdotool mousemove --window "$wid" $(node_xy "$1") click 1
    if $drive wait "$dump" "$2" 5 >/dev/null; then return 0; fi
  done
  $drive wait "$dump" "$2" 0; exit 1
}
# A screenshot whose pixel at each node centre is its fill (faded and blended
# over the field in 3D) and whose canvas corner is the field colour.
check_shot() {
  $drive wait "$dump" "d[\"graph\"][\"alpha\"] <= 0.02" 60 >/dev/null
  frames
  "$probe" shot "$wid" "$work/$1.png"
  /usr/bin/python3 - "$dump" "$work/$1.png" "$here" <<EOF
import json, subprocess, sys
def pixel(png, x, y):
    out = subprocess.run([sys.executable, sys.argv[3] + "/window_driver.py", "pixel", png, str(x), str(y)],
                         capture_output=True, text=True, check=True).stdout
    return [int(v) for v in out.split()]
d = json.load(open(sys.argv[1]))
g = d["graph"]
near = lambda a, b: all(abs(x - y) <= 4 for x, y in zip(a, b))
l, t, r, b = (int(v) for v in g["corner"])
corner = pixel(sys.argv[2], r - 8, t + 8)
assert near(corner, g["field"]), ("corner", corner, g["field"])
for n in g["nodes"]:
    f = n["fade"]
    a = min(255, int(255 * f + 0.5)) / 255
    want = [min(255, int(c * f + 0.5)) * a + bg * (1 - a) for c, bg in zip(n["fill"], g["field"])]
    got = pixel(sys.argv[2], int(round(n["x"])), int(round(n["y"])))
    assert near(got, want), ("node", n["id"], got, want)
EOF
}

# The graph saved as PNG from the menu of the toolbar and decoded whole
# (every filter type): the graph alone at the size of the canvas, even where the
# canvas reaches past the edge of the window; its corner and the place of the
# legend the field, and each node centre the fill of its label.
save_png() {
  $drive wait "$dump" "d[\"graph\"][\"alpha\"] <= 0.02" 60 >/dev/null
  click_until "Save image" "any(w[\"label\"] == \"PNG\u2026\" for w in d[\"widgets\"])"
  frames  # a popup takes its place in the frame after it opens
  click "PNG…"
  $drive wait "$dump" "d[\"log\"] == \"Saved the graph to $work/graph.png\"" 20 \
    || { cat "$work/portal-log" "$work/err"; exit 1; }
  grep -q "^SaveFile name=local-graph-.*\.png folder= filter=PNG:\*\.png$" "$work/portal-log" \
    || { cat "$work/portal-log"; exit 1; }
  /usr/bin/python3 - "$dump" "$work/graph.png" "$work/flat.png" <<"PY"
import json, struct, sys, zlib
d = open(sys.argv[2], "rb").read()
assert d[:8] == b"\x89PNG\r\n\x1a\n", "not a PNG"
i, idat = 8, b""
while i < len(d):
    n, t = struct.unpack(">I4s", d[i:i + 8])
    c = d[i + 8:i + 8 + n]
    i += 12 + n
    if t == b"IHDR":
        w, h, depth, kind = struct.unpack(">IIBB", c[:10])
        assert (depth, kind) == (8, 6), (depth, kind)
    elif t == b"IDAT":
        idat += c
raw, st, rows, prev = zlib.decompress(idat), w * 4, [], bytearray(w * 4)
for y in range(h):
    f, line = raw[y * (st + 1)], bytearray(raw[y * (st + 1) + 1:(y + 1) * (st + 1)])
    for x in range(st):
        a = line[x - 4] if x >= 4 else 0
        b, c = prev[x], (prev[x - 4] if x >= 4 else 0)
        p = a + b - c
        paeth = a if abs(p - a) <= min(abs(p - b), abs(p - c)) else b if abs(p - b) <= abs(p - c) else c
        line[x] = (line[x] + [0, a, b, (a + b) // 2, paeth][f]) & 0xFF
    rows.append(line)
    prev = line
px = lambda x, y: list(rows[y][x * 4:x * 4 + 4])
g = json.load(open(sys.argv[1]))["graph"]
l, t, r, b = g["corner"]
assert abs(w - (r - l)) <= 1 and abs(h - (b - t)) <= 1, ("size", w, h, g["corner"])
near = lambda a, b: all(abs(x - y) <= 4 for x, y in zip(a, b))
assert near(px(w - 8, 8), g["field"] + [255]), ("corner", px(w - 8, 8), g["field"])
# Where the legend lies over the canvas, and below the edge of the window where
# the window draws its status bar, only the field.
for x, y in [(30, 20), (150, 30), (250, 20)] + [(x, h - 6) for x in range(12, w // 2, 37)]:
    assert near(px(x, y), g["field"] + [255]), ("not the field", x, y, px(x, y), g["field"])
for n in g["nodes"]:
    got = px(int(round(n["x"] - l)), int(round(n["y"] - t)))
    assert near(got, n["fill"] + [255]), ("node", n["id"], got, n["fill"])
PY
}

# The same graph as SVG: a well-formed file with one circle per node, at its
# place on the canvas and in the fill of its label.
save_svg() {
  click_until "Save image" "any(w[\"label\"] == \"SVG\u2026\" for w in d[\"widgets\"])"
  frames
  click "SVG…"
  $drive wait "$dump" "d[\"log\"] == \"Saved the graph to $work/graph.svg\"" 20 \
    || { cat "$work/portal-log" "$work/err"; exit 1; }
  grep -q "^SaveFile name=local-graph-.*\.svg folder= filter=SVG:\*\.svg$" "$work/portal-log" \
    || { cat "$work/portal-log"; exit 1; }
  xmllint --noout "$work/graph.svg"
  /usr/bin/python3 - "$dump" "$work/graph.svg" <<"PY"
import json, re, sys
g = json.load(open(sys.argv[1]))["graph"]
l, t = g["corner"][:2]
circles = [(float(x), float(y), f) for x, y, f in
           re.findall(r"<circle cx=\"([-0-9.]+)\" cy=\"([-0-9.]+)\" r=\"[-0-9.]+\" fill=\"#([0-9a-f]{6})\"", open(sys.argv[2]).read())]
assert len(circles) == len(g["nodes"]), (circles, g["nodes"])
for n in g["nodes"]:
    fill = "%02x%02x%02x" % tuple(n["fill"])
    assert any(f == fill and abs(x - (n["x"] - l)) <= 2 and abs(y - (n["y"] - t)) <= 2 for x, y, f in circles), (n, circles)
PY
}

printf "%s\n%s\n" "$work/graph.png" "$work/graph.svg" >"$work/portal-script"
"$fake_portal" "$work/portal-script" "$work/portal-log" >"$work/portal-out" &
portal=$!
timeout 10 sh -c "until grep -q ready \"$work/portal-out\"; do sleep 0.1; done"

open_window_with_server

run_query "CREATE (:Person {name: \"Ada\"})-[:LIVES_IN]->(:City {name: \"Rome\"})"
run_query "MATCH (p:Person) RETURN p"
click_until "Graph" "d[\"tab\"][\"view\"] == 2 and d[\"graph\"] is not None and len(d[\"graph\"][\"nodes\"]) == 1"

# A double click on the node expands it: its neighbour and relationship come.
for attempt in 1 2 3 4 5; do
  [ "$attempt" -gt 1 ] && $drive wait "$dump" "len(d[\"graph\"][\"nodes\"]) == 2 and len(d[\"graph\"][\"rels\"]) == 1" 0 >/dev/null && break
  xdotool mousemove --window "$wid" $(node_xy Person) click --repeat 2 --delay 60 1
  if $drive wait "$dump" "len(d[\"graph\"][\"nodes\"]) == 2 and len(d[\"graph\"][\"rels\"]) == 1" 10 >/dev/null; then break; fi
done
$drive wait "$dump" "len(d[\"graph\"][\"nodes\"]) == 2 and d[\"graph\"][\"rels\"][0][\"type\"] == \"LIVES_IN\"" 1
check_shot flat
# A window far too short for the canvas, which reaches past its bottom edge
# under the status bar.
set -- $(xdotool getwindowgeometry --shell "$wid" | sed -n "s/^\(WIDTH\|HEIGHT\)=//p")
xdotool windowsize "$wid" "$1" 760
$drive wait "$dump" "d[\"graph\"][\"corner\"][3] > 760" 20 || fail "the canvas does not reach past the window"
save_png
xdotool windowsize "$wid" "$1" "$2"
frames
save_svg
click_until "3D" "d[\"graph\"][\"three_d\"]"
check_shot deep
click_until "2D" "not d[\"graph\"][\"three_d\"]"

# A node made through the dialog, linked to Ada, then both deleted again.
click_until "+ Node" "d[\"graph\"][\"form\"] is not None and d[\"graph\"][\"form\"][\"kind\"] == 0"
type_into "field:Labels" "Robot" "d[\"graph\"][\"form\"][\"text\"] == \"Robot\""
click_until "form-action:Create node" "d[\"graph\"][\"form\"] is None and any(n[\"labels\"] == [\"Robot\"] for n in d[\"graph\"][\"nodes\"])" 20
click_node_until Robot "d[\"graph\"][\"selected\"] is not None and d[\"graph\"][\"selected\"].startswith(\"node:\")"
click_until "Link" "any(w[\"label\"].startswith(\"graph-status:\") and w[\"label\"].endswith(\"Esc cancels\") for w in d[\"widgets\"])"
click_node_until Person "d[\"graph\"][\"form\"] is not None and d[\"graph\"][\"form\"][\"kind\"] == 1"
type_into "field:Type" "BUILT" "d[\"graph\"][\"form\"][\"text\"] == \"BUILT\""
click_until "form-action:Create relationship" "d[\"graph\"][\"form\"] is None and any(r[\"type\"] == \"BUILT\" for r in d[\"graph\"][\"rels\"])" 20
# The relationship alone first, then the node.
for attempt in 1 2 3 4 5; do
  [ "$attempt" -gt 1 ] && $drive wait "$dump" "d[\"graph\"][\"selected\"] is not None and d[\"graph\"][\"selected\"].startswith(\"rel:\")" 0 >/dev/null && break
  xdotool mousemove --window "$wid" $(rel_xy BUILT) click 1
  if $drive wait "$dump" "d[\"graph\"][\"selected\"] is not None and d[\"graph\"][\"selected\"].startswith(\"rel:\")" 5 >/dev/null; then break; fi
done
click_until "Delete" "d[\"graph\"][\"form\"] is not None and d[\"graph\"][\"form\"][\"kind\"] == 2"
click_until "form-action:Delete" "d[\"graph\"][\"form\"] is None and not any(r[\"type\"] == \"BUILT\" for r in d[\"graph\"][\"rels\"])"
$drive wait "$dump" "any(n[\"labels\"] == [\"Robot\"] for n in d[\"graph\"][\"nodes\"]) and len(d[\"graph\"][\"rels\"]) == 1" 5
click_node_until Robot "d[\"graph\"][\"selected\"] is not None and d[\"graph\"][\"selected\"].startswith(\"node:\")"
click_until "Delete" "d[\"graph\"][\"form\"] is not None and d[\"graph\"][\"form\"][\"kind\"] == 2"
click_until "form-action:Delete" "d[\"graph\"][\"form\"] is None and not any(n[\"labels\"] == [\"Robot\"] for n in d[\"graph\"][\"nodes\"])"

# Properties holding U+1F680, pasted into a new editor row and saved.
click_node_until Person "d[\"graph\"][\"selected\"] is not None and d[\"graph\"][\"selected\"].startswith(\"node:\")"
click_until "Edit" "d[\"graph\"][\"editor\"] is not None"
click_until "+ Add property" "len(d[\"graph\"][\"editor\"][\"rows\"]) == 2"
type_into "key:2" "note" "d[\"graph\"][\"editor\"][\"rows\"][1][0] == \"note\""
printf "Bo \360\237\232\200" | xclip -selection clipboard
for attempt in 1 2 3 4 5; do
  click "value:2"
  frames
  hold ctrl+v
  if $drive wait "$dump" "d[\"graph\"][\"editor\"][\"rows\"][1][1] == \"Bo \\U0001F680\"" 5 >/dev/null; then break; fi
done
$drive wait "$dump" "d[\"graph\"][\"editor\"][\"rows\"][1][1] == \"Bo \\U0001F680\"" 1
click_until "Save" "d[\"graph\"][\"editor\"] is None" 20
$drive wait "$dump" "d[\"graph\"][\"status\"] == \"Properties saved\"" 5
run_query "MATCH (p:Person) RETURN p.note AS note, p.name AS name"
$drive wait "$dump" "d[\"tab\"][\"rows\"] == [[\"String(\\\"Bo \\U0001F680\\\")\", \"String(\\\"Ada\\\")\"]]" 5
# The database holds what the dialog left: Ada and Rome, no Robot, no BUILT.
run_query "MATCH (n) OPTIONAL MATCH ()-[b:BUILT]->() RETURN count(DISTINCT n) AS n, count(b) AS b"
$drive wait "$dump" "d[\"tab\"][\"rows\"] == [[\"Int(2)\", \"Int(0)\"]]" 5

"$probe" close "$wid"
for i in $(seq 1 300); do
  kill -0 $pid 2>/dev/null || break
  if [ "$($drive get "$dump" confirm_quit)" = True ]; then click "Stop and quit"; break; fi
  sleep 0.1
done
timeout 60 sh -c "while kill -0 $pid 2>/dev/null; do sleep 0.1; done" || { echo "did not close"; kill $pid; exit 1; }
wait $pid || { echo "exit $?"; cat "$work/err"; exit 1; }
kill $portal
'
echo ok

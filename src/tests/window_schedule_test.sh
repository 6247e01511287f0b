#!/bin/sh
# A query whose rows have a start and an end, typed into the window and run
# against the window's own server under Xvfb: the result opens in the
# Schedule view, and the bar of its one task is filled with the task's
# colour from the bar table at 85 % (alpha too, so blended over the canvas)
# at the x its start and end give on the fitted axis.
# Usage: window_schedule_test.sh QDBCORVANE X_PROBE
set -eu
exe=$1
probe=$2
here=$(cd "$(dirname "$0")" && pwd)
. "$here/window_lib.sh"
window_home

local_instance 23500 13

in_keyring_session '

open_window_with_server

# One task, labelled 0, from 0 to 100 on a number axis.
type_query "UNWIND range(0, 0) AS x RETURN x AS task, 0 AS start, 100 AS end"
run_key "d[\"tab\"][\"outcome\"] != \"Idle\""
$drive wait "$work/state.json" "d[\"tab\"][\"outcome\"] == \"Done\"" 60
# The Schedule view is chosen for it and draws its plot and the side panel.
$drive wait "$work/state.json" "d[\"tab\"][\"view\"] == 5" 5
$drive wait "$work/state.json" "set([\"schedule-plot\", \"strong:1 placed\"]) <= set(w[\"label\"] for w in d[\"widgets\"])" 10
# Pointer moves make a few more frames so the shot shows a settled view.
for step in 1 -1 1 -1; do
  f=$($drive get "$work/state.json" frames)
  xdotool mousemove --window "$wid" 5 $((5 + step + 1))
  $drive wait "$work/state.json" "d[\"frames\"] > $f" 10
done
"$probe" shot "$wid" "$work/schedule.png"
box=$($drive box "$work/state.json" "schedule-plot")
/usr/bin/python3 - "$work/schedule.png" $box <<PY
import subprocess, sys
png, left, top, right = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
table = [(20, 213, 197), (74, 169, 255), (233, 169, 66), (189, 141, 240), (242, 125, 145),
         (123, 216, 143), (247, 195, 95), (111, 194, 255), (255, 159, 110), (195, 232, 141)]
h = 2166136261
for unit in "0".encode("utf-16-le")[::2]:
    h = ((h ^ unit) * 16777619) & 0xFFFFFFFF
colour = table[h % 10]
def pixel(x, y):
    out = subprocess.check_output(["/usr/bin/python3", "$here/window_driver.py", "pixel", png, str(x), str(y)])
    return tuple(int(v) for v in out.split())
# The fitted view runs from -2 to 102; the bar spans x(0)..x(100) in the
# first row, 3 to 22 points below the plot top.
x = lambda t: left + (t + 2) / 104 * (right + 1 - left)
y = top + 12
canvas = pixel(int(x(-1)), y)
a = int(255 * 0.85 + 0.5) / 255
want = tuple(min(255, int(c * 0.85 + 0.5)) * a + b * (1 - a) for c, b in zip(colour, canvas))
for t in (70, 90):
    got = pixel(int(x(t)), y)
    assert all(abs(g - w) <= 3 for g, w in zip(got, want)), ("bar at", t, got, "want", want, "canvas", canvas)
# Past the bar the canvas shows again.
got = pixel(int(x(101)) + 2, y)
assert all(abs(g - c) <= 3 for g, c in zip(got, canvas)), ("after the bar", got, canvas)
PY
kill $pid
wait $pid || true
'
echo ok

#!/bin/sh
# A point and a polygon typed into the window and run against the window's
# own server under Xvfb: the result opens in the Spatial view, the selected
# point (the first value) is drawn 13 pixels across (radius 6.5), and the
# polygon is filled with its colour at a fifth, alpha included, blended over
# the canvas.
# Usage: window_spatial_test.sh QDBCORVANE X_PROBE
set -eu
exe=$1
probe=$2
here=$(cd "$(dirname "$0")" && pwd)
. "$here/window_lib.sh"
window_home

local_instance 25000 13

in_keyring_session '

open_window_with_server

q=$(printf "\047")
type_query "RETURN point({x: 5, y: 15}) AS p, spatial.fromWKT(${q}POLYGON ((0 0, 10 0, 10 10, 0 10, 0 0))${q}) AS a"
run_key "d[\"tab\"][\"outcome\"] != \"Idle\""
$drive wait "$work/state.json" "d[\"tab\"][\"outcome\"] == \"Done\"" 60
$drive wait "$work/state.json" "d[\"tab\"][\"view\"] == 3" 5
$drive wait "$work/state.json" "set([\"spatial-value-0\", \"spatial-value-1\", \"2 spatial values\"]) <= set(w[\"label\"] for w in d[\"widgets\"])" 10
for step in 1 -1 1 -1; do
  f=$($drive get "$work/state.json" frames)
  xdotool mousemove --window "$wid" 5 $((5 + step + 1))
  $drive wait "$work/state.json" "d[\"frames\"] > $f" 10
done
"$probe" shot "$wid" "$work/spatial.png"
point=$($drive box "$work/state.json" "spatial-value-0")
shape=$($drive box "$work/state.json" "spatial-value-1")
canvas=$($drive box "$work/state.json" "spatial-canvas")
/usr/bin/python3 - "$work/spatial.png" $point $shape $canvas <<PY
import subprocess, sys
png = sys.argv[1]
pl, pt = int(sys.argv[2]), int(sys.argv[3])
sl, st, sr, sb = (int(v) for v in sys.argv[7:11])
cl, ct = int(sys.argv[12]), int(sys.argv[13])
def pixel(x, y):
    out = subprocess.check_output(["/usr/bin/python3", "$here/window_driver.py", "pixel", png, str(x), str(y)])
    return tuple(int(v) for v in out.split())
near = lambda a, b, tol=3: all(abs(x - y) <= tol for x, y in zip(a, b))
# The point: a box of one position, so its centre is that corner.
colour = pixel(pl, pt)
run = [x for x in range(pl - 12, pl + 13) if near(pixel(x, pt), colour, 24)]
assert 11 <= len(run) <= 14, ("point width", len(run), run)
# The polygon (the second value) is drawn in the info colour of the palette;
# the (canvas, info) pairs of the palettes, as the theme defines them.
pairs = [((7, 8, 6), (156, 216, 255)), ((255, 255, 255), (29, 95, 153)),
         ((11, 18, 32), (74, 169, 255)), ((255, 255, 255), (18, 104, 179))]
back = pixel(cl + 4, ct + 4)
got = pixel((sl + sr) // 2, (st + sb) // 2)
def blend(c, k):
    a = round(255 * k) / 255
    return tuple(round(v * k) * a + b * (1 - a) for v, b in zip(c, back))
infos = [info for canvas, info in pairs if near(canvas, back, 1)]
assert infos, ("canvas", back)
assert any(near(got, blend(info, 0.2), 2) for info in infos), ("fill", got, [blend(i, 0.2) for i in infos])
assert not any(near(got, blend(info, 0.3), 2) for info in infos), ("fill as if selected", got)
PY
kill $pid
wait $pid || true
'
echo ok

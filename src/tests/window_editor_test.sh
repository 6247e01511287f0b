#!/bin/sh
# The query editor, its find bar, the tab strip and the parameters panel in
# each of the four looks, for real: under Xvfb with Mesa's software
# renderer, text typed with xdotool into the editor, the parameters field and
# the find field reaches the tab (read back through the test hook's dump),
# and a screenshot shows the look's own colours where these widgets draw:
# the fields' fill, the current tab's fill, keywords in the accent, and the
# current find match's mark. The four looks must differ.
# Usage: window_editor_test.sh QDBCORVANE X_PROBE
set -eu
exe=$1
probe=$2
here=$(cd "$(dirname "$0")" && pwd)
. "$here/window_lib.sh"
drive="/usr/bin/python3 $here/window_driver.py"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export HOME="$work/home" QDBCORVANE_HOME="$work/data" LIBGL_ALWAYS_SOFTWARE=1 QDBCORVANE_TEST_DUMP="$work/state.json"
# No session bus: nothing here needs the Secret Service.
export DBUS_SESSION_BUS_ADDRESS="unix:path=$work/no-bus-here"
mkdir -p "$HOME" "$QDBCORVANE_HOME"

query='MATCH (n:Person) RETURN n.name'
params='{"limit": 3}'
: >"$work/fields"
for look in Quarvel:0 Classic:1; do
  for theme in Light Dark; do
    name=${look%:*}
    printf '{"qdbcorvane.prefs": "(look:%s,theme:%s,view:Explore)"}' "$name" "$theme" >"$QDBCORVANE_HOME/shell.json"
    rm -f "$work/state.json"
    "$exe" >"$work/out" 2>"$work/err" &
    pid=$!
    wid=$(timeout 60 xdotool search --sync --limit 1 --classname quarvel-corvane)
    dark=False
    [ "$theme" = Dark ] && dark=True
    $drive wait "$work/state.json" "d[\"view\"] == 1 and d[\"look\"] == ${look#*:} and d[\"dark\"] == $dark" 60

    type_into "Query editor" "$query" "d[\"tab\"][\"query\"] == '$query'"
    click_until "Params" "d[\"tab\"][\"params_open\"]" 3
    type_into "Query parameters" "$params" "d[\"tab\"][\"params\"] == '$params'"
    # Ctrl+F in the focused editor opens the bar with the focus in its field.
    for attempt in 1 2 3 4 5; do
      click "Query editor"
      frames
      hold ctrl+f
      $drive wait "$work/state.json" "d[\"find\"] is not None" 3 >/dev/null && break
    done
    frames
    xdotool type --delay 30 "n.name"
    $drive wait "$work/state.json" "d[\"find\"][\"needle\"] == 'n.name' and d[\"tab\"][\"query\"] == '$query'" 10
    # Off the controls, so nothing is hovered, and two frames for the marks.
    xdotool mousemove --window "$wid" 5 600
    frames
    "$probe" shot "$wid" "$work/$name-$theme.png"
    cp "$work/state.json" "$work/$name-$theme.json"
    if [ -n "${QDB_KEEP_SHOTS:-}" ]; then cp "$work/$name-$theme.png" "$work/$name-$theme.json" "$QDB_KEEP_SHOTS"/; fi
    /usr/bin/python3 - "$work/$name-$theme.png" "$work/$name-$theme.json" <<'PY' >>"$work/fields"
import json, struct, sys, zlib
shot, d = sys.argv[1], json.load(open(sys.argv[2]))
# The probe writes RGB rows unfiltered.
data, i, idat = open(shot, "rb").read(), 8, b""
while i < len(data):
    n, t = struct.unpack(">I4s", data[i:i + 8])
    if t == b"IHDR": width = struct.unpack(">I", data[i + 8:i + 12])[0]
    elif t == b"IDAT": idat += data[i + 8:i + 8 + n]
    i += 12 + n
raw, stride = zlib.decompress(idat), width * 3 + 1
def pixel(x, y):
    o = y * stride + 1 + x * 3
    return tuple(raw[o:o + 3])
pal = {k: tuple(v[:3]) for k, v in d["palette"].items()}
widgets = {w["label"]: w for w in d["widgets"]}
def box(label):
    w = widgets[label]
    return (int(w["x"] - w["w"] / 2) + 1, int(w["y"] - w["h"] / 2) + 1, int(w["x"] + w["w"] / 2) - 1, int(w["y"] + w["h"] / 2) - 1)
def at(x, y):
    return pixel(int(x), int(y))
def count(b, colour, tol=0):
    l, t, r, bt = b
    return sum(1 for y in range(t, bt + 1) for x in range(l, r + 1)
               if all(abs(p - c) <= tol for p, c in zip(pixel(x, y), colour)))
fail = []
def expect(ok, what):
    if not ok: fail.append(what)
editor, params, find = box("Query editor"), box("Query parameters"), box("Find")
expect(at(editor[2] - 12, (editor[1] + editor[3]) / 2) == pal["field"], "editor fill %s" % (at(editor[2] - 12, (editor[1] + editor[3]) / 2),))
expect(at(params[2] - 12, (params[1] + params[3]) / 2) == pal["field"], "parameters fill")
expect(at(find[2] - 8, (find[1] + find[3]) / 2) == pal["field"], "find field fill")
closes = [w for w in d["widgets"] if w["label"].startswith("Close ") and w["label"] != "Close find"]
expect(len(closes) == 1, "one tab's close square")
if closes:
    c = closes[0]
    expect(at(c["x"] - c["w"] / 2 - 3, c["y"]) == pal["surface"], "current tab fill")
# Keywords in the accent; the current match's mark is the warning at 70 %
# over the field, blended as the GL backend blends.
# Glyphs this small never cover a whole pixel: a keyword pixel lies on the
# line from the field's colour to the accent, at least half way.
def tinted(b, colour, base):
    l, t, r, bt = b
    v = [c - f for c, f in zip(colour, base)]
    vv = sum(x * x for x in v) or 1
    n = 0
    for y in range(t, bt + 1):
        for x in range(l, r + 1):
            q = [c - f for c, f in zip(pixel(x, y), base)]
            k = sum(a * b for a, b in zip(q, v)) / vv
            off = sum((a - k * b) ** 2 for a, b in zip(q, v)) ** 0.5
            n += k >= 0.5 and off <= 12
    return n
expect(tinted(editor, pal["accent_text"], pal["field"]) >= 20, "no keyword pixels in the accent")
w = d["palette"]["warning"]
a = min(255, int(w[3] * 0.7 + 0.5))
mark = tuple(round(min(255, int(w[i] * 0.7 + 0.5)) * a / 255 + pal["field"][i] * (255 - a) / 255) for i in range(3))
expect(count(editor, mark, 2) >= 40, "no strong find mark %s" % (mark,))
if fail:
    print("FAIL " + shot + ": " + "; ".join(fail), file=sys.stderr)
    sys.exit(1)
print(pal["field"], pal["accent_text"])
PY
    if [ "$name-$theme" = Quarvel-Light ]; then
      # A tap on a stalled window: the program is stopped while the keys are
      # sent, so each press and its release reach it in one batch, as on a
      # frame slowed by load. Each is taken at once, with no retry: Escape in
      # the find field closes the bar, Ctrl+F in the editor opens it again.
      tap_stalled() {
        kill -STOP $pid
        xdotool key --delay 0 "$1"
        sleep 0.2
        kill -CONT $pid
      }
      click "Find"
      frames
      tap_stalled Escape
      $drive wait "$work/state.json" "d[\"find\"] is None" 5 >/dev/null || fail "a stalled tap of Escape was lost"
      click "Query editor"
      frames
      tap_stalled ctrl+f
      $drive wait "$work/state.json" "d[\"find\"] is not None" 5 >/dev/null || fail "a stalled tap of Ctrl+F was lost"
      # The pointer back where the grip's steps expect it: the grip takes
      # the jump to it in the frame that takes its click as a drag, and from
      # the editor that jump is a long way down.
      xdotool mousemove --window "$wid" 5 600
      frames
      # The grip under the editor, focused by a click, steps the height by 16
      # per arrow press (a held key repeats, so by some multiple of 16); the
      # editor keeps its text.
      for key in Up Down; do
        before=$($drive get "$work/state.json" editor_height)
        for attempt in 1 2 3 4 5; do
          click "Resize the editor"
          frames
          hold $key
          $drive wait "$work/state.json" "d[\"editor_height\"] != $before" 5 >/dev/null && break
        done
        sign=1
        [ $key = Up ] && sign=-1
        $drive wait "$work/state.json" "(d[\"editor_height\"] - $before) * $sign >= 16 and (d[\"editor_height\"] - $before) % 16 == 0 and d[\"tab\"][\"query\"] == '$query'" 5
      done
    fi
    "$probe" close "$wid"
    timeout 30 sh -c "while kill -0 $pid 2>/dev/null; do sleep 0.1; done" || { echo "did not close"; kill $pid; exit 1; }
    wait $pid || { echo "exit $?"; cat "$work/err"; exit 1; }
  done
done
# Four looks, four sets of colours.
[ "$(sort -u "$work/fields" | wc -l)" = 4 ] || { echo "the looks share colours:"; cat "$work/fields"; exit 1; }
echo ok

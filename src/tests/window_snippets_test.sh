#!/bin/sh
# A collection shared between two data folders through the real window under
# Xvfb: the first window exports it from its row's menu through a scripted
# desktop file chooser (FAKE_PORTAL on a private session bus), the second
# imports that file from the Snippets panel's "Import", and its snippets.json
# then holds the same collection. The first window also deletes a snippet
# from its tab. Screenshots of both through X_PROBE.
# Usage: window_snippets_test.sh QDBCORVANE X_PROBE FAKE_PORTAL GOLDEN_SNIPPETS
set -eu
exe=$1
probe=$2
fake_portal=$3
golden=$4
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export HOME="$work/home" LIBGL_ALWAYS_SOFTWARE=1 QDBCORVANE_TEST_DUMP="$work/state.json"
export XDG_DATA_HOME="$HOME/.local/share" XDG_RUNTIME_DIR="$work/run"
mkdir -p "$HOME" "$work/a" "$work/b" "$XDG_RUNTIME_DIR"
chmod 0700 "$XDG_RUNTIME_DIR"
cp "$golden" "$work/a/snippets.json"
drive="/usr/bin/python3 $here/window_driver.py"

export exe probe fake_portal work drive here
dbus-run-session --config-file="$here/session-bus.conf" -- sh -eu -c '
. "$here/keyring_session.sh"

click() {
  xy=$($drive xy "$work/state.json" "$1") || { echo "$xy"; exit 1; }
  xdotool mousemove --window "$wid" $xy click "${2:-1}"
}
open_window() {
  rm -f "$work/state.json"
  QDBCORVANE_HOME="$1" "$exe" >"$work/out" 2>"$work/err" &
  pid=$!
  wid=$(timeout 60 xdotool search --sync --limit 1 --classname quarvel-corvane)
  $drive wait "$work/state.json" "d[\"status\"] == \"Stopped\"" 60
  click "Snippets"
}
close_window() {
  "$probe" close "$wid"
  timeout 60 sh -c "while kill -0 $pid 2>/dev/null; do sleep 0.1; done" || { echo "did not close"; kill $pid; exit 1; }
  wait $pid || { echo "exit $?"; cat "$work/err"; exit 1; }
}

printf "%s\n%s\n" "$work/shared.corvane-collection.json" "$work/shared.corvane-collection.json" >"$work/portal-script"
"$fake_portal" "$work/portal-script" "$work/portal-log" >"$work/portal-out" &
timeout 10 sh -c "until grep -q ready \"$work/portal-out\"; do sleep 0.1; done"

open_window "$work/a"
click "Collection Reports" 3
$drive wait "$work/state.json" "any(w[\"label\"] == \"Move up\" and not w[\"enabled\"] for w in d[\"widgets\"])" 10
"$probe" shot "$wid" "$work/menu.png"
click "Export…"
$drive wait "$work/state.json" "any(t.startswith(\"Saved the collection Reports to \") for t in d[\"toasts\"])" 20
grep -qx "SaveFile name=Reports.corvane-collection.json folder= filter=Corvane collection:\*.json" "$work/portal-log" \
  || { cat "$work/portal-log"; exit 1; }
"$probe" shot "$wid" "$work/export.png"
# The opened snippet'"'"'s tab offers its deletion, with an undo.
click "Snippet Top films in Reports"
click "Delete snippet Top films"
$drive wait "$work/state.json" "\"Deleted Top films from Reports\" in d[\"toasts\"]" 10
close_window

open_window "$work/b"
click "Import"
$drive wait "$work/state.json" "\"Imported the collection Reports\" in d[\"toasts\"]" 20
grep -q "^OpenFile name= folder= filter=Corvane collection:\*.json" "$work/portal-log" || { cat "$work/portal-log"; exit 1; }
$drive wait "$work/state.json" "any(w[\"label\"] == \"Collection Reports\" for w in d[\"widgets\"])" 10
"$probe" shot "$wid" "$work/import.png"
close_window
[ -n "${QDB_SHOTS:-}" ] && cp "$work/menu.png" "$work/export.png" "$work/import.png" "$QDB_SHOTS/" || true
'
/usr/bin/python3 - "$golden" "$work/b/snippets.json" <<'PY'
import json, sys
a, b = (json.load(open(p)) for p in sys.argv[1:3])
keys = ("name", "description", "query", "database", "params")
shape = lambda c: (c["name"], c["description"], [tuple(s[k] for k in keys) for s in c["snippets"]])
want = shape(a["collections"][0])
got = [shape(c) for c in b["collections"]]
if got != [want]:
    print("imported %r, exported %r" % (got, want)); sys.exit(1)
PY
echo ok

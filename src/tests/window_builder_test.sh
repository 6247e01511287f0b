#!/bin/sh
# The schedule builder in the window under Xvfb: the toolbar opens it, a
# click beside it closes it, and "Insert into editor" puts its call into the
# tab, which then runs against the window's own server like any query.
# Usage: window_builder_test.sh QDBCORVANE X_PROBE
set -eu
exe=$1
probe=$2
here=$(cd "$(dirname "$0")" && pwd)
. "$here/window_lib.sh"
window_home

local_instance 20500 13

in_keyring_session '

open_window_with_server
sched=$(printf "\342\226\244 Schedule")
shown="\"Insert into editor\" in [w[\"label\"] for w in d[\"widgets\"]]"
click_until "$sched" "$shown"
# A click on the backdrop closes it (the modal of the toolkit would stay).
closed=no
for attempt in 1 2 3 4 5; do
  xdotool mousemove --window "$wid" 3 3 click 1
  if $drive wait "$work/state.json" "not ($shown)" 5 >/dev/null; then closed=yes; break; fi
done
[ $closed = yes ] || fail "the builder stayed open"
click_until "$sched" "$shown"
click_until "Insert into editor" "d[\"tab\"][\"query\"].startswith(\"MATCH (t:Task) WITH collect(t) AS tasks\")"
$drive wait "$work/state.json" "\"randomSeed: 1\" in d[\"tab\"][\"query\"] and not ($shown)" 5 || fail "not the call"
run_key "d[\"tab\"][\"outcome\"] != \"Idle\""
$drive wait "$work/state.json" "d[\"tab\"][\"outcome\"] == \"Done\"" 60 || fail "the call did not run: $($drive get "$work/state.json" tab)"
kill $pid
wait $pid || true
'
echo ok

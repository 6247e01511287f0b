#!/bin/sh
# The local instance's Databases section: the running server's databases
# are listed on its page; one created there appears in the sidebar's list
# without a refresh, and a drop waits for its name to be typed, then leaves
# the sidebar's list too. A screenshot of the section and one of the drop's
# prompt are kept in $QDB_SHOTS.
# Usage: window_databases_test.sh QDBCORVANE X_PROBE
set -eu
exe=$1
probe=$2
here=$(cd "$(dirname "$0")" && pwd)
. "$here/window_lib.sh"
window_home
local_instance 21500 29
keep_shots

in_keyring_session '
dump="$work/state.json"
# Scrolls the page with the wheel until the control lies inside the window.
reveal() {
  for attempt in $(seq 30); do
    set -- "$1" $($drive box "$dump" "$1")
    [ "$5" -lt 880 ] && [ "$3" -gt 60 ] && return 0
    xdotool mousemove --window "$wid" 700 600
    if [ "$5" -ge 880 ]; then xdotool click 5; else xdotool click 4; fi
    frames
  done
  fail "$1 stays out of sight"
}
sidebar_has() {
  $drive wait "$dump" "(\"films\" in d[\"databases\"]) == $1" 30 || fail "the sidebar lists $($drive get "$dump" databases)"
}

open_window_with_server
click_until "Server" "d[\"view\"] == 0"
$drive wait "$dump" "\"quarvel\" in d[\"admin\"][\"databases\"]" 30 || fail "no databases read: $($drive get "$dump" admin)"
reveal "##new-database"
sidebar_has False
type_into "##new-database" films "any(w[\"label\"] == \"Create database\" and w[\"enabled\"] for w in d[\"widgets\"])"
click_until "Create database" "\"films\" in d[\"admin\"][\"databases\"]" 30
sidebar_has True
reveal "Drop database films"
frames
"$probe" shot "$wid" "$shots/local-databases.png"

click_until "Drop database films" "\"dash-ask\" in d[\"modals\"]"
set -- $($drive box "$dump" "Yes, go ahead")
[ "$5" = 0 ] || fail "Yes is enabled before the name is typed"
type_into "##dash-typed" films "any(w[\"label\"] == \"Yes, go ahead\" and w[\"enabled\"] for w in d[\"widgets\"])"
frames
"$probe" shot "$wid" "$shots/local-database-drop.png"
click_until "Yes, go ahead" "\"dash-ask\" not in d[\"modals\"]"
$drive wait "$dump" "\"films\" not in d[\"admin\"][\"databases\"]" 30 || fail "films was not dropped"
sidebar_has False
close_window_and_quit
'
echo ok

#!/bin/sh
# The Servers panel of the real window with its own server running, under
# Xvfb with a real Secret Service (a throwaway gnome-keyring in a private
# D-Bus session): the local instance's databases are listed under it, and a
# database made with CREATE DATABASE through the editor is listed after F5.
# Usage: window_servers_test.sh QDBCORVANE X_PROBE
set -eu
exe=$1
probe=$2
here=$(cd "$(dirname "$0")" && pwd)
. "$here/window_lib.sh"
window_home

local_instance 24500 13

in_keyring_session '

fail() { echo "$1"; tail -20 "$work/err"; exit 1; }

open_window_with_server
xdotool key ctrl+1
$drive wait "$work/state.json" "d[\"panel\"] == 0 and \"quarvel\" in d[\"databases\"]" 30 || fail "no databases listed"
$drive wait "$work/state.json" "any(w[\"label\"] == \"Database quarvel\" for w in d[\"widgets\"])" 10 || fail "the list is not drawn"

type_query "CREATE DATABASE films"
for attempt in 1 2 3 4 5; do
  hold ctrl+Return
  if $drive wait "$work/state.json" "d[\"tab\"][\"outcome\"] != \"Idle\"" 5 >/dev/null; then break; fi
done
$drive wait "$work/state.json" "d[\"tab\"][\"outcome\"] == \"Done\"" 60 || fail "CREATE DATABASE did not run"
xdotool key F5
$drive wait "$work/state.json" "\"films\" in d[\"databases\"]" 30 || fail "films is not listed after F5"
$drive wait "$work/state.json" "any(w[\"label\"] == \"Database films\" for w in d[\"widgets\"])" 10 || fail "films is not drawn"
nudge 1
"$probe" shot "$wid" "$work/servers.png"
box=$($drive box "$work/state.json" "Database films") || fail "$box"
set -- $box
bg=$($drive pixel "$work/servers.png" "$1" "$2")
inked=$($drive differ "$work/servers.png" "$1" "$2" "$3" "$4" "$bg")
[ "$inked" -gt 20 ] || fail "the films row drew $inked pixels"

close_window_and_quit
'
echo "window servers: ok"

#!/bin/sh
# The Server page's administration in the real window, under Xvfb with a
# real Secret Service (a throwaway gnome-keyring in a private D-Bus session)
# holding the instance's password and a saved server's (the same local
# server, reached as a server elsewhere). On the local page a user is made
# through the New user dialog with a role from its boxes, given another
# role from "+ Role", listed with the home database a neo4j-driver client
# set, and dropped through the confirmation; on the saved server's page a
# database is created and dropped through the confirmation. Every step
# waits on the test hook's dump.
# Usage: window_admin_test.sh QDBCORVANE X_PROBE
set -eu
exe=$1
probe=$2
here=$(cd "$(dirname "$0")" && pwd)
modules="${QDB_NPM_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/qdbcorvane/npm}/node_modules"
if ! command -v node >/dev/null || [ ! -d "$modules/neo4j-driver" ]; then
  echo "node or neo4j-driver is missing; run scripts/install-deps.sh"
  exit 77
fi
. "$here/window_lib.sh"
window_home
export NODE_PATH="$modules"

local_instance 20000 13
printf '[{"id":"far","name":"far","endpoint":"bolt://127.0.0.1:%s","user":"qdb"}]' "$port" \
  >"$QDBCORVANE_HOME/connections.json"

export port
in_keyring_session '

fail() { echo "$1"; tail -20 "$work/err"; exit 1; }
client="node $here/driver/app_client.cjs"
password=admin-window-7731
for account in instance:local:qdb connection:far; do
  printf %s "$password" | secret-tool store --label="$account" service quarvel-corvane account "$account"
done
# The page reads the server every few seconds while it draws: the pointer
# keeps it drawing until the dump shows CONDITION.
settle() {
  for i in $(seq 1 "${2:-30}"); do
    if $drive wait "$work/state.json" "$1" 1 >/dev/null; then return 0; fi
    nudge 1
  done
  $drive wait "$work/state.json" "$1" 0 || true
  fail "never: $1"
}
user_is() { echo "any(u[\"user\"] == \"carol\" and $1 for u in d[\"admin\"][\"users\"])"; }

open_window_with_server
click_until "Server" "d[\"view\"] == 0"
settle "any(u[\"user\"] == \"qdb\" for u in d[\"admin\"][\"users\"])"

click_until "+ New user" "\"new-user\" in d[\"modals\"]"
type_into "##new-user-name" carol "d[\"admin\"][\"new_user\"][\"name\"] == \"carol\""
click_until "role editor" "d[\"admin\"][\"new_user\"][\"roles\"] == [\"editor\"]"
click "Create user"
settle "$(user_is "u[\"roles\"] == [\"editor\"]")"
$drive wait "$work/state.json" "\"new-user\" not in d[\"modals\"] and d[\"admin\"].get(\"status\", \"\").startswith((\"Created user carol\", \"Gave carol\"))" 10 \
  || fail "the dialog stayed or the outcome is wrong"

# A menu finds its place in the frame after it opens, so the entry is
# clicked once two more frames are drawn; a lost click opens it again.
given=0
for attempt in 1 2 3; do
  click_until "give-role:carol" "any(w[\"label\"] == \"give reader\" for w in d[\"widgets\"])"
  frames
  click "give reader"
  if $drive wait "$work/state.json" "$(user_is "sorted(u[\"roles\"]) == [\"editor\", \"reader\"]")" 10 >/dev/null; then
    given=1; break
  fi
done
[ "$given" = 1 ] || settle "$(user_is "sorted(u[\"roles\"]) == [\"editor\", \"reader\"]")" 10

[ "$($client run bolt://127.0.0.1:$port qdb "$password" system "ALTER USER carol SET HOME DATABASE quarvel")" = ran ] \
  || fail "could not set the home database"
settle "$(user_is "u[\"home\"] == \"quarvel\"")"
settle "any(w[\"label\"] == \"user-detail:carol:home quarvel\" for w in d[\"widgets\"])" 10

click_until "Delete user carol" "d[\"admin\"][\"pending\"] == \"Delete user carol?\" and \"dash-ask\" in d[\"modals\"]"
$drive wait "$work/state.json" "any(w[\"label\"] == \"statement:DROP USER \`carol\` IF EXISTS\" for w in d[\"widgets\"])" 10 \
  || fail "the confirmation does not show the statement"
click "Yes, go ahead"
settle "not $(user_is True) and any(u[\"user\"] == \"qdb\" for u in d[\"admin\"][\"users\"])"

# The same server as a saved one: its page has the Databases section.
click_until "far" "d[\"selected_server\"] == \"far\""
settle "\"quarvel\" in d[\"admin\"][\"databases\"]"
type_into "##new-database" films "any(w[\"label\"] == \"Create database\" and w[\"enabled\"] for w in d[\"widgets\"])"
click "Create database"
settle "\"films\" in d[\"admin\"][\"databases\"]"
click_until "Drop database films" "\"dash-ask\" in d[\"modals\"]"
# A drop waits for the name of the database.
type_into "##dash-typed" films "any(w[\"label\"] == \"Yes, go ahead\" and w[\"enabled\"] for w in d[\"widgets\"])"
click "Yes, go ahead"
settle "\"films\" not in d[\"admin\"][\"databases\"] and \"quarvel\" in d[\"admin\"][\"databases\"]"

close_window_and_quit
'
echo "window admin: ok"

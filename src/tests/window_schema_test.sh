#!/bin/sh
# The schema forms of the window against its own server, under Xvfb with a
# real Secret Service: the "New index" form creates an index that a query on
# another connection lists, and the drop offered beside it removes it again.
# Every step waits on the test hook's dump, never on a fixed sleep.
# Usage: window_schema_test.sh QDBCORVANE X_PROBE
set -eu
exe=$1
probe=$2
here=$(cd "$(dirname "$0")" && pwd)
. "$here/window_lib.sh"
window_home

local_instance 24000 13

in_keyring_session '

# Runs the query until its result, told apart by the check, has come back;
# a run that is already going takes no second press.
run_query() {
  type_into "Query editor" "$1" "d[\"tab\"][\"query\"] == \"$1\""
  for attempt in 1 2 3 4 5; do
    hold ctrl+Return
    if $drive wait "$work/state.json" "d[\"tab\"][\"outcome\"] == \"Done\" and $2" 20 >/dev/null; then return 0; fi
  done
  $drive wait "$work/state.json" "d[\"tab\"][\"outcome\"] == \"Done\" and $2" 0; exit 1
}
indexes="\"label\" in d[\"tab\"][\"columns\"]"
other="d[\"tab\"][\"columns\"] == [\"one\"]"
# Whether a row of the result names the label Person and the property name.
listed="any(\"Person\" in \"\".join(r) and \"name\" in \"\".join(r) for r in d[\"tab\"][\"rows\"])"

open_window_with_server

run_query "SHOW INDEXES" "$indexes"
$drive wait "$work/state.json" "not ($listed)" 1
click_until "New index" "d[\"index_form\"] is not None"
type_into "##index-label" "Person" "d[\"index_form\"][\"label\"] == \"Person\""
type_into "##index-properties" "name" "d[\"index_form\"][\"properties\"] == \"name\""
$drive wait "$work/state.json" "any(w[\"label\"] == \"statement:CREATE INDEX IF NOT EXISTS FOR (n:\`Person\`) ON (n.\`name\`)\" for w in d[\"widgets\"])" 5
click_until "Create index" "d[\"index_form\"] is None or d[\"index_form\"][\"busy\"]"
$drive wait "$work/state.json" "d[\"index_form\"] is None" 30
# The schema is read again, and a query on its own connection lists it.
$drive wait "$work/state.json" "\":Person(name)\" in d[\"indexes\"]" 30
run_query "RETURN 1 AS one" "$other"
run_query "SHOW INDEXES" "$indexes"
$drive wait "$work/state.json" "$listed" 1

click_until "Drop index :Person(name)" "d[\"pending_drop\"] is not None"
click_until "Drop" "d[\"pending_drop\"] is None or d[\"pending_drop\"][\"busy\"]"
$drive wait "$work/state.json" "d[\"pending_drop\"] is None" 30
$drive wait "$work/state.json" "\":Person(name)\" not in d[\"indexes\"]" 30
run_query "RETURN 1 AS one" "$other"
run_query "SHOW INDEXES" "$indexes"
$drive wait "$work/state.json" "not ($listed)" 1

close_window_and_quit
'
echo ok

#!/bin/sh
# A query typed into the window's editor and run with Ctrl+Enter against the
# window's own server, under Xvfb with a real Secret Service (a throwaway
# gnome-keyring in a private D-Bus session) holding the instance's password.
# The test hook's dump gives the current tab's outcome, columns and cells;
# a statement the server cannot parse shows the server's own failure text.
# Every step waits on the dump, never on a fixed sleep.
# Usage: window_query_test.sh QDBCORVANE X_PROBE QDB_TEST_SERVER
set -eu
exe=$1
probe=$2
testserver=$3
here=$(cd "$(dirname "$0")" && pwd)
. "$here/window_lib.sh"
window_home

local_instance 23000 11

export testserver
in_keyring_session '

open_window_with_server

type_query "UNWIND range(1, 3) AS x RETURN x, toString(x) AS s"
run_key "d[\"tab\"][\"outcome\"] != \"Idle\""
$drive wait "$work/state.json" "d[\"tab\"][\"outcome\"] in (\"Done\", \"Failed\")" 60
$drive wait "$work/state.json" "d[\"tab\"][\"outcome\"] == \"Done\" and d[\"tab\"][\"columns\"] == [\"x\", \"s\"]" 1
$drive wait "$work/state.json" "d[\"tab\"][\"rows\"] == [[\"Int(%d)\" % i, \"String(\\\"%d\\\")\" % i] for i in (1, 2, 3)]" 1
# The cells the table drew are the rows, and their pixels are not the
# background of the window.
$drive wait "$work/state.json" "set(\"cell:%d:%d:%d\" % (i, c, i + 1) for i in range(3) for c in range(2)) <= set(w[\"label\"] for w in d[\"widgets\"])" 5
"$probe" shot "$wid" "$work/table.png"
box=$($drive box "$work/state.json" "cell:0:1:1")
set -- $box
n=$($drive differ "$work/table.png" "$1" "$2" "$3" "$4" "16 19 14")
[ "$n" -gt 0 ] || { echo "the cell at $box is blank"; exit 1; }
# The JSON view draws the JSON text of the result, line by line.
click_until "JSON" "d[\"tab\"][\"view\"] == 1"
$drive wait "$work/state.json" "(lambda ls, js: len(ls) >= 5 and all(js[int(l.split(\":\")[1])] == l.split(\":\", 2)[2] for l in ls))([w[\"label\"] for w in d[\"widgets\"] if w[\"label\"].startswith(\"json:\")], d[\"tab\"][\"json\"].split(\"\\n\"))" 5
click_until "Table" "d[\"tab\"][\"view\"] == 0"

# A parameters text that does not read fails the run, naming its line,
# before anything connects: nothing is recorded in the history.
type_params() {
  for attempt in 1 2 3 4 5; do
    click "Query parameters"
    for step in 1 -1; do
      f=$($drive get "$work/state.json" frames)
      xdotool mousemove_relative -- $step 0
      $drive wait "$work/state.json" "d[\"frames\"] > $f" 10
    done
    hold ctrl+a
    xdotool type --delay 30 "$1"
    if $drive wait "$work/state.json" "d[\"tab\"][\"params\"] == \"$1\"" 5 >/dev/null; then return 0; fi
  done
  echo "the parameters never held: $1"; exit 1
}
click_until "Params" "d[\"tab\"][\"params_open\"]"
type_params "{x: 1, y: }"
type_query "RETURN \$x AS x"
run_key "d[\"tab\"][\"outcome\"] == \"Failed\""
$drive wait "$work/state.json" "d[\"tab\"][\"failure\"].startswith(\"Parameters, line 1: \") and len(d[\"history\"]) == 1" 1
type_params "{x: 7}"
run_key "d[\"tab\"][\"outcome\"] == \"Done\" and d[\"tab\"][\"rows\"] == [[\"Int(7)\"]]"
# A :param command sets a parameter and sends nothing; the next query reads it.
type_query ":param z => 5"
run_key "\"z\" in d[\"tab\"][\"params\"]"
type_query "RETURN \$z AS z"
run_key "d[\"tab\"][\"outcome\"] == \"Done\" and d[\"tab\"][\"rows\"] == [[\"Int(5)\"]]"

# Cancel stops a long statement on the server; a second connection then
# finds no transaction of it left.
type_query "UNWIND range(1, 60000) AS a UNWIND range(1, 60000) AS b WITH a, b WHERE a < 0 RETURN count(b) AS c"
run_key "d[\"tab\"][\"outcome\"] == \"Running\""
$drive wait "$work/state.json" "d[\"tab\"][\"connection_id\"] is not None" 30
sleep 0.5
click_until "Cancel  Esc" "d[\"tab\"][\"cancelling\"] or d[\"tab\"][\"outcome\"] != \"Running\""
$drive wait "$work/state.json" "d[\"tab\"][\"outcome\"] == \"Failed\"" 60
$drive wait "$work/state.json" "d[\"tab\"][\"failure\"] == \"Cancelled. The statement was stopped and its changes rolled back.\"" 1
type_query "SHOW TRANSACTIONS"
run_key "d[\"tab\"][\"outcome\"] == \"Done\""
$drive wait "$work/state.json" "\"query\" in d[\"tab\"][\"columns\"] and not any(\"UNWIND\" in c for r in d[\"tab\"][\"rows\"] for c in r)" 5

# The run asked the server; its parse failure is shown as the server words it.
type_query "RETURN 1 +"
run_key "d[\"tab\"][\"outcome\"] != \"Done\""
$drive wait "$work/state.json" "d[\"tab\"][\"outcome\"] == \"Failed\"" 60
$drive wait "$work/state.json" "d[\"tab\"][\"failure\"].startswith(\"parse error: unexpected token\") and d[\"tab\"][\"failure\"].endswith(\"(Neo.ClientError.Statement.SyntaxError)\") and d[\"tab\"][\"rows\"] == []" 1

# A saved connection to a second server lists its databases and runs a
# query there; creating a database on it lists them again.
"$testserver" --data "$work/second" --port 0 --user qdb --password second-pass >"$work/second.out" 2>"$work/second.err" &
second=$!
for i in $(seq 1 300); do grep -q "^listening " "$work/second.out" 2>/dev/null && break; sleep 0.1; done
address=$(sed -n "s/^listening //p" "$work/second.out")
[ -n "$address" ] || { echo "the second server did not start"; cat "$work/second.err"; exit 1; }
# The menu draws on the frames after the click: small moves make them.
for attempt in 1 2 3 4 5; do
  # A menu that opened late is not clicked shut again.
  [ "$attempt" -gt 1 ] && $drive wait "$work/state.json" "any(w[\"label\"] == \"Remote connection…\" for w in d[\"widgets\"])" 0 >/dev/null && break
  click "+ Add"
  for step in 1 -1 1 -1; do
    f=$($drive get "$work/state.json" frames)
    xdotool mousemove_relative -- $step 0
    $drive wait "$work/state.json" "d[\"frames\"] > $f" 10
  done
  if $drive wait "$work/state.json" "any(w[\"label\"] == \"Remote connection…\" for w in d[\"widgets\"])" 3 >/dev/null; then break; fi
done
click_until "Remote connection…" "d[\"connection_form\"] is not None"
type_into "##connection-name" "Second" "d[\"connection_form\"][\"name\"] == \"Second\""
type_into "##connection-endpoint" "bolt://$address" "d[\"connection_form\"][\"endpoint\"] == \"bolt://$address\""
type_into "##connection-user" "qdb" "d[\"connection_form\"][\"user\"] == \"qdb\""
type_into "##connection-password" "second-pass" "d[\"connection_form\"][\"has_password\"]"
click_until "Test and save" "d[\"connection_form\"] is None or d[\"connection_form\"][\"testing\"] or d[\"connection_form\"][\"error\"] != \"\""
$drive wait "$work/state.json" "d[\"connection_form\"] is None and d[\"selected_server\"] is not None" 30
$drive wait "$work/state.json" "len(d[\"databases\"]) >= 1 and d[\"list_error\"] == \"\"" 30
/usr/bin/python3 -c "
import json, sys
c = json.load(open(sys.argv[1]))
assert [x[\"endpoint\"] for x in c] == [sys.argv[2]] and \"second-pass\" not in open(sys.argv[1]).read(), c
" "$QDBCORVANE_HOME/connections.json" "bolt://$address"
type_query "CREATE DATABASE second"
run_key "d[\"tab\"][\"outcome\"] == \"Done\""
$drive wait "$work/state.json" "\"second\" in d[\"databases\"]" 30
type_query "RETURN 40 + 2 AS n"
run_key "d[\"tab\"][\"outcome\"] == \"Done\" and d[\"tab\"][\"rows\"] == [[\"Int(42)\"]]"
kill $second
wait $second || true

# The history is on disk after each run: a kill loses none of it, and the
# window starts again with it.
$drive wait "$work/state.json" "d[\"history\"][0] == \"RETURN 40 + 2 AS n\"" 5
kill -KILL $pid
wait $pid || true
/usr/bin/python3 -c "
import json, sys
h = json.load(open(sys.argv[1]))
q = [e[\"query\"] for e in h[\"entries\"]]
assert q[0] == \"RETURN 40 + 2 AS n\" and \"RETURN 1 +\" in q and \"SHOW TRANSACTIONS\" in q and \"RETURN \$x AS x\" in q, q
" "$QDBCORVANE_HOME/history.json"
rm -f "$work/state.json"
"$exe" >"$work/out" 2>"$work/err" &
pid=$!
wid=$(timeout 60 xdotool search --sync --limit 1 --classname quarvel-corvane)
$drive wait "$work/state.json" "len(d[\"history\"]) == 8 and d[\"history\"][0] == \"RETURN 40 + 2 AS n\"" 60

# The editor may still hold a connection the stop would wait for: the
# window then asks first.
close_window_and_quit
'
echo ok

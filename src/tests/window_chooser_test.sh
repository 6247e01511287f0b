#!/bin/sh
# Every file transfer of the window without a desktop portal: the private
# session bus holds no portal (and can start none), so each request opens the
# window's own chooser. Back up now suggests its timestamped name in the
# backups folder and asks before replacing a file; Run script lists folders
# first and only the scripts the filter takes; a restore, a Neo4j dump import,
# rows exported as CSV and JSON, the graph saved as SVG and PNG, a
# collection exported and imported, and an instance archived and restored
# each go through it; Escape cancels. Screenshots of the chooser are kept in
# $QDB_SHOTS.
# Usage: window_chooser_test.sh QDBCORVANE X_PROBE
set -eu
exe=$1
probe=$2
here=$(cd "$(dirname "$0")" && pwd)
. "$here/window_lib.sh"
window_home
local_instance 21000 19
keep_shots
mkdir -p "$work/files/sub"
printf 'CREATE (:Scripted {n: 1});\nCREATE (:Scripted {n: 2});\n' >"$work/files/load.cypher"
printf 'not a script\n' >"$work/files/notes.md"
printf 'not a dump\n' >"$work/files/broken.dump"
cp "$here/golden/snippets.json" "$QDBCORVANE_HOME/snippets.json"

in_keyring_session '
dump="$work/state.json"
chooser_up() { $drive wait "$dump" "d[\"chooser\"] is not None" 30 >/dev/null || fail "no chooser for $1"; }
# choose PATH: the open chooser takes PATH typed into its field and Enter.
choose() {
  chooser_up "$1"
  P=$1
  export P
  type_into "Chooser path" "$1" "d[\"chooser\"] is not None and d[\"chooser\"][\"path\"] == __import__(\"os\").environ[\"P\"]"
  # A short press: one held until a frame reads it would repeat into the
  # editor once the chooser has closed. A lost one is pressed again.
  for attempt in 1 2 3 4 5; do
    xdotool key Return
    if $drive wait "$dump" "d[\"chooser\"] is None or d[\"chooser\"][\"replace\"] or d[\"chooser\"][\"error\"] or d[\"chooser\"][\"path\"] != __import__(\"os\").environ[\"P\"]" 5 >/dev/null; then return 0; fi
  done
  fail "Enter never took $1"
}
transfer_is() {
  $drive wait "$dump" "len(d[\"transfers\"]) >= $1 and d[\"transfers\"][$1 - 1].startswith(\"$2\")" 120 \
    || fail "transfer $1: $($drive get "$dump" transfers)"
}
confirm_typed() {
  $drive wait "$dump" "\"confirm-work\" in d[\"modals\"]" 20 || fail "no replace prompt"
  type_into "##replace-typed" quarvel "any(w[\"label\"] == \"Replace\" and w[\"enabled\"] for w in d[\"widgets\"])"
  click_until "Replace" "\"confirm-work\" not in d[\"modals\"]"
}

open_window_with_server
click_until "Server" "d[\"view\"] == 0"

# Back up now: a save with the suggested name in the backups folder.
click_until "Back up now" "d[\"chooser\"] is not None"
$drive wait "$dump" "d[\"chooser\"][\"save\"] and d[\"chooser\"][\"folder\"] == \"$QDBCORVANE_HOME/backups\" and __import__(\"re\").fullmatch(r\"local-quarvel-\d{8}-\d{6}\.qdb\", d[\"chooser\"][\"path\"])" 10 \
  || fail "the backup chooser: $($drive get "$dump" chooser)"
frames
"$probe" shot "$wid" "$shots/chooser-save.png"
choose "$work/files/snap.qdb"
transfer_is 1 "done: Backed up "
[ "$(head -c 7 "$work/files/snap.qdb")" = QDBSNAP ] || fail "no snapshot written"
# The same file again: the chooser asks before replacing it.
click_until "Back up now" "d[\"chooser\"] is not None"
choose "$work/files/snap.qdb"
$drive wait "$dump" "d[\"chooser\"][\"replace\"] == \"$work/files/snap.qdb\"" 10 || fail "no replace question"
frames
"$probe" shot "$wid" "$shots/chooser-replace.png"
click_until "Replace file" "d[\"chooser\"] is None"
transfer_is 2 "done: Backed up "

# Run script: the folder typed in is opened; folders first, then only the
# scripts; a row picked and Open.
click_until "Run script…" "d[\"chooser\"] is not None"
choose "$work/files"
$drive wait "$dump" "d[\"chooser\"][\"folder\"] == \"$work/files\" and d[\"chooser\"][\"entries\"] == [\"sub/\", \"load.cypher\"]" 10 \
  || fail "the script chooser: $($drive get "$dump" chooser)"
click_until "load.cypher" "d[\"chooser\"][\"path\"] == \"load.cypher\""
frames
"$probe" shot "$wid" "$shots/chooser-open.png"
click_until "Open" "d[\"chooser\"] is None"
transfer_is 3 "done: Ran 2 statements from $work/files/load.cypher"

# Escape cancels: nothing starts.
click_until "Neo4j dump…" "d[\"chooser\"] is not None"
frames
for attempt in 1 2 3 4 5; do
  hold Escape
  $drive wait "$dump" "d[\"chooser\"] is None" 5 >/dev/null && break
done
$drive wait "$dump" "d[\"chooser\"] is None and len(d[\"transfers\"]) == 3" 0 || fail "Escape did not cancel"
click_until "Neo4j dump…" "d[\"chooser\"] is not None"
choose "$work/files/broken.dump"
transfer_is 4 "failed: "

click_until "Restore…" "d[\"chooser\"] is not None"
choose "$work/files/snap.qdb"
confirm_typed
transfer_is 5 "done: Restored "

# Rows as CSV and JSON, from the result pane.
click_until "Explore" "d[\"view\"] == 1"
type_query "UNWIND range(1, 3) AS n RETURN n"
run_key "d[\"tab\"][\"outcome\"] == \"Done\""
for format in CSV JSON; do
  click_until "Export" "any(w[\"label\"] == \"$format…\" for w in d[\"widgets\"])"
  frames
  click_until "$format…" "d[\"chooser\"] is not None"
  choose "$work/files/rows.$format"
done
transfer_is 6 "done: Exported 3 rows to $work/files/rows.CSV"
transfer_is 7 "done: Exported 3 rows to $work/files/rows.JSON"
grep -q "^n" "$work/files/rows.CSV" || fail "no CSV header"

# The graph as SVG and PNG: one node with two relationships to itself,
# each drawn as a loop beside it with its type (kept as a screenshot).
type_query "CREATE (a:Person {n: 1})-[:KNOWS]->(a), (a)-[:LIKES]->(a) WITH a MATCH (a)-[r]->(a) RETURN a, r"
run_key "d[\"tab\"][\"outcome\"] == \"Done\""
$drive wait "$dump" "d[\"graph\"] is not None and d[\"graph\"][\"alpha\"] <= 0.02" 60 >/dev/null || fail "no graph"
frames
"$probe" shot "$wid" "$shots/self-loop.png"
for format in SVG PNG; do
  click_until "Save image" "any(w[\"label\"] == \"$format…\" for w in d[\"widgets\"])"
  frames
  click_until "$format…" "d[\"chooser\"] is not None"
  choose "$work/files/graph.$format"
  $drive wait "$dump" "d[\"log\"] == \"Saved the graph to $work/files/graph.$format\"" 30 || fail "graph $format: $($drive get "$dump" log)"
done
head -c 5 "$work/files/graph.SVG" | grep -q "<" || fail "no SVG written"
[ "$(grep -c "<circle .*fill=\"none\"" "$work/files/graph.SVG")" = 2 ] || fail "the SVG lacks its two loops"

# A collection exported and imported again.
click_until "Snippets" "any(w[\"label\"] == \"Collection Reports\" for w in d[\"widgets\"])"
set -- $($drive box "$dump" "Collection Reports")
xdotool mousemove --window "$wid" $(( ($1 + $3) / 2 )) $(( ($2 + $4) / 2 )) click 3
$drive wait "$dump" "any(w[\"label\"] == \"Export…\" for w in d[\"widgets\"])" 10 || fail "no collection menu"
click_until "Export…" "d[\"chooser\"] is not None"
choose "$work/files/shared.json"
$drive wait "$dump" "any(t.startswith(\"Saved the collection Reports to \") for t in d[\"toasts\"])" 20 || fail "no collection export"
click_until "Import" "d[\"chooser\"] is not None"
choose "$work/files/shared.json"
$drive wait "$dump" "any(t.startswith(\"Imported the collection Reports\") for t in d[\"toasts\"])" 20 || fail "no collection import"

# The stopped instance archived, then restored.
click_until "Server" "d[\"view\"] == 0"
click_until "Stop server" "d[\"status\"] == \"Stopped\"" 60
click_until "Archive…" "d[\"chooser\"] is not None"
choose "$work/files/inst.tar.gz"
transfer_is 8 "done: Archived the instance "
tar -tzf "$work/files/inst.tar.gz" | grep -q "^data/" || fail "the archive holds no data folder"
click_until "Restore archive…" "d[\"chooser\"] is not None"
choose "$work/files/inst.tar.gz"
confirm_typed
transfer_is 9 "done: Restored the instance from "
close_window_and_quit
'
echo ok

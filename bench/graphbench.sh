#!/usr/bin/env bash
# graphbench.sh BUILD_DIR: the graph workload side by side with Kùzu. Copies
# the shared harness into the build folder (it stays unchanged; its packages
# come from a cache folder, installed once), generates the social graph
# (100k persons / 1M KNOWS, seed 1; 1M / 10M with QDB_BENCH_LARGE=1), loads
# it into Kùzu with COPY FROM and into our server with LOAD CSV from the
# server's import root, then prints:
#   - the harness view: each engine through its client (compare.js of
#     kuzu_bench.js and bolt_bench.js), the two load times and their ratio;
#   - the engine-side view: the server's own statement time from its
#     metrics endpoint beside Kùzu's executeSync() (engine_side.js);
#   - the driver's `RETURN 1` round trip with the id seek and 1-hop set
#     against it;
#   - a summary (graphbench_report.js): thread counts, load times per
#     relationship, the data folder against the CSV size, the server's peak
#     RSS during the load, each query that failed or checked wrong.
# The server is started as a user would (qdb-test-server: paged engine, sync
# durability, a fresh data folder, 127.0.0.1, a generated password). Both
# engines get the same worker count, QDB_GRAPHBENCH_THREADS (default the
# smaller of 4 and the cores of the set below), and run on the same CPU set,
# QDB_GRAPHBENCH_CORES: a taskset list such as 0-3 or 2,5,7,9, default the
# first QDB_GRAPHBENCH_THREADS cores this script may run on; "all" leaves
# both on every core it may use (unpinned). Kùzu runs inside its node
# process, so that process is pinned; the Bolt clients are not, and neither
# is the CSV generator. Every answer is checked against the CSV files; a
# failed or wrong query fails the run once every view is printed.
#
# QDB_GRAPHBENCH_RUNS (default 5) sets the timed runs per query,
# QDB_GRAPHBENCH_PARAMS (default 100) the parameter ids each run goes over,
# QDB_GRAPHBENCH_MAX_QUERY_S (default 900) the time after which a query's
# remaining runs are skipped (Kùzu's 3-hop count at 1M takes seconds an id);
# QDB_GRAPHBENCH_LOAD=unwind loads through the driver's batched UNWIND
# instead of LOAD CSV.
set -euo pipefail

build=$(cd "${1:?usage: graphbench.sh BUILD_DIR}" && pwd)
repo=$(cd "$(dirname "$0")/.." && pwd)
src="$repo/../shared/graphbench"
server="$build/server/qdb-server/tests/qdb-test-server"
runs="${QDB_GRAPHBENCH_RUNS:-5}"
params="${QDB_GRAPHBENCH_PARAMS:-100}"
max_query_s="${QDB_GRAPHBENCH_MAX_QUERY_S:-900}"
load_mode="${QDB_GRAPHBENCH_LOAD:-csv}"

# expand_cpus LIST: the CPUs of a taskset list ("0-3,8"), one a line.
expand_cpus() {
  local part lo hi
  local IFS=,
  for part in $1; do
    if [[ "$part" =~ ^([0-9]+)-([0-9]+)$ ]]; then
      lo=${BASH_REMATCH[1]} hi=${BASH_REMATCH[2]}
      ((lo <= hi)) || return 1
      seq "$lo" "$hi"
    elif [[ "$part" =~ ^[0-9]+$ ]]; then
      echo "$part"
    else
      return 1
    fi
  done
}
# The CPUs this script may run on (its affinity, as taskset or a cgroup set it).
allowed=$(sed -n 's/^Cpus_allowed_list:[[:space:]]*//p' /proc/self/status)
mapfile -t allowed_cpus < <(expand_cpus "$allowed" | sort -nu)
cores_asked="${QDB_GRAPHBENCH_CORES:-}"
set_cpus=()
if [[ -n "$cores_asked" && "$cores_asked" != all ]]; then
  if ! cpus=$(expand_cpus "$cores_asked") || [[ -z "$cpus" ]]; then
    echo "graphbench: QDB_GRAPHBENCH_CORES must be a CPU list such as 0-3 or 2,5,7,9, or all, not '$cores_asked'" >&2
    exit 64
  fi
  mapfile -t set_cpus < <(sort -nu <<< "$cpus")
  for c in "${set_cpus[@]}"; do
    if ! printf '%s\n' "${allowed_cpus[@]}" | grep -qx "$c"; then
      echo "graphbench: QDB_GRAPHBENCH_CORES names CPU $c, which this process may not use (allowed: $allowed)" >&2
      exit 64
    fi
  done
fi
# The default thread count: at most 4, and no more than the CPUs to run on.
usable=${#allowed_cpus[@]}
[[ -n "$cores_asked" && "$cores_asked" != all ]] && usable=${#set_cpus[@]}
threads="${QDB_GRAPHBENCH_THREADS:-$((usable < 4 ? usable : 4))}"

if [[ ! -d "$src" ]]; then
  echo "graphbench: no harness at $src" >&2
  exit 1
fi
if [[ ! -x "$server" ]]; then
  echo "graphbench: $server is not built" >&2
  exit 1
fi
if [[ "$load_mode" != csv && "$load_mode" != unwind ]]; then
  echo "graphbench: QDB_GRAPHBENCH_LOAD must be csv or unwind, not '$load_mode'" >&2
  exit 64
fi
if ! [[ "$threads" =~ ^[1-9][0-9]*$ ]]; then
  echo "graphbench: QDB_GRAPHBENCH_THREADS must be a positive count, not '$threads'" >&2
  exit 64
fi

# The CPU set both engines run on, as a taskset list; "all" for none.
if [[ -z "$cores_asked" ]]; then
  if ((threads > ${#allowed_cpus[@]})); then
    echo "graphbench: QDB_GRAPHBENCH_THREADS=$threads is more than the ${#allowed_cpus[@]} CPUs allowed here ($allowed); set QDB_GRAPHBENCH_CORES" >&2
    exit 64
  fi
  core_set=$(IFS=,; echo "${allowed_cpus[*]:0:$threads}")
elif [[ "$cores_asked" == all ]]; then
  core_set=all
else
  core_set=$(IFS=,; echo "${set_cpus[*]}")
fi
# The prefix that runs a command on that set; taskset execs it, so a
# background server's $! is the server's own pid.
pinned=()
[[ "$core_set" != all ]] && pinned=(taskset -c "$core_set")

if ! [[ "$params" =~ ^[1-9][0-9]*$ ]]; then
  echo "graphbench: QDB_GRAPHBENCH_PARAMS must be a positive count, not '$params'" >&2
  exit 64
fi
if ! [[ "$max_query_s" =~ ^[1-9][0-9]*$ ]]; then
  echo "graphbench: QDB_GRAPHBENCH_MAX_QUERY_S must be a positive number of seconds, not '$max_query_s'" >&2
  exit 64
fi

if [[ "${QDB_BENCH_LARGE:-0}" == 1 ]]; then
  persons=1000000 knows=10000000 tag=1m
else
  persons=100000 knows=1000000 tag=100k
fi

work="$build/graphbench"
mkdir -p "$work"
# The harness's own files, refreshed; its data and results stay.
cp -R --no-preserve=mode "$src/." "$work/"
# Its packages (kuzu with its prebuilt engine, neo4j-driver) are installed
# once per lock file into a cache folder beside the driver's, as its README
# says, and linked into the copy: a fresh build folder needs no download.
cache="${QDB_GRAPHBENCH_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/qdbcorvane/graphbench}"
if [[ ! -f "$cache/node_modules/.graphbench-installed" ]] ||
   ! cmp -s "$src/package-lock.json" "$cache/node_modules/.graphbench-installed" ||
   ! (cd "$cache" && node -e "require('kuzu')" 2>/dev/null); then
  echo "graphbench: installing the harness's packages into $cache"
  mkdir -p "$cache"
  cp --no-preserve=mode "$src/package.json" "$src/package-lock.json" "$cache/"
  (cd "$cache" && npm ci --no-audit --no-fund --loglevel=error && node node_modules/kuzu/install.js)
  cp "$src/package-lock.json" "$cache/node_modules/.graphbench-installed"
fi
cd "$work"
if [[ "$(readlink node_modules 2>/dev/null)" != "$cache/node_modules" ]]; then
  rm -rf node_modules
  ln -s "$cache/node_modules" node_modules
fi

data="data/$tag"
if [[ ! -f "$data/meta.json" ]]; then
  node gen.js --persons "$persons" --knows "$knows" --seed 1 --out "$data"
fi

# A result left by an earlier run must not stand in for one that failed.
kuzu="kuzu-$tag" bolt="bolt-$tag" kuzu_engine="kuzu-$tag-engine" bolt_engine="bolt-$tag-engine"
rm -f "$kuzu.json" "$bolt.json" "$kuzu_engine.json" "$bolt_engine.json" "figures-$tag.json" "$kuzu.err" "$bolt.err"

# The harness scripts exit 3 when a query failed or answered wrongly: the
# run goes on to print every view and fails at the end. Any other failure
# (no connection, a failed load) ends it here.
failed=0
harness() {
  local name=$1
  shift
  local rc=0
  "$@" > "$name.out" 2> "$name.err" || rc=$?
  if [[ $rc == 3 ]]; then
    failed=1
  elif [[ $rc != 0 ]]; then
    cat "$name.out" "$name.err" >&2
    echo "graphbench: $name failed (exit $rc)" >&2
    exit "$rc"
  fi
}

# watch LOG PATTERN OUT COMMAND...: in the background, once a line of LOG
# matches PATTERN, writes COMMAND's output to OUT. stop_watcher ends it,
# written or not.
watch() {
  local log=$1 pattern=$2 out=$3
  shift 3
  (
    until grep -q "$pattern" "$log" 2>/dev/null; do sleep 0.2; done
    "$@" > "$out"
  ) &
  watcher_pid=$!
}
watcher_pid=
stop_watcher() {
  if [[ -n "$watcher_pid" ]]; then
    kill "$watcher_pid" 2>/dev/null || true
    wait "$watcher_pid" 2>/dev/null || true
    watcher_pid=
  fi
}
trap stop_watcher EXIT

# Kùzu's database size after its load and checkpoint, before the write
# query h adds to it.
kuzu_after_load="db/$tag.after-load"
rm -f "$kuzu_after_load"
watch "$kuzu.err" '^database holds' "$kuzu_after_load" sh -c "du -scb db/$tag.kz* | tail -1 | cut -f1"
harness "$kuzu" "${pinned[@]}" node kuzu_bench.js --dir "$data" --db "db/$tag.kz" --overwrite --threads "$threads" \
  --runs "$runs" --params "$params" --max-query-seconds "$max_query_s" --json "$kuzu.json"
stop_watcher

# Our server, started the way a user starts one: a durable data folder,
# LOAD CSV reading from an import root beside it, the metrics endpoint on a
# port of the kernel's choosing (the server prints it).
served=$(mktemp -d "$work/server.XXXXXX")
mkdir -p "$served/import"
password=$(head -c 18 /dev/urandom | base64 | tr -d '/+=')
server_pid=
stop_server() {
  stop_watcher
  if [[ -n "$server_pid" ]]; then
    kill -TERM "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
    server_pid=
  fi
}
trap 'stop_server; rm -rf "$served"' EXIT
QDB_STORAGE_ENGINE=paged "${pinned[@]}" "$server" --data "$served/data" --port 0 --user bench --password "$password" \
  --set QDB_DURABILITY=sync --set QDB_IMPORT_ROOT="$served/import" --set QDB_METRICS_BIND=127.0.0.1:0 \
  --set QDB_QUERY_THREADS="$threads" > "$served/stdout" 2> "$served/server.log" &
server_pid=$!
addr=
for _ in $(seq 1 300); do
  addr=$(sed -n 's/^listening //p' "$served/stdout")
  [[ -n "$addr" ]] && break
  kill -0 "$server_pid" 2>/dev/null || { cat "$served/server.log" >&2; exit 1; }
  sleep 0.1
done
if [[ -z "$addr" ]]; then
  echo "graphbench: the server did not start listening" >&2
  exit 1
fi
metrics=$(sed -n 's/^metrics //p' "$served/stdout")
# The workers the server itself reports, not the count asked for.
server_threads=$(grep -m1 '"Bolt server listening"' "$served/server.log" |
  sed -n 's/.*"query_threads":\([0-9]*\).*/\1/p')

# The load's figures are read the moment bolt_bench.js reports the KNOWS
# load done, before any query runs: the server's peak RSS so far (VmHWM)
# and the data folder's size.
after_load="$served/after-load"
watch "$bolt.err" '^knows: [0-9]* rows' "$after_load" sh -c \
  "echo \$(awk '/^VmHWM:/ {print \$2}' /proc/$server_pid/status) \$(du -sb '$served/data' | cut -f1)"

import=()
[[ "$load_mode" == csv ]] && import=(--import-dir "$served/import")
GRAPHBENCH_PASSWORD="$password" harness "$bolt" node bolt_bench.js --uri "bolt://$addr" --user bench \
  --dir "$data" --load "$load_mode" "${import[@]}" --runs "$runs" --params "$params" --max-query-seconds "$max_query_s" --json "$bolt.json"

echo "== graphbench $tag, harness view (A: Kùzu, B: qdbcorvane over Bolt; $threads threads each, CPUs $core_set)"
node compare.js "$kuzu.json" "$bolt.json" || failed=1

harness "$kuzu_engine" "${pinned[@]}" node engine_side.js --side kuzu --db "db/$tag.kz" --dir "$data" --threads "$threads" \
  --runs "$runs" --params "$params" --max-query-seconds "$max_query_s" --json "$kuzu_engine.json"
if [[ -n "$metrics" ]]; then
  GRAPHBENCH_PASSWORD="$password" harness "$bolt_engine" node engine_side.js --side bolt --metrics "$metrics" \
    --uri "bolt://$addr" --user bench --dir "$data" --runs "$runs" --params "$params" --max-query-seconds "$max_query_s" --json "$bolt_engine.json"
  echo "== graphbench $tag, engine side (A: Kùzu executeSync, B: the server's statement time; $threads threads each, CPUs $core_set)"
  node compare.js "$kuzu_engine.json" "$bolt_engine.json" || failed=1
else
  echo "graphbench: the server printed no metrics address; no engine-side view" >&2
  failed=1
fi

echo "== the id seek and the 1-hop against the driver's round trip, same server"
GRAPHBENCH_PASSWORD="$password" node "$repo/bench/graphbench_roundtrip.js" "$work" "bolt://$addr" bench \
  "$bolt.json" "$runs" || failed=1

hwm_load=0 data_load=0
[[ -s "$after_load" ]] && read -r hwm_load data_load < "$after_load" || true
hwm_end=$(awk '/^VmHWM:/ {print $2}' "/proc/$server_pid/status" 2>/dev/null || echo 0)
stop_server
data_stopped=$(du -sb "$served/data" | cut -f1)
csv_bytes=$(($(stat -c %s "$data/persons.csv") + $(stat -c %s "$data/knows.csv")))
kuzu_bytes=$(cat "$kuzu_after_load" 2>/dev/null || echo 0)
kuzu_bytes_end=$(du -scb "db/$tag.kz"* | tail -1 | cut -f1)
cat > "figures-$tag.json" <<EOF
{"tag": "$tag", "threads": $threads, "cores": "$core_set", "cores_allowed": "$allowed", "server_threads": ${server_threads:-null}, "csv_bytes": $csv_bytes,
 "data_bytes_after_load": $data_load, "data_bytes_after_stop": $data_stopped, "kuzu_bytes": ${kuzu_bytes:-0},
 "kuzu_bytes_end": $kuzu_bytes_end,
 "peak_rss_kib_load": ${hwm_load:-0}, "peak_rss_kib_end": ${hwm_end:-0}}
EOF
echo "== graphbench $tag, summary"
node "$repo/bench/graphbench_report.js" "$work" "$tag" || failed=1
exit $((failed ? 3 : 0))

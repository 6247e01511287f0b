#!/usr/bin/env bash
# graphbench.sh BUILD_DIR: the graph workload side by side with Kùzu. Copies
# the shared harness into the build folder (it stays unchanged; its packages
# come from a cache folder, installed once), generates the social graph
# (100k persons / 1M KNOWS, seed 1; 1M / 10M with QDB_BENCH_LARGE=1), runs
# the Kùzu side, starts our server as a user would (qdb-test-server: paged
# engine, sync durability, a fresh data folder, 127.0.0.1, a generated
# password), runs the Bolt side against it and prints compare.js's table.
# Both sides check every answer against the CSV files; a wrong answer fails
# the run. Then the driver's `RETURN 1` round trip on the same server, with
# the id seek and 1-hop set against it.
#
# QDB_GRAPHBENCH_AUTOCOMMIT=1 loads the graph with graphbench_load.js (the
# harness's statements and batches in auto-commit statements) and runs
# bolt_bench.js with --reuse, for a server that refuses explicit
# transactions; the load is then timed by that script, not the harness.
set -euo pipefail

build=$(cd "${1:?usage: graphbench.sh BUILD_DIR}" && pwd)
repo=$(cd "$(dirname "$0")/.." && pwd)
src="$repo/../shared/graphbench"
server="$build/server/qdb-server/tests/qdb-test-server"
runs="${QDB_GRAPHBENCH_RUNS:-5}"

if [[ ! -d "$src" ]]; then
  echo "graphbench: no harness at $src" >&2
  exit 1
fi
if [[ ! -x "$server" ]]; then
  echo "graphbench: $server is not built" >&2
  exit 1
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

node kuzu_bench.js --dir "$data" --db "db/$tag.kz" --overwrite --runs "$runs" --json "kuzu-$tag.json" \
  > "kuzu-$tag.out" 2> "kuzu-$tag.err" || { cat "kuzu-$tag.out" "kuzu-$tag.err" >&2; exit 1; }

# Our server, started the way a user starts one: a durable data folder.
served=$(mktemp -d "$work/server.XXXXXX")
password=$(head -c 18 /dev/urandom | base64 | tr -d '/+=')
server_pid=
stop_server() {
  if [[ -n "$server_pid" ]]; then
    kill -TERM "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
  fi
  rm -rf "$served"
}
trap stop_server EXIT
QDB_STORAGE_ENGINE=paged "$server" --data "$served/data" --port 0 --user bench --password "$password" \
  --set QDB_DURABILITY=sync > "$served/stdout" 2> "$served/server.log" &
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

reuse=()
if [[ "${QDB_GRAPHBENCH_AUTOCOMMIT:-0}" == 1 ]]; then
  GRAPHBENCH_PASSWORD="$password" node "$repo/bench/graphbench_load.js" "$work" "bolt://$addr" bench "$data"
  reuse=(--reuse)
fi
GRAPHBENCH_PASSWORD="$password" node bolt_bench.js --uri "bolt://$addr" --user bench --dir "$data" \
  --runs "$runs" --json "bolt-$tag.json" "${reuse[@]}" > "bolt-$tag.out" 2> "bolt-$tag.err" ||
  { cat "bolt-$tag.out" "bolt-$tag.err" >&2; exit 1; }

echo "== graphbench $tag (A: Kùzu, B: qdbcorvane over Bolt)"
node compare.js "kuzu-$tag.json" "bolt-$tag.json"
echo "== the id seek and the 1-hop against the driver's round trip, same server"
GRAPHBENCH_PASSWORD="$password" node "$repo/bench/graphbench_roundtrip.js" "$work" "bolt://$addr" bench \
  "bolt-$tag.json" "$runs"

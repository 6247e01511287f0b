#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the benchmarks need.
# Idempotent: does nothing when every package is present, and refreshes the
# package lists only when something must be installed.
#
#   install-deps.sh        everything: the program, its tests and benchmarks
#   install-deps.sh app    only what building and running the program needs
set -euo pipefail

mode="${1:-all}"
case "$mode" in
  all|app) ;;
  *) echo "usage: install-deps.sh [app]" >&2; exit 2 ;;
esac

# The program: its compiler and build tools, the libraries it links, and
# Mesa's GL for a machine without a vendor driver.
packages=(
  # python3 plans the batches the libraries' files are compiled in
  cmake ninja-build g++ pkg-config python3
  libssl-dev nlohmann-json3-dev libfmt-dev libargon2-dev libzstd-dev zlib1g-dev
  libarchive-dev libcpp-httplib-dev libxxhash-dev libroaring-dev libmimalloc-dev
  libimgui-dev libglfw3-dev libsecret-1-dev libgl1-mesa-dri
  # the MCP endpoint reads its request bodies with RapidJSON's reader
  rapidjson-dev
)
if [[ "$mode" == all ]]; then
  packages+=(
    libgtest-dev libgmock-dev libbenchmark-dev xvfb
    # the application's tests: a PNG reader, and a private session bus with a
    # real Secret Service
    libpng-dev dbus dbus-daemon gnome-keyring libsecret-tools
    # the window under Xvfb: a driver of its input and a reader of its clipboard
    xauth xdotool xclip
    # the well-formedness check of the exported graph SVGs
    libxml2-utils
    # sources of the font generator in tools/ (its output is committed)
    fonttools fonts-dejavu-core fonts-jetbrains-mono
    # time-zone and Unicode sources of the generators in tools/ (their output is committed)
    tzdata unicode-data
    # the case mappings and JSON text the engine's tests check against
    libicu-dev
    # references that the benchmarks measure against
    libhowardhinnant-date-dev libsqlite3-dev liblmdb-dev libre2-dev libpcre2-dev libmsgpack-dev
    libmsgpack-cxx-dev libsimdjson-dev
    librocksdb-dev libxapian-dev libhnswlib-dev libboost-graph-dev libigraph-dev
    # references of the spatial tests and benchmarks: shapes, exact predicates,
    # geodesics, projections, R-trees, and an independent GeoJSON reader
    libgeos-dev libcgal-dev libgeographiclib-dev libproj-dev libspatialindex-dev python3-shapely
    # graph-algorithm oracles of the kernel tests, run by Debian's own python3
    python3-networkx python3-igraph
    # exact solvers the scheduler's small instances are compared with: MiniZinc
    # (with Gecode) and CBC through PuLP
    minizinc coinor-cbc python3-pulp
    # the real-client tests drive the Bolt server with the JavaScript driver,
    # the MCP endpoint with the MCP client SDK and a headless browser
    nodejs chromium
  )
fi

missing=()
for p in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$p")
done
# Debian's nodejs comes without npm; other builds of node carry their own.
[[ "$mode" == app ]] || command -v npm >/dev/null || missing+=(npm)

# The official JavaScript Bolt driver, the MCP client SDK and the browser
# driver for the real-client tests, kept in a cache folder outside the
# checkout (the tests look in the same place). One install for all of them:
# a second `npm install --no-save` would prune the first one's packages.
install_node_driver() {
  local dir="${QDB_NPM_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/qdbcorvane/npm}"
  local want=(neo4j-driver@6.3.0 @modelcontextprotocol/sdk@1.32.2 zod@4.6.7 playwright-core@1.66.0)
  local spec name version have stale=0
  for spec in "${want[@]}"; do
    name="${spec%@*}"
    version="${spec##*@}"
    have=$(node -p "require('$dir/node_modules/$name/package.json').version" 2>/dev/null || true)
    [[ "$have" == "$version" ]] || stale=1
  done
  [[ $stale -eq 0 ]] && return 0
  echo "installing ${want[*]} into $dir"
  mkdir -p "$dir"
  PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm install --prefix "$dir" --no-audit --no-fund --no-save --loglevel=error "${want[@]}"
}

if [[ ${#missing[@]} -eq 0 ]]; then
  [[ "$mode" == app ]] || install_node_driver
  exit 0
fi

echo "installing: ${missing[*]}"
sudo=()
if [[ $(id -u) -ne 0 ]]; then
  command -v sudo >/dev/null || { echo "install-deps: need root or sudo to install ${missing[*]}" >&2; exit 1; }
  sudo=(sudo)
fi
export DEBIAN_FRONTEND=noninteractive
# Several builds may install at once; wait for the package lock instead of failing.
"${sudo[@]}" apt-get -o DPkg::Lock::Timeout=900 update -qq
"${sudo[@]}" apt-get -o DPkg::Lock::Timeout=900 install -y -qq --no-install-recommends "${missing[@]}"
[[ "$mode" == app ]] || install_node_driver

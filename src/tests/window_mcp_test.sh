#!/bin/sh
# The MCP page of the window against its own server, under Xvfb with a real
# Secret Service: "Start MCP" ends ON; with the password included, the HTTP
# block copied through the clipboard (read with xclip) signs the MCP client
# SDK in, which lists the endpoint's tools and calls one, audited with the
# database it ran on; the password in the block is the
# keyring's (read with secret-tool); "Stop MCP" ends OFF.
# Usage: window_mcp_test.sh QDBCORVANE X_PROBE
set -eu
exe=$1
probe=$2
here=$(cd "$(dirname "$0")" && pwd)
modules="${QDB_NPM_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/qdbcorvane/npm}/node_modules"
if ! command -v node >/dev/null || [ ! -f "$modules/@modelcontextprotocol/sdk/package.json" ]; then
  echo "node or @modelcontextprotocol/sdk is missing; run scripts/install-deps.sh"
  exit 77
fi
. "$here/window_lib.sh"
window_home

local_instance 22500 17
# The client runs from a folder of its own, beside the installed packages.
mkdir -p "$work/client"
ln -s "$modules" "$work/client/node_modules"
cp "$here/mcp_client_block.mjs" "$work/client/client.mjs"
printf '{"type": "module"}' >"$work/client/package.json"

in_keyring_session '

open_window_with_server
click_until "MCP" "d[\"view\"] == 2"
click_until "Start MCP" "d[\"mcp\"] != \"OFF\""
$drive wait "$work/state.json" "d[\"mcp\"] == \"ON\"" 30 || fail "the endpoint did not start"
click_until "Include the password in the config" "True" 1
# The password comes from the keyring a frame or more later; the copy holds
# it once it has come.
copied=""
for attempt in $(seq 1 20); do
  click "Copy MCP clients (HTTP)"
  frames
  copied=$(xclip -selection clipboard -o 2>/dev/null || true)
  case "$copied" in *"Basic <base64"*|"") sleep 0.2 ;; *) break ;; esac
done
case "$copied" in *mcpServers*"Authorization"*) ;; *) fail "the clipboard holds: $copied" ;; esac
case "$copied" in *"Basic <base64"*) fail "the password never came into the block" ;; esac
password=$(secret-tool lookup service quarvel-corvane account instance:local:mcp)
[ ${#password} -eq 20 ] || fail "no mcp password in the keyring"
auth=$(printf "mcp:%s" "$password" | base64 -w0)
case "$copied" in *"Basic $auth"*) ;; *) fail "the block does not carry the keyring password" ;; esac
printf "%s" "$copied" >"$work/block.json"
tools=$(node "$work/client/client.mjs" "$work/block.json" call) || fail "the client failed: $tools"
case " $tools " in *" read-cypher "*) ;; *) fail "the client listed: $tools" ;; esac
# The call is audited with the database it ran on: the home one.
$drive wait "$work/state.json" "[\"read-cypher\", \"quarvel\", \"ok\"] in d[\"mcp_audit\"]" 10 || fail "no audit row names the database"

click_until "Stop MCP" "d[\"mcp\"] != \"ON\""
$drive wait "$work/state.json" "d[\"mcp\"] == \"OFF\"" 30 || fail "the endpoint did not stop"
close_window_and_quit
'
echo ok

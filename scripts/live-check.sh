#!/usr/bin/env bash
# Proves the live view with the Foxglove WebSocket protocol's own client (FoxgloveClient of the npm
# package @foxglove/ws-protocol, over the ws package, under Node): first against a server of known
# content (tests/live_proof_server.cpp): server info, advertisements, messages decoded with their
# advertised schemas, time messages, a refused publish, nothing after unsubscribing.
# Usage: scripts/live-check.sh [build-dir]   (the build must hold live_proof_server)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
scripts/deps.sh nodejs
command -v npm >/dev/null || scripts/deps.sh npm

work=$PWD/$build/live-check
mkdir -p "$work"
cp scripts/live-check/package.json scripts/live-check/*.mjs "$work/"
(cd "$work" && npm install --no-package-lock --no-audit --no-fund --loglevel=error >/dev/null)

# Starts PROGRAM ARGS... with its standard input on a pipe that this script holds (closed, the
# program ends) and waits for its line "listening on ws://...", whose address goes to $url.
serve() {
  local log=$1
  shift
  coproc SERVER { "$@" >"$log" 2>&1; }
  for _ in $(seq 200); do grep -q '^listening on ws://' "$log" && break; sleep 0.05; done
  url=$(sed -n 's/^listening on \(ws:\/\/.*\)$/\1/p' "$log")
  [ -n "$url" ] || { echo "live-check: $1 does not listen: $(cat "$log")" >&2; exit 1; }
}

serve "$work/proof.log" "$build/tests/live_proof_server"
/usr/bin/node "$work/proof.mjs" "$url"
exec {SERVER[1]}>&-
wait "$SERVER_PID"

#!/usr/bin/env bash
# Proves the live view with the Foxglove WebSocket protocol's own client (FoxgloveClient of the npm
# package @foxglove/ws-protocol, over the ws package, under Node; messages decoded by protobufjs
# with the schemas their channels advertise):
#  1. against a server of known content (tests/live_proof_server.cpp): server info, advertisements,
#     messages and their stamps, time messages, a refused publish, nothing after unsubscribing;
#  2. against a demo run on the sandbox engine with the live view on (tests/live_check_client.cpp):
#     a camera, the lidar, a scene update, the transforms and the GPS watched, the camera's bytes
#     equal to what the client's callback received, stamps rising with the simulation time, nothing
#     after unsubscribing; then every channel that `vantrel-recording view` makes of the run's
#     recording advertised with the same schema, each visual schema the one that @foxglove/schemas
#     publishes, field for field (as scripts/view-check.sh holds the file's).
# Usage: scripts/live-check.sh [build-dir]   (the build must hold live_proof_server,
# live_check_client, the sandbox engine and vantrel-recording)
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/lib/listening.sh
build=${1:-build}
scripts/deps.sh nodejs python3-protobuf protobuf-compiler
command -v npm >/dev/null || scripts/deps.sh npm

work=$PWD/$build/live-check
mkdir -p "$work"
cp scripts/live-check/package.json scripts/live-check/*.mjs scripts/view-check/generate.mjs "$work/"
(cd "$work" && npm install --no-package-lock --no-audit --no-fund --loglevel=error >/dev/null)

# Starts PROGRAM ARGS... with its standard input on a pipe that this script holds (closed, the
# program ends) and waits for its line "listening on ws://127.0.0.1:PORT"; the address goes to $url.
serve() {
  local log=$1 port
  shift
  coproc SERVER { "$@" >"$log" 2>&1; }
  port=$(port_of "$log" "$SERVER_PID") || exit 1
  url=ws://127.0.0.1:$port
}

serve "$work/proof.log" "$build/tests/live_proof_server"
/usr/bin/node "$work/proof.mjs" "$url"
exec {SERVER[1]}>&-
wait "$SERVER_PID"

# The published definitions, as a descriptor set.
rm -rf "$work/schemas" "$work/images" "$work/dump"
mkdir -p "$work/images" "$work/dump"
/usr/bin/node "$work/generate.mjs" "$work/schemas" >/dev/null
(cd "$work/schemas" && protoc --include_imports --descriptor_set_out="$work/published.desc" foxglove/*.proto)

log=$work/sandbox.log
"$build/sandbox/vantrel-sandbox-engine" --port 0 --seed 5 --camera 160x120 >"$log" 2>&1 &
engine=$!
trap 'kill $engine 2>/dev/null || true' EXIT
port=$(port_of "$log" $engine)

# 200 frames at 20 Hz: ten seconds, ample for the viewer.
client_log=$work/client.log
"$build/tests/live_check_client" "127.0.0.1 $port" 200 "$work/images" "$work/demo.mcap" \
  >"$client_log" 2>&1 &
client=$!
for _ in $(seq 600); do
  grep -qs '^watch live: ws://' "$client_log" && break
  kill -0 $client 2>/dev/null || break
  sleep 0.05
done
url=$(sed -n 's/^watch live: \(ws:\/\/[^ ]*\) .*$/\1/p' "$client_log")
[ -n "$url" ] || { echo "live-check: the client does not serve: $(cat "$client_log")" >&2; exit 1; }
/usr/bin/node "$work/session.mjs" "$url" "$work/images" "$work/dump"
wait $client || { echo "live-check: the client's run failed: $(cat "$client_log")" >&2; exit 1; }
kill $engine
wait $engine 2>/dev/null || true

"$build/record/vantrel-recording" view "$work/demo.mcap" "$work/view.mcap" >/dev/null
"$build/record/vantrel-recording" info "$work/view.mcap" >"$work/view-info.txt"
/usr/bin/python3 scripts/live-check/advertised.py "$work/published.desc" "$work/dump" \
  "$work/view-info.txt"

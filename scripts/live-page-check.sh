#!/usr/bin/env bash
# The live page in a real browser: Debian's chromium, headless, driven by playwright-core, opens the
# page at the server's address while a demo run is watched live, and checks screenshots of it
# (scripts/live-page-check/check.mjs): the camera's area against the PNG of the same frame that the
# demo received, the ego car and the lidar points in the top view, the frame counter advancing, the
# line that the session ended on the page kept open, and the reconnect when a server comes back on
# the same address. The page's protobuf decoder is checked against protoc first.
#
# Usage: scripts/live-page-check.sh [build-dir] [--standin]
#   by default the demo serves the page itself (vantrel-demo --live PORT); with --standin the
#   protocol's own server (@foxglove/ws-protocol) plays a recorded demo run converted by
#   `vantrel-recording view` and serves the page from the source tree, for working on the page
#   alone. The build must hold the sandbox engine, the demo and vantrel-recording.
set -euo pipefail
cd "$(dirname "$0")/.."
build=build
standin=false
for arg in "$@"; do
  case $arg in
    --standin) standin=true ;;
    *) build=$arg ;;
  esac
done
scripts/deps.sh nodejs chromium protobuf-compiler
command -v npm >/dev/null || scripts/deps.sh npm

work=$PWD/$build/live-page-check
rm -rf "$work/frames" "$work/frames-2" "$work/shots" "$work"/*.pid
mkdir -p "$work/shots"
cp scripts/live-page-check/package.json scripts/live-page-check/*.mjs "$work/"
(cd "$work" && npm install --no-package-lock --no-audit --no-fund --loglevel=error >/dev/null)

node --test scripts/live-page-check/protobuf.test.mjs

pids=()
stop_all() {
  # The servers that the check itself brought back left their ids in files.
  for file in "$work"/*.pid; do [ -f "$file" ] && pids+=("$(cat "$file")"); done
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
}
trap stop_all EXIT

. scripts/lib/listening.sh

start_engine() {
  local log=$1
  "$build/sandbox/vantrel-sandbox-engine" --port 0 --seed 5 --camera 320x240 >"$log" 2>&1 &
  pids+=($!)
  port_of "$log" $!
}

if $standin; then
  # A demo run recorded, its camera frames saved, converted for viewers.
  engine_port=$(start_engine "$work/sandbox.log")
  "$build/examples/vantrel-demo" --connect "127.0.0.1 $engine_port" --frames 160 --every 1 \
    --out "$work/frames" --record "$work/demo.mcap" >"$work/demo.log" 2>&1 ||
    { echo "live-page-check: the demo run failed: $(cat "$work/demo.log")" >&2; exit 1; }
  "$build/record/vantrel-recording" view "$work/demo.mcap" "$work/view.mcap" >/dev/null
  node "$work/standin.mjs" "$work/view.mcap" live/page 0 --speed 0.5 >"$work/standin.log" 2>&1 &
  first=$!
  pids+=($first)
  port=$(port_of "$work/standin.log" $first)
  # The second server on the same port, after the first has gone; it is ended in its session.
  again="kill $first; sleep 0.5; node '$work/standin.mjs' '$work/view.mcap' live/page $port \
    --speed 0.5 >'$work/standin-2.log' 2>&1 & echo \$! >'$work/standin-2.pid'"
  node "$work/check.mjs" "http://127.0.0.1:$port/" "$work/frames" "$work/shots" --end --then "$again" \
    --drop "kill \$(cat '$work/standin-2.pid')"
else
  # The demo serves the page: a run (paced to the simulation time: 30 s) long enough for the
  # browser to start and look twice, its camera frames saved as PNG (each frame, so that whatever
  # frame the page shows is there).
  engine_port=$(start_engine "$work/sandbox.log")
  "$build/examples/vantrel-demo" --connect "127.0.0.1 $engine_port" --frames 600 --every 1 \
    --out "$work/frames" --live 0 >"$work/demo.log" 2>&1 &
  first=$!
  pids+=($first)
  url=
  for _ in $(seq 300); do
    url=$(grep -o 'http://127\.0\.0\.1:[0-9]*/' "$work/demo.log" | head -1) && [ -n "$url" ] && break
    kill -0 "$first" 2>/dev/null || break
    sleep 0.05
  done
  [ -n "$url" ] || { echo "live-page-check: the demo printed no page address: $(cat "$work/demo.log")" >&2; exit 1; }
  port=${url##*:}
  port=${port%/}
  # Once the first run has ended, a second on the same port, ended in the middle of its session.
  # (The first run is this script's child: a zombie once it has ended, until it is waited for.)
  again="for _ in \$(seq 600); do case \$(ps -o stat= -p $first) in ''|Z*) break ;; esac; sleep 0.1; done;
    '$build/examples/vantrel-demo' --connect '127.0.0.1 $engine_port' --frames 100000 --every 0 \
    --out '$work/frames-2' --live $port >'$work/demo-2.log' 2>&1 & echo \$! >'$work/demo-2.pid'"
  node "$work/check.mjs" "$url" "$work/frames" "$work/shots" --end --then "$again" \
    --drop "kill -KILL \$(cat '$work/demo-2.pid')"
  wait "$first" || { echo "live-page-check: the demo run failed: $(tail -5 "$work/demo.log")" >&2; exit 1; }
fi

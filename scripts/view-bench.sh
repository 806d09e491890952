#!/usr/bin/env bash
# How fast `vantrel-recording view` writes: a demo run against the sandbox engine with large
# cameras, recorded, then converted ROUNDS times, each time beside a plain copy of the same
# recording (cp, to the same directory) as the disk's own speed; prints the seconds per GB of
# recording of both and their ratio. Run it on an otherwise quiet machine for figures worth
# reporting; a recording already in the scratch directory is used again (so that it can be made
# beforehand).
# Usage: scripts/view-bench.sh [build-dir] [scratch-dir] [frames] [camera WxH] [rounds]
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/lib/listening.sh
build=${1:-build}
work=${2:-$build/view-bench}
frames=${3:-150}
camera=${4:-640x480}
rounds=${5:-3}
mkdir -p "$work"

if [ ! -s "$work/run.mcap" ]; then
  log=$work/sandbox.log
  "$build/sandbox/vantrel-sandbox-engine" --port 0 --seed 5 --camera "$camera" >"$log" 2>&1 &
  engine=$!
  trap 'kill $engine 2>/dev/null || true' EXIT
  port=$(port_of "$log" $engine)
  "$build/examples/vantrel-demo" --connect "127.0.0.1 $port" --frames "$frames" --every 0 \
    --out "$work/demo" --record "$work/run.mcap" >"$work/demo.log" 2>&1
  kill $engine
  wait $engine 2>/dev/null || true
fi

bytes=$(stat -c %s "$work/run.mcap")
seconds() { /usr/bin/time -f %e "$@" 2>&1 >/dev/null | tail -1; }
echo "recording: $bytes bytes"
for round in $(seq "$rounds"); do
  rm -f "$work/copy.mcap" "$work/view.mcap"
  sync
  copy=$(seconds sh -c "cp '$work/run.mcap' '$work/copy.mcap' && sync '$work/copy.mcap'")
  view=$(seconds "$build/record/vantrel-recording" view "$work/run.mcap" "$work/view.mcap")
  written=$(stat -c %s "$work/view.mcap")
  awk -v b="$bytes" -v w="$written" -v c="$copy" -v v="$view" -v r="$round" 'BEGIN {
    printf "round %d: view %.2f s per GB of recording (%.2f per GB written), copy %.2f s/GB, " \
           "view / copy %.2f (%.2f per byte written)\n",
           r, v / (b / 1e9), v / (w / 1e9), c / (b / 1e9), v / c, (v / w) / (c / b) }'
done
echo "view's output: $(stat -c %s "$work/view.mcap") bytes"

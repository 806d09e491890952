#!/bin/sh
# A demo run against the sandbox engine, recorded by the demo itself (vantrel-demo --record), served
# back by the replay engine program to the demo program: the replayed run goes through to the
# recording's end with the live run's stream hash, and a run that stops early is told where it
# diverged.
# Usage: replay-check.sh SANDBOX_ENGINE REPLAY_ENGINE DEMO (run in a scratch directory)
set -eu
sandbox=$1 engine=$2 demo=$3
fail() { echo "replay-check: $*" >&2; exit 1; }

# Starts an engine program whose first line is "listening on HOST:PORT"; sets pid and port.
start_engine() {
  log=$1
  shift
  rm -f "$log"
  "$@" >"$log" 2>&1 &
  pid=$!
  tries=0
  until grep -q '^listening on' "$log" 2>/dev/null; do
    tries=$((tries + 1))
    [ $tries -lt 200 ] || fail "$1 does not listen: $(cat "$log")"
    sleep 0.05
  done
  port=$(sed -n 's/^listening on .*:\([0-9]*\)$/\1/p' "$log")
}

stream_hash() { sed -n 's/^ *"streamHash": "\([0-9a-f]*\)",$/\1/p' "$1/summary.json"; }

start_engine sandbox-engine.log "$sandbox" --port 0 --seed 11 --camera 96x64
rm -f replay-sample.mcap
"$demo" --connect "127.0.0.1 $port" --frames 30 --every 0 --out live-demo \
  --record replay-sample.mcap >/dev/null 2>&1 || fail "the live run failed"
kill "$pid"
wait "$pid" 2>/dev/null || true
live=$(stream_hash live-demo)
[ -n "$live" ] || fail "no stream hash in live-demo/summary.json"

# Serves one client; prints the demo's exit status, then the engine's.
replay() {
  frames=$1
  start_engine replay-engine.log "$engine" replay-sample.mcap --port 0 --once
  demoStatus=0
  "$demo" --connect "127.0.0.1 $port" --frames "$frames" --every 0 --out replay-demo \
    >/dev/null 2>&1 || demoStatus=$?
  engineStatus=0
  wait $pid || engineStatus=$?
  echo "$demoStatus $engineStatus"
}

[ "$(replay 30)" = "0 0" ] || fail "the recorded run does not replay: $(cat replay-engine.log)"
grep -q '^client 1: replayed to the end of the recording ([0-9]* commands)$' replay-engine.log ||
  fail "no end of the replay in: $(cat replay-engine.log)"
[ "$(stream_hash replay-demo)" = "$live" ] ||
  fail "the replayed stream hash $(stream_hash replay-demo) is not the live one, $live"

[ "$(replay 20)" = "0 1" ] || fail "a shorter run is not told apart: $(cat replay-engine.log)"
grep -q "^client 1: the client's command differs from the recording at frame 20 " \
  replay-engine.log || fail "no report of the divergence in: $(cat replay-engine.log)"
grep -q '^  came:     command.simulationCommand.stopSimulation ' replay-engine.log ||
  fail "the report does not show what came: $(cat replay-engine.log)"
echo "replay-check: the demo's own recording replays with the live stream hash, a shorter run is reported"

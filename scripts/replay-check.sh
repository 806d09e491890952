#!/bin/sh
# The replay engine program serving a recorded demo run to the demo program: the same run goes
# through to the recording's end, and a run that stops early is told where it diverged.
# Usage: replay-check.sh TEST_REPLAY REPLAY_ENGINE DEMO (run in a scratch directory)
set -eu
test_replay=$1 engine=$2 demo=$3
fail() { echo "replay-check: $*" >&2; exit 1; }

VANTREL_REPLAY_SAMPLE=replay-sample.mcap "$test_replay" \
  --gtest_filter=DemoReplay.TheReplayServerGivesTheDemoTheLiveStream >/dev/null 2>&1 ||
  fail "cannot record the sample"

# Serves one client; prints the engine's exit status after the demo's.
replay() {
  frames=$1
  rm -f replay-engine.log
  "$engine" replay-sample.mcap --port 0 --once >replay-engine.log 2>&1 &
  pid=$!
  tries=0
  until grep -q '^listening on' replay-engine.log 2>/dev/null; do
    tries=$((tries + 1))
    [ $tries -lt 200 ] || fail "the replay engine does not listen"
    sleep 0.05
  done
  port=$(sed -n 's/^listening on .*:\([0-9]*\)$/\1/p' replay-engine.log)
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

[ "$(replay 20)" = "0 1" ] || fail "a shorter run is not told apart: $(cat replay-engine.log)"
grep -q "^client 1: the client's command differs from the recording at frame 20 " \
  replay-engine.log || fail "no report of the divergence in: $(cat replay-engine.log)"
grep -q '^  came:     command.simulationCommand.stopSimulation ' replay-engine.log ||
  fail "the report does not show what came: $(cat replay-engine.log)"
echo "replay-check: the recorded run replays, a shorter one is reported"

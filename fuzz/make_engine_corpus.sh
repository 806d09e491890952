#!/bin/sh
# Records a short demo run against the sandbox engine as fuzz/demo-run.mcap (the recording that
# fuzz_replay replays) and writes the seeds of fuzz_sandbox and fuzz_replay from the demo's own
# commands (fuzz_make_corpus). Run it again when the demo or the protocol changes, and commit both.
# Usage: fuzz/make_engine_corpus.sh [BUILD] [FUZZ_BUILD]
#   BUILD: a build with vantrel-sandbox-engine and vantrel-demo (default build)
#   FUZZ_BUILD: the fuzz build (default build-fuzz), where fuzz_make_corpus is built
set -eu
cd "$(dirname "$0")/.."
build=${1:-build} fuzzBuild=${2:-build-fuzz}
cmake --build "$build" --target vantrel-sandbox-engine vantrel-demo -j2 >/dev/null
cmake --build "$fuzzBuild" --target fuzz_make_corpus -j2 >/dev/null
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

"$build/sandbox/vantrel-sandbox-engine" --port 0 --seed 7 --camera 16x12 >"$scratch/engine.log" 2>&1 &
engine=$!
tries=0
until grep -q '^listening on' "$scratch/engine.log"; do
  tries=$((tries + 1))
  [ $tries -lt 200 ] || { echo "the sandbox does not listen" >&2; kill $engine; exit 1; }
  sleep 0.05
done
port=$(sed -n 's/^listening on .*:\([0-9]*\)$/\1/p' "$scratch/engine.log")
# Three frames: every command the demo sends, in a recording small enough to commit.
rm -f fuzz/demo-run.mcap
"$build/examples/vantrel-demo" --connect "127.0.0.1 $port" --frames 3 --every 0 \
  --out "$scratch/demo" --record fuzz/demo-run.mcap >"$scratch/demo.log" 2>&1 ||
  { cat "$scratch/demo.log" >&2; kill $engine; exit 1; }
kill $engine
wait $engine 2>/dev/null || true

rm -rf fuzz/corpus/sandbox/seed-* fuzz/corpus/replay/seed-*
mkdir -p fuzz/corpus/sandbox fuzz/corpus/replay
mkdir -p "$scratch/corpus/receive" "$scratch/corpus/delivery" "$scratch/corpus/sandbox" \
  "$scratch/corpus/replay"
"$fuzzBuild/fuzz/fuzz_make_corpus" "$scratch/corpus" fuzz/demo-run.mcap >/dev/null
cp "$scratch"/corpus/sandbox/* fuzz/corpus/sandbox/
cp "$scratch"/corpus/replay/* fuzz/corpus/replay/
echo "wrote fuzz/demo-run.mcap and the seeds in fuzz/corpus/sandbox and fuzz/corpus/replay"

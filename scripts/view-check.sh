#!/usr/bin/env bash
# Proves the recording for viewers against independent readers and definitions: a demo run against
# the sandbox engine, recorded by the demo and converted by `vantrel-recording view`, is read by the
# MCAP format's official TypeScript library (@mcap/core, CRCs and indexes checked); the visual
# schemas embedded in it are held field for field against the definitions that the npm package
# @foxglove/schemas publishes (generated with the package's own generator, compiled by protoc), and
# every visual message is decoded with the embedded schema by Python's protobuf (Debian's
# python3-protobuf) and held against the raw channel it comes from: image sizes, point counts and
# the very bytes.
# Usage: scripts/view-check.sh [build-dir]   (the build must hold the sandbox engine, the demo and
# vantrel-recording)
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/lib/listening.sh
build=${1:-build}
scripts/deps.sh nodejs python3-protobuf protobuf-compiler
command -v npm >/dev/null || scripts/deps.sh npm

work=$PWD/$build/view-check
rm -rf "$work/dump" "$work/schemas"
mkdir -p "$work"
cp scripts/view-check/package.json scripts/view-check/generate.mjs scripts/mcap-check/check.mjs "$work/"
(cd "$work" && npm install --no-package-lock --no-audit --no-fund --loglevel=error >/dev/null)

# The published definitions, as a descriptor set.
/usr/bin/node "$work/generate.mjs" "$work/schemas" >/dev/null
(cd "$work/schemas" && protoc --include_imports --descriptor_set_out="$work/published.desc" foxglove/*.proto)

# A demo run, recorded; cameras large enough that their images go to chunks of their own.
log=$work/sandbox.log
"$build/sandbox/vantrel-sandbox-engine" --port 0 --seed 5 --camera 160x120 >"$log" 2>&1 &
engine=$!
trap 'kill $engine 2>/dev/null || true' EXIT
port=$(port_of "$log" $engine)
"$build/examples/vantrel-demo" --connect "127.0.0.1 $port" --frames 12 --every 0 \
  --out "$work/demo" --record "$work/demo.mcap" >"$work/demo.log" 2>&1 ||
  { echo "view-check: the demo run failed: $(cat "$work/demo.log")" >&2; exit 1; }
kill $engine
wait $engine 2>/dev/null || true

"$build/record/vantrel-recording" view "$work/demo.mcap" "$work/view.mcap"
"$build/record/vantrel-recording" info "$work/view.mcap" | sed -n '/^topics$/,$p'
/usr/bin/node "$work/check.mjs" "$work/view.mcap" - "$work/dump"
/usr/bin/python3 scripts/mcap-check/view.py "$work/published.desc" "$work/dump"

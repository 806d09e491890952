#!/usr/bin/env bash
# Proves the recordings against independent readers: the tests write a recording, the MCAP format's
# official TypeScript library (@mcap/core from the npm registry, on the machine's Debian nodejs
# package) reads it through both its stream and its indexed reader, checks its CRCs and indexes and
# counts its messages per channel; Python's protobuf (Debian's python3-protobuf) then decodes every
# message using only the schema embedded in the file.
# Usage: scripts/mcap-check.sh [build-dir]     (the build must hold tests/test_recording)
# Checked: the tests' sample session, and a recording that hit the file-size limit.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
scripts/deps.sh nodejs python3-protobuf
# Debian's nodejs brings npm with the npm package; a nodejs package that bundles npm needs none.
command -v npm >/dev/null || scripts/deps.sh npm

work=$build/mcap-check
rm -rf "$work/dump"
mkdir -p "$work"
cp scripts/mcap-check/package.json scripts/mcap-check/check.mjs "$work/"
(cd "$work" && npm install --no-package-lock --no-audit --no-fund --loglevel=error >/dev/null)

sample=$PWD/$work/recording-sample.mcap
VANTREL_RECORDING_SAMPLE=$sample "$build/tests/test_recording" \
  --gtest_filter=Recording.SampleForIndependentReaders --gtest_brief=1 >/dev/null
/usr/bin/node "$work/check.mjs" "$sample" "$sample.expected.json" "$work/dump"
/usr/bin/python3 scripts/mcap-check/decode.py "$work/dump"

# A recording whose writer reached the file-size limit: cut back to its last whole chunk and
# closed with its summary, it must open through the indexed reader too.
full=$PWD/$work/recording-full.mcap
rm -rf "$work/dump-full"
VANTREL_RECORDING_FULL_SAMPLE=$full "$build/tests/test_recording" \
  --gtest_filter=Recording.AFileAtTheSizeLimitEndsWithItsSummary --gtest_brief=1 >/dev/null
/usr/bin/node "$work/check.mjs" "$full" "$full.expected.json" "$work/dump-full"

#!/usr/bin/env bash
# Holds the README and docs/ against the code (scripts/docs-check.py): links and the headings they
# point to, paths in the tree, and every shell command's program and options against that program's
# own usage. Builds the programs the pages name first.
# Usage: scripts/docs-check.sh [build-dir]
set -euo pipefail
cd "$(dirname "$0")/.."

build=${1:-build}
export CCACHE_BASEDIR=$PWD
if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
programs=(vantrel-sandbox-engine vantrel-sandbox-soak vantrel-replay-engine vantrel-recording
          vantrel-demo vantrel_python)
# The bench is a target only where gRPC is installed (.ci/run installs it); without it the check
# fails, saying that the bench's options went unchecked.
if cmake --build "$build" --target help | grep -q '\.\.\. vantrel_bench$'; then
  programs+=(vantrel_bench)
fi
cmake --build "$build" -j"$(nproc)" --target "${programs[@]}" >/dev/null
/usr/bin/python3 scripts/docs-check.py "$build"

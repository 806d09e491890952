#!/usr/bin/env bash
# Holds the README and docs/ against the code (scripts/docs-check.py): links and the headings they
# point to, paths in the tree, and every shell command's program and options against that program's
# own usage. Builds everything first.
# Usage: scripts/docs-check.sh [build-dir]
set -euo pipefail
cd "$(dirname "$0")/.."

build=${1:-build}
export CCACHE_BASEDIR=$PWD
if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
# The pages name programs from all over the build (the tests' among them): all of it is built, as
# .ci/run has done already. The bench is built only where gRPC is installed (.ci/run installs it);
# without it the check fails, saying that the bench's options went unchecked.
cmake --build "$build" -j"$(nproc)" >/dev/null
/usr/bin/python3 scripts/docs-check.py "$build"

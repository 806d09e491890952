#!/usr/bin/env bash
# Builds the library, the test engine, the Python package and every test, then runs the whole suite
# under CTest, the Python suite, its type check and its installation with pip among it.
# Usage: scripts/test.sh [build-dir] [extra cmake options ...]
set -euo pipefail
cd "$(dirname "$0")/.."
# The Python suite's tools: pytest, mypy, a virtual environment that pip installs into, and psutil,
# with which the sweep tests find and kill a run's engine; e2fsprogs and mount, with which the
# recording tests fill a small ext4 file system.
scripts/deps.sh python3-pytest python3-mypy python3-venv python3-pip python3-setuptools python3-wheel \
  python3-psutil e2fsprogs mount

build=${1:-build}
shift || true
export CCACHE_BASEDIR=$PWD
# Of the configure output, the line that says whether the Python package is built, and why not.
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" | { grep '^-- Python package:' || true; }
cmake --build "$build" -j"$(nproc)"
ctest --test-dir "$build" --output-on-failure -j"$(nproc)"

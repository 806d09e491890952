#!/usr/bin/env bash
# Checks the formatting of every tracked C++ file with clang-format and the library's sources with
# clang-tidy (the root's .clang-format and .clang-tidy), against the compile commands of a build.
# Usage: scripts/lint.sh [build-dir]
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh clang-format clang-tidy

build=${1:-build}
if [ ! -f "$build/compile_commands.json" ]; then
  cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
# clang-tidy reads the generated message headers that the sources include.
cmake --build "$build" --target VantrelSDKShared -j"$(nproc)" >/dev/null

git ls-files -z '*.cpp' '*.h' | xargs -0 clang-format --dry-run -Werror
git ls-files -z 'src/*.cpp' | xargs -0 -n1 -P"$(nproc)" clang-tidy -p "$build" --quiet
echo "formatting and clang-tidy: clean"

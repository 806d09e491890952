#!/usr/bin/env bash
# Checks the formatting of every tracked C++ file with clang-format, and every C++ folder of the
# project with clang-tidy (the root's .clang-format and .clang-tidy), against the compile commands
# of a build.
# Usage: scripts/lint.sh [build-dir]
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh clang-format clang-tidy

build=${1:-build}
if [ ! -f "$build/compile_commands.json" ]; then
  cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
# clang-tidy reads the generated headers that the sources include (the schema's, the benchmark's
# service).
cmake --build "$build" -j"$(nproc)" >/dev/null

git ls-files -z '*.cpp' '*.h' | xargs -0 clang-format --dry-run -Werror

# The folders that clang-tidy checks, all with the same checks; their headers are checked through
# the sources that include them (.clang-tidy's HeaderFilterRegex names the same folders). fuzz/ is
# compiled only by clang with -DVANTREL_FUZZ=ON, and tests/ is GoogleTest's macros.
folders=(src engine record replay sandbox testing png live python/src examples bench)
# Only what the build compiles has compile commands; any other source is named, not checked.
tidy_sources=$(python3 - "$build/compile_commands.json" "${folders[@]}" <<'PY'
import json, os, subprocess, sys
compiled = {os.path.realpath(e["file"]) for e in json.load(open(sys.argv[1]))}
tracked = subprocess.run(["git", "ls-files", "--"] + [f + "/*.cpp" for f in sys.argv[2:]],
                         capture_output=True, text=True, check=True).stdout.split()
for path in tracked:
    if os.path.realpath(path) in compiled:
        print(path)
    else:
        print(f"clang-tidy: {path} is not compiled by this build, not checked", file=sys.stderr)
PY
)
printf '%s\n' "$tidy_sources" | xargs -n1 -P"$(nproc)" clang-tidy -p "$build" --quiet
echo "formatting and clang-tidy: clean"

#!/bin/sh
# A source tree that lacks a directory that the tests link must not configure: otherwise it would
# configure and then fail to build its tests. For each such directory, configures a tree of links
# to the source without it and checks that the configuration fails, naming the directory.
# Usage: scripts/tree-check.sh SOURCE
set -eu
source=$(cd "$1" && pwd)
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
status=0
for missing in examples sandbox bench; do
  tree=$scratch/tree-$missing
  mkdir -p "$tree"
  for entry in "$source"/* "$source"/.[!.]*; do
    name=$(basename "$entry")
    case "$name" in build* | .git | "$missing") continue ;; esac
    ln -s "$entry" "$tree/$name"
  done
  if cmake -S "$tree" -B "$scratch/build-$missing" -DVANTREL_PYTHON=OFF >"$scratch/log" 2>&1; then
    echo "a tree without $missing/ configures" >&2
    status=1
  elif ! grep -q "add_subdirectory given source \"$missing\" which is not an existing" "$scratch/log"; then
    echo "a tree without $missing/ fails for another reason:" >&2
    cat "$scratch/log" >&2
    status=1
  fi
done
[ $status -eq 0 ] && echo "every tree without a directory that the tests link fails to configure"
exit $status

#!/bin/sh
# The README's typical run in C++, compiled as written, against a sandbox engine whose run ends after
# 40 frames: it has to go through the loading, the start and the frames to the end of the run, and
# leave cleanly.
# Usage: readme_typical_run.sh SANDBOX_ENGINE PROGRAM (run in a scratch directory)
set -eu
sandbox=$1 program=$2
fail() { echo "readme-typical-run: $*" >&2; exit 1; }

rm -f readme-sandbox.log
"$sandbox" --port 0 --frames 40 >readme-sandbox.log 2>&1 &
pid=$!
trap 'kill $pid 2>/dev/null || true' EXIT
tries=0
until grep -q '^listening on' readme-sandbox.log 2>/dev/null; do
  tries=$((tries + 1))
  [ $tries -lt 200 ] || fail "the sandbox does not listen: $(cat readme-sandbox.log)"
  sleep 0.05
done
port=$(sed -n 's/^listening on .*:\([0-9]*\)$/\1/p' readme-sandbox.log)

status=0
VANTREL_README_ENGINE="127.0.0.1 $port" "$program" >readme-run.out 2>readme-run.err || status=$?
[ $status -eq 0 ] || fail "the run exited with $status: $(cat readme-run.err)"
grep -qx 'Done' readme-run.out || fail "no loading state Done in: $(cat readme-run.out)"
[ "$(tail -n 1 readme-run.out)" = "last frame 40" ] ||
  fail "the run did not end at the sandbox's last frame: $(tail -n 1 readme-run.out)"
echo "the README's typical run in C++ drove the sandbox to frame 40"

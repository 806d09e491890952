#!/usr/bin/env bash
# Builds the fuzz targets with clang (libFuzzer, AddressSanitizer, UndefinedBehaviorSanitizer) in
# their own build directory and runs them for a bounded time, each from its kept corpus
# (fuzz/corpus/TARGET), as many at once as there are cores. Afterwards what a run found is merged
# back into the kept corpus with libFuzzer's merge, which keeps only inputs that add coverage, so
# the corpora stay small and the hours of fuzzing add up over runs. Inputs with names of their own
# (the seeds, and found-*: the inputs of past findings) stay whatever they cover; the merge
# minimises only what fuzzing added (named by its SHA-1).
# Any finding (crash, sanitizer report, broken invariant, leak, time-out, out of memory) fails the
# script; its input is left as crash-*/leak-*/timeout-*/oom-* in BUILD/fuzz/findings-TARGET and
# is not merged (fix it, then keep it as found-NAME in the target's corpus).
#
# Usage: fuzz/run.sh [--no-merge] [seconds-per-target [target ...]]
#          seconds default 60; targets by their name after fuzz_ (receive, delivery, recording,
#          split, sandbox, replay, viewer), default all of them
#          --no-merge: leave the kept corpora as they are (what CI does, so its checkout stays clean)
#        FUZZ_BUILD=dir to choose the build directory (default build-fuzz)
#        FUZZ_JOBS=N targets at once (default the number of cores)
#
# Prints one Markdown table row per target on standard output, for README "Robustness":
#   | date (UTC) | target | seconds | inputs | coverage points | peak memory MiB | findings |
# Each run's libFuzzer log is BUILD/fuzz/run-TARGET.log.
set -euo pipefail
cd "$(dirname "$0")/.."

merge=1
if [ "${1:-}" = "--no-merge" ]; then
  merge=0
  shift
fi
seconds=${1:-60}
shift || true
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(receive delivery recording split sandbox replay viewer)
build=${FUZZ_BUILD:-build-fuzz}
jobs=${FUZZ_JOBS:-$(nproc)}
# Large enough for every structure the targets take apart (large payloads are split from a threshold
# of 1 to 256 bytes up, a client's messages are at most 2048 bytes), small enough that the kept
# corpora stay a few MB.
maxLen=8192
export CCACHE_BASEDIR=$PWD
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang \
  -DCMAKE_CXX_COMPILER=clang++ -DVANTREL_FUZZ=ON -DVANTREL_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" --target "${targets[@]/#/fuzz_}" -j"$(nproc)" >&2
fuzzDir=$(cd "$build/fuzz" && pwd)
keptRoot=$PWD/fuzz/corpus

# Runs one target from a copy of its kept corpus and merges back; writes its table row to
# $fuzzDir/row-TARGET. The exit status is 1 when it found something.
runTarget() {
  local target=$1 fuzzer=$fuzzDir/fuzz_$1 kept=$keptRoot/$1
  local work=$fuzzDir/corpus-$1 findings=$fuzzDir/findings-$1 log=$fuzzDir/run-$1.log
  rm -rf "$work" "$findings"
  mkdir -p "$work" "$findings" "$kept"
  cp -R "$kept/." "$work/"
  local started status=0
  started=$(date -u +%Y-%m-%dT%H:%MZ)
  "$fuzzer" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=$maxLen \
    -print_final_stats=1 -artifact_prefix="$findings/" "$work" >"$log" 2>&1 || status=$?
  local inputs peak cov found
  inputs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
  peak=$(sed -n 's/^stat::peak_rss_mb: *//p' "$log" | tail -n 1)
  cov=$(sed -n 's/^#[0-9]*.* cov: \([0-9]*\) .*/\1/p' "$log" | tail -n 1)
  found=$(find "$findings" -type f | wc -l)
  if [ "$status" -ne 0 ] && [ "$found" -eq 0 ]; then found=1; fi
  if [ "$merge" -eq 1 ] && [ "$found" -eq 0 ]; then
    local merged=$fuzzDir/merged-$1 added=$fuzzDir/added-$1
    rm -rf "$merged" "$added"
    mkdir -p "$merged" "$added"
    # The named inputs (seeds, found-*) stay as they are; libFuzzer names what it adds by its SHA-1.
    # The merge starts from the named ones and adds, from the kept and the new inputs, the fewest
    # that cover everything they cover.
    find "$kept" -maxdepth 1 -type f ! -regex '.*/[0-9a-f]\{40\}' -exec cp {} "$merged/" \;
    find "$kept" -maxdepth 1 -type f -regex '.*/[0-9a-f]\{40\}' -exec cp {} "$added/" \;
    if "$fuzzer" -merge=1 -timeout=10 -rss_limit_mb=2048 -max_len=$maxLen "$merged" "$added" \
      "$work" >>"$log" 2>&1; then
      find "$kept" -maxdepth 1 -type f -delete
      cp "$merged"/* "$kept/"
    else
      echo "fuzz_$target: the merge failed, the kept corpus is unchanged (see $log)" >&2
      found=$((found + 1))
    fi
  fi
  printf '| %s | fuzz_%s | %s | %s | %s | %s | %s |\n' "$started" "$target" "$seconds" \
    "${inputs:-?}" "${cov:-?}" "${peak:-?}" "$found" >"$fuzzDir/row-$target"
  [ "$found" -eq 0 ]
}

failed=0
pids=()
names=()
waitOne() {
  if ! wait "${pids[0]}"; then
    echo "fuzz_${names[0]} found something: $fuzzDir/findings-${names[0]} (log $fuzzDir/run-${names[0]}.log)" >&2
    failed=1
  fi
  pids=("${pids[@]:1}")
  names=("${names[@]:1}")
}
for target in "${targets[@]}"; do
  [ ${#pids[@]} -lt "$jobs" ] || waitOne
  echo "== fuzz_$target for ${seconds}s" >&2
  rm -f "$fuzzDir/row-$target"
  runTarget "$target" &
  pids+=($!)
  names+=("$target")
done
while [ ${#pids[@]} -gt 0 ]; do waitOne; done

echo "| date (UTC) | target | seconds | inputs | coverage points | peak memory MiB | findings |"
echo "|---|---|---:|---:|---:|---:|---:|"
for target in "${targets[@]}"; do cat "$fuzzDir/row-$target"; done
if [ "$failed" -ne 0 ]; then
  echo "fuzzing found something" >&2
  exit 1
fi
echo "fuzzing found nothing" >&2

#!/usr/bin/env bash
# Builds the library, the test engine and the multi-proxy test with ThreadSanitizer in their own
# build directory and runs the test, the swap of the diagnostic sink while proxies write and the
# recording tests (the recording's writer thread) and the live server (its thread beside the
# caller's); any data race reported fails the script.
# Usage: scripts/tsan.sh [build-dir]     (default build-tsan)
set -euo pipefail
cd "$(dirname "$0")/.."

build=${1:-build-tsan}
export CCACHE_BASEDIR=$PWD
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVANTREL_TSAN=ON >/dev/null
cmake --build "$build" --target test_threads test_faults test_diagnostics test_proxy_recording \
  test_live_view -j"$(nproc)"
export TSAN_OPTIONS="halt_on_error=1 exitcode=66 second_deadlock_stack=1"
"$build/tests/test_threads"
"$build/tests/test_diagnostics" --gtest_filter='DiagnosticSink.SwappedWhileProxiesOnOtherThreadsWrite'
# The signal and descriptor faults once more, with the test engine's thread beside the client's.
"$build/tests/test_faults" --gtest_filter='PeriodicSignal.*:ManyDescriptors.*:TimeOut.*'
# The recording's writer thread beside the client's: frames queued, payloads lent, files ended.
# Not the killed client: it starts the writer in a child forked beside the test engine's thread,
# which ThreadSanitizer does not support.
"$build/tests/test_proxy_recording" --gtest_filter='-ProxyRecording.AClientKilledMidRun*'
# The live server's thread beside the callers' and the viewers'.
"$build/tests/test_live_view"
echo "ThreadSanitizer found no race"

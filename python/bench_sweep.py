#!/usr/bin/env python3
"""One sweep of 16 runs (seeds 1 to 16) of python/examples/sweep_lane_keeping.py, each against a
fresh sandbox engine, on a local cluster of 1 worker and then of 2, side by side in one run.

Prints the wall time of each sweep (the cluster's start included: what a user waits for) and the
ratio 1 worker / 2 workers.

    PYTHONPATH=<build>/python VANTREL_SANDBOX_ENGINE=<build>/sandbox/vantrel-sandbox-engine \
        /usr/bin/python3 python/bench_sweep.py [--runs N] [--frames N] [--rounds N]
"""

import argparse
import os
import sys
import time

# This directory holds the package's sources, not the built package: import vantrel from PYTHONPATH.
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path[:] = [entry for entry in sys.path if os.path.abspath(entry or os.curdir) != HERE]
sys.path.insert(0, os.path.join(HERE, "examples"))

import vantrel  # noqa: E402
from sweep_lane_keeping import scenario  # noqa: E402


def timed_sweep(workers: int, runs: int, frames: int) -> float:
    started = time.monotonic()
    results = vantrel.sweep(scenario, {"seed": range(1, runs + 1), "gain": [0.2], "frames": [frames]},
                            workers=workers)
    elapsed = time.monotonic() - started
    failed = results[results["status"] != "ok"]
    if len(failed):
        sys.exit("runs failed:\n%s" % failed[["seed", "status", "error"]].to_string())
    return elapsed


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--runs", type=int, default=16)
    parser.add_argument("--frames", type=int, default=200)
    parser.add_argument("--rounds", type=int, default=3, help="each sweep this often; the best time counts")
    arguments = parser.parse_args()
    times = {workers: min(timed_sweep(workers, arguments.runs, arguments.frames) for _ in range(arguments.rounds))
             for workers in (1, 2)}
    print("%d runs of %d frames, best of %d:" % (arguments.runs, arguments.frames, arguments.rounds))
    for workers, seconds in times.items():
        print("  %d worker%s  %6.2f s" % (workers, "" if workers == 1 else "s", seconds))
    print("  1 worker / 2 workers: %.2f" % (times[1] / times[2]))


if __name__ == "__main__":
    main()

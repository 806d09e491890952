"""Sweeps (vantrel.sweep, vantrel-sweep) of the small scenario of sweep_scenario.py against sandbox
engines: on local clusters, on a scheduler with two workers of its own, through the command."""

import json
import os
import re
import subprocess
import sys
import time
from pathlib import Path
from typing import Any, Dict, Iterator, List, Tuple

import distributed
import pandas
import pandas.testing
import psutil
import pytest

import sweep_scenario
import vantrel
from vantrel.sandbox import Sandbox
from vantrel.sweep_command import grid_axis, grid_of
from vantrel.sweeping import EngineAddresses, SandboxPerWorker, parameter_sets

SWEEP_COMMAND = os.path.join(os.path.dirname(__file__), "..", "bin", "vantrel-sweep")
GRID: Dict[str, List[Any]] = {"seed": [1, 2], "gain": [0.1, 0.3]}
RESULTS = ["speed", "mean_offset", "lead_desired_speed"]
# What must not differ between two sweeps of the same runs.
SAME = ["seed", "gain"] + RESULTS + ["status", "frames", "attempts"]


@pytest.fixture(scope="module")
def reference() -> pandas.DataFrame:
    """The grid swept on one worker, a fresh sandbox per run."""
    return vantrel.sweep(sweep_scenario.scenario, GRID, workers=1)


def rows_like(reference: pandas.DataFrame, runs: List[Dict[str, Any]]) -> pandas.DataFrame:
    """The rows of `reference` with the seed and gain of each run, in the order of the runs."""
    indexed = reference.set_index(["seed", "gain"], drop=False)
    return indexed.loc[[(run["seed"], run["gain"]) for run in runs]].reset_index(drop=True)


def assert_same_runs(swept: pandas.DataFrame, expected: pandas.DataFrame) -> None:
    pandas.testing.assert_frame_equal(swept[SAME].reset_index(drop=True), expected[SAME].reset_index(drop=True))


def engine_pids(files: List[Path]) -> List[int]:
    return [int(path.read_text()) for path in files]


@pytest.mark.parametrize("text, axis", [
    ("seed=1..4", ("seed", [1, 2, 3, 4])),
    ("offset=-1..1", ("offset", [-1, 0, 1])),
    ("gain=0.1,0.2", ("gain", [0.1, 0.2])),
    ("weather=rain,fog", ("weather", ["rain", "fog"])),
    ("lanes=2", ("lanes", [2])),
    ("mixed=1,x,2.5", ("mixed", [1, "x", 2.5])),
])
def test_a_grid_axis_reads_as_a_range_or_a_list(text: str, axis: Tuple[str, List[Any]]) -> None:
    assert grid_axis(text) == axis


@pytest.mark.parametrize("text, error", [
    ("seed", "a grid axis is NAME=FIRST..LAST or NAME=V1,V2,...: 'seed'"),
    ("=1..3", "a grid axis is NAME=FIRST..LAST or NAME=V1,V2,...: '=1..3'"),
    ("seed=", "a grid axis is NAME=FIRST..LAST or NAME=V1,V2,...: 'seed='"),
    ("seed=4..1", "the range 4..1 of seed is empty"),
])
def test_a_grid_axis_that_does_not_read_is_refused_with_its_reason(text: str, error: str) -> None:
    with pytest.raises(Exception) as refused:
        grid_axis(text)
    assert str(refused.value) == error


def test_a_grid_that_names_an_axis_twice_is_refused() -> None:
    with pytest.raises(Exception) as refused:
        grid_of([("seed", [1]), ("gain", [0.1]), ("seed", [2])])
    assert str(refused.value) == "the grid names seed twice"


def test_a_grid_is_every_combination_the_first_name_slowest_and_a_list_is_taken_as_it_is() -> None:
    assert parameter_sets({"seed": [1, 2], "weather": ["rain", "fog"]}) == [
        {"seed": 1, "weather": "rain"}, {"seed": 1, "weather": "fog"},
        {"seed": 2, "weather": "rain"}, {"seed": 2, "weather": "fog"}]
    assert parameter_sets([{"seed": 3}, {"gain": 0.5}]) == [{"seed": 3}, {"gain": 0.5}]


def test_arguments_that_contradict_each_other_are_refused() -> None:
    with pytest.raises(ValueError, match="^sweep takes a number of workers or a scheduler address, not both$"):
        vantrel.sweep(sweep_scenario.scenario, GRID, workers=2, scheduler="tcp://127.0.0.1:8786")
    with pytest.raises(ValueError, match="^EngineAddresses needs at least one address$"):
        EngineAddresses(())


def test_the_reference_runs_differ_by_seed_and_by_gain(reference: pandas.DataFrame) -> None:
    # Otherwise the comparisons below could not tell one run from another.
    assert list(reference["status"]) == ["ok"] * 4
    assert list(reference["frames"]) == [sweep_scenario.FRAMES] * 4
    assert reference.groupby("seed")["lead_desired_speed"].nunique().tolist() == [1, 1]
    assert reference["lead_desired_speed"].nunique() == 2
    assert reference.groupby("gain")["mean_offset"].nunique().tolist() == [1, 1]
    assert reference["mean_offset"].nunique() == 2
    assert list(reference.columns) == ["seed", "gain"] + RESULTS + ["status", "error", "frames", "wall_time", "attempts"]


def test_the_same_runs_give_the_same_table_on_three_workers(reference: pandas.DataFrame) -> None:
    assert_same_runs(vantrel.sweep(sweep_scenario.scenario, GRID, workers=3), reference)


def test_failed_runs_are_rows_with_their_status_and_their_engines_are_stopped(tmp_path: Path) -> None:
    modes = ["drive", "drive", "raise", "drive", "drive", "kill engine", "hang", "drive"]
    pid_files = [tmp_path / ("engine-%d" % run) for run in range(len(modes))]
    runs = [{"seed": run + 1, "gain": 0.2, "mode": mode, "engine_pid_file": str(pid_file)}
            for run, (mode, pid_file) in enumerate(zip(modes, pid_files))]
    swept = vantrel.sweep(sweep_scenario.scenario, runs, workers=2, time_limit=15.0)

    assert list(swept["status"]) == ["ok", "ok", "error", "ok", "ok", "engine exited", "timeout", "ok"]
    assert swept["error"][2] == "ValueError: gain 0.2 is not allowed"
    assert re.fullmatch(r"the engine ended by SIGKILL during the run; "
                        r"VantrelError: \w+ failed with VANTREL_ERR_\w+ \(-[0-9]+\)", swept["error"][5]), swept["error"][5]
    assert swept["error"][6] == "the run took longer than its time limit of 15 s"
    succeeded = swept["status"] == "ok"
    assert (swept["error"][succeeded] == "").all()
    assert (swept["frames"][succeeded] == sweep_scenario.FRAMES).all()
    assert swept[RESULTS][succeeded].notna().all().all()
    assert swept[RESULTS][~succeeded].isna().all().all()
    assert list(swept["attempts"]) == [1] * len(modes)
    # Every run had an engine of its own, and none outlives the sweep: not the one that hung.
    pids = engine_pids(pid_files)
    assert len(set(pids)) == len(modes)
    assert not [pid for pid in pids if psutil.pid_exists(pid)]


def test_a_failed_run_is_run_once_more_on_request(tmp_path: Path, reference: pandas.DataFrame) -> None:
    runs = [{"seed": seed, "gain": 0.1, "mode": mode, "attempted_file": str(tmp_path / mode)}
            for seed, mode in ((1, "fail first"), (1, "raise"), (1, "exit"), ("x", "drive"))]
    swept = vantrel.sweep(sweep_scenario.scenario, runs, workers=1, retry=True)
    assert list(swept["status"]) == ["ok", "error", "crashed", "error"]
    assert list(swept["error"]) == ["", "ValueError: gain 0.1 is not allowed", "the run's process exited with code 3",
                                    "no engine: ValueError: invalid literal for int() with base 10: 'x'"]
    assert list(swept["attempts"]) == [2, 2, 2, 2]
    assert_same_runs(swept[:1].astype({"seed": int}).assign(attempts=1), reference[:1])


def test_a_sandbox_ends_with_the_process_that_started_it() -> None:
    # A process that starts a sandbox and is then killed, as a Dask worker may be: its sandbox,
    # left to no one, must not serve on.
    starter = subprocess.Popen([sys.executable, "-c", "import time\nfrom vantrel.sandbox import Sandbox\n"
                                "print(Sandbox().process.pid, flush=True)\ntime.sleep(600)\n"],
                               stdout=subprocess.PIPE, text=True)
    try:
        assert starter.stdout is not None
        pid = int(starter.stdout.readline())
    finally:
        starter.kill()
        starter.wait()

    def ended() -> bool:
        try:
            return bool(psutil.Process(pid).status() == psutil.STATUS_ZOMBIE)
        except psutil.NoSuchProcess:
            return True

    deadline = time.monotonic() + 10
    while not ended() and time.monotonic() < deadline:
        time.sleep(0.05)
    assert ended()


def client_numbers(log: str) -> List[Tuple[int, str]]:
    return [(int(number), event) for number, event in re.findall(r"^client ([0-9]+) (connected|gone)$", log, re.M)]


def test_engine_addresses_are_handed_to_one_run_at_a_time(reference: pandas.DataFrame) -> None:
    runs = [{"seed": 1, "gain": gain} for gain in (0.1, 0.3) * 3]
    with Sandbox(seed=1) as first, Sandbox(seed=1) as second:
        # Three workers, two engines: a run waits for an engine that no other run holds.
        swept = vantrel.sweep(sweep_scenario.scenario, runs, engines=EngineAddresses((first.connection,
                                                                                    second.connection)),
                              workers=3)
        logs = [first.log(), second.log()]
    assert_same_runs(swept, rows_like(reference, runs))
    served = 0
    for log in logs:
        events = client_numbers(log)
        # Each client has gone before the next one connected.
        assert events == [(number, event) for number in range(1, len(events) // 2 + 1)
                          for event in ("connected", "gone")], log
        served += len(events) // 2
    assert served == len(runs)


@pytest.fixture
def dask_cluster(tmp_path: Path) -> Iterator[str]:
    """A `dask scheduler` and two `dask worker` processes of one thread each on loopback; the
    scheduler's address."""
    scheduler_file = str(tmp_path / "scheduler.json")
    def dask(*arguments: str) -> "subprocess.Popen[bytes]":
        return subprocess.Popen([sys.executable, "-m", "dask", *arguments], stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL)

    processes = [dask("scheduler", "--host", "127.0.0.1", "--port", "0", "--no-dashboard",
                      "--scheduler-file", scheduler_file)]
    try:
        processes += [dask("worker", "--scheduler-file", scheduler_file, "--host", "127.0.0.1", "--nthreads", "1",
                           "--no-dashboard") for _ in range(2)]
        with distributed.Client(scheduler_file=scheduler_file, timeout=60) as client:
            client.wait_for_workers(2, timeout=60)
        with open(scheduler_file) as written:
            yield str(json.load(written)["address"])
    finally:
        for process in reversed(processes):
            process.terminate()
            process.wait(30)


def test_a_sweep_on_a_scheduler_with_two_workers_and_one_sandbox_per_worker(
        dask_cluster: str, tmp_path: Path, reference: pandas.DataFrame) -> None:
    pid_files = [tmp_path / ("engine-%d" % run) for run in range(4)]
    runs = [{"seed": 2, "gain": gain, "engine_pid_file": str(pid_file)}
            for gain, pid_file in zip((0.1, 0.3, 0.1, 0.3), pid_files)]
    swept = vantrel.sweep(sweep_scenario.scenario, runs, engines=SandboxPerWorker(seed=2), scheduler=dask_cluster)
    # A sandbox that served a run gives the next one a fresh scene: the same results as fresh engines.
    assert_same_runs(swept, rows_like(reference, runs))
    pids = engine_pids(pid_files)
    assert 1 <= len(set(pids)) <= 2
    assert not [pid for pid in pids if psutil.pid_exists(pid)]


def test_the_command_writes_the_table_as_csv_and_json_and_a_plot_per_result_and_parameter(
        tmp_path: Path, reference: pandas.DataFrame) -> None:
    out = tmp_path / "out"
    command = subprocess.run([sys.executable, SWEEP_COMMAND, sweep_scenario.__file__, "--grid", "seed=1..2",
                              "--grid", "gain=0.1,0.3", "--workers", "2", "--out", str(out)],
                             capture_output=True, text=True, timeout=300)
    assert command.returncode == 0, command.stderr
    assert command.stdout.splitlines()[-1] == "4 runs: 4 ok, 0 failed; results in %s" % out
    # The bar is redrawn on one line ("\r", read as a line end here) and ends full.
    bars = [line for line in command.stderr.splitlines() if line.startswith("[")]
    assert bars[-1] == "[%s] 4/4 runs" % ("#" * 30)
    assert len(bars) == 4

    table = pandas.read_csv(out / "results.csv")
    assert list(table.columns) == list(reference.columns)
    assert_same_runs(table, reference)
    with open(out / "results.json") as written:
        records = json.load(written)
    assert_same_runs(pandas.DataFrame.from_records(records), reference)

    plots = sorted(os.listdir(out / "plots"))
    assert plots == sorted("%s-vs-%s.png" % (result, parameter) for result in RESULTS for parameter in GRID)
    for plot in plots:
        assert (out / "plots" / plot).read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"


EXAMPLE = os.path.join(os.path.dirname(__file__), "..", "examples", "sweep_lane_keeping.py")


def test_the_examples_sweep_spreads_over_the_seeds_and_each_seed_repeats_itself(tmp_path: Path) -> None:
    # Its sandboxes add seeded sensor noise (the example's SANDBOX_OPTIONS): without it every seed
    # gave the same row, the seed moving only cars that the ego car never meets.
    def swept(out: Path) -> pandas.DataFrame:
        command = subprocess.run([sys.executable, SWEEP_COMMAND, EXAMPLE, "--grid", "seed=1..3", "--grid", "gain=0.3",
                                  "--workers", "2", "--out", str(out)], capture_output=True, text=True, timeout=300)
        assert command.returncode == 0, command.stderr
        return pandas.read_csv(out / "results.csv")

    first = swept(tmp_path / "first")
    assert list(first["status"]) == ["ok"] * 3
    assert first["worst_lane_offset"].nunique() == 3
    assert (tmp_path / "first" / "plots" / "worst_lane_offset-vs-seed.png").read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    again = swept(tmp_path / "again")
    columns = ["seed", "gain", "worst_lane_offset", "final_speed", "status"]
    pandas.testing.assert_frame_equal(again[columns], first[columns])

"""One run of a sweep, in a process of its own: connects to the run's engine, waits for the scene,
hands the proxy and the parameters to the scenario and writes down what came of it.

The sweep's worker starts this process for every run, so that a run that hangs can be ended at its
time limit, and one that brings its interpreter down ends only itself. It imports nothing of the
sweep's own (Dask, pandas), which keeps it quick to start.
"""

from __future__ import annotations

import pickle
import sys
from dataclasses import asdict, dataclass, field
from typing import Any, Dict, Mapping

import cloudpickle

import vantrel

# The status of a run, and what it means.
OK = "ok"  # the scenario returned its results
ERROR = "error"  # the scenario raised (a VantrelError for a failure code), or its results were unusable
ENGINE_EXITED = "engine exited"  # the engine that the sweep started for the run exited during it
TIMEOUT = "timeout"  # the run outlasted its time limit: its process was killed, its engine stopped
CRASHED = "crashed"  # the run's process, or the worker that ran it, ended without a report

# The sweep's own columns of a row, after the parameters and the results.
COLUMNS = ("status", "error", "frames", "wall_time", "attempts")


@dataclass
class Report:
    """What came of one attempt at a run."""

    status: str
    error: str = ""
    results: Dict[str, Any] = field(default_factory=dict)
    frames: int = 0
    wall_time: float = 0.0
    attempts: int = 1


def error_text(error: BaseException) -> str:
    return "%s: %s" % (type(error).__name__, error)


def checked_results(results: Any, parameters: Mapping[str, Any]) -> Dict[str, Any]:
    """The scenario's results as a row's columns; raises for what cannot be one."""
    if not isinstance(results, Mapping):
        raise TypeError("the scenario returned %s, not a dict of results" % type(results).__name__)
    taken = sorted(name for name in results if name in parameters or name in COLUMNS)
    if taken:
        raise ValueError("the scenario's results reuse the names of columns of the sweep: %s" % ", ".join(taken))
    return dict(results)


def run_scenario(scenario: bytes, parameters: Dict[str, Any], connection: str) -> Report:
    """Runs the pickled scenario against the engine at `connection`; every failure is the report's."""
    report = Report(OK)
    sim = vantrel.Sim()
    try:
        sim.connect_to_engine(connection)
        # The engine loads the scene once the client has said who it is.
        sim.set_version_command(vantrel.VersionCommand(sdkVersion=sim.get_sdk_version(), oemVersion="vantrel-sweep"))
        while sim.is_loading_scene():
            pass
        report.results = checked_results(cloudpickle.loads(scenario)(sim, dict(parameters)), parameters)
        # What cannot go back to the sweep fails here, with the name of the scenario's value.
        pickle.dumps(report.results)
    except Exception as error:
        report.status, report.error, report.results = ERROR, error_text(error), {}
    report.frames = sim.get_curr_frame()
    try:
        sim.disconnect_from_engine()
    except vantrel.VantrelError:
        pass  # the run's outcome is the scenario's; an engine gone by now changes nothing of it
    return report


def main() -> None:
    """python3 -c 'from vantrel._sweep_run import main; main()' JOB REPORT: JOB holds the pickled
    (scenario, parameters, connection); the report goes to REPORT as a pickled dict."""
    job_path, report_path = sys.argv[1:3]
    with open(job_path, "rb") as job:
        scenario, parameters, connection = pickle.load(job)
    report = run_scenario(scenario, parameters, connection)
    with open(report_path, "wb") as written:
        pickle.dump(asdict(report), written)

"""Parameter sweeps: one scenario run over many parameter sets, each run against an engine of its
own, spread over the workers of a Dask cluster, and the outcome as one pandas DataFrame.

``vantrel.sweep(scenario, {"seed": range(1, 17), "gain": [0.1, 0.2]})`` runs the scenario (a
function of a connected, loaded ``vantrel.Sim`` and the run's parameters that returns a dict of
results) once per parameter set: on a ``LocalCluster`` of worker processes of this machine by
default, on the workers of the scheduler at ``scheduler="tcp://host:8786"`` otherwise, through the
same code. Where the engines come from is the ``engines`` argument: ``SandboxPerRun`` (the
default, with the options that the scenario's module names in ``SANDBOX_OPTIONS``, if any:
``("--sensor-noise",)`` say), ``SandboxPerWorker`` or ``EngineAddresses``.

Each run goes on in a process of its own that the worker starts, so that a run that hangs is ended
at ``time_limit`` and a crash ends that run only. A failed run is a row with its status and error
(see ``vantrel._sweep_run`` for the statuses); the sweep goes on.
"""

from __future__ import annotations

import collections
import inspect
import itertools
import logging
import os
import pickle
import subprocess
import sys
import tempfile
import time
import uuid
from dataclasses import dataclass
from typing import (Any, Callable, Deque, Dict, Iterable, List, Mapping, Optional, Protocol, Sequence, Tuple,
                    Union)

import cloudpickle
import distributed
import pandas

import vantrel
from vantrel._sweep_run import (COLUMNS, CRASHED, ENGINE_EXITED, ERROR, OK, TIMEOUT, Report, error_text)
from vantrel.sandbox import Sandbox, describe_exit

__all__ = ["sweep", "parameter_sets", "SandboxPerRun", "SandboxPerWorker", "EngineAddresses", "Engines",
           "OK", "ERROR", "ENGINE_EXITED", "TIMEOUT", "CRASHED", "COLUMNS"]

Parameters = Dict[str, Any]
Scenario = Callable[[vantrel.Sim, Parameters], Mapping[str, Any]]
# A grid (each name with its values, every combination a run) or the parameter sets themselves.
ParameterSpace = Union[Mapping[str, Any], Iterable[Mapping[str, Any]]]
# Called as each run ends: runs done, runs in all, runs failed.
Progress = Callable[[int, int, int], None]


class Engine(Protocol):
    """The engine of one run, as a worker holds it."""

    connection: str

    def exit_code(self) -> Optional[int]: ...

    def stop(self) -> None: ...


class Engines:
    """Where the runs' engines come from. `open` and `close` run on the worker, around each attempt
    at a run; `close_worker` on every worker once the sweep is over."""

    def addresses(self) -> Optional[List[str]]:
        """Engines that the sweep hands out to one run at a time; None when workers open their own."""
        return None

    def open(self, parameters: Parameters, address: Optional[str]) -> Engine:
        raise NotImplementedError

    def close(self, engine: Engine, failed: bool) -> None:
        """After an attempt at a run; `failed`: it did not end "ok"."""

    def close_worker(self) -> None:
        """Once the sweep is over, on every worker."""


@dataclass(frozen=True)
class SandboxPerRun(Engines):
    """A fresh sandbox engine for every run, on a free port of the worker's machine, with the run's
    parameter `seed_parameter` (if it has one) as its --seed; stopped when the run ends, whatever
    its end. `options`: further options of the engine ("--frames", "200")."""

    program: Optional[str] = None
    options: Tuple[str, ...] = ()
    seed_parameter: str = "seed"

    def open(self, parameters: Parameters, address: Optional[str]) -> Engine:
        seed = parameters.get(self.seed_parameter)
        return Sandbox(self.program, self.options, seed=None if seed is None else int(seed))

    def close(self, engine: Engine, failed: bool) -> None:
        engine.stop()


def sandbox_options_of(scenario: Scenario) -> Tuple[str, ...]:
    """The options that the module of `scenario` names for its sandboxes (SANDBOX_OPTIONS), if any."""
    return tuple(getattr(inspect.getmodule(scenario), "SANDBOX_OPTIONS", ()))


# The sandboxes of SandboxPerWorker on this worker.
_worker_sandboxes: Dict["SandboxPerWorker", Sandbox] = {}


@dataclass(frozen=True)
class SandboxPerWorker(Engines):
    """One sandbox engine per worker, serving the worker's runs one after the other (each client
    gets a fresh scene of the one `seed`). A failed run stops it; the worker's next run starts
    another. Workers of one thread each (the default cluster, ``dask worker --nthreads 1``) give
    it one run at a time."""

    program: Optional[str] = None
    options: Tuple[str, ...] = ()
    seed: Optional[int] = None

    def open(self, parameters: Parameters, address: Optional[str]) -> Engine:
        sandbox = _worker_sandboxes.get(self)
        if sandbox is None or sandbox.exit_code() is not None:
            self.close_worker()
            sandbox = _worker_sandboxes[self] = Sandbox(self.program, self.options, seed=self.seed)
        return sandbox

    def close(self, engine: Engine, failed: bool) -> None:
        if failed:
            self.close_worker()

    def close_worker(self) -> None:
        sandbox = _worker_sandboxes.pop(self, None)
        if sandbox is not None:
            sandbox.stop()


@dataclass
class _EngineElsewhere:
    """An engine that the sweep did not start and does not stop."""

    connection: str

    def exit_code(self) -> Optional[int]:
        return None

    def stop(self) -> None:
        pass


@dataclass(frozen=True)
class EngineAddresses(Engines):
    """Engines that run already ("host port" each, as Sim.connect_to_engine takes it), handed out one
    run at a time: no two runs share one, and at most as many runs go on at once as there are
    addresses. The sweep neither starts nor stops them."""

    connections: Tuple[str, ...]

    def __post_init__(self) -> None:
        if not self.connections:
            raise ValueError("EngineAddresses needs at least one address")

    def addresses(self) -> Optional[List[str]]:
        return list(self.connections)

    def open(self, parameters: Parameters, address: Optional[str]) -> Engine:
        assert address is not None
        return _EngineElsewhere(address)


def parameter_sets(parameters: ParameterSpace) -> List[Parameters]:
    """The runs of a grid (every combination, the first name varying slowest) or of a list of sets."""
    if isinstance(parameters, Mapping):
        names = list(parameters)
        return [dict(zip(names, values)) for values in itertools.product(*(list(parameters[name]) for name in names))]
    return [dict(run) for run in parameters]


@dataclass(frozen=True)
class _Job:
    """One attempt at a run, as a worker gets it."""

    parameters: Parameters
    scenario: bytes
    engines: Engines
    address: Optional[str]
    time_limit: float


def _run_on_worker(job: _Job) -> Report:
    """Opens the run's engine, runs the scenario in a process of its own and closes the engine."""
    started = time.monotonic()
    try:
        engine = job.engines.open(job.parameters, job.address)
    except Exception as error:
        return Report(ERROR, "no engine: " + error_text(error), wall_time=time.monotonic() - started)
    report = Report(CRASHED)  # until the run's process has told otherwise
    try:
        report = _run_in_own_process(job, engine.connection)
        exit_code = engine.exit_code()
        if report.status != OK and exit_code is not None:
            report.status = ENGINE_EXITED
            report.error = "the engine %s during the run; %s" % (describe_exit(exit_code), report.error)
    finally:
        job.engines.close(engine, failed=report.status != OK)
    report.wall_time = time.monotonic() - started
    return report


def _run_in_own_process(job: _Job, connection: str) -> Report:
    # The run's process finds this very package, wherever the worker found it.
    package_parent = os.path.dirname(os.path.dirname(os.path.abspath(vantrel.__file__)))
    environment = dict(os.environ)
    environment["PYTHONPATH"] = os.pathsep.join(
        path for path in (package_parent, environment.get("PYTHONPATH")) if path)
    with tempfile.TemporaryDirectory(prefix="vantrel-run-") as directory:
        job_path, report_path = os.path.join(directory, "job"), os.path.join(directory, "report")
        with open(job_path, "wb") as written:
            pickle.dump((job.scenario, job.parameters, connection), written)
        run = subprocess.Popen([sys.executable, "-c", "from vantrel._sweep_run import main; main()",
                                job_path, report_path],
                               stdin=subprocess.DEVNULL, stderr=subprocess.PIPE, env=environment, text=True,
                               errors="replace")
        try:
            _, errors = run.communicate(timeout=job.time_limit)
        except subprocess.TimeoutExpired:
            run.kill()
            run.communicate()
            return Report(TIMEOUT, "the run took longer than its time limit of %g s" % job.time_limit)
        sys.stderr.write(errors)
        if run.returncode != 0 or not os.path.exists(report_path):
            text = "the run's process %s" % describe_exit(run.returncode)
            # Its last words, if it had any: the fatal error of the interpreter, say.
            last_lines = errors.strip().splitlines()
            return Report(CRASHED, text + "; " + last_lines[-1] if last_lines else text)
        with open(report_path, "rb") as report:
            return Report(**pickle.load(report))


def _pickled_scenario(scenario: Scenario) -> bytes:
    """The scenario pickled by value, with what it uses of its own module, so that workers need not
    be able to import that module (a test file, a scenario file given by path)."""
    module = sys.modules.get(getattr(scenario, "__module__", None) or "")
    pickled: bytes
    if (module is None or module.__name__ == "__main__"
            or module.__name__ in cloudpickle.list_registry_pickle_by_value()):
        pickled = cloudpickle.dumps(scenario)
        return pickled
    cloudpickle.register_pickle_by_value(module)
    try:
        pickled = cloudpickle.dumps(scenario)
    finally:
        cloudpickle.unregister_pickle_by_value(module)
    return pickled


def _close_worker_engines(engines: Engines) -> None:
    engines.close_worker()


def sweep(scenario: Scenario, parameters: ParameterSpace, *, engines: Optional[Engines] = None,
          workers: Optional[int] = None, scheduler: Optional[str] = None, time_limit: float = 300.0,
          retry: bool = False, progress: Optional[Progress] = None) -> pandas.DataFrame:
    """Runs `scenario(sim, run_parameters)` once for every parameter set of `parameters` and returns
    one row per run, in the order of the sets: the parameters, the scenario's results, then
    ``status``, ``error``, ``frames`` (the proxy's frame when the scenario ended), ``wall_time``
    (seconds, the engine's start included) and ``attempts``.

    workers: worker processes of the local cluster (default: the CPU count); scheduler: the address
    of a Dask scheduler whose workers run the sweep instead (give one or the other). time_limit:
    seconds a run may take before it is ended as "timeout". retry: run a failed run once more (on a
    fresh engine where the engines are the sweep's). progress: called as each run ends.
    """
    if scheduler is not None and workers is not None:
        raise ValueError("sweep takes a number of workers or a scheduler address, not both")
    runs = parameter_sets(parameters)
    job_of = _JobMaker(_pickled_scenario(scenario), engines or SandboxPerRun(options=sandbox_options_of(scenario)),
                       time_limit)
    cluster = None
    if scheduler is None:
        cluster = distributed.LocalCluster(n_workers=workers or os.cpu_count() or 1, threads_per_worker=1,
                                           processes=True, dashboard_address=None,
                                           silence_logs=logging.ERROR)
    try:
        with distributed.Client(cluster if cluster is not None else scheduler) as client:
            try:
                reports = _run_all(client, runs, job_of, retry, progress)
            finally:
                client.run(_close_worker_engines, job_of.engines)
    finally:
        if cluster is not None:
            cluster.close()
    return _table(runs, reports)


@dataclass(frozen=True)
class _JobMaker:
    scenario: bytes
    engines: Engines
    time_limit: float

    def __call__(self, parameters: Parameters, address: Optional[str]) -> _Job:
        return _Job(parameters, self.scenario, self.engines, address, self.time_limit)


def _run_all(client: distributed.Client, runs: List[Parameters], job_of: _JobMaker, retry: bool,
             progress: Optional[Progress]) -> List[Report]:
    """Submits the runs as engines allow, retries failed ones once if asked, and collects the reports
    in the order of the runs."""
    free = job_of.engines.addresses()
    waiting: Deque[Tuple[int, int]] = collections.deque((run, 1) for run in range(len(runs)))
    submitted: Dict[str, Tuple[int, int, Optional[str]]] = {}
    reports: List[Optional[Report]] = [None] * len(runs)
    completed = distributed.as_completed()
    sweep_id = uuid.uuid4().hex

    def submit_what_engines_allow() -> None:
        while waiting and (free is None or free):
            run, attempt = waiting.popleft()
            address = None if free is None else free.pop(0)
            future = client.submit(_run_on_worker, job_of(runs[run], address), pure=False,
                                   key="vantrel-run-%s-%d-%d" % (sweep_id, run, attempt))
            submitted[future.key] = (run, attempt, address)
            completed.add(future)

    submit_what_engines_allow()
    done = failed = 0
    for future in completed:
        run, attempt, address = submitted.pop(future.key)
        try:
            report: Report = future.result()
        except Exception as error:
            report = Report(CRASHED, "the run's worker failed: " + error_text(error))
        report.attempts = attempt
        if free is not None and address is not None:
            free.append(address)
        if report.status != OK and retry and attempt == 1:
            waiting.appendleft((run, 2))
        else:
            reports[run] = report
            done += 1
            failed += report.status != OK
            if progress is not None:
                progress(done, len(runs), failed)
        submit_what_engines_allow()
    finished = [report for report in reports if report is not None]
    assert len(finished) == len(runs)
    return finished


def _table(runs: List[Parameters], reports: List[Report]) -> pandas.DataFrame:
    parameter_names = list(dict.fromkeys(name for run in runs for name in run))
    result_names = list(dict.fromkeys(name for report in reports for name in report.results))
    rows = [{**run, **report.results, "status": report.status, "error": report.error, "frames": report.frames,
             "wall_time": report.wall_time, "attempts": report.attempts}
            for run, report in zip(runs, reports)]
    return pandas.DataFrame(rows, columns=parameter_names + result_names + list(COLUMNS))

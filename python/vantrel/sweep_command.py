"""vantrel-sweep: runs a scenario over a grid of parameters, each run against a sandbox engine of its
own, and writes the table of results and its plots.

    vantrel-sweep SCENARIO.py --grid seed=1..16 --grid gain=0.1,0.2 [--workers N] [--scheduler ADDRESS] --out DIR

SCENARIO.py defines scenario(sim, params): sim is a connected vantrel.Sim whose scene has loaded,
params the run's parameters (a dict); it drives the simulation and returns a dict of results. A
grid axis is NAME=FIRST..LAST (whole numbers, both included) or NAME=V1,V2,... (numbers where they
read as numbers); every combination of the axes is one run. A swept `seed` is the sandbox's --seed.
SCENARIO.py may name options of every sandbox in SANDBOX_OPTIONS (a tuple of strings), which come
before those of --sandbox-options.

Writes DIR/results.csv and DIR/results.json (a row per run: the parameters, the results, status,
error, frames, wall_time, attempts) and DIR/plots/RESULT-vs-PARAMETER.png for every numeric result
and every swept parameter. Exits with 1 when a run failed, 0 when all ended "ok".
"""

from __future__ import annotations

import argparse
import importlib.util
import os
import re
import shlex
import sys
from typing import Any, Dict, List, Optional, Sequence, TextIO, Tuple

import pandas
from matplotlib.figure import Figure

from vantrel.sweeping import COLUMNS, OK, SandboxPerRun, Scenario, sandbox_options_of, sweep

RANGE = re.compile(r"(-?[0-9]+)\.\.(-?[0-9]+)")


def grid_value(text: str) -> Any:
    """A grid value as the number it reads as, else as the text."""
    for kind in (int, float):
        try:
            return kind(text)
        except ValueError:
            pass
    return text


def grid_axis(text: str) -> Tuple[str, List[Any]]:
    """NAME=FIRST..LAST or NAME=V1,V2,... as the name and its values."""
    name, equals, values = text.partition("=")
    if not equals or not name or not values:
        raise argparse.ArgumentTypeError("a grid axis is NAME=FIRST..LAST or NAME=V1,V2,...: %r" % text)
    whole_range = RANGE.fullmatch(values)
    if whole_range:
        first, last = int(whole_range.group(1)), int(whole_range.group(2))
        if last < first:
            raise argparse.ArgumentTypeError("the range %s of %s is empty" % (values, name))
        return name, list(range(first, last + 1))
    return name, [grid_value(value) for value in values.split(",")]


def grid_of(axes: Sequence[Tuple[str, List[Any]]]) -> Dict[str, List[Any]]:
    grid: Dict[str, List[Any]] = {}
    for name, values in axes:
        if name in grid:
            raise argparse.ArgumentTypeError("the grid names %s twice" % name)
        grid[name] = values
    return grid


def load_scenario(path: str) -> Scenario:
    module_source = importlib.util.spec_from_file_location("vantrel_sweep_scenario", path)
    if module_source is None or module_source.loader is None:
        raise SystemExit("vantrel-sweep: cannot load %s as Python" % path)
    module = importlib.util.module_from_spec(module_source)
    # The sweep pickles the scenario by value with its module, which has to be a known one for that.
    sys.modules[module_source.name] = module
    module_source.loader.exec_module(module)
    scenario = getattr(module, "scenario", None)
    if not callable(scenario):
        raise SystemExit("vantrel-sweep: %s defines no scenario(sim, params)" % path)
    return scenario  # type: ignore[no-any-return]


class ProgressBar:
    """One line on `stream`, redrawn as each run ends: [#####-----] 8/16 runs, 1 failed."""

    def __init__(self, stream: TextIO, width: int = 30) -> None:
        self.stream = stream
        self.width = width

    def __call__(self, done: int, total: int, failed: int) -> None:
        filled = self.width * done // total
        self.stream.write("\r[%s%s] %d/%d runs%s" % ("#" * filled, "-" * (self.width - filled), done, total,
                                                     ", %d failed" % failed if failed else ""))
        if done == total:
            self.stream.write("\n")
        self.stream.flush()


def file_name(text: str) -> str:
    return re.sub(r"[^A-Za-z0-9_.-]", "_", text)


def plot_results(results: pandas.DataFrame, parameters: Sequence[str], result_columns: Sequence[str],
                 directory: str) -> List[str]:
    """A scatter plot of every numeric result against every swept parameter, over the runs that
    ended "ok"; returns the files written."""
    os.makedirs(directory, exist_ok=True)
    succeeded = results[results["status"] == OK]
    written = []
    for result in result_columns:
        if not pandas.api.types.is_numeric_dtype(results[result]):
            continue
        for parameter in parameters:
            figure = Figure(figsize=(6, 4), dpi=100)
            axes = figure.subplots()
            axes.scatter(succeeded[parameter], succeeded[result])
            axes.set_xlabel(parameter)
            axes.set_ylabel(result)
            axes.set_title("%s against %s (%d runs)" % (result, parameter, len(succeeded)))
            path = os.path.join(directory, "%s-vs-%s.png" % (file_name(result), file_name(parameter)))
            figure.savefig(path)
            written.append(path)
    return written


def arguments_parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(prog="vantrel-sweep", description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("scenario", metavar="SCENARIO.py", help="the file that defines scenario(sim, params)")
    parser.add_argument("--grid", type=grid_axis, action="append", required=True, metavar="NAME=VALUES",
                        help="an axis of the grid: NAME=FIRST..LAST or NAME=V1,V2,... (repeat for more)")
    where = parser.add_mutually_exclusive_group()
    where.add_argument("--workers", type=int, help="worker processes on this machine (default: the CPU count)")
    where.add_argument("--scheduler", metavar="ADDRESS", help="a Dask scheduler (tcp://host:8786) whose workers run it")
    parser.add_argument("--out", required=True, metavar="DIR", help="where the results and plots go")
    parser.add_argument("--time-limit", type=float, default=300.0, metavar="S",
                        help="seconds a run may take (default 300)")
    parser.add_argument("--retry", action="store_true", help="run a failed run once more")
    parser.add_argument("--sandbox", metavar="PROGRAM",
                        help="the sandbox engine (default: $VANTREL_SANDBOX_ENGINE, else the one on the PATH)")
    parser.add_argument("--sandbox-options", default="", metavar="OPTIONS",
                        help='further options of every sandbox, as one argument ("--frames 200")')
    return parser


def main(argv: Optional[Sequence[str]] = None) -> int:
    parser = arguments_parser()
    arguments = parser.parse_args(argv)
    try:
        grid = grid_of(arguments.grid)
    except argparse.ArgumentTypeError as error:
        parser.error(str(error))
    scenario = load_scenario(arguments.scenario)
    engines = SandboxPerRun(arguments.sandbox,
                            sandbox_options_of(scenario) + tuple(shlex.split(arguments.sandbox_options)))
    results = sweep(scenario, grid, engines=engines, workers=arguments.workers, scheduler=arguments.scheduler,
                    time_limit=arguments.time_limit, retry=arguments.retry, progress=ProgressBar(sys.stderr))

    os.makedirs(arguments.out, exist_ok=True)
    results.to_csv(os.path.join(arguments.out, "results.csv"), index=False)
    results.to_json(os.path.join(arguments.out, "results.json"), orient="records", indent=2)
    result_columns = [column for column in results.columns[len(grid):] if column not in COLUMNS]
    plot_results(results, list(grid), result_columns, os.path.join(arguments.out, "plots"))

    failed = int((results["status"] != OK).sum())
    print("%d runs: %d ok, %d failed; results in %s" % (len(results), len(results) - failed, failed, arguments.out))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())

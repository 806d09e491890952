"""The library's diagnostics reach Python's logging: logger vantrel.<tag>, with their level."""

import logging
import subprocess
import sys
from typing import Callable, List, Tuple

import pytest

import vantrel
from vantrel import testing

from conftest import RunningSim


def unconnected_advance(engine: testing.TestEngine, make_running_sim: RunningSim) -> None:
    with pytest.raises(vantrel.VantrelError):
        vantrel.Sim().advance_frames(1.0)


def steering_out_of_range(engine: testing.TestEngine, make_running_sim: RunningSim) -> None:
    command = vantrel.CarCommand(id=0)
    command.drive.steering = 2.0
    make_running_sim([], []).car_control_cmd(command)


def version_sent(engine: testing.TestEngine, make_running_sim: RunningSim) -> None:
    engine.acknowledge_commands(0)
    sim = vantrel.Sim()
    sim.connect_to_engine(engine.connection_string())
    sim.set_version_command(vantrel.VersionCommand(sdkVersion="1.2", oemVersion="oem 7"))


# An operation, and the records it leaves: (logger, level, text).
CASES: List[Tuple[Callable[[testing.TestEngine, RunningSim], None], List[Tuple[str, int, str]]]] = [
    (unconnected_advance, [("vantrel.frame-loop", logging.ERROR, "Simulation not running")]),
    (steering_out_of_range, [("vantrel.car-command", logging.WARNING,
                              "steering value out of range, must be between -1.0f to 1.0f")]),
    (version_sent, [("vantrel.version", logging.INFO, "sending the version  1.2"),
                    ("vantrel.version", logging.INFO, "sending the version  oem 7")]),
]


@pytest.mark.parametrize("operation, records", CASES, ids=[case[0].__name__ for case in CASES])
def test_diagnostics_arrive_at_the_logger_with_their_level(
        engine: testing.TestEngine, make_running_sim: RunningSim, caplog: pytest.LogCaptureFixture,
        capfd: pytest.CaptureFixture[str], operation: Callable[[testing.TestEngine, RunningSim], None],
        records: List[Tuple[str, int, str]]) -> None:
    caplog.set_level(logging.INFO, logger="vantrel")
    operation(engine, make_running_sim)
    assert caplog.record_tuples == records
    assert capfd.readouterr() == ("", "")



# Registered before the package, this runs after the package's own exit handler: by then the
# diagnostics go to standard error again. A daemon thread writes diagnostics all along, up to the
# interpreter's end.
AT_EXIT = """
import atexit, threading
def late():
    try:
        vantrel.Sim().advance_frames(0.1)
    except vantrel.VantrelError:
        pass
atexit.register(late)
import vantrel
def chatter():
    while True:
        try:
            vantrel.Sim().advance_frames(0.1)
        except vantrel.VantrelError:
            pass
threading.Thread(target=chatter, daemon=True).start()
"""


def test_at_exit_the_diagnostics_go_back_to_standard_error() -> None:
    finished = subprocess.run([sys.executable, "-c", AT_EXIT], capture_output=True, text=True, timeout=60)
    assert finished.returncode == 0
    assert finished.stderr.endswith("Simulation not running\n")

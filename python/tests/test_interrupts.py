"""Ctrl-C (SIGINT) during a wait of the binding raises KeyboardInterrupt soon, and the proxy stays usable."""

import os
import signal
import threading
import time
from typing import Callable, List, NamedTuple

import pytest

import vantrel
from vantrel import testing

from conftest import engine_answering, running_sim, sensor_data

# The signal comes this long after the wait began; KeyboardInterrupt must follow within the limit.
SIGNAL_AFTER = 0.3
INTERRUPT_LIMIT = 0.2


class Wait(NamedTuple):
    """A proxy made to wait on the silent engine, the operation that waits, and how the proxy is shown
    to work afterwards: the engine answers, and the next operation succeeds."""
    prepare: Callable[[testing.TestEngine], vantrel.Sim]
    wait: Callable[[vantrel.Sim], object]
    recover: Callable[[testing.TestEngine, vantrel.Sim], None]


def connected(engine: testing.TestEngine) -> vantrel.Sim:
    sim = vantrel.Sim()
    sim.connect_to_engine(engine.connection_string())
    return sim


def version_command() -> vantrel.VersionCommand:
    return vantrel.VersionCommand(sdkVersion="1")


def recover_loading(engine: testing.TestEngine, sim: vantrel.Sim) -> None:
    engine.send(testing.loading_state(vantrel.LoadingStateReport.Done))
    assert sim.is_loading_scene() is False


def recover_acknowledgement(engine: testing.TestEngine, sim: vantrel.Sim) -> None:
    engine.acknowledge_commands(0)
    sim.set_version_command(version_command())


def recover_query(engine: testing.TestEngine, sim: vantrel.Sim) -> None:
    cars = vantrel.EngineToClientMessage()
    cars.queryReport.carsQueryReport.carQueryReport.add(name="ego")
    engine.respond_with(lambda message: [cars] if message.WhichOneof("Msg") == "query" else [])
    assert [car.name for car in sim.get_cars_info()] == ["ego"]


def recover_frame(engine: testing.TestEngine, sim: vantrel.Sim) -> None:
    engine_answering(engine, [sensor_data(2, vantrel.SensorOutput(outputSensorID=1, gpsOutput=vantrel.GPSOutput(lat=1.0)))])
    sim.advance_frames(5.0)
    assert sim.get_curr_frame() == 2


WAITS = {
    "loading": Wait(connected, lambda sim: sim.is_loading_scene(), recover_loading),
    "acknowledgement": Wait(connected, lambda sim: sim.set_version_command(version_command()),
                            recover_acknowledgement),
    "query": Wait(connected, lambda sim: sim.get_cars_info(), recover_query),
    # The engine acknowledges the start but answers no NextFrame.
    "frame": Wait(lambda engine: running_sim(engine, [], []), lambda sim: sim.advance_frames(60.0), recover_frame),
}


@pytest.mark.parametrize("name", WAITS)
def test_sigint_during_a_wait_raises_keyboard_interrupt_and_the_proxy_stays_usable(
        engine: testing.TestEngine, name: str) -> None:
    case = WAITS[name]
    sim = case.prepare(engine)
    signalled: List[float] = []

    def interrupt() -> None:
        signalled.append(time.monotonic())
        os.kill(os.getpid(), signal.SIGINT)

    timer = threading.Timer(SIGNAL_AFTER, interrupt)
    began = time.monotonic()
    timer.start()
    try:
        with pytest.raises(KeyboardInterrupt):
            case.wait(sim)
        interrupted = time.monotonic()
    finally:
        timer.cancel()
        timer.join()
    assert signalled and signalled[0] - began >= SIGNAL_AFTER
    assert interrupted - signalled[0] < INTERRUPT_LIMIT
    case.recover(engine, sim)

"""The forms Python users expect: the with block, the frame iterator, the C++ names."""

import contextlib
import pickle
from typing import Any, Callable, ContextManager, List, Sequence, Tuple, Type

import pytest

import vantrel
from vantrel import testing

from conftest import RunningSim, sensor_data, sent_messages


class Failed(Exception):
    pass


def gps(sensor_id: int, lat: float) -> vantrel.SensorOutput:
    output = vantrel.SensorOutput(outputSensorID=sensor_id)
    output.gpsOutput.lat = lat
    return output


def stop_requests(engine: testing.TestEngine) -> List[str]:
    return [message.command.simulationCommand.stopSimulation.reasonText for message in sent_messages(engine)
            if message.command.simulationCommand.HasField("stopSimulation")]


@pytest.mark.parametrize("leave_by_exception", [False, True])
def test_leaving_the_with_block_stops_and_disconnects(engine: testing.TestEngine, make_running_sim: RunningSim,
                                                      leave_by_exception: bool) -> None:
    sim = make_running_sim([], [])
    expected: ContextManager[Any] = contextlib.nullcontext()
    if leave_by_exception:
        expected = pytest.raises(Failed)
    with expected:
        with sim as entered:
            assert entered is sim
            if leave_by_exception:
                raise Failed()
    assert not sim.is_running()
    assert engine.wait_for_frames(2)
    assert stop_requests(engine) == ["Disconnect requested"]
    # Disconnected: a query finds no connection, as on a proxy never connected.
    with pytest.raises(vantrel.VantrelError) as raised:
        sim.get_terrain()
    assert raised.value.code == vantrel.VANTREL_ERR_CONNECTION_FAILED


class FailingToDisconnect(vantrel.Sim):
    def disconnect_from_engine(self) -> None:
        raise vantrel.VantrelError(vantrel.VANTREL_ERR_SEND_CMD_FAILED, "disconnect_from_engine")


@pytest.mark.parametrize("leave_by_exception, raised", [(True, Failed), (False, vantrel.VantrelError)])
def test_a_failure_to_disconnect_raises_unless_an_exception_left_the_block(
        leave_by_exception: bool, raised: Type[Exception]) -> None:
    with pytest.raises(raised):
        with FailingToDisconnect():
            if leave_by_exception:
                raise Failed()


def test_frames_advances_dispatches_and_yields_each_frame(make_running_sim: RunningSim) -> None:
    seen: List[Tuple[int, float]] = []
    frames = [sensor_data(number, gps(5, number * 1.5)) for number in (7, 8, 9)]
    sim = make_running_sim(frames, [(vantrel.GPSOutput, 5, lambda envelope, output, typed: seen.append(
        (envelope.frameNumber, typed.lat)))])
    yielded = []
    for frame in sim.frames(2, timeout=5.0):
        yielded.append((frame, list(seen)))
    assert yielded == [(7, [(7, 10.5)]), (8, [(7, 10.5), (8, 12.0)])]


def test_frames_ends_cleanly_at_the_end_of_the_simulation(engine: testing.TestEngine,
                                                          make_running_sim: RunningSim) -> None:
    seen: List[int] = []
    last = sensor_data(2, gps(5, 1.0))
    ended = testing.end_of_simulation("budget reached")
    sim = make_running_sim([sensor_data(1, gps(5, 1.0))], [(vantrel.GPSOutput, 5,
                                                            lambda envelope, output, typed: seen.append(envelope.frameNumber))])
    yielded = []
    for frame in sim.frames(10, timeout=5.0):
        yielded.append(frame)
        if frame == 1:
            # The last frame and the end of the run come in one read.
            engine.send_together([last, ended])
    # The library delivers nothing once the simulation has ended.
    assert yielded == [1] and seen == [1]
    assert not sim.is_running()


@pytest.mark.parametrize("frames_count", [None, 3])
def test_frames_ends_when_the_run_ended_between_two_frames(engine: testing.TestEngine, make_running_sim: RunningSim,
                                                           frames_count: "int | None") -> None:
    # The engine answers the first NextFrame only: the second finds the end of the run.
    sim = make_running_sim([sensor_data(1, gps(5, 1.0))], [])
    yielded = []
    for frame in sim.frames(frames_count, timeout=5.0):
        yielded.append(frame)
        if frame == 1:
            engine.send(testing.end_of_simulation("done"))
    assert yielded == [1]


def test_frames_raises_what_is_not_the_end_of_the_simulation(engine: testing.TestEngine,
                                                              make_running_sim: RunningSim) -> None:
    sim = make_running_sim([sensor_data(1, gps(5, 1.0))], [])
    frames = sim.frames(5, timeout=5.0)
    assert next(frames) == 1
    engine.close_connection()
    with pytest.raises(vantrel.VantrelError) as raised:
        next(frames)
    assert raised.value.code == vantrel.VANTREL_ERR_CONNECTION_FAILED


def test_frames_before_start_raises(sim: vantrel.Sim) -> None:
    with pytest.raises(vantrel.VantrelError) as raised:
        next(sim.frames(1))
    assert raised.value.code == vantrel.VANTREL_ERR_UNEXPECTED


CXX_NAMES: Sequence[Tuple[str, str]] = [
    ("connectToEngine", "connect_to_engine"), ("advanceFramesAndBlockForMessages", "advance_frames"),
    ("dispatchMessages", "dispatch_messages"), ("getCurrFrame", "get_curr_frame"),
    ("registerSensor", "register_sensor"), ("sendCarControlGasCmd", "send_car_control_gas_cmd"),
    ("getSDKVersion", "get_sdk_version"), ("receiveMessageCB", "receive_message_cb"),
    ("startRecording", "start_recording"), ("stopRecording", "stop_recording"),
]


@pytest.mark.parametrize("cxx, python", CXX_NAMES)
def test_the_cxx_names_are_the_same_operations(cxx: str, python: str) -> None:
    operation: Callable[..., object] = getattr(vantrel.Sim, cxx)
    assert operation is getattr(vantrel.Sim, python)


@pytest.mark.parametrize("message", [
    vantrel.GPSOutput(speed=2.5, LaneOffset=-0.25),
    vantrel.VersionCommand(sdkVersion="1.2", oemVersion="stack"),
    vantrel.LoadingStateReport(state=vantrel.LoadingStateReport.Done),
])
def test_messages_and_their_classes_pickle_as_any_python_object_does(message: Any) -> None:
    # What goes to another process (a sweep's worker) goes pickled; a class pickles by its module.
    kind = type(message)
    assert kind.__module__.startswith("vantrel._proto.")
    assert pickle.loads(pickle.dumps(kind)) is kind
    copy = pickle.loads(pickle.dumps(message))
    assert type(copy) is kind and copy == message

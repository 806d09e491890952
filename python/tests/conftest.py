from typing import Any, Iterator, List, Protocol, Sequence, Tuple

import pytest

import vantrel
from vantrel import testing

# A sensor registration of running_sim: (output kind, sensor id, the sensor object or callable).
Registration = Tuple[type, int, Any]


class RunningSim(Protocol):
    """running_sim with its engine: frames, registrations, and whether the sensors are handed
    complete messages."""

    def __call__(self, frames: List[vantrel.EngineToClientMessage], sensors: Sequence[Registration],
                 complete_messages: bool = False) -> vantrel.Sim: ...


@pytest.fixture
def engine() -> Iterator[testing.TestEngine]:
    test_engine = testing.TestEngine()
    yield test_engine
    del test_engine


@pytest.fixture
def sim(engine: testing.TestEngine) -> Iterator[vantrel.Sim]:
    proxy = vantrel.Sim()
    proxy.connect_to_engine(engine.connection_string())
    yield proxy
    proxy.disconnect_from_engine()


def next_frame_requested(message: vantrel.ClientToEngineMessage) -> bool:
    return (message.WhichOneof("Msg") == "command"
            and message.command.WhichOneof("CommandType") == "simulationCommand"
            and message.command.simulationCommand.HasField("nextFrame"))


def sent_messages(engine: testing.TestEngine) -> List[vantrel.ClientToEngineMessage]:
    """What the client sent so far, every frame decoded."""
    messages = [frame.message for frame in engine.frames()]
    assert all(message is not None for message in messages)
    return [message for message in messages if message is not None]


def sensor_data(frame_number: int, *outputs: vantrel.SensorOutput) -> vantrel.EngineToClientMessage:
    """An engine message carrying `outputs` (SensorOutput messages) for frame `frame_number`."""
    message = vantrel.EngineToClientMessage()
    message.frameNumber = frame_number
    message.simulationTimeInSec = frame_number * 0.5
    for output in outputs:
        message.registerReport.sensorsOutput.add().CopyFrom(output)
    return message


def engine_answering(engine: testing.TestEngine, frames: List[vantrel.EngineToClientMessage]) -> None:
    """Acknowledges every command with 0 and answers the n-th NextFrame with frames[n]."""
    pending = list(frames)

    def respond(message: vantrel.ClientToEngineMessage) -> List[vantrel.EngineToClientMessage]:
        if testing.expects_acknowledgement(message):
            return [testing.acknowledgement(0)]
        if next_frame_requested(message) and pending:
            return [pending.pop(0)]
        return []

    engine.respond_with(respond)


@pytest.fixture
def make_running_sim(engine: testing.TestEngine) -> RunningSim:
    return lambda frames, sensors, complete_messages=False: running_sim(engine, frames, sensors, complete_messages)


def running_sim(engine: testing.TestEngine, frames: List[vantrel.EngineToClientMessage],
                sensors: Sequence[Registration], complete_messages: bool = False) -> vantrel.Sim:
    """A connected proxy, its scene loaded, `sensors` registered ((kind, sensor_id, object), with
    complete_messages) and the simulation started; the engine answers NextFrame with `frames` in
    turn."""
    engine.send(testing.loading_state(vantrel.LoadingStateReport.Done))
    engine_answering(engine, frames)
    proxy = vantrel.Sim()
    proxy.connect_to_engine(engine.connection_string())
    while proxy.is_loading_scene():
        pass
    for kind, sensor_id, target in sensors:
        proxy.register_sensor(kind, 0, sensor_id, target, complete_messages=complete_messages)
    proxy.start(vantrel.Blocking)
    return proxy

"""The scriptable test engine of the C++ library, for tests in Python.

``TestEngine()`` listens on an ephemeral loopback port and plays its script on a thread of its own;
``engine.connection_string()`` is what ``Sim.connect_to_engine`` takes. Script steps return the engine
for chaining: ``send``, ``send_together``, ``send_raw``, ``pause(ms)``, ``await_frames(n)``,
``close_connection``, ``accept_next``. ``respond_with(fn)`` replies to every client frame with the
list that ``fn(ClientToEngineMessage)`` returns (called on the engine's thread);
``acknowledge_commands(code)`` acknowledges every command that expects it. ``frames()`` lists what
the client sent, each with ``raw``, ``payload``, ``decoded`` and ``message``.
"""

import struct
from typing import TYPE_CHECKING, cast

import vantrel
from vantrel._testing import TestEngine as TestEngine

if TYPE_CHECKING:
    # What frames() lists, for annotations (a types.SimpleNamespace at run time).
    from vantrel._testing import ClientFrame as ClientFrame


def frame_header(length: int) -> bytes:
    """The 8-byte little-endian signed length that leads every wire frame."""
    return struct.pack("<q", length)


def frame(message: vantrel.EngineToClientMessage) -> bytes:
    payload = message.SerializeToString()
    return frame_header(len(payload)) + payload


def acknowledgement(error_code: int = 0) -> vantrel.EngineToClientMessage:
    message = vantrel.EngineToClientMessage()
    # The engine may answer with a code outside the enumeration.
    message.errorMessage.errorCode = cast(vantrel.VantrelErr, error_code)
    return message


def loading_state(state: int) -> vantrel.EngineToClientMessage:
    message = vantrel.EngineToClientMessage()
    message.loadingState.state = cast(vantrel.LoadingStateReport.stateType, state)
    return message


def end_of_simulation(reason: str) -> vantrel.EngineToClientMessage:
    message = vantrel.EngineToClientMessage()
    message.endOfSimulation.reason = reason
    return message


def stamped(message: vantrel.EngineToClientMessage, frame_number: int,
            simulation_time: float) -> vantrel.EngineToClientMessage:
    copy = vantrel.EngineToClientMessage()
    copy.CopyFrom(message)
    copy.frameNumber = frame_number
    copy.simulationTimeInSec = simulation_time
    return copy


_ACKNOWLEDGED_COMMANDS = ("versionCommand", "configurationCommand", "sensorCommand", "globalSensorCommand")


def expects_acknowledgement(message: vantrel.ClientToEngineMessage) -> bool:
    """True for the commands that the engine answers with an acknowledgement."""
    if message.WhichOneof("Msg") != "command":
        return False
    command = message.command.WhichOneof("CommandType")
    if command == "simulationCommand":
        return message.command.simulationCommand.HasField("startSimulation")
    return command in _ACKNOWLEDGED_COMMANDS

"""Drive a Vantrel simulation engine from Python.

A thin binding over the C++ library libVantrelSDKShared: ``vantrel.Sim`` wraps one proxy, the
schema's messages are the classes that protoc generates for Python (``vantrel.CarCommand``,
``vantrel.VersionCommand``, ...), and a failure code raises ``vantrel.VantrelError``.
"""

from __future__ import annotations

import enum as _enum
from types import TracebackType as _TracebackType
from typing import (TYPE_CHECKING as _TYPE_CHECKING, Any as _Any, Callable as _Callable, Iterator as _Iterator,
                    Optional as _Optional, Type as _Type)

import numpy.typing as _npt


class VantrelError(Exception):
    """A failure code of the library: ``code`` (the VantrelErr value, or the engine's own code),
    ``name`` (the VantrelErr name, None for a code outside the enumeration) and ``operation`` (the
    Python name of the operation that failed)."""

    code: int
    name: _Optional[str]
    operation: str

    def __init__(self, code: int, operation: str) -> None:
        self.code = code
        self.operation = operation
        try:
            self.name = VantrelErr.Name(code)
        except ValueError:
            self.name = None
        super().__init__("%s failed with %s (%d)" % (operation, self.name or "engine code", code))


# The module first: it loads the library, whose C++ message classes then back the Python ones where
# the protobuf runtime is the C++ one (Debian's), which finds the schema already in the process and
# decodes with the library's generated code instead of a generic decoder. Other runtimes ignore it.
from . import _vantrel  # noqa: E402
from ._proto.vectors_pb2 import *  # noqa: E402,F401,F403
from ._proto.ErrorCodes_pb2 import *  # noqa: E402,F401,F403
from ._proto.ROIOutput_pb2 import *  # noqa: E402,F401,F403
from ._proto.DrivingCommand_pb2 import *  # noqa: E402,F401,F403
from ._proto.CarConfiguration_pb2 import *  # noqa: E402,F401,F403
from ._proto.Sensors_pb2 import *  # noqa: E402,F401,F403
from ._proto.ClientToEngineMessage_pb2 import *  # noqa: E402,F401,F403
from ._proto.EngineToClientMessage_pb2 import *  # noqa: E402,F401,F403
from ._vantrel import LiveView as LiveView  # noqa: E402
from ._vantrel import Payload as Payload  # noqa: E402


class RunMethod(_enum.IntEnum):
    """How the engine is asked to run the simulation (``Sim.start``); any non-zero int counts as
    Blocking."""

    NonBlocking = 0
    Blocking = 1


NonBlocking = RunMethod.NonBlocking
Blocking = RunMethod.Blocking


class Sensor:
    """Base class of a sensor object: override ``on_sensor_output``.

    While ``on_sensor_output`` runs, ``self.array`` is a read-only NumPy view of the payload of a
    camera, depth, semantic-labelling or lidar output (None for the other kinds). The view reads the
    library's own bytes, without a copy, and keeps them valid for as long as it is held.

    The payload is in the array only: in the messages handed to the sensor, the payload field
    (``typed.pixels``, ``typed.points``) is empty, so that no payload is copied on its way to
    Python. A sensor registered with ``complete_messages=True`` gets messages that carry the payload
    as well (a copy of it, made for every output).
    """

    array: _Optional[_npt.NDArray[_Any]] = None

    def on_sensor_output(self, envelope: EngineToClientMessage, output: SensorOutput, typed: _Any) -> None:
        """envelope: the EngineToClientMessage that carried the output; output: its SensorOutput;
        typed: the output of this sensor's kind (output.gpsOutput, ...). Payload fields are empty
        unless the sensor was registered with complete_messages=True: the payload is self.array."""
        raise NotImplementedError


class LoadingState:
    """Base class of a loading-state object: override ``on_loading_state_changed(state)``, state
    being a LoadingStateReport.stateType value (``vantrel.LoadingStateReport.Done``, ...)."""

    def on_loading_state_changed(self, state: int) -> None:
        raise NotImplementedError


SensorCallable = _Callable[[EngineToClientMessage, SensorOutput, _Any], None]
ArraySensorCallable = _Callable[[EngineToClientMessage, SensorOutput, _Any, _Optional[_npt.NDArray[_Any]]], None]


def with_array(callable_: ArraySensorCallable) -> ArraySensorCallable:
    """Marks a plain callable sensor to be called with the payload array as a fourth argument (the
    payload fields of its messages are empty unless it is registered with complete_messages=True).
    Mark it before registering it."""
    setattr(callable_, "_vantrel_array", True)
    return callable_


def _deliver_loading_state(target: _Any, state: int) -> None:
    if isinstance(target, LoadingState):
        target.on_loading_state_changed(state)
    else:
        target(state)


class Sim(_vantrel.Sim):
    """One simulation proxy: one connection to one engine.

    ``with vantrel.Sim() as sim:`` disconnects when the block is left, also by an exception; ``for
    frame in sim.frames(count, timeout=...)`` advances and dispatches frame by frame. Every operation
    has its C++ name too (``sim.connectToEngine``, ``sim.advanceFramesAndBlockForMessages``, ...).
    """

    def __enter__(self) -> Sim:
        return self

    def __exit__(self, kind: _Optional[_Type[BaseException]], error: _Optional[BaseException],
                 traceback: _Optional[_TracebackType]) -> None:
        # Leaving by an exception, that exception is the one the caller sees; a failure to
        # disconnect would only hide it.
        try:
            self.disconnect_from_engine()
        except VantrelError:
            if error is None:
                raise

    def frames(self, count: _Optional[int] = None, timeout: float = 10.0) -> _Iterator[int]:
        """Advances to the next frame, waiting up to ``timeout`` seconds for its messages, delivers
        them to the registered sensors and yields the frame's number; ``count`` times, or until the
        simulation ends when ``count`` is None. The end of the simulation ends the iteration
        cleanly; any other failure raises."""
        advanced = 0
        while count is None or advanced < count:
            if advanced > 0 and not self.is_running():
                return
            try:
                self.advance_frames(timeout)
            except VantrelError as error:
                if error.code == VANTREL_ERR_DISCONNECTED and not self.is_running():
                    return
                raise
            self.dispatch_messages()
            advanced += 1
            yield self.get_curr_frame()

    # The operations under their C++ names, for those who come from the C++ library.
    connectToEngine = _vantrel.Sim.connect_to_engine
    disconnectFromEngine = _vantrel.Sim.disconnect_from_engine
    setVersionCommand = _vantrel.Sim.set_version_command
    getSDKVersion = _vantrel.Sim.get_sdk_version
    geStudioVersion = _vantrel.Sim.ge_studio_version
    getId = _vantrel.Sim.get_id
    lastError = _vantrel.Sim.last_error
    checkMessageError = _vantrel.Sim.check_message_error
    startRecording = _vantrel.Sim.start_recording
    stopRecording = _vantrel.Sim.stop_recording
    flushRecording = _vantrel.Sim.flush_recording
    isRecording = _vantrel.Sim.is_recording
    startLiveView = _vantrel.Sim.start_live_view
    isRunning = _vantrel.Sim.is_running
    isLoadingScene = _vantrel.Sim.is_loading_scene
    registerLoadingStateCallback = _vantrel.Sim.register_loading_state_callback
    setConfiguration = _vantrel.Sim.set_configuration
    advanceFramesAndBlockForMessages = _vantrel.Sim.advance_frames
    getCurrFrame = _vantrel.Sim.get_curr_frame
    getCurrSimulationTime = _vantrel.Sim.get_curr_simulation_time
    getEngineVersion = _vantrel.Sim.get_engine_version
    getTerrain = _vantrel.Sim.get_terrain
    getNumberOfCars = _vantrel.Sim.get_number_of_cars
    getCarInfo = _vantrel.Sim.get_car_info
    getCarsInfo = _vantrel.Sim.get_cars_info
    getMovingObjectInfo = _vantrel.Sim.get_moving_object_info
    getNumberSensors = _vantrel.Sim.get_number_sensors
    getSensorInfo = _vantrel.Sim.get_sensor_info
    getGlobalSensors = _vantrel.Sim.get_global_sensors
    getSensorsInfo = _vantrel.Sim.get_sensors_info
    carControlCmd = _vantrel.Sim.car_control_cmd
    sendCarControlGasCmd = _vantrel.Sim.send_car_control_gas_cmd
    sendCarControlSteeringCmd = _vantrel.Sim.send_car_control_steering_cmd
    sendCarControlBrakesCmd = _vantrel.Sim.send_car_control_brakes_cmd
    sendCarControlAccelerationCmd = _vantrel.Sim.send_car_control_acceleration_cmd
    sendAiDriveCarCmd = _vantrel.Sim.send_ai_drive_car_cmd
    innerSendCarCommand = _vantrel.Sim.inner_send_car_command
    registerSensor = _vantrel.Sim.register_sensor
    sendRegisterSensor = _vantrel.Sim.send_register_sensor
    sendRegisterGlobalSensor = _vantrel.Sim.send_register_global_sensor
    dispatchMessages = _vantrel.Sim.dispatch_messages
    setSensorParam = _vantrel.Sim.set_sensor_param
    sendMessage = _vantrel.Sim.send_message
    receiveMessageCB = _vantrel.Sim.receive_message_cb
    waitForErrorMessage = _vantrel.Sim.wait_for_error_message
    waitForQueryMessage = _vantrel.Sim.wait_for_query_message


__version__: str = Sim().get_sdk_version()


# Sweeps (vantrel.sweeping) need Dask and pandas: they are imported on first use, so that the rest of
# the package does without them.
_SWEEP_NAMES = ("sweep", "SandboxPerRun", "SandboxPerWorker", "EngineAddresses")
if _TYPE_CHECKING:
    from .sweeping import EngineAddresses as EngineAddresses  # noqa: E402
    from .sweeping import SandboxPerRun as SandboxPerRun  # noqa: E402
    from .sweeping import SandboxPerWorker as SandboxPerWorker  # noqa: E402
    from .sweeping import sweep as sweep  # noqa: E402
else:
    def __getattr__(name: str) -> _Any:
        if name in _SWEEP_NAMES:
            from . import sweeping
            return getattr(sweeping, name)
        raise AttributeError("module 'vantrel' has no attribute %r" % name)

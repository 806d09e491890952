"""Sensor callbacks: exceptions, and the NumPy views over payloads and how long they hold."""

import gc
import struct
import threading
import tracemalloc
import warnings
from typing import Any, Dict, List, Optional, Tuple, Type

import numpy as np
import numpy.typing as npt
import pytest
from google.protobuf.message import Message

import vantrel
from vantrel import testing

from conftest import RunningSim, sensor_data


class CallbackFailed(Exception):
    pass


def camera_output(sensor_id: int, width: int, height: int, pixels: bytes) -> vantrel.SensorOutput:
    output = vantrel.SensorOutput()
    output.outputSensorID = sensor_id
    output.rgbCameraOutput.width = width
    output.rgbCameraOutput.height = height
    output.rgbCameraOutput.pixels = pixels
    return output


def test_an_exception_in_a_callback_reaches_dispatch_and_the_entry_comes_again(make_running_sim: RunningSim) -> None:
    calls: List[Tuple[int, int]] = []

    def camera(envelope: vantrel.EngineToClientMessage, output: vantrel.SensorOutput, typed: Any) -> None:
        calls.append((envelope.frameNumber, output.outputSensorID))
        if len(calls) == 2:
            raise CallbackFailed("second output")

    frame = sensor_data(8, camera_output(1, 1, 1, b"\x01"), camera_output(2, 1, 1, b"\x02"))
    sim = make_running_sim([frame], [(vantrel.RGBCameraOutput, 1, camera), (vantrel.RGBCameraOutput, 2, camera)])
    sim.advance_frames(5.0)
    with pytest.raises(CallbackFailed):
        sim.dispatch_messages()
    assert calls == [(8, 1), (8, 2)]
    sim.dispatch_messages()
    assert calls == [(8, 1), (8, 2), (8, 1), (8, 2)]
    sim.dispatch_messages()
    assert len(calls) == 4


def test_an_exception_in_a_loading_state_callback_reaches_is_loading_scene(engine: testing.TestEngine) -> None:
    engine.send(vantrel.EngineToClientMessage(loadingState=vantrel.LoadingStateReport(state=vantrel.LoadingStateReport.Terrain)))

    class Failing(vantrel.LoadingState):
        def on_loading_state_changed(self, state: int) -> None:
            raise CallbackFailed(state)

    sim = vantrel.Sim()
    sim.register_loading_state_callback(Failing())
    sim.connect_to_engine(engine.connection_string())
    with pytest.raises(CallbackFailed):
        sim.is_loading_scene()


class ArrayKeeper(vantrel.Sensor):
    def __init__(self) -> None:
        self.seen: List[Dict[str, Any]] = []

    def on_sensor_output(self, envelope: vantrel.EngineToClientMessage, output: vantrel.SensorOutput,
                         typed: Any) -> None:
        array = self.array
        assert array is not None
        base = array.base
        assert isinstance(base, vantrel.Payload)
        self.seen.append(dict(
            kind=type(typed).__name__, shape=array.shape, dtype=array.dtype,
            values=array.copy(), base_is_payload=isinstance(base, vantrel.Payload),
            aliases=array.ctypes.data == base.address and array.nbytes == base.size,
            owndata=array.flags.owndata, writeable=array.flags.writeable,
            typed_bytes=bytes(getattr(typed, "pixels", b"") or getattr(typed, "points", b""))))


def output_of(kind_field: str, sensor_id: int, **fields: Any) -> vantrel.SensorOutput:
    output = vantrel.SensorOutput()
    output.outputSensorID = sensor_id
    getattr(output, kind_field).SetInParent()
    for name, value in fields.items():
        setattr(getattr(output, kind_field), name, value)
    return output


RGBA = bytes(range(3 * 2 * 4))
DEPTH_FLOAT = struct.pack("<6f", *[0.5 * i for i in range(6)])
DEPTH_UINT16 = struct.pack("<6H", *range(100, 106))
POINTS = struct.pack("<6f", 1, 2, 3, 4, 5, 6)

ARRAY_CASES = [
    ("rgbCameraOutput", vantrel.RGBCameraOutput, dict(width=3, height=2, pixels=RGBA),
     (2, 3, 4), np.uint8, np.frombuffer(RGBA, np.uint8).reshape(2, 3, 4)),
    ("semanticClassLabelingOutput", vantrel.SemanticClassLabelingOutput,
     dict(width=3, height=2, pixels=bytes(range(6))), (2, 3, 1), np.uint8,
     np.arange(6, dtype=np.uint8).reshape(2, 3, 1)),
    ("semanticInstanceLabelingOutput", vantrel.SemanticInstanceLabelingOutput,
     dict(width=1, height=2, pixels=RGBA[:8]), (2, 1, 4), np.uint8,
     np.frombuffer(RGBA[:8], np.uint8).reshape(2, 1, 4)),
    ("depthCameraOutput", vantrel.DepthCameraOutput, dict(width=3, height=2, pixels=DEPTH_FLOAT),
     (2, 3, 1), np.float32, np.arange(6, dtype=np.float32).reshape(2, 3, 1) * 0.5),
    ("depthCameraOutput", vantrel.DepthCameraOutput, dict(width=2, height=3, pixels=DEPTH_UINT16),
     (3, 2, 1), np.uint16, np.arange(100, 106, dtype=np.uint16).reshape(3, 2, 1)),
    ("lidarOutput", vantrel.LidarOutput, dict(points=POINTS), (2, 3), np.float32,
     np.array([[1, 2, 3], [4, 5, 6]], np.float32)),
    # A payload that does not fit its dimensions comes as flat bytes.
    ("rgbCameraOutput", vantrel.RGBCameraOutput, dict(width=3, height=2, pixels=RGBA[:7]),
     (7,), np.uint8, np.frombuffer(RGBA[:7], np.uint8)),
]


@pytest.mark.parametrize("complete_messages", [False, True])
@pytest.mark.parametrize("field, kind, fields, shape, dtype, expected", ARRAY_CASES)
def test_payload_arrays_alias_the_library_bytes(make_running_sim: RunningSim, field: str, kind: Type[Message],
                                                fields: Dict[str, Any], shape: Tuple[int, ...], dtype: Any,
                                                expected: npt.NDArray[Any], complete_messages: bool) -> None:
    keeper = ArrayKeeper()
    sim = make_running_sim([sensor_data(1, output_of(field, 4, **fields))], [(kind, 4, keeper)], complete_messages)
    sim.advance_frames(5.0)
    sim.dispatch_messages()
    (seen,) = keeper.seen
    assert (seen["kind"], seen["shape"], seen["dtype"]) == (kind.DESCRIPTOR.name, shape, np.dtype(dtype))
    np.testing.assert_array_equal(seen["values"], expected)
    # The payload is in the array; the message carries it too only when asked for.
    assert seen["typed_bytes"] == (seen["values"].tobytes() if complete_messages else b"")
    assert seen["base_is_payload"] and seen["aliases"]
    assert not seen["owndata"] and not seen["writeable"]
    assert keeper.array is None


def test_a_callable_can_take_the_array_and_keep_it_without_a_warning(make_running_sim: RunningSim) -> None:
    kept: List[Optional[npt.NDArray[Any]]] = []

    @vantrel.with_array
    def lidar(envelope: vantrel.EngineToClientMessage, output: vantrel.SensorOutput, typed: Any,
              array: Optional[npt.NDArray[Any]]) -> None:
        kept.append(array)

    sim = make_running_sim([sensor_data(1, output_of("lidarOutput", 4, points=POINTS))],
                           [(vantrel.LidarOutput, 4, lidar)])
    sim.advance_frames(5.0)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        sim.dispatch_messages()
    assert kept[0] is not None
    np.testing.assert_array_equal(kept[0], np.array([[1, 2, 3], [4, 5, 6]], np.float32))


# 64 x 48 RGBA: 12 KiB, above the size from which the library receives payloads straight into
# storage it reuses from frame to frame; 2 x 3 RGBA stays below it.
KEPT_CAMERA_SIZES = [(64, 48), (3, 2)]


def camera_frames(width: int, height: int, count: int) -> List[vantrel.EngineToClientMessage]:
    """`count` frames of one camera (sensor 4), each with its own pixels."""
    frames = []
    for number in range(1, count + 1):
        pixels = np.random.default_rng(number).integers(0, 256, width * height * 4, np.uint8).tobytes()
        frames.append(sensor_data(number, output_of("rgbCameraOutput", 4, width=width, height=height,
                                                    pixels=pixels)))
    return frames


class KeepingCamera(vantrel.Sensor):
    """Keeps every payload array, and a copy taken while its callback ran."""

    def __init__(self) -> None:
        self.kept: List[Tuple[npt.NDArray[Any], npt.NDArray[Any]]] = []

    def on_sensor_output(self, envelope: vantrel.EngineToClientMessage, output: vantrel.SensorOutput,
                         typed: Any) -> None:
        assert self.array is not None
        self.kept.append((self.array, self.array.copy()))


@pytest.mark.parametrize("width, height", KEPT_CAMERA_SIZES)
def test_kept_arrays_show_their_own_frame_after_later_frames(make_running_sim: RunningSim, width: int,
                                                             height: int) -> None:
    camera = KeepingCamera()
    frames = camera_frames(width, height, 10)
    sim = make_running_sim(frames, [(vantrel.RGBCameraOutput, 4, camera)])
    for _ in frames:
        sim.advance_frames(5.0)
        sim.dispatch_messages()
    assert len(camera.kept) == 10
    for (array, copy), frame in zip(camera.kept, frames):
        assert array.base is not None and not array.flags.owndata
        np.testing.assert_array_equal(array, copy)
        assert array.tobytes() == frame.registerReport.sensorsOutput[0].rgbCameraOutput.pixels


def test_kept_arrays_outlive_the_sim_and_can_be_read_on_another_thread(make_running_sim: RunningSim) -> None:
    camera = KeepingCamera()
    frames = camera_frames(64, 48, 3)
    sim = make_running_sim(frames, [(vantrel.RGBCameraOutput, 4, camera)])
    for _ in frames:
        sim.advance_frames(5.0)
        sim.dispatch_messages()
    sim.disconnect_from_engine()
    del sim
    gc.collect()
    equal: List[bool] = []
    reader = threading.Thread(target=lambda: equal.extend(
        bool(np.array_equal(array, copy)) for array, copy in camera.kept))
    reader.start()
    reader.join()
    assert equal == [True, True, True]


def test_kinds_without_payload_have_no_array(make_running_sim: RunningSim) -> None:
    seen: List[Optional[npt.NDArray[Any]]] = []

    class Gps(vantrel.Sensor):
        def on_sensor_output(self, envelope: vantrel.EngineToClientMessage, output: vantrel.SensorOutput,
                             typed: Any) -> None:
            seen.append(self.array)

    sim = make_running_sim([sensor_data(1, output_of("gpsOutput", 4, lat=2.0))], [(vantrel.GPSOutput, 4, Gps())])
    sim.advance_frames(5.0)
    sim.dispatch_messages()
    assert seen == [None]


def test_outputs_of_one_entry_share_its_envelope_and_entries_do_not(engine: testing.TestEngine,
                                                                    make_running_sim: RunningSim) -> None:
    # Two entries with the same stamp arrive in one read; the object registered for the first output
    # is called for the newer entry only, the one for the second output for the older entry only.
    seen: List[Tuple[vantrel.EngineToClientMessage, int, str, List[int]]] = []

    def sensor(envelope: vantrel.EngineToClientMessage, output: vantrel.SensorOutput, typed: Any) -> None:
        seen.append((envelope, output.outputSensorID, typed.param, [o.outputSensorID for o in envelope.registerReport.sensorsOutput]))

    def e2c(sensor_id: int, value: str) -> vantrel.SensorOutput:
        output = vantrel.SensorOutput(outputSensorID=sensor_id)
        output.msgToClientOutput.param = value
        return output

    newer = sensor_data(3, e2c(1, "newer"), e2c(9, "newer"), e2c(2, "newer"))
    older = sensor_data(3, e2c(9, "older"), e2c(2, "older"), e2c(3, "older"))
    sim = make_running_sim([], [(vantrel.E2COutput, sensor_id, sensor) for sensor_id in (1, 2, 3)])
    engine.send_together([older, newer])
    sim.advance_frames(5.0)
    sim.dispatch_messages()
    assert [(s[1], s[2], s[3]) for s in seen] == [
        (1, "newer", [1, 9, 2]), (2, "newer", [1, 9, 2]), (2, "older", [9, 2, 3]), (3, "older", [9, 2, 3])]
    assert seen[0][0] is seen[1][0] and seen[2][0] is seen[3][0]


def without_payloads(message: vantrel.EngineToClientMessage) -> vantrel.EngineToClientMessage:
    stripped = vantrel.EngineToClientMessage()
    stripped.CopyFrom(message)
    for output in stripped.registerReport.sensorsOutput:
        typed = getattr(output, output.WhichOneof("SensorType") or "")
        for field in ("pixels", "points"):
            if field in typed.DESCRIPTOR.fields_by_name:
                typed.ClearField(field)
    return stripped


def payload_of(output: vantrel.SensorOutput) -> bytes:
    typed = getattr(output, output.WhichOneof("SensorType") or "")
    return bytes(getattr(typed, "pixels", b"") or getattr(typed, "points", b""))


LARGE_RGBA = np.random.default_rng(7).integers(0, 256, 64 * 48 * 4, np.uint8).tobytes()  # 12 KiB: received apart
LARGE_POINTS = struct.pack("<3f", 1, 2, 3) * 1000  # 12000 bytes: received apart

# Frames whose payloads are received apart from the rest (at least 8 KiB), with it, or both.
PAYLOAD_FRAMES = {
    "received apart": sensor_data(5, camera_output(1, 64, 48, LARGE_RGBA), output_of("lidarOutput", 3, points=LARGE_POINTS),
                                  output_of("gpsOutput", 4, lat=2.5)),
    "with the rest": sensor_data(5, camera_output(1, 3, 2, RGBA), output_of("lidarOutput", 3, points=POINTS),
                                 output_of("gpsOutput", 4, lat=2.5)),
    "both": sensor_data(5, camera_output(1, 64, 48, LARGE_RGBA), output_of("lidarOutput", 3, points=POINTS),
                        output_of("gpsOutput", 4, lat=2.5)),
}


@pytest.mark.parametrize("complete_messages", [False, True])
@pytest.mark.parametrize("frame_name", PAYLOAD_FRAMES)
def test_messages_carry_the_payloads_only_when_complete(make_running_sim: RunningSim, frame_name: str,
                                                        complete_messages: bool) -> None:
    frame = PAYLOAD_FRAMES[frame_name]
    seen: List[Tuple[vantrel.EngineToClientMessage, vantrel.SensorOutput, Optional[bytes]]] = []

    @vantrel.with_array
    def sensor(envelope: vantrel.EngineToClientMessage, output: vantrel.SensorOutput, typed: Any,
               array: Optional[npt.NDArray[Any]]) -> None:
        seen.append((envelope, output, None if array is None else array.tobytes()))

    sim = make_running_sim([frame], [(vantrel.RGBCameraOutput, 1, sensor), (vantrel.LidarOutput, 3, sensor),
                                     (vantrel.GPSOutput, 4, sensor)], complete_messages)
    sim.advance_frames(5.0)
    sim.dispatch_messages()
    assert [output.outputSensorID for _, output, _ in seen] == [1, 3, 4]
    assert [array for _, _, array in seen] == [LARGE_RGBA if frame_name != "with the rest" else RGBA,
                                               LARGE_POINTS if frame_name == "received apart" else POINTS, None]
    assert seen[0][0] is seen[1][0] is seen[2][0]
    envelope = seen[0][0]
    assert isinstance(envelope, vantrel.EngineToClientMessage)
    assert envelope == (frame if complete_messages else without_payloads(frame))
    for (_, output, array), sent in zip(seen, frame.registerReport.sensorsOutput):
        assert payload_of(output) == (payload_of(sent) if complete_messages else b"")


def test_complete_and_payload_free_sensors_of_one_entry_get_their_own_envelopes(make_running_sim: RunningSim) -> None:
    frame = PAYLOAD_FRAMES["both"]
    seen: Dict[int, List[vantrel.EngineToClientMessage]] = {1: [], 3: [], 4: []}

    def sensor(envelope: vantrel.EngineToClientMessage, output: vantrel.SensorOutput, typed: Any) -> None:
        seen[output.outputSensorID].append(envelope)

    sim = make_running_sim([frame], [(vantrel.LidarOutput, 3, sensor)])
    sim.register_sensor(vantrel.RGBCameraOutput, 0, 1, sensor, complete_messages=True)
    sim.register_sensor("GPSOutput", 0, 4, sensor, complete_messages=False)
    sim.advance_frames(5.0)
    sim.dispatch_messages()
    assert seen[1][0] == frame
    assert seen[3][0] is seen[4][0]
    assert seen[3][0] == without_payloads(frame)


@pytest.mark.parametrize("complete_messages", [False, True])
def test_no_payload_byte_is_copied_for_python_unless_complete(make_running_sim: RunningSim,
                                                              complete_messages: bool) -> None:
    # What Python allocates while a frame with a 1 MiB camera image is dispatched: the envelope less
    # its payload, or, for complete messages, the encoded frame with the image in it.
    pixels = np.random.default_rng(3).integers(0, 256, 1 << 20, np.uint8).tobytes()
    kept: List[Optional[npt.NDArray[Any]]] = []

    class Camera(vantrel.Sensor):
        def on_sensor_output(self, envelope: vantrel.EngineToClientMessage, output: vantrel.SensorOutput,
                             typed: Any) -> None:
            kept.append(self.array)

    sim = make_running_sim([sensor_data(1, camera_output(1, 512, 512, pixels))], [(vantrel.RGBCameraOutput, 1, Camera())],
                           complete_messages)
    sim.advance_frames(5.0)
    tracemalloc.start()
    try:
        sim.dispatch_messages()
        _, peak = tracemalloc.get_traced_memory()
    finally:
        tracemalloc.stop()
    (array,) = kept
    assert array is not None and array.tobytes() == pixels
    if complete_messages:
        assert peak >= len(pixels)
    else:
        assert peak < 64 * 1024

"""Recording the session from Python: the file holds the frames as they crossed the wire, payloads
included, and the refusals raise with the library's codes and diagnostics."""

import logging
import os
from typing import Any, Callable, List

import numpy as np
import pytest

import vantrel

from conftest import RunningSim, sensor_data

MCAP_MAGIC = b"\x89MCAP0\r\n"


def camera_frame(frame_number: int) -> vantrel.EngineToClientMessage:
    pixels = np.random.default_rng(frame_number).integers(0, 256, 64 * 48 * 4, np.uint8).tobytes()
    output = vantrel.SensorOutput(outputSensorID=1)
    output.rgbCameraOutput.width, output.rgbCameraOutput.height = 64, 48
    output.rgbCameraOutput.pixels = pixels  # 12 KiB: received apart from the rest of the frame
    gps = vantrel.SensorOutput(outputSensorID=2)
    gps.gpsOutput.lat = 48.5
    return sensor_data(frame_number, output, gps)


def test_a_recording_holds_the_frames_as_they_came(make_running_sim: RunningSim, tmp_path: Any) -> None:
    frames = [camera_frame(1), camera_frame(2)]
    delivered: List[bytes] = []

    def camera(envelope: vantrel.EngineToClientMessage, output: vantrel.SensorOutput, typed: Any) -> None:
        delivered.append(typed.pixels)

    sim = make_running_sim(frames, [(vantrel.RGBCameraOutput, 1, camera), (vantrel.GPSOutput, 2, lambda *_: None)])
    path = os.path.join(str(tmp_path), "session.mcap")
    assert not sim.is_recording()
    sim.start_recording(path)
    assert sim.is_recording()
    for _ in frames:
        sim.advance_frames(5.0)
        sim.dispatch_messages()
    sim.flush_recording()
    sim.stop_recording()
    assert not sim.is_recording()
    assert delivered == [b"", b""]

    with open(path, "rb") as recording:
        data = recording.read()
    assert data.startswith(MCAP_MAGIC) and data.endswith(MCAP_MAGIC)
    for frame in frames:
        assert frame.SerializeToString() in data


def start_in_a_missing_directory(sim: vantrel.Sim, directory: str) -> None:
    sim.start_recording(os.path.join(directory, "missing", "session.mcap"))


def start_twice(sim: vantrel.Sim, directory: str) -> None:
    sim.start_recording(os.path.join(directory, "first.mcap"))
    sim.start_recording(os.path.join(directory, "second.mcap"))


def stop_without_start(sim: vantrel.Sim, directory: str) -> None:
    sim.stop_recording()


def flush_without_start(sim: vantrel.Sim, directory: str) -> None:
    sim.flush_recording()


REFUSALS = [
    (start_in_a_missing_directory, "start_recording", vantrel.VANTREL_ERR_BAD_PARAMS,
     ["recording not started: cannot create {directory}/missing/session.mcap: No such file or directory"]),
    (start_twice, "start_recording", vantrel.VANTREL_ERR_UNEXPECTED, []),
    (stop_without_start, "stop_recording", vantrel.VANTREL_ERR_UNEXPECTED, []),
    (flush_without_start, "flush_recording", vantrel.VANTREL_ERR_UNEXPECTED, []),
]


@pytest.mark.parametrize("action, operation, code, diagnostics", REFUSALS)
def test_refusals_raise_with_the_library_code(make_running_sim: RunningSim, tmp_path: Any,
                                              caplog: pytest.LogCaptureFixture,
                                              action: Callable[[vantrel.Sim, str], None], operation: str, code: int,
                                              diagnostics: List[str]) -> None:
    sim = make_running_sim([], [])
    caplog.set_level(logging.INFO, logger="vantrel.recording")
    with pytest.raises(vantrel.VantrelError) as raised:
        action(sim, str(tmp_path))
    assert (raised.value.code, raised.value.operation) == (code, operation)
    assert [(record.name, record.levelno, record.getMessage()) for record in caplog.records] == [
        ("vantrel.recording", logging.ERROR, text.format(directory=str(tmp_path))) for text in diagnostics]

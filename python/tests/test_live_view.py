"""The live view from Python: served while the frames go on, its live page answered over plain HTTP,
stopped by stop() or by leaving the with block, and a port that cannot be listened on raises with
the library's code and diagnostic. The protocol itself is proved by scripts/live-check.sh with
the protocol's own client."""

import logging
import pathlib
import urllib.error
import urllib.request

import pytest

import vantrel

from conftest import RunningSim, sensor_data


def camera_frame(frame_number: int) -> vantrel.EngineToClientMessage:
    output = vantrel.SensorOutput(outputSensorID=1)
    output.rgbCameraOutput.width, output.rgbCameraOutput.height = 8, 4
    output.rgbCameraOutput.pixels = bytes(range(128))
    return sensor_data(frame_number, output)


# What a browser gets at the live view's address: the live page, as in the source tree.
LIVE_PAGE = (pathlib.Path(__file__).resolve().parents[2] / "live" / "page" / "index.html").read_text()


def http_answer(url: str) -> str:
    with urllib.request.urlopen(url.replace("ws://", "http://") + "/", timeout=10) as response:
        assert response.status == 200
        return str(response.read().decode())


def test_served_while_the_frames_go_on_and_stopped_with_the_block(make_running_sim: RunningSim,
                                                                  caplog: pytest.LogCaptureFixture) -> None:
    caplog.set_level(logging.INFO, logger="vantrel.live-view")
    sim = make_running_sim([camera_frame(1), camera_frame(2)], [(vantrel.RGBCameraOutput, 1, lambda *_: None)])
    with sim.start_live_view(port=0) as live:
        assert live.serving and live.port > 0
        assert live.url == f"ws://127.0.0.1:{live.port}"
        assert http_answer(live.url) == LIVE_PAGE
        for _ in range(2):
            sim.advance_frames(5.0)
            sim.dispatch_messages()
        url = live.url
    assert not live.serving and live.url == "" and live.port == 0
    live.stop()  # once more: nothing
    with pytest.raises(urllib.error.URLError):
        http_answer(url)
    assert [(r.name, r.levelno, r.getMessage()) for r in caplog.records] == [
        ("vantrel.live-view", logging.INFO, f"live view on {url}")]


def test_a_port_in_use_raises_with_the_reason(sim: vantrel.Sim, caplog: pytest.LogCaptureFixture) -> None:
    caplog.set_level(logging.INFO, logger="vantrel.live-view")
    first = sim.startLiveView(port=0)
    with pytest.raises(vantrel.VantrelError) as raised:
        sim.start_live_view(port=first.port)
    assert raised.value.code == vantrel.VANTREL_ERR_CONNECTION_FAILED
    assert caplog.records[-1].levelno == logging.ERROR
    assert caplog.records[-1].getMessage() == (
        f"live view not started: 127.0.0.1 port {first.port}: Address already in use")
    first.stop()
    assert not first.serving


@pytest.mark.parametrize("seconds", [0.0, -1.0, float("nan"), 86400.5])
def test_a_viewer_send_timeout_out_of_range_raises_and_serves_nothing(sim: vantrel.Sim, seconds: float) -> None:
    with pytest.raises(ValueError, match="^viewer_send_timeout must be more than 0 and at most 86400 seconds$"):
        sim.start_live_view(port=0, viewer_send_timeout=seconds)
    with sim.start_live_view(port=0, viewer_send_timeout=86400.0) as live:
        assert live.serving

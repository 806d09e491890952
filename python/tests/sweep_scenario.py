"""The scenario of the sweep tests, and the SCENARIO.py of the vantrel-sweep test: keeps the ego car in
its lane with a steering gain, for a few frames.

`mode` (optional) makes a run fail on purpose: "raise" raises once it has driven, "kill engine" kills
its own engine mid-run, "hang" never ends, "exit" ends its process with code 3; "fail first" raises
on the run's first attempt only. The
pid of the run's engine goes to the file `engine_pid_file` names, if any.
"""

import os
import time
from typing import Any, Dict, List

import psutil

import vantrel

FRAMES = 20
SANDBOX = "vantrel-sandbox-engine"


class Gps(vantrel.Sensor):
    def __init__(self) -> None:
        self.lane_offset = 0.0
        self.speed = 0.0

    def on_sensor_output(self, envelope: vantrel.EngineToClientMessage, output: vantrel.SensorOutput,
                         typed: Any) -> None:
        self.lane_offset, self.speed = typed.LaneOffset, typed.speed


def own_engine_pid() -> int:
    """The run's sandbox: started by the worker that started this run's process."""
    worker = psutil.Process(os.getppid())
    (engine,) = [child for child in worker.children() if os.path.basename(child.cmdline()[0]) == SANDBOX]
    return int(engine.pid)


def scenario(sim: vantrel.Sim, params: Dict[str, Any]) -> Dict[str, Any]:
    mode = params.get("mode", "drive")
    if "engine_pid_file" in params:
        with open(params["engine_pid_file"], "w") as written:
            written.write(str(own_engine_pid()))
    if mode == "fail first" and not os.path.exists(params["attempted_file"]):
        open(params["attempted_file"], "w").close()
        raise RuntimeError("the first attempt fails")
    (gps_id,) = [sensor.sensorID for sensor in sim.get_sensors_info() if sensor.HasField("gpsReport")]
    # The other cars' behaviour comes from the engine's seed.
    lead_desired_speed = sim.get_car_info(1).behaviourParams.desiredSpeed
    gps = Gps()
    sim.register_sensor(vantrel.GPSOutput, 0, gps_id, gps)
    sim.start(vantrel.Blocking)
    offsets: List[float] = []
    for frame in sim.frames(FRAMES, timeout=10.0):
        if mode == "kill engine" and frame == FRAMES // 2:
            psutil.Process(own_engine_pid()).kill()
        # A swerve, then back to the lane centre with the run's gain.
        steering = 0.5 if frame <= 5 else -params["gain"] * gps.lane_offset
        sim.send_car_control_steering_cmd(0, max(-1.0, min(1.0, steering)))
        sim.send_car_control_gas_cmd(0, 0.8)
        offsets.append(abs(gps.lane_offset))
    if mode == "raise":
        raise ValueError("gain %g is not allowed" % params["gain"])
    if mode == "exit":
        os._exit(3)
    while mode == "hang":
        time.sleep(1)
    return {"speed": gps.speed, "mean_offset": sum(offsets) / len(offsets), "lead_desired_speed": lead_desired_speed}

#!/usr/bin/env python3
"""A scenario to sweep: the ego car swerves, then steers back to its lane centre with a gain, on what
its GPS reports; how far it strayed and how fast it went, for each seed of the scene and each gain.
Its sandboxes add seeded noise to the sensors (SANDBOX_OPTIONS), so that the seed matters the way it
does in a real test world: the plots of out/sweep/plots show the spread over the seeds.

    vantrel-sweep python/examples/sweep_lane_keeping.py --grid seed=1..16 --grid gain=0.1,0.2 --out out/sweep
    python/examples/sweep_lane_keeping.py          # the same sweep through vantrel.sweep, printed
"""

from typing import Any, Dict

import vantrel

FRAMES = 200
# The options of the sandboxes that the sweep starts for this scenario.
SANDBOX_OPTIONS = ("--sensor-noise",)


class Gps(vantrel.Sensor):
    lane_offset = 0.0
    speed = 0.0

    def on_sensor_output(self, envelope: vantrel.EngineToClientMessage, output: vantrel.SensorOutput,
                         typed: vantrel.GPSOutput) -> None:
        self.lane_offset, self.speed = typed.LaneOffset, typed.speed


def scenario(sim: vantrel.Sim, params: Dict[str, Any]) -> Dict[str, Any]:
    """sim: connected, its scene loaded (the sandbox's seed is params["seed"]); returns the results."""
    (gps_id,) = [sensor.sensorID for sensor in sim.get_sensors_info() if sensor.HasField("gpsReport")]
    gps = Gps()
    sim.register_sensor(vantrel.GPSOutput, 0, gps_id, gps)
    sim.start(vantrel.Blocking)
    worst = 0.0
    for frame in sim.frames(params.get("frames", FRAMES)):
        steering = 0.5 if frame <= 10 else -params["gain"] * gps.lane_offset
        sim.send_car_control_steering_cmd(0, max(-1.0, min(1.0, steering)))
        sim.send_car_control_gas_cmd(0, 0.4 if gps.speed < 8.0 else 0.0)
        worst = max(worst, abs(gps.lane_offset))
    return {"worst_lane_offset": worst, "final_speed": gps.speed}


if __name__ == "__main__":
    results = vantrel.sweep(scenario, {"seed": range(1, 17), "gain": [0.1, 0.2]}, workers=2)
    print(results[["seed", "gain", "worst_lane_offset", "final_speed", "status", "wall_time"]].to_string())

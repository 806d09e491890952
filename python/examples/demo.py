#!/usr/bin/env python3
"""Drives the sandbox engine from Python: loads the scene, asks about it, registers every sensor of
the ego car, then keeps the car in its lane for a number of frames.

    demo.py --sandbox build/sandbox/vantrel-sandbox-engine   # starts its own sandbox on a free port
    demo.py --engine "127.0.0.1 8052"                        # an engine that already runs
"""

import argparse
import sys
from typing import Any, Dict, Optional

import vantrel
from vantrel.sandbox import Sandbox, SandboxError

EGO_CAR = 0

# The query report of a sensor -> the output kind it is registered as.
KIND_OF_REPORT: Dict[str, type] = {
    "rgbCameraReport": vantrel.RGBCameraOutput,
    "lidarReport": vantrel.LidarOutput,
    "radarReport": vantrel.RadarOutput,
    "gpsReport": vantrel.GPSOutput,
    "roiReport": vantrel.ROIOutput,
    "e2cReport": vantrel.E2COutput,
    "laneDetectorReport": vantrel.LaneDetectorOutput,
    "slInstanceReport": vantrel.SemanticInstanceLabelingOutput,
    "slClassReport": vantrel.SemanticClassLabelingOutput,
    "carTelemetriesReport": vantrel.CarTelemetriesOutput,
    "depthCameraReport": vantrel.DepthCameraOutput,
}


class PrintLoading(vantrel.LoadingState):
    def on_loading_state_changed(self, state: int) -> None:
        print("loading:", vantrel.LoadingStateReport.stateType.Name(state))


class Ego(vantrel.Sensor):
    """What the last frame told about the ego car; the arrays are summarised while they are valid."""

    def __init__(self) -> None:
        self.lane_offset = 0.0
        self.speed = 0.0
        self.notes: Dict[str, str] = {}

    def on_sensor_output(self, envelope: vantrel.EngineToClientMessage, output: vantrel.SensorOutput,
                         typed: Any) -> None:
        kind = type(typed).__name__
        if kind == "GPSOutput":
            self.lane_offset, self.speed = typed.LaneOffset, typed.speed
            self.notes[kind] = "speed %.1f m/s, lane offset %+.2f m" % (typed.speed, typed.LaneOffset)
        elif self.array is not None:
            self.notes[kind] = "%s %s, mean %.2f" % (self.array.dtype, "x".join(map(str, self.array.shape)),
                                                    float(self.array.mean()) if self.array.size else 0.0)
        else:
            self.notes[kind] = "frame %d" % output.outputFrameNum


def drive(connection: str, frames: int) -> None:
    with vantrel.Sim() as sim:
        sim.register_loading_state_callback(PrintLoading())
        sim.connect_to_engine(connection)
        version = vantrel.VersionCommand(sdkVersion=sim.get_sdk_version(), oemVersion="python demo")
        sim.set_version_command(version)
        while sim.is_loading_scene():
            pass

        print("engine", sim.get_engine_version(), "on", sim.get_terrain())
        for car in sim.get_cars_info():
            print("car", car.name, car.brand, "road", car.locationParams.roadID, "lane", car.locationParams.laneID)
        ego = Ego()
        for sensor in sim.get_sensors_info():
            kind = KIND_OF_REPORT.get(sensor.WhichOneof("QueryType") or "")
            if kind is not None:
                sim.register_sensor(kind, EGO_CAR, sensor.sensorID, ego)
                print("registered", sensor.name, "as", kind.__name__, "id", sensor.sensorID)

        sim.start(vantrel.Blocking)
        for frame in sim.frames(frames, timeout=5.0):
            # Keep to the lane centre at about 8 m/s.
            sim.send_car_control_steering_cmd(EGO_CAR, max(-1.0, min(1.0, -0.4 * ego.lane_offset)))
            sim.send_car_control_gas_cmd(EGO_CAR, 0.4 if ego.speed < 8.0 else 0.0)
            if frame % 10 == 0:
                print("frame %d, t=%.2f s: %s" % (frame, sim.get_curr_simulation_time(), "; ".join(
                    "%s %s" % item for item in sorted(ego.notes.items()))))
        if not sim.is_running():
            print("the engine ended the simulation")
        sim.stop(0, "demo finished")


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    where = parser.add_mutually_exclusive_group(required=True)
    where.add_argument("--sandbox", help="the sandbox engine program to start")
    where.add_argument("--engine", help='"host port" of a running engine')
    parser.add_argument("--frames", type=int, default=50)
    arguments = parser.parse_args()

    engine: Optional[Sandbox] = None
    connection: str = arguments.engine
    if arguments.sandbox:
        try:
            engine = Sandbox(arguments.sandbox)
        except SandboxError as error:
            sys.exit(str(error))
        connection = engine.connection
    try:
        drive(connection, arguments.frames)
    finally:
        if engine is not None:
            engine.stop()


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""The frame loop driven from Python, as a ratio of the same loop in C++, for three kinds of frame.

An engine process (this script with --serve ROW) answers every NextFrame with one frame encoded in
advance. The same engine serves, in turn, the C++ loop (vantrel._testing.cxx_frame_loop) and the
Python loop (vantrel.Sim with vantrel.Sensor objects that read a payload through its NumPy view, or
one field of the other outputs); each registers the row's sensors, starts and then advances and
dispatches --frames times. The rows:

    camera  one 2048 x 1024 RGBA camera image (8 MiB)
    mix     two such cameras, a 1 MiB lidar, GPS, car telemetry and the ground truth of 5 objects
    small   GPS, car telemetry and a region-of-interest output with 5 objects (515 bytes)

Prints the time per frame of each side and the ratio Python / C++ (1.0 = as fast) for each row.

    PYTHONPATH=<build>/python /usr/bin/python3 python/bench_loop.py [--frames N] [--rounds N] [ROW ...]
"""

import argparse
import os
import socket
import struct
import subprocess
import sys
import time

# This directory holds the package's sources, not the built package: import vantrel from PYTHONPATH.
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path[:] = [entry for entry in sys.path if os.path.abspath(entry or os.curdir) != HERE]

WIDTH, HEIGHT = 2048, 1024
LIDAR_POINTS = (1 << 20) // 12

# The sensors of each row: (output kind, sensor id). Sensor ids tell the outputs of a frame apart.
ROWS = {
    "camera": [("RGBCameraOutput", 1)],
    "mix": [("RGBCameraOutput", 1), ("RGBCameraOutput", 2), ("LidarOutput", 3), ("GPSOutput", 4),
            ("CarTelemetriesOutput", 5), ("DynamicObjectGroundTruthOutput", 6)],
    "small": [("GPSOutput", 4), ("CarTelemetriesOutput", 5), ("ROIOutput", 7)],
}
# The default number of frames of a row: the small frames take microseconds, the others milliseconds.
FRAMES = {"camera": 50, "mix": 30, "small": 2000}


def wire_frame(message):
    payload = message.SerializeToString()
    return struct.pack("<q", len(payload)) + payload


def describe_objects(objects):
    for number in range(5):
        description = objects.add(Id="object-%d" % number, ROIType="vehicle")
        description.SensorIds.append("roi-7")
        box = description.boundingBox
        box.transform.position.x, box.transform.position.y = 10.0 + number, -2.5 * number
        box.height, box.width, box.length = 1.5, 1.8, 4.4
        description.motion.velocity.x = 12.0
        description.vehicle.SetInParent()


def frame_of(row):
    """The engine's frame for `row`: an EngineToClientMessage with one output for each sensor."""
    import vantrel

    frame = vantrel.EngineToClientMessage(frameNumber=1, simulationTimeInSec=0.05)
    for kind, sensor_id in ROWS[row]:
        output = frame.registerReport.sensorsOutput.add(outputSensorID=sensor_id)
        if kind == "RGBCameraOutput":
            output.rgbCameraOutput.width, output.rgbCameraOutput.height = WIDTH, HEIGHT
            output.rgbCameraOutput.pixels = bytes(range(256)) * (WIDTH * HEIGHT * 4 // 256)
        elif kind == "LidarOutput":
            output.lidarOutput.points = struct.pack("<3f", 1.0, 2.0, 3.0) * LIDAR_POINTS
        elif kind == "GPSOutput":
            gps = output.gpsOutput
            gps.lat, gps.long, gps.speed, gps.laneWidth, gps.LaneOffset = 48.1, 11.5, 13.9, 3.5, 0.2
            gps.Position.x, gps.Position.y, gps.orientation.z = 120.0, -40.0, 1.57
        elif kind == "CarTelemetriesOutput":
            telemetry = output.carTelemetriesOutput
            telemetry.gas, telemetry.steering, telemetry.engineRpm, telemetry.currentGear = 0.3, -0.1, 2200.0, 3
            for _ in range(4):
                telemetry.wheels.add(angularVelocity=40.0, steerAngle=0.05, driveTorque=120.0)
        elif kind == "ROIOutput":
            describe_objects(output.roiOutput.objectsList)
        elif kind == "DynamicObjectGroundTruthOutput":
            describe_objects(output.dynamicObjectGroundTruthOutput.objects)
    return frame


def serve(row):
    import vantrel
    from vantrel.testing import expects_acknowledgement

    row_frame = wire_frame(frame_of(row))
    ack_frame = wire_frame(vantrel.EngineToClientMessage(errorMessage=vantrel.ErrorMessage(errorCode=0)))

    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(1)
    print("listening on 127.0.0.1:%d" % listener.getsockname()[1], flush=True)
    while True:
        client, _ = listener.accept()
        client.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        pending = b""
        while True:
            data = client.recv(65536)
            if not data:
                break
            pending += data
            while len(pending) >= 8:
                (length,) = struct.unpack("<q", pending[:8])
                if len(pending) < 8 + length:
                    break
                message = vantrel.ClientToEngineMessage.FromString(pending[8:8 + length])
                pending = pending[8 + length:]
                if message.command.simulationCommand.HasField("nextFrame"):
                    client.sendall(row_frame)
                elif expects_acknowledgement(message):
                    client.sendall(ack_frame)
        client.close()


def python_sensors():
    """A vantrel.Sensor class for each kind, reading what the C++ loop's sensors read."""
    import vantrel

    class Camera(vantrel.Sensor):
        checksum = 0

        def on_sensor_output(self, envelope, output, typed):
            self.checksum += int(self.array[0, 0, 0])

    class Lidar(vantrel.Sensor):
        checksum = 0

        def on_sensor_output(self, envelope, output, typed):
            self.checksum += int(self.array[0, 0])

    class Gps(vantrel.Sensor):
        checksum = 0

        def on_sensor_output(self, envelope, output, typed):
            self.checksum += int(typed.lat)

    class Telemetry(vantrel.Sensor):
        checksum = 0

        def on_sensor_output(self, envelope, output, typed):
            self.checksum += int(typed.gas)

    class Roi(vantrel.Sensor):
        checksum = 0

        def on_sensor_output(self, envelope, output, typed):
            self.checksum += len(typed.objectsList)

    class Objects(vantrel.Sensor):
        checksum = 0

        def on_sensor_output(self, envelope, output, typed):
            self.checksum += len(typed.objects)

    return {"RGBCameraOutput": Camera, "LidarOutput": Lidar, "GPSOutput": Gps, "CarTelemetriesOutput": Telemetry,
            "ROIOutput": Roi, "DynamicObjectGroundTruthOutput": Objects}


def python_loop(connection, row, frames):
    import vantrel

    classes = python_sensors()
    sim = vantrel.Sim()
    sim.connect_to_engine(connection)
    for kind, sensor_id in ROWS[row]:
        if kind == "DynamicObjectGroundTruthOutput":
            sim.register_sensor(kind, sensor_id, classes[kind]())
        else:
            sim.register_sensor(kind, 0, sensor_id, classes[kind]())
    sim.start(vantrel.Blocking)
    begin = time.perf_counter()
    for _ in range(frames):
        sim.advance_frames(10.0)
        sim.dispatch_messages()
    elapsed = time.perf_counter() - begin
    sim.disconnect_from_engine()
    return elapsed


def measure(row, frames, rounds):
    """The best time per frame of each side over `rounds` rounds, in seconds: (C++, Python)."""
    from vantrel import _testing

    engine = subprocess.Popen([sys.executable, __file__, "--serve", row], stdout=subprocess.PIPE, text=True)
    try:
        host, port = engine.stdout.readline().strip()[len("listening on "):].rsplit(":", 1)
        connection = "%s %s" % (host, port)
        cxx, python = [], []
        for _ in range(rounds):
            cxx.append(_testing.cxx_frame_loop(connection, ROWS[row], frames))
            python.append(python_loop(connection, row, frames))
        return min(cxx) / frames, min(python) / frames
    finally:
        engine.kill()
        engine.wait()


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--serve", metavar="ROW", help=argparse.SUPPRESS)
    parser.add_argument("--frames", type=int, help="frames a round (by default 50 camera, 30 mix, 2000 small)")
    parser.add_argument("--rounds", type=int, default=5, help="rounds of both loops; the best of each counts")
    parser.add_argument("rows", nargs="*", metavar="ROW", help="the rows to measure: %s (all by default)" % ", ".join(ROWS))
    arguments = parser.parse_args()
    unknown = [row for row in arguments.rows if row not in ROWS]
    if unknown:
        parser.error("not a row: %s" % ", ".join(unknown))
    if arguments.serve:
        serve(arguments.serve)
        return

    ratios = []
    print("%-7s %12s %12s %8s" % ("frame", "C++", "Python", "ratio"))
    for row in arguments.rows or list(ROWS):
        cxx, python = measure(row, arguments.frames or FRAMES[row], arguments.rounds)
        ratios.append("%s %.2f" % (row, python / cxx))
        print("%-7s %9.1f µs %9.1f µs %8.2f" % (row, 1e6 * cxx, 1e6 * python, python / cxx), flush=True)
    print("ratio Python / C++: " + ", ".join(ratios))


if __name__ == "__main__":
    main()

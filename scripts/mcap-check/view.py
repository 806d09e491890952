"""Holds a recording for viewers against the published visual schemas and against its own raw
channel. The schemas embedded in the file must be those that the package publishes, field for field
(name, number, label, type, type name, optional; the enumerations' values); every visual message is
decoded with the schema embedded in the file alone, and its content is compared with the raw engine
message that it comes from (decoded the same way): the images' width and height and their very
bytes, the point clouds' point counts and bytes, the fixes, the objects' ids. The messages and
schemas come from the MCAP format's official reader (check.mjs, which writes them to DUMP); the
decoding is decode.py's.
Usage: /usr/bin/python3 view.py PUBLISHED.desc DUMP"""
import json
import sys

from decode import Checks, decoded_messages, load_descriptor_set

RAW_SCHEMAS = {"Vantrel.SDK.EngineToClientMessage", "Vantrel.SDK.ClientToEngineMessage"}
KINDS = {"foxglove.RawImage", "foxglove.PointCloud", "foxglove.LocationFix",
         "foxglove.SceneUpdate", "foxglove.FrameTransform", "foxglove.PosesInFrame"}
BYTES_PER_PIXEL = {"rgba8": 4, "rgb8": 3, "32FC1": 4, "16UC1": 2, "mono8": 1}
# The raw sensor output's kind, by the word that names its channel.
CHANNEL_WORDS = {
    "rgbCameraOutput": "camera",
    "depthCameraOutput": "depth_camera",
    "semanticClassLabelingOutput": "semantic_class_camera",
    "semanticInstanceLabelingOutput": "semantic_instance_camera",
    "lidarOutput": "lidar",
    "gpsOutput": "gps",
    "dynamicObjectGroundTruthOutput": "ground_truth",
}
FLOAT32 = 7
LIDAR_POINT = 12


def shapes(files):
    """Every message of a descriptor set by its full name, as what makes its wire form."""
    out = {}

    def enum_shape(enum):
        return (enum.name, tuple((value.name, value.number) for value in enum.value))

    def add(message, prefix):
        name = f"{prefix}.{message.name}"
        out[name] = (
            tuple(sorted((f.name, f.number, f.label, f.type, f.type_name, f.proto3_optional,
                          f.HasField("oneof_index")) for f in message.field)),
            tuple(sorted(enum_shape(e) for e in message.enum_type)),
            tuple(sorted(n.name for n in message.nested_type)),
        )
        for nested in message.nested_type:
            add(nested, name)

    for file in files.file:
        for message in file.message_type:
            add(message, file.package)
    return out


def main(published_path, dump):
    published = shapes(load_descriptor_set(published_path))
    with open(f"{dump}/index.json") as f:
        index = json.load(f)
    check = Checks()

    # The raw channel's sensor outputs, by (frame, topic).
    raw = {}
    raw_counts = {}
    for channel in index["channels"]:
        if channel["schema"] != "Vantrel.SDK.EngineToClientMessage":
            continue
        for entry, envelope in decoded_messages(dump, channel, check):
            for output in envelope.registerReport.sensorsOutput:
                kind = output.WhichOneof("SensorType")
                if kind not in CHANNEL_WORDS:
                    continue
                place = "world" if kind == "dynamicObjectGroundTruthOutput" else "car0"
                topic = f"/{place}/{CHANNEL_WORDS[kind]}/{output.outputSensorID}"
                raw[(envelope.frameNumber, topic)] = getattr(output, kind)
                raw_counts[topic] = raw_counts.get(topic, 0) + 1

    kinds = {}
    view_counts = {}
    for channel in index["channels"]:
        topic, schema = channel["topic"], channel["schema"]
        if schema in RAW_SCHEMAS:
            continue
        check(schema in KINDS and schema in published, f"{topic}: {schema} is a published schema")
        embedded = shapes(load_descriptor_set(f"{dump}/{channel['schemaFile']}"))
        for name, shape in embedded.items():
            check(published.get(name) == shape,
                  f"{topic}: the embedded {name} is the published one field for field")
        view_counts[topic] = len(channel["messages"])
        for entry, message in decoded_messages(dump, channel, check):
            kinds[schema] = kinds.get(schema, 0) + 1
            time = int(entry["publishTime"])
            stamp = message.entities[0].timestamp if schema == "foxglove.SceneUpdate" and \
                message.entities else getattr(message, "timestamp", None)
            if stamp is not None:
                check(stamp.seconds * 10**9 + stamp.nanos == time,
                      f"{entry['file']}: stamped with its frame's simulation time")
            source = raw.get((entry["sequence"], topic))
            if schema == "foxglove.RawImage":
                check(source is not None, f"{entry['file']}: a camera image of the raw channel")
                if source is None:
                    continue
                bpp = BYTES_PER_PIXEL.get(message.encoding, 0)
                check((message.width, message.height) == (source.width, source.height),
                      f"{entry['file']}: {message.width}x{message.height}, the camera's "
                      f"{source.width}x{source.height}")
                check(len(message.data) == message.width * message.height * bpp and
                      message.step == message.width * bpp,
                      f"{entry['file']}: {len(message.data)} bytes of {message.encoding}")
                check(message.data == source.pixels, f"{entry['file']}: the camera's very bytes")
                check(message.frame_id == topic[1:], f"{entry['file']}: in the camera's frame")
            elif schema == "foxglove.PointCloud":
                check(source is not None, f"{entry['file']}: a lidar sweep of the raw channel")
                if source is None:
                    continue
                fields = [(f.name, f.offset, f.type) for f in message.fields]
                check(fields == [("x", 0, FLOAT32), ("y", 4, FLOAT32), ("z", 8, FLOAT32)]
                      and message.point_stride == LIDAR_POINT,
                      f"{entry['file']}: x, y, z float32 with a stride of {LIDAR_POINT}")
                points = len(message.data) // message.point_stride
                check(points == len(source.points) // LIDAR_POINT,
                      f"{entry['file']}: {points} points, the lidar's "
                      f"{len(source.points) // LIDAR_POINT}")
                check(message.data == source.points[:points * LIDAR_POINT],
                      f"{entry['file']}: the lidar's very bytes")
            elif schema == "foxglove.LocationFix":
                check(source is not None and (message.latitude, message.longitude) ==
                      (source.lat, getattr(source, "long")), f"{entry['file']}: the GPS's fix")
            elif schema == "foxglove.SceneUpdate" and topic.startswith("/world/ground_truth/"):
                check(source is not None and [e.id for e in message.entities] ==
                      [o.Id for o in source.objects] and
                      all(len(e.cubes) == 1 for e in message.entities),
                      f"{entry['file']}: a cube per object, under the object's id")
    for topic, count in raw_counts.items():
        check(view_counts.get(topic) == count,
              f"{topic}: {view_counts.get(topic, 0)} messages for {count} outputs of the sensor")
    for kind in sorted(KINDS):
        check(kinds.get(kind, 0) > 0, f"a {kind} decoded with its embedded schema")
    print(f"view: {json.dumps(kinds)}")
    return check.report("view-check")


if __name__ == "__main__":
    sys.exit(main(sys.argv[1], sys.argv[2]))

"""Decodes every message of a recording with Python's protobuf, using only the schema embedded in
the file: a descriptor pool built from the FileDescriptorSet of each channel's schema, and message
classes made from it. The messages and schemas come from the MCAP format's official reader (see
check.mjs, which writes them to DUMP). Usage: /usr/bin/python3 decode.py DUMP"""
import json
import sys

from google.protobuf import descriptor_pb2, descriptor_pool, message_factory


def message_class(pool, name):
    descriptor = pool.FindMessageTypeByName(name)
    if hasattr(message_factory, "GetMessageClass"):
        return message_factory.GetMessageClass(descriptor)
    return message_factory.MessageFactory(pool).GetPrototype(descriptor)


def main(dump):
    with open(f"{dump}/index.json") as f:
        index = json.load(f)
    passed = failed = 0

    def check(condition, what):
        nonlocal passed, failed
        if condition:
            passed += 1
        else:
            failed += 1
            print(f"FAILED: {what}", file=sys.stderr)

    for channel in index["channels"]:
        topic = channel["topic"]
        check(channel["encoding"] == "protobuf", f"{topic}: message encoding protobuf")
        check(channel["schemaEncoding"] == "protobuf", f"{topic}: schema encoding protobuf")
        files = descriptor_pb2.FileDescriptorSet()
        with open(f"{dump}/{channel['schemaFile']}", "rb") as f:
            files.ParseFromString(f.read())
        pool = descriptor_pool.DescriptorPool()
        for file in files.file:
            pool.Add(file)
        cls = message_class(pool, channel["schema"])
        kinds = {}
        for entry in channel["messages"]:
            with open(f"{dump}/{entry['file']}", "rb") as f:
                payload = f.read()
            message = cls()
            message.ParseFromString(payload)
            check(message.SerializeToString() == payload, f"{entry['file']} decodes whole")
            if channel["schema"].endswith("EngineToClientMessage"):
                kind = message.WhichOneof("ReportType")
                check(message.frameNumber == entry["sequence"],
                      f"{entry['file']}: sequence is the frame number")
                check(round(message.simulationTimeInSec * 1e9) == int(entry["publishTime"])
                      or entry["publishTime"] == entry["logTime"],
                      f"{entry['file']}: publish time is the simulation time")
            else:
                kind = message.WhichOneof("Msg")
            check(kind is not None, f"{entry['file']}: a {channel['schema']} with its content set")
            kinds[kind] = kinds.get(kind, 0) + 1
        print(f"protobuf: {topic} ({channel['schema']}): {len(channel['messages'])} decoded, {kinds}")
    print(f"protobuf-check: {passed} passed, {failed} failed")
    return 0 if failed == 0 and passed > 0 else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))

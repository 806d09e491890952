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


class Checks:
    """Counts the checks that pass and those that fail, each failure told on standard error."""

    def __init__(self):
        self.passed = self.failed = 0

    def __call__(self, condition, what):
        if condition:
            self.passed += 1
        else:
            self.failed += 1
            print(f"FAILED: {what}", file=sys.stderr)

    def report(self, name):
        print(f"{name}: {self.passed} passed, {self.failed} failed")
        return 0 if self.failed == 0 and self.passed > 0 else 1


def load_descriptor_set(path):
    files = descriptor_pb2.FileDescriptorSet()
    with open(path, "rb") as f:
        files.ParseFromString(f.read())
    return files


def decoded_messages(dump, channel, check):
    """The channel's messages from DUMP, each decoded with the schema embedded in the file alone
    and checked to decode whole, with its index entry."""
    check(channel["encoding"] == "protobuf", f"{channel['topic']}: message encoding protobuf")
    check(channel["schemaEncoding"] == "protobuf", f"{channel['topic']}: schema encoding protobuf")
    pool = descriptor_pool.DescriptorPool()
    for file in load_descriptor_set(f"{dump}/{channel['schemaFile']}").file:
        pool.Add(file)
    cls = message_class(pool, channel["schema"])
    for entry in channel["messages"]:
        with open(f"{dump}/{entry['file']}", "rb") as f:
            payload = f.read()
        message = cls()
        message.ParseFromString(payload)
        check(message.SerializeToString() == payload, f"{entry['file']} decodes whole")
        yield entry, message


def main(dump):
    with open(f"{dump}/index.json") as f:
        index = json.load(f)
    check = Checks()
    for channel in index["channels"]:
        topic = channel["topic"]
        kinds = {}
        for entry, message in decoded_messages(dump, channel, check):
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
    return check.report("protobuf-check")


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))

"""Holds the channels that the live view advertised (written by session.mjs) against the recording
of the same run converted by `vantrel-recording view`: every channel of the view is advertised
with the same schema name, and every visual schema advertised is the published one field for field
(as scripts/mcap-check/view.py holds a converted file's).
Usage: /usr/bin/python3 advertised.py PUBLISHED.desc DUMP VIEW-TOPICS
  VIEW-TOPICS: the "topics" lines of `vantrel-recording info` on the converted recording"""
import json
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "mcap-check"))
from decode import Checks, load_descriptor_set  # noqa: E402
from view import RAW_SCHEMAS, shapes  # noqa: E402


def main(published_path, dump, view_topics):
    published = shapes(load_descriptor_set(published_path))
    check = Checks()
    with open(f"{dump}/channels.json") as f:
        advertised = {c["topic"]: c for c in json.load(f)}
    with open(view_topics) as f:
        view = {}
        for line in f:
            words = line.split()
            if len(words) == 3 and words[0].startswith("/"):
                view[words[0]] = words[1]
    check(len(view) > 0, "the view of the recording has channels")
    for topic, schema in sorted(view.items()):
        channel = advertised.get(topic)
        check(channel is not None and channel["schema"] == schema,
              f"{topic}: advertised live as {schema}")
    for topic, channel in sorted(advertised.items()):
        if channel["schema"] in RAW_SCHEMAS:
            continue
        check(channel["schema"] in published, f"{topic}: {channel['schema']} is a published schema")
        embedded = shapes(load_descriptor_set(f"{dump}/{channel['schemaFile']}"))
        for name, shape in embedded.items():
            check(published.get(name) == shape,
                  f"{topic}: the advertised {name} is the published one field for field")
    return check.report("live view's advertisements against the view and the published schemas")


if __name__ == "__main__":
    sys.exit(main(*sys.argv[1:]))

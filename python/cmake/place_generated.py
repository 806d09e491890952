"""Adjusts a file that protoc generated for Python, a message module or its stub, to its place in the
package vantrel._proto.

- protoc writes the imports between generated files as top-level imports ("import vectors_pb2 as
  vectors__pb2"); they become imports relative to the package, so that nothing is added to sys.path.
- protoc names the module the message classes are built for as a top-level one ('vectors_pb2'); it
  becomes the package's, so that the classes' __module__ exists and they and their messages pickle
  (by reference, as any class).
- In a stub, a field named like a message type of its own file (ModifySensor.DOGTModifiable) hides
  that type inside the class, where the annotations of the class look it up: those annotations name
  the type through the module instead.

- In a stub, the payload fields of the sensor outputs (pixels, points) say where a sensor finds the
  payload, since they are empty in the messages that a sensor is handed.

Usage: place_generated.py FILE
"""

import os
import re
import sys


def relative_imports(text):
    return re.sub(r"^import (\w+_pb2) as ", r"from . import \1 as ", text, flags=re.M)


def package_module_names(text):
    return re.sub(r"^(_builder\.BuildTopDescriptorsAndMessages\(DESCRIPTOR, )'(\w+_pb2)'", r"\1'vantrel._proto.\2'",
                  text, flags=re.M)


def unshadowed_types(text, module):
    types = set(re.findall(r"^class (\w+)\(", text, flags=re.M))
    shadowed = {field for field, kind in re.findall(r"^    (\w+): (\w+)$", text, flags=re.M)
                if field == kind and field in types}
    if not shadowed:
        return text
    names = "|".join(sorted(shadowed))
    # The type in annotations: after ": " at the end of a field's line, or inside brackets.
    text = re.sub(r"(?<=: )(%s)$|(?<=\[)(%s)(?=[,\]])" % (names, names),
                  lambda match: "_this_module." + (match.group(1) or match.group(2)), text, flags=re.M)
    return re.sub(r"^(DESCRIPTOR: )", "from . import %s as _this_module\n\n\\1" % module, text, count=1,
                  flags=re.M)


PAYLOAD_NOTE = ('"""Empty in the messages handed to a sensor: the payload is its array (Sensor.array, or the '
                'argument of a with_array callable), unless it was registered with complete_messages=True."""')


def payload_notes(text):
    return re.sub(r"^(    (?:pixels|points): bytes)$", r"\1\n    " + PAYLOAD_NOTE, text, flags=re.M)


def main():
    path = sys.argv[1]
    with open(path) as source:
        text = relative_imports(source.read())
    if path.endswith(".pyi"):
        text = payload_notes(unshadowed_types(text, os.path.basename(path)[:-len(".pyi")]))
    else:
        text = package_module_names(text)
    with open(path, "w") as target:
        target.write(text)


if __name__ == "__main__":
    main()

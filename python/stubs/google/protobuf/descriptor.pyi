from typing import Any

class Descriptor:
    name: str
    full_name: str
    fields_by_name: dict[str, Any]

class FileDescriptor:
    name: str
    package: str
    message_types_by_name: dict[str, Descriptor]

/*
 * Moves protobuf messages between C++ and the Python classes protoc generates, by serialising on
 * one side and parsing on the other. pythonClass finds a descriptor's class by importing the
 * module named after its .proto file, climbing through containing types for nested messages.
 * toPython and fromPython build on it and on encodedForPython.
 */
#include "Messages.h"

#include <google/protobuf/descriptor.h>

#include <string>

namespace Vantrel::Python {

namespace {

// "EngineToClientMessage.proto" -> "vantrel._proto.EngineToClientMessage_pb2"
std::string pythonModuleOf(const google::protobuf::FileDescriptor* file) {
  std::string name = file->name();
  const std::string suffix = ".proto";
  // Only a name longer than the suffix and ending in it is trimmed; any other name keeps its whole
  // text.
  if (name.size() > suffix.size() &&
      name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0) {
    name.erase(name.size() - suffix.size());
  }
  return "vantrel._proto." + name + "_pb2";
}

}  // namespace

py::object pythonClass(const google::protobuf::Descriptor* descriptor) {
  // Nested messages are attributes of their containing class.
  if (descriptor->containing_type() != nullptr) {
    // A message Inner nested in Outer resolves as Outer's attribute Inner, recursing through any
    // depth.
    return pythonClass(descriptor->containing_type()).attr(descriptor->name().c_str());
  }
  return py::module_::import(pythonModuleOf(descriptor->file()).c_str())
      .attr(descriptor->name().c_str());
}

py::bytes encodedForPython(const google::protobuf::Message& message) {
  // Encoded straight into a Python bytes object, sparing one copy.
  const size_t size = message.ByteSizeLong();
  // A bytes object of the final size is allocated uninitialised and filled in place; a null result
  // leaves Python's error set for error_already_set.
  py::bytes encoded = py::reinterpret_steal<py::bytes>(
      PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(size)));
  if (!encoded) throw py::error_already_set();
  if (!message.SerializeToArray(PyBytes_AS_STRING(encoded.ptr()), static_cast<int>(size))) {
    throw std::runtime_error("cannot encode " + message.GetTypeName());
  }
  return encoded;
}

py::object toPython(const google::protobuf::Message& message) {
  return pythonClass(message.GetDescriptor()).attr("FromString")(encodedForPython(message));
}

void fromPython(py::handle object, google::protobuf::Message& message) {
  const py::object expected = pythonClass(message.GetDescriptor());
  // A message of another type fails here, before any bytes are parsed.
  if (!py::isinstance(object, expected)) {
    throw py::type_error("expected a vantrel." + message.GetDescriptor()->name() + ", got " +
                         py::str(py::type::handle_of(object).attr("__name__")).cast<std::string>());
  }
  const py::bytes encoded = object.attr("SerializeToString")();
  char* data = nullptr;
  Py_ssize_t size = 0;
  PyBytes_AsStringAndSize(encoded.ptr(), &data, &size);
  if (!message.ParseFromArray(data, static_cast<int>(size))) {
    throw py::value_error("cannot decode " + message.GetTypeName());
  }
}

}  // namespace Vantrel::Python

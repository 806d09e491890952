// Sensor and loading-state objects that call into Python, and the NumPy views over camera and
// lidar payloads.
#include <google/protobuf/descriptor.h>
#include <pybind11/numpy.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <memory>
#include <stdexcept>

#include "Binding.h"
#include "Messages.h"
#include "VantrelPayloadLayouts.h"

namespace Vantrel::Python {

namespace {

using namespace Vantrel::SDK;

// The base object of every payload array: where the bytes lie, and a share in the dispatched
// envelope that holds them, so that they stay valid and unchanged for as long as an array (or
// anything else) refers to this object, beyond its callback and the proxy itself.
struct Payload {
  std::shared_ptr<const EngineToClientMessage> owner;
  uintptr_t address;
  size_t size;
};

struct ArrayLayout {
  py::dtype type;
  std::vector<py::ssize_t> shape;
};

ArrayLayout flatLayout(size_t size) {
  return {py::dtype::of<uint8_t>(), {static_cast<py::ssize_t>(size)}};
}

py::dtype dtypeOf(PayloadLayouts::Element element) {
  switch (element) {
    case PayloadLayouts::Element::UInt16:
      return py::dtype::of<uint16_t>();
    case PayloadLayouts::Element::Float32:
      return py::dtype::of<float>();
    case PayloadLayouts::Element::UInt8:
      break;
  }
  return py::dtype::of<uint8_t>();
}

// Images are height x width x channels, as the payload layouts' table gives them; a payload whose
// size fits no layout of its dimensions is offered as a flat uint8 array.
ArrayLayout imageLayout(uint32_t outputKind, size_t size, uint32_t width, uint32_t height) {
  PayloadLayouts::PixelLayout layout{};
  if (!PayloadLayouts::pixelLayoutOf(outputKind, size, width, height, layout))
    return flatLayout(size);
  return {dtypeOf(layout.element),
          {static_cast<py::ssize_t>(height), static_cast<py::ssize_t>(width),
           static_cast<py::ssize_t>(layout.channels)}};
}

// Points are rows of the point's fields.
ArrayLayout lidarLayout(size_t size) {
  constexpr size_t kStride = PayloadLayouts::kLidarPointStride;
  if (size == 0 || size % kStride != 0) return flatLayout(size);
  return {dtypeOf(PayloadLayouts::kLidarPointElement),
          {static_cast<py::ssize_t>(PayloadLayouts::lidarPointsIn(size)),
           static_cast<py::ssize_t>(std::size(PayloadLayouts::kLidarPointFields))}};
}

py::object viewOf(const std::string& bytes, const ArrayLayout& layout,
                  std::shared_ptr<const EngineToClientMessage> owner) {
  py::object base =
      py::cast(Payload{std::move(owner), reinterpret_cast<uintptr_t>(bytes.data()), bytes.size()});
  py::array array(layout.type, layout.shape, std::vector<py::ssize_t>{}, bytes.data(), base);
  array.attr("flags").attr("writeable") = false;
  return std::move(array);
}

// The NumPy view of a typed output's payload, which lies in `owner`; None for the kinds without
// one.
using Owner = std::shared_ptr<const EngineToClientMessage>;

template <typename T>
py::object payloadArray(const T&, const Owner&) {
  return py::none();
}
py::object payloadArray(const RGBCameraOutput& output, const Owner& owner) {
  return viewOf(output.pixels(),
                imageLayout(SensorOutput::kRgbCameraOutput, output.pixels().size(), output.width(),
                            output.height()),
                owner);
}
py::object payloadArray(const SemanticInstanceLabelingOutput& output, const Owner& owner) {
  return viewOf(output.pixels(),
                imageLayout(SensorOutput::kSemanticInstanceLabelingOutput, output.pixels().size(),
                            output.width(), output.height()),
                owner);
}
py::object payloadArray(const SemanticClassLabelingOutput& output, const Owner& owner) {
  return viewOf(output.pixels(),
                imageLayout(SensorOutput::kSemanticClassLabelingOutput, output.pixels().size(),
                            output.width(), output.height()),
                owner);
}
py::object payloadArray(const DepthCameraOutput& output, const Owner& owner) {
  return viewOf(output.pixels(),
                imageLayout(SensorOutput::kDepthCameraOutput, output.pixels().size(),
                            output.width(), output.height()),
                owner);
}
py::object payloadArray(const LidarOutput& output, const Owner& owner) {
  return viewOf(output.points(), lidarLayout(output.points().size()), owner);
}

// The name of the SensorOutput field that carries T ("gpsOutput" for GPSOutput).
template <typename T>
const std::string& typedFieldName() {
  static const std::string name = [] {
    const google::protobuf::OneofDescriptor* sensorType =
        SensorOutput::descriptor()->FindOneofByName("SensorType");
    for (int i = 0; i < sensorType->field_count(); ++i) {
      if (sensorType->field(i)->message_type() == T::descriptor())
        return sensorType->field(i)->name();
    }
    throw std::logic_error("SensorOutput carries no " + T::descriptor()->name());
  }();
  return name;
}

// Where `output` stands in the envelope's sensor data, so that the Python output can be taken from
// the Python envelope instead of being decoded a second time.
int indexInEnvelope(const EngineToClientMessage& envelope, const SensorOutput& output) {
  const auto& outputs = envelope.registerreport().sensorsoutput();
  for (int i = 0; i < outputs.size(); ++i) {
    if (&outputs.Get(i) == &output) return i;
  }
  return -1;
}

// A name made once for the life of the process: interned, and never released, since it may be
// used until the interpreter's last moments.
PyObject* internedName(const char* name) {
  PyObject* interned = PyUnicode_InternFromString(name);
  if (interned == nullptr) throw py::error_already_set();
  return interned;
}

// How a registered Python object is called, decided once at its registration.
enum class CallForm : uint8_t {
  SensorObject,  // a vantrel.Sensor: on_sensor_output(envelope, output, typed), with self.array
  WithArray,     // a callable marked with vantrel.with_array: (envelope, output, typed, array)
  Plain,         // any other callable: (envelope, output, typed)
};

CallForm callFormOf(py::handle target) {
  if (py::isinstance(target, py::module_::import("vantrel").attr("Sensor")))
    return CallForm::SensorObject;
  if (py::bool_(py::getattr(target, "_vantrel_array", py::bool_(false))))
    return CallForm::WithArray;
  return CallForm::Plain;
}

// Calls `target` with the output; `array` is null for the kinds without a payload. A Python
// exception leaves as py::error_already_set.
void callSensor(py::handle target, CallForm form, py::handle envelope, py::handle output,
                py::handle typed, py::handle array) {
  static PyObject* const kOnSensorOutput = internedName("on_sensor_output");
  static PyObject* const kArray = internedName("array");
  PyObject* arguments[] = {nullptr,      target.ptr(), envelope.ptr(),
                           output.ptr(), typed.ptr(),  array ? array.ptr() : Py_None};
  py::object result;
  switch (form) {
    case CallForm::SensorObject: {
      // self.array is the payload's array for the call only; the class says None otherwise.
      if (array && PyObject_SetAttr(target.ptr(), kArray, array.ptr()) != 0)
        throw py::error_already_set();
      result = py::reinterpret_steal<py::object>(PyObject_VectorcallMethod(
          kOnSensorOutput, arguments + 1, 4 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
      if (array) {
        if (!result) {
          // The callback's exception is the one that leaves, whatever the reset does.
          const py::error_scope callbackError;
          if (PyObject_SetAttr(target.ptr(), kArray, Py_None) != 0) PyErr_Clear();
        } else if (PyObject_SetAttr(target.ptr(), kArray, Py_None) != 0) {
          throw py::error_already_set();
        }
      }
      break;
    }
    case CallForm::WithArray:
      result = py::reinterpret_steal<py::object>(PyObject_Vectorcall(
          target.ptr(), arguments + 2, 4 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
      break;
    case CallForm::Plain:
      result = py::reinterpret_steal<py::object>(PyObject_Vectorcall(
          target.ptr(), arguments + 2, 3 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
      break;
  }
  if (!result) throw py::error_already_set();
}

template <typename T>
class PythonSensor final : public Sensor<T>, public PythonCallback {
 public:
  PythonSensor(py::object target, bool complete, SimHandle& handle)
      : m_Form(callFormOf(target)),
        m_Complete(complete),
        m_Target(std::move(target)),
        m_Handle(handle) {}

  // A Python exception leaves as py::error_already_set, through dispatchMessages, which puts the
  // entry back, to the caller of dispatch_messages.
  void onSensorOutput(const EngineToClientMessage& envelope, const SensorOutput& output,
                      const T& typedOutput) override {
    py::gil_scoped_acquire gil;
    static PyObject* const kTypedField = internedName(typedFieldName<T>().c_str());
    const Owner entry = owner(envelope);
    const int index = indexInEnvelope(envelope, output);
    EnvelopeCache::Delivered delivered =
        m_Handle.envelopes.outputOf(m_Handle.sim, entry, index, m_Complete);
    if (!delivered.output) delivered.output = toPython(output);
    const py::object typed =
        py::reinterpret_steal<py::object>(PyObject_GetAttr(delivered.output.ptr(), kTypedField));
    if (!typed) throw py::error_already_set();
    const py::object array = payloadArray(typedOutput, entry);
    callSensor(m_Target.get(), m_Form, delivered.envelope, delivered.output, typed,
               array.is_none() ? py::handle() : py::handle(array));
  }

 private:
  // The proxy's share in `envelope`; the arrays point into it, so any other envelope would not do.
  Owner owner(const EngineToClientMessage& envelope) const {
    Owner retained = m_Handle.sim.retainDispatchedEnvelope();
    if (retained.get() != &envelope)
      throw std::logic_error("the proxy does not offer the envelope it delivers");
    return retained;
  }

  const CallForm m_Form;
  const bool m_Complete;
  PythonReference m_Target;
  SimHandle& m_Handle;
};

class PythonLoadingState final : public LoadingState {
 public:
  explicit PythonLoadingState(py::object target) : m_Target(std::move(target)) {}
  void onLoadingStateChanged(LoadingStateReport_stateType state) override {
    py::gil_scoped_acquire gil;
    py::module_::import("vantrel").attr("_deliver_loading_state")(m_Target.get(),
                                                                  static_cast<int>(state));
  }

 private:
  PythonReference m_Target;
};

// Registers a Python sensor through `registration`, which calls the proxy. The wrapper keeps the
// sensor from before the call, so that it is kept even when a signal raised after the proxy
// recorded it, and lets it go only when the proxy refused it.
template <typename T, typename Registration>
int registerWith(SimHandle& handle, py::object target, bool complete, Registration registration) {
  auto sensor = std::make_unique<PythonSensor<T>>(std::move(target), complete, handle);
  PythonSensor<T>& registered = *sensor;
  handle.sensors.push_back(std::move(sensor));
  const int result = interruptible(handle, [&] { return registration(registered); });
  if (result != VANTREL_ERR_OK) handle.sensors.pop_back();
  return result;
}

template <typename T>
int registerCar(SimHandle& handle, unsigned int carId, unsigned int sensorId, py::object target,
                bool complete) {
  return registerWith<T>(handle, std::move(target), complete, [&](PythonSensor<T>& sensor) {
    return handle.sim.registerSensor<T>(carId, sensorId, sensor);
  });
}

template <typename T>
int registerGlobal(SimHandle& handle, unsigned int /*carId*/, unsigned int sensorId,
                   py::object target, bool complete) {
  return registerWith<T>(handle, std::move(target), complete, [&](PythonSensor<T>& sensor) {
    return handle.sim.registerSensor<T>(sensorId, sensor);
  });
}

template <typename T>
constexpr auto registrationOf() {
  if constexpr (detail::SensorKind<T>::isGlobalSensor) {
    return registerGlobal<T>;
  } else {
    return registerCar<T>;
  }
}

struct SensorKindRow {
  const char* name;
  bool global;
  int (*registerSensor)(SimHandle&, unsigned int, unsigned int, py::object, bool);
};

#define VANTREL_PYTHON_SENSOR_KIND(Output, member, Case, Scope, Report, missing, namesId, label) \
  {#Output, detail::SensorKind<Output>::isGlobalSensor, registrationOf<Output>()},
const SensorKindRow kSensorKinds[] = {VANTREL_SENSOR_KINDS(VANTREL_PYTHON_SENSOR_KIND)};
#undef VANTREL_PYTHON_SENSOR_KIND

const SensorKindRow& sensorKind(const std::string& kind, bool global) {
  const auto row = std::find_if(std::begin(kSensorKinds), std::end(kSensorKinds),
                                [&](const SensorKindRow& r) { return kind == r.name; });
  if (row == std::end(kSensorKinds)) throw py::value_error("not a sensor kind: " + kind);
  if (row->global != global) {
    throw py::type_error(global ? kind + " is registered with a car id and a sensor id"
                                : kind + " is registered with a sensor id only");
  }
  return *row;
}

}  // namespace

EnvelopeCache::Delivered EnvelopeCache::outputOf(VantrelSim& sim, const Owner& entry, int index,
                                                 bool complete) {
  Decoded& decoded = m_Decoded[complete ? 1 : 0];
  const bool sameEntry =
      decoded.envelope && !decoded.entry.owner_before(entry) && !entry.owner_before(decoded.entry);
  if (!sameEntry) {
    if (!m_Decode) m_Decode = pythonClass(EngineToClientMessage::descriptor()).attr("FromString");
    if (complete) {
      decoded.envelope = m_Decode(encodedForPython(*entry));
    } else {
      const std::string& encoded = sim.dispatchedEnvelopeWithoutPayloads();
      decoded.envelope = m_Decode(py::bytes(encoded.data(), encoded.size()));
    }
    decoded.outputs = decoded.envelope.attr("registerReport").attr("sensorsOutput");
    decoded.entry = entry;
  }
  if (index < 0) return {decoded.envelope, py::object()};
  return {decoded.envelope, decoded.outputs[py::int_(index)]};
}

void EnvelopeCache::clear() {
  for (Decoded& decoded : m_Decoded) decoded = Decoded{};
}

int registerCarSensor(SimHandle& handle, const std::string& kind, unsigned int carId,
                      unsigned int sensorId, py::object sensor, bool complete) {
  return sensorKind(kind, false)
      .registerSensor(handle, carId, sensorId, std::move(sensor), complete);
}

int registerGlobalSensor(SimHandle& handle, const std::string& kind, unsigned int sensorId,
                         py::object sensor, bool complete) {
  return sensorKind(kind, true).registerSensor(handle, 0, sensorId, std::move(sensor), complete);
}

LoadingState* newLoadingState(py::object callback) {
  return new PythonLoadingState(std::move(callback));
}

void bindPayload(py::module_& module) {
  py::class_<Payload>(module, "Payload",
                      "The base of a sensor payload array: the bytes it views, kept valid and "
                      "unchanged for as long as the array or this object lives.")
      .def_readonly("address", &Payload::address)
      .def_readonly("size", &Payload::size);
}

}  // namespace Vantrel::Python

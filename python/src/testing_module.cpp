// _testing: the scriptable test engine for tests written in Python. Its thread calls Python
// responders with the GIL taken; every call from Python releases the GIL, since the engine's thread
// may be waiting for it while it holds the engine's lock.
#include <pybind11/chrono.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "Binding.h"
#include "Messages.h"
#include "TestEngine.h"
#include "VantrelSim.h"

namespace {

namespace py = pybind11;
using namespace Vantrel::Python;
using Vantrel::SDK::ClientToEngineMessage;
using Vantrel::SDK::EngineToClientMessage;
using Vantrel::Testing::ClientFrame;
using Vantrel::Testing::TestEngine;

// The engine joins its thread when destroyed; that thread may need the GIL to finish a responder.
// Without the GIL as every call into the engine (withoutGil, Binding.h: a daemon thread may be
// ended by the interpreter's end while in one).
struct ReleasingDelete {
  // Called through the unique_ptr holder when Python frees its TestEngine object; the delete
  // itself runs inside withoutGil.
  void operator()(TestEngine* engine) const {
    withoutGil([engine] { delete engine; });
  }
};

// Accepts any Python iterable and keeps its order; an empty one gives an empty vector, which the
// engine treats as answering nothing.
std::vector<EngineToClientMessage> engineMessages(py::handle messages) {
  std::vector<EngineToClientMessage> decoded;
  for (py::handle message : messages) {
    // Each message is default-constructed in place and then filled from its Python counterpart, so
    // no decoded message is copied.
    decoded.emplace_back();
    fromPython(message, decoded.back());
  }
  return decoded;
}

// The callable is held through a shared_ptr, so every copy of the returned Responder shares one
// PythonReference rather than each holding the callable itself.
TestEngine::Responder pythonResponder(py::object callable) {
  auto target = std::make_shared<PythonReference>(std::move(callable));
  return [target](const ClientToEngineMessage& message) {
    // Responders run on the engine's thread, which holds no GIL of its own; both the call and the
    // conversion of its answer need it.
    py::gil_scoped_acquire gil;
    try {
      // The responder's return value must be an iterable of EngineToClientMessage; it is decoded
      // while the GIL is still held.
      return engineMessages(target->get()(toPython(message)));
    } catch (py::error_already_set& error) {
      // Nobody on this thread could catch it: report it as unraisable and answer nothing.
      error.discard_as_unraisable("vantrel.testing.TestEngine responder");
      // An empty answer sends nothing back for this client frame.
      return std::vector<EngineToClientMessage>{};
    }
  };
}

// Gives Python an attribute object with raw, payload, decoded and message; message is None
// whenever decoded is false, so an undecoded frame's message is never converted.
py::object frameToPython(const ClientFrame& frame) {
  py::dict fields;
  // py::bytes copies the frame's bytes, so the Python object stays valid after the C++ frames
  // vector is gone.
  fields["raw"] = py::bytes(frame.raw);
  fields["payload"] = py::bytes(frame.payload);
  fields["decoded"] = frame.decoded;
  fields["message"] = frame.decoded ? toPython(frame.message) : py::none();
  return py::module_::import("types").attr("SimpleNamespace")(**fields);
}

// What a client reads of each kind of output in the frame loop: a payload's first byte, or one
// field of the others.
unsigned long touch(const Vantrel::SDK::RGBCameraOutput& camera) {
  // The byte goes through unsigned char first, so a byte 0xFF adds 255 rather than a sign-extended
  // value.
  return camera.pixels().empty() ? 0 : static_cast<unsigned char>(camera.pixels()[0]);
}
unsigned long touch(const Vantrel::SDK::LidarOutput& lidar) {
  return lidar.points().empty() ? 0 : static_cast<unsigned char>(lidar.points()[0]);
}
unsigned long touch(const Vantrel::SDK::GPSOutput& gps) {
  // The cast truncates the latitude, so 48.7 adds 48.
  return static_cast<unsigned long>(gps.lat());
}
unsigned long touch(const Vantrel::SDK::CarTelemetriesOutput& telemetry) {
  return static_cast<unsigned long>(telemetry.gas());
}
unsigned long touch(const Vantrel::SDK::ROIOutput& roi) {
  // Counts the entries of the repeated field rather than reading any of them.
  return static_cast<unsigned long>(roi.objectslist_size());
}
unsigned long touch(const Vantrel::SDK::DynamicObjectGroundTruthOutput& objects) {
  return static_cast<unsigned long>(objects.objects_size());
}

// A sensor that reads one value of each output it receives and adds it to checksum, giving every
// dispatched output a read that the frame loop pays for.
template <typename T>
class TouchingSensor : public Vantrel::SDK::Sensor<T> {
 public:
  void onSensorOutput(const EngineToClientMessage&, const Vantrel::SDK::SensorOutput&,
                      const T& output) override {
    checksum += touch(output);
  }
  // Unsigned arithmetic, so an overflowing sum wraps around.
  unsigned long checksum = 0;
};

// Registers a touching sensor of kind T under `sensorId` (of car 0, or global); the sensor is kept
// in `sensors`.
using Registered = std::vector<std::shared_ptr<void>>;
// registerSensor is handed a reference, so it is the shared_ptr in `sensors` that keeps the sensor
// object alive; it is stored even when registration returns a failure code.
template <typename T>
int registerTouching(Vantrel::SDK::VantrelSim& sim, unsigned int sensorId, Registered& sensors) {
  auto sensor = std::make_shared<TouchingSensor<T>>();
  sensors.push_back(sensor);
  // The kind's trait selects the overload at compile time: the global form takes only the sensor
  // id, the car form gets car 0.
  if constexpr (Vantrel::SDK::detail::SensorKind<T>::isGlobalSensor) {
    return sim.registerSensor(sensorId, *sensor);
  } else {
    return sim.registerSensor(0, sensorId, *sensor);
  }
}

// Pairs a kind name with the registerTouching instantiation for that output type.
struct LoopKind {
  const char* name;
  int (*registerSensor)(Vantrel::SDK::VantrelSim&, unsigned int, Registered&);
};

// The names are the output message type names; cxx_frame_loop receives them from Python as plain
// strings.
const LoopKind kLoopKinds[] = {
    {"RGBCameraOutput", registerTouching<Vantrel::SDK::RGBCameraOutput>},
    {"LidarOutput", registerTouching<Vantrel::SDK::LidarOutput>},
    {"GPSOutput", registerTouching<Vantrel::SDK::GPSOutput>},
    {"CarTelemetriesOutput", registerTouching<Vantrel::SDK::CarTelemetriesOutput>},
    {"ROIOutput", registerTouching<Vantrel::SDK::ROIOutput>},
    {"DynamicObjectGroundTruthOutput",
     registerTouching<Vantrel::SDK::DynamicObjectGroundTruthOutput>},
};

// A linear, case-sensitive search; an unknown name such as "GPS" throws std::invalid_argument,
// which pybind11 raises in Python as ValueError.
const LoopKind& loopKind(const std::string& name) {
  for (const LoopKind& kind : kLoopKinds) {
    if (name == kind.name) return kind;
  }
  throw std::invalid_argument("the frame loop has no sensor of kind " + name);
}

// The frame loop in C++ alone, the reference for the same loop driven from Python: registers a
// sensor for each (kind name, sensor id) of `sensors`, starts, then advances and dispatches
// `frames` times. Returns the seconds of the loop.
double cxxFrameLoop(const std::string& connection,
                    const std::vector<std::pair<std::string, unsigned int>>& sensors,
                    unsigned int frames) {
  Vantrel::SDK::VantrelSim sim;
  Registered registered;
  // Turns a nonzero result code into std::runtime_error, which pybind11 raises in Python as
  // RuntimeError, naming the operation and its code.
  const auto fail = [](const std::string& operation, int code) {
    throw std::runtime_error(operation + " failed with " + std::to_string(code));
  };
  // A result code of 0 is success; each setup step stops the loop at its first failure.
  if (int code = sim.connectToEngine(connection)) fail("connectToEngine", code);
  for (const auto& [kind, sensorId] : sensors) {
    if (int code = loopKind(kind).registerSensor(sim, sensorId, registered))
      fail("registerSensor " + kind, code);
  }
  // Nothing here calls start until every sensor is registered.
  if (int code = sim.start(Vantrel::SDK::Blocking)) fail("start", code);
  // Timing begins after start, so connecting, registering and starting are not counted.
  const auto begin = std::chrono::steady_clock::now();
  for (unsigned int frame = 0; frame < frames; ++frame) {
    // Each frame waits up to 10 seconds; dispatchMessages' result is not checked.
    if (int code = sim.advanceFramesAndBlockForMessages(10.0f))
      fail("advanceFramesAndBlockForMessages", code);
    sim.dispatchMessages();
  }
  // duration<double> with the default period counts seconds, so the result is a fractional number
  // of seconds.
  const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - begin;
  sim.disconnectFromEngine();
  return elapsed.count();
}

}  // namespace

PYBIND11_MODULE(_testing, module) {
  module.doc() = "The scriptable test engine; use vantrel.testing.";
  module.def(
      "cxx_frame_loop",
      [](const std::string& connection,
         const std::vector<std::pair<std::string, unsigned int>>& sensors, unsigned int frames) {
        // The whole loop runs without the GIL, so the engine's thread can take it to call a Python
        // responder.
        return withoutGil([&] { return cxxFrameLoop(connection, sensors, frames); });
      },
      py::arg("connection"), py::arg("sensors"), py::arg("frames"),
      "Seconds that the C++ frame loop takes for `frames` frames, with a sensor for each (kind "
      "name, sensor id) of `sensors` (the reference of bench_loop.py).");
  // The holder's deleter is ReleasingDelete, so freeing the Python object destroys the engine with
  // the GIL released.
  py::class_<TestEngine, std::unique_ptr<TestEngine, ReleasingDelete>>(module, "TestEngine")
      .def(py::init<>())
      .def_property_readonly("host", &TestEngine::host)
      .def_property_readonly("port", &TestEngine::port)
      .def("connection_string", &TestEngine::connectionString)
      .def(
          "send",
          [](TestEngine& engine, py::handle message) -> TestEngine& {
            // Decoding reads the Python message, so it happens before the GIL is released; only
            // the send runs without it.
            EngineToClientMessage decoded;
            fromPython(message, decoded);
            withoutGil([&] { engine.send(decoded); });
            // The engine is returned by reference under reference_internal so calls can be chained
            // in Python.
            return engine;
          },
          py::return_value_policy::reference_internal, py::arg("message"))
      .def(
          "send_together",
          [](TestEngine& engine, py::handle messages) -> TestEngine& {
            // The whole list is decoded under the GIL before the engine is touched.
            std::vector<EngineToClientMessage> decoded = engineMessages(messages);
            withoutGil([&] { engine.sendTogether(decoded); });
            return engine;
          },
          py::return_value_policy::reference_internal, py::arg("messages"))
      .def(
          "send_raw",
          [](TestEngine& engine, const py::bytes& bytes) -> TestEngine& {
            // The bytes are copied into a std::string while the GIL is held, because the Python
            // object may not be read once it is released.
            std::string raw = bytes;
            withoutGil([&] { engine.sendRaw(raw); });
            return engine;
          },
          py::return_value_policy::reference_internal, py::arg("bytes"))
      .def(
          "pause",
          [](TestEngine& engine, int milliseconds) -> TestEngine& {
            // The int is taken as milliseconds; the pause is made without the GIL, so Python
            // threads keep running during it.
            withoutGil([&] { engine.pause(std::chrono::milliseconds(milliseconds)); });
            return engine;
          },
          py::return_value_policy::reference_internal, py::arg("milliseconds"))
      .def(
          "await_frames",
          [](TestEngine& engine, size_t total) -> TestEngine& {
            withoutGil([&] { engine.awaitFrames(total); });
            return engine;
          },
          py::return_value_policy::reference_internal, py::arg("total"))
      .def(
          "close_connection",
          [](TestEngine& engine) -> TestEngine& {
            withoutGil([&] { engine.closeConnection(); });
            return engine;
          },
          py::return_value_policy::reference_internal)
      .def(
          "accept_next",
          [](TestEngine& engine) -> TestEngine& {
            withoutGil([&] { engine.acceptNext(); });
            return engine;
          },
          py::return_value_policy::reference_internal)
      .def(
          "respond_with",
          [](TestEngine& engine, py::object responder) {
            // Wrapping touches the Python callable, so it is done with the GIL held; the wrapped
            // responder is then moved in without it.
            TestEngine::Responder wrapped = pythonResponder(std::move(responder));
            withoutGil([&] { engine.respondWith(std::move(wrapped)); });
          },
          py::arg("responder"),
          "responder(ClientToEngineMessage) -> list of EngineToClientMessage, sent together; "
          "called on the engine's thread for every client frame.")
      .def(
          "acknowledge_commands",
          [](TestEngine& engine, int errorCode) {
            // error_code defaults to 0.
            withoutGil([&] { engine.acknowledgeCommands(errorCode); });
          },
          py::arg("error_code") = 0)
      .def("frames",
           [](TestEngine& engine) {
             // The frames are copied out without the GIL and converted to Python objects only
             // after it is taken again.
             const std::vector<ClientFrame> frames = withoutGil([&] { return engine.frames(); });
             py::list list;
             for (const ClientFrame& frame : frames) list.append(frameToPython(frame));
             return list;
           })
      .def("frame_count",
           [](TestEngine& engine) { return withoutGil([&] { return engine.frameCount(); }); })
      .def(
          "wait_for_frames",
          [](TestEngine& engine, size_t total, double seconds) {
            return withoutGil([&] {
              // The timeout in seconds is scaled to milliseconds and truncated: 5.0 gives 5000 ms
              // and 0.0015 gives 1 ms.
              return engine.waitForFrames(
                  total, std::chrono::milliseconds(static_cast<long>(seconds * 1000)));
            });
          },
          py::arg("total"), py::arg("timeout") = 5.0)
      .def(
          "wait_for_script",
          [](TestEngine& engine, double seconds) {
            return withoutGil([&] {
              // The same truncating conversion as wait_for_frames, with the same 5-second default.
              return engine.waitForScript(
                  std::chrono::milliseconds(static_cast<long>(seconds * 1000)));
            });
          },
          py::arg("timeout") = 5.0)
      .def("client_connected",
           [](TestEngine& engine) { return withoutGil([&] { return engine.clientConnected(); }); });
}

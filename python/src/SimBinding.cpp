// vantrel.Sim: every public operation of VantrelSim in Python's style. Out-parameters become
// return values, failure codes become vantrel.VantrelError, and the GIL is released while the
// proxy works, so that other Python threads (a test engine's responder among them) run meanwhile;
// the objects that call back into Python take the GIL again for the call. The proxy's waits check
// for signals between their slices, so that Ctrl-C raises KeyboardInterrupt promptly.
#include <google/protobuf/message.h>
#include <pybind11/stl.h>

#include <type_traits>
#include <utility>
#include <vector>

#include "Binding.h"
#include "Messages.h"
#include "VantrelDefaults.h"

namespace Vantrel::Python {

namespace {

using namespace Vantrel::SDK;

// Runs an operation that returns a result code and raises for a failure.
template <typename Operation>
void checked(SimHandle& handle, const char* name, Operation&& operation) {
  raiseOnFailure(interruptible(handle, std::forward<Operation>(operation)), name);
}

template <typename T>
py::list toPythonList(const std::vector<T>& messages) {
  py::list list;
  for (const T& message : messages) list.append(toPython(message));
  return list;
}

std::string kindName(py::handle kind) {
  if (py::isinstance<py::str>(kind)) return kind.cast<std::string>();
  if (py::hasattr(kind, "DESCRIPTOR"))
    return kind.attr("DESCRIPTOR").attr("name").cast<std::string>();
  throw py::type_error(
      "a sensor kind is an output message class, such as vantrel.GPSOutput, or its name");
}

bool isRunning(SimHandle& handle) {
  bool running = false;
  handle.sim.isRunning(running);
  return running;
}

// setSensorParam takes over the parameters unless it refuses because the simulation runs.
template <typename T>
int setCarSensorParam(SimHandle& handle, unsigned int carId, unsigned int sensorId,
                      py::handle parameters) {
  std::unique_ptr<T> owned = newFromPython<T>(parameters);
  const bool refused = isRunning(handle);
  // Taken over inside, so that a signal raised afterwards cannot free what the proxy owns.
  return interruptible(handle, [&] {
    const int result = handle.sim.setSensorParam<T>(carId, sensorId, owned.get());
    if (!refused) static_cast<void>(owned.release());
    return result;
  });
}

int setSensorParam(SimHandle& handle, unsigned int carId, unsigned int sensorId,
                   py::handle parameters) {
  if (py::isinstance(parameters, pythonClass(RGBCameraModifiable::descriptor()))) {
    return setCarSensorParam<RGBCameraModifiable>(handle, carId, sensorId, parameters);
  }
  if (py::isinstance(parameters, pythonClass(LidarModifiable::descriptor()))) {
    return setCarSensorParam<LidarModifiable>(handle, carId, sensorId, parameters);
  }
  throw py::type_error(
      "set_sensor_param(car_id, sensor_id, parameters) takes a "
      "vantrel.RGBCameraModifiable or a vantrel.LidarModifiable");
}

int setGlobalSensorParam(SimHandle& handle, unsigned int sensorId, py::handle parameters) {
  std::unique_ptr<DOGTModifiable> owned = newFromPython<DOGTModifiable>(parameters);
  const bool refused = isRunning(handle);
  return interruptible(handle, [&] {
    const int result = handle.sim.setSensorParam(sensorId, owned.get());
    if (!refused) static_cast<void>(owned.release());
    return result;
  });
}

// carControlCmd takes over the command only when it goes on to send it: not while the simulation
// is not running, nor when it refuses an acceleration.
int carControlCmd(SimHandle& handle, py::handle command) {
  std::unique_ptr<CarCommand> owned = newFromPython<CarCommand>(command);
  const bool running = isRunning(handle);
  return interruptible(handle, [&] {
    const int result = handle.sim.carControlCmd(owned.get());
    if (running && result != VANTREL_ERR_NOT_IMPLEMENTED) static_cast<void>(owned.release());
    return result;
  });
}

}  // namespace

SimHandle::SimHandle() {
  sim.setInterruptCheck([this] { return interrupted(); });
  // The Python envelopes are decoded from these bytes, so that no payload is copied for them.
  sim.keepEncodedSensorData(true);
}

namespace {
// The thread on which Python runs signal handlers; set when the module is imported.
unsigned long pythonMainThread = 0;
}  // namespace

// Signal handlers run on the main thread only, so on another one this never reports a signal and
// never touches Python: a daemon thread waiting in the proxy may still be here after the
// interpreter has finished, when taking the GIL would touch freed interpreter state.
bool SimHandle::interrupted() {
  if (pendingInterrupt) return true;
  if (PyThread_get_thread_ident() != pythonMainThread) return false;
  py::gil_scoped_acquire gil;
  if (PyErr_CheckSignals() == 0) return false;
  pendingInterrupt = std::make_unique<py::error_already_set>();
  return true;
}

void SimHandle::raisePendingInterrupt() {
  if (!pendingInterrupt) return;
  const std::unique_ptr<py::error_already_set> raised = std::move(pendingInterrupt);
  throw py::error_already_set(*raised);
}

void raiseOnFailure(int code, const char* operation) {
  if (code == VANTREL_ERR_OK) return;
  // Plain references, given back by hand: a daemon thread that the interpreter's end stops inside
  // one of these calls unwinds without the GIL, and then nothing of Python's may be released.
  PyObject* const package = PyImport_ImportModule("vantrel");
  PyObject* const errorClass =
      package == nullptr ? nullptr : PyObject_GetAttrString(package, "VantrelError");
  PyObject* const error =
      errorClass == nullptr ? nullptr : PyObject_CallFunction(errorClass, "is", code, operation);
  if (error != nullptr) PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error)), error);
  Py_XDECREF(error);
  Py_XDECREF(errorClass);
  Py_XDECREF(package);
  throw py::error_already_set();
}

namespace {

using SimClass = py::class_<SimHandle>;

// A query's answer as Python sees it: messages as Python messages, lists of them as lists, strings,
// counts and flags as they are.
template <typename Value>
auto forPython(const Value& value) {
  if constexpr (std::is_base_of_v<google::protobuf::Message, Value>) {
    return toPython(value);
  } else {
    return value;
  }
}

template <typename T>
py::list forPython(const std::vector<T>& messages) {
  return toPythonList(messages);
}

// An operation that only returns a result code, as a method that raises for a failure. The
// arguments are the operation's own; `extra` names them for Python and documents the method.
template <typename... Arguments, typename... Extra>
void defineCommand(SimClass& sim, const char* name, int (VantrelSim::*operation)(Arguments...),
                   const Extra&... extra) {
  sim.def(
      name,
      [name, operation](SimHandle& h, Arguments... arguments) {
        checked(h, name, [&] { return (h.sim.*operation)(arguments...); });
      },
      extra...);
}

// A query that fills in its one parameter, as a method that returns what it filled in and raises
// for a failure.
template <typename Value>
void defineQuery(SimClass& sim, const char* name, int (VantrelSim::*query)(Value&)) {
  sim.def(name, [name, query](SimHandle& h) {
    Value value{};
    checked(h, name, [&] { return (h.sim.*query)(value); });
    return forPython(value);
  });
}

// The same for a query of one item out of several, by its index.
template <typename Value>
void defineQuery(SimClass& sim, const char* name,
                 int (VantrelSim::*query)(unsigned int index, Value&)) {
  sim.def(
      name,
      [name, query](SimHandle& h, unsigned int index) {
        Value value;
        checked(h, name, [&] { return (h.sim.*query)(index, value); });
        return forPython(value);
      },
      py::arg("index"));
}

void bindConnection(SimClass& sim) {
  sim.def(
         "connect_to_engine",
         [](SimHandle& h, const py::object& connection) {
           if (connection.is_none()) {
             checked(h, "connect_to_engine", [&] { return h.sim.connectToEngine(); });
           } else {
             const std::string text = connection.cast<std::string>();
             checked(h, "connect_to_engine", [&] { return h.sim.connectToEngine(text); });
           }
         },
         py::arg("connection") = py::none(),
         "Connects to \"host port\" (default \"" VANTREL_DEFAULT_ENGINE_CONNECTION
         "\"); sends nothing.")
      .def(
          "set_version_command",
          [](SimHandle& h, py::handle version) {
            VersionCommand* owned = newFromPython<VersionCommand>(version).release();
            checked(h, "set_version_command", [&] { return h.sim.setVersionCommand(owned); });
          },
          py::arg("version"))
      .def("get_sdk_version", [](SimHandle& h) { return h.sim.getSDKVersion(); })
      .def("get_id", [](SimHandle& h) { return h.sim.getId(); })
      .def("last_error", [](SimHandle& h) { return h.sim.lastError(); })
      .def(
          "check_message_error",
          [](SimHandle& h, py::handle message) {
            std::unique_ptr<EngineToClientMessage> decoded =
                newFromPython<EngineToClientMessage>(message);
            return h.sim.checkMessageError(*decoded);
          },
          py::arg("message"), "The acknowledgement's code (recorded as the last error), else 0.");
  defineCommand(sim, "disconnect_from_engine", &VantrelSim::disconnectFromEngine);
  defineQuery(sim, "ge_studio_version", &VantrelSim::geStudioVersion);
}

void bindRecording(SimClass& sim) {
  defineCommand(sim, "start_recording", &VantrelSim::startRecording, py::arg("path"),
                "Records every frame received and sent from now on to the MCAP file `path`.");
  defineCommand(sim, "stop_recording", &VantrelSim::stopRecording,
                "Completes and closes the recording; raises when it could not be written.");
  defineCommand(sim, "flush_recording", &VantrelSim::flushRecording,
                "Waits until every frame handed to the recording so far is written to the file; "
                "raises when a write failed.");
  sim.def("is_recording", [](SimHandle& h) { return h.sim.isRecording(); });
}

void bindSimulationControl(SimClass& sim) {
  sim.def(
         "start",
         [](SimHandle& h, int method) {
           checked(h, "start", [&] { return h.sim.start(static_cast<runMethod>(method)); });
         },
         py::arg("method"))
      .def("is_running", [](SimHandle& h) { return isRunning(h); })
      .def(
          "register_loading_state_callback",
          [](SimHandle& h, py::object callback) {
            LoadingState* registered = newLoadingState(std::move(callback));
            if (h.loadingState != nullptr) h.replacedLoadingStates.emplace_back(h.loadingState);
            h.loadingState = registered;
            h.sim.registerLoadingStateCallback(*registered);
          },
          py::arg("callback"))
      .def(
          "set_configuration",
          [](SimHandle& h, py::handle configuration) {
            ConfigurationCommand* owned =
                newFromPython<ConfigurationCommand>(configuration).release();
            checked(h, "set_configuration", [&] { return h.sim.setConfiguration(owned); });
          },
          py::arg("configuration"))
      .def("get_curr_frame",
           [](SimHandle& h) {
             unsigned int frame = 0;
             h.sim.getCurrFrame(frame);
             return frame;
           })
      .def("get_curr_simulation_time", [](SimHandle& h) {
        float time = 0;
        h.sim.getCurrSimulationTime(time);
        return time;
      });
  defineCommand(sim, "stop", &VantrelSim::stop, py::arg("reason_id") = 0,
                py::arg("reason_text") = "");
  defineQuery(sim, "is_loading_scene", &VantrelSim::isLoadingScene);
  defineCommand(sim, "log", &VantrelSim::log, py::arg("level"), py::arg("text"));
  defineCommand(sim, "advance_frames", &VantrelSim::advanceFramesAndBlockForMessages,
                py::arg("timeout"));
}

void bindQueries(SimClass& sim) {
  defineQuery(sim, "get_engine_version", &VantrelSim::getEngineVersion);
  defineQuery(sim, "get_terrain", &VantrelSim::getTerrain);
  defineQuery(sim, "get_number_of_cars", &VantrelSim::getNumberOfCars);
  defineQuery(sim, "get_car_info", &VantrelSim::getCarInfo);
  defineQuery(sim, "get_cars_info", &VantrelSim::getCarsInfo);
  defineQuery(sim, "get_moving_object_info", &VantrelSim::getMovingObjectInfo);
  defineQuery(sim, "get_number_sensors", &VantrelSim::getNumberSensors);
  defineQuery(sim, "get_sensor_info", &VantrelSim::getSensorInfo);
  defineQuery(sim, "get_global_sensors", &VantrelSim::getGlobalSensors);
  defineQuery(sim, "get_sensors_info", &VantrelSim::getSensorsInfo);
}

// Car commands return normally while the simulation does not run, as in C++.
void bindCarCommands(SimClass& sim) {
  sim.def(
         "car_control_cmd",
         [](SimHandle& h, py::handle command) {
           raiseOnFailure(carControlCmd(h, command), "car_control_cmd");
         },
         py::arg("command"))
      .def(
          "inner_send_car_command",
          [](SimHandle& h, py::handle command) {
            CarCommand* owned = newFromPython<CarCommand>(command).release();
            checked(h, "inner_send_car_command", [&] { return h.sim.innerSendCarCommand(owned); });
          },
          py::arg("command"));
  const std::pair<const char*, int (VantrelSim::*)(unsigned int, float)> valueCommands[] = {
      {"send_car_control_gas_cmd", &VantrelSim::sendCarControlGasCmd},
      {"send_car_control_steering_cmd", &VantrelSim::sendCarControlSteeringCmd},
      {"send_car_control_brakes_cmd", &VantrelSim::sendCarControlBrakesCmd},
      {"send_car_control_acceleration_cmd", &VantrelSim::sendCarControlAccelerationCmd},
  };
  for (const auto& [name, command] : valueCommands) {
    defineCommand(sim, name, command, py::arg("car_id"), py::arg("value"));
  }
  defineCommand(sim, "send_ai_drive_car_cmd", &VantrelSim::sendAiDriveCarCmd, py::arg("car_id"));
}

void bindSensors(SimClass& sim) {
  sim.def(
         "register_sensor",
         [](SimHandle& h, py::handle kind, unsigned int carId, unsigned int sensorId,
            py::object sensor, bool completeMessages) {
           raiseOnFailure(registerCarSensor(h, kindName(kind), carId, sensorId, std::move(sensor),
                                            completeMessages),
                          "register_sensor");
         },
         py::arg("kind"), py::arg("car_id"), py::arg("sensor_id"), py::arg("sensor"), py::kw_only(),
         py::arg("complete_messages") = false)
      .def(
          "register_sensor",
          [](SimHandle& h, py::handle kind, unsigned int sensorId, py::object sensor,
             bool completeMessages) {
            raiseOnFailure(registerGlobalSensor(h, kindName(kind), sensorId, std::move(sensor),
                                                completeMessages),
                           "register_sensor");
          },
          py::arg("kind"), py::arg("sensor_id"), py::arg("sensor"), py::kw_only(),
          py::arg("complete_messages") = false)
      .def("dispatch_messages",
           [](SimHandle& h) {
             h.envelopes.clear();
             try {
               checked(h, "dispatch_messages",
                       [&] { return static_cast<int>(h.sim.dispatchMessages()); });
             } catch (abi::__forced_unwind&) {
               // The interpreter's end stops this thread: without the GIL, nothing of Python's
               // may be released.
               throw;
             } catch (...) {
               h.envelopes.clear();
               throw;
             }
             h.envelopes.clear();
           })
      .def(
          "set_sensor_param",
          [](SimHandle& h, unsigned int carId, unsigned int sensorId, py::handle parameters) {
            raiseOnFailure(setSensorParam(h, carId, sensorId, parameters), "set_sensor_param");
          },
          py::arg("car_id"), py::arg("sensor_id"), py::arg("parameters"))
      .def(
          "set_sensor_param",
          [](SimHandle& h, unsigned int sensorId, py::handle parameters) {
            raiseOnFailure(setGlobalSensorParam(h, sensorId, parameters), "set_sensor_param");
          },
          py::arg("sensor_id"), py::arg("parameters"));
  defineCommand(sim, "send_register_sensor", &VantrelSim::sendRegisterSensor, py::arg("car_id"),
                py::arg("sensor_id"));
  defineCommand(sim, "send_register_global_sensor", &VantrelSim::sendRegisterGlobalSensor,
                py::arg("sensor_id"));
}

void bindMessageExchange(SimClass& sim) {
  sim.def(
         "send_message",
         [](SimHandle& h, py::handle message) {
           std::unique_ptr<ClientToEngineMessage> decoded =
               newFromPython<ClientToEngineMessage>(message);
           checked(h, "send_message", [&] { return h.sim.sendMessage(*decoded); });
         },
         py::arg("message"))
      .def(
          "receive_message_cb",
          [](SimHandle& h, const py::bytes& payload) {
            std::string bytes = payload;
            VantrelErr status = VANTREL_ERR_OK;
            interruptible(h, [&] {
              h.sim.receiveMessageCB(reinterpret_cast<unsigned char*>(&bytes[0]),
                                     static_cast<long>(bytes.size()), status);
              return 0;
            });
            raiseOnFailure(status, "receive_message_cb");
          },
          py::arg("payload"), "Decodes one wire frame's payload and files the message.");
  defineCommand(sim, "wait_for_error_message", &VantrelSim::waitForErrorMessage,
                py::arg("timeout"));
  defineCommand(sim, "wait_for_query_message", &VantrelSim::waitForQueryMessage,
                py::arg("timeout"));
}

}  // namespace

void bindSim(py::module_& module) {
  pythonMainThread =
      py::module_::import("threading").attr("main_thread")().attr("ident").cast<unsigned long>();
  SimClass sim(module, "Sim", "One simulation proxy: one connection to one engine.");
  sim.def(py::init<>());
  bindConnection(sim);
  bindRecording(sim);
  bindSimulationControl(sim);
  bindQueries(sim);
  bindCarCommands(sim);
  bindSensors(sim);
  bindMessageExchange(sim);
  bindLiveView(module, sim);
}

}  // namespace Vantrel::Python

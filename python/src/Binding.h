// The pieces of the _vantrel module: the proxy's wrapper, the sensor and loading-state objects that
// call into Python, and the translation of failure codes into exceptions.
#ifndef VANTREL_PYTHON_BINDING_H
#define VANTREL_PYTHON_BINDING_H

#include <cxxabi.h>
#include <pybind11/pybind11.h>

#include <memory>
#include <string>
#include <vector>

#include "VantrelSim.h"

namespace Vantrel::Python {

namespace py = pybind11;

// Something the proxy points to that calls into Python; kept alive by the wrapper below.
class PythonCallback {
 public:
  virtual ~PythonCallback() = default;
};

// The Python envelopes of the entry being dispatched, decoded once for all the outputs of the entry
// that go to Python objects: one without payloads (the payloads reach Python as arrays), and one
// complete, for the objects registered with complete_messages. An entry is told from any other by
// the proxy's share in it; the wrapper empties the cache before and after every dispatch.
class EnvelopeCache {
 public:
  struct Delivered {
    py::object envelope;
    py::object output;
  };
  // The Python envelope of the entry being dispatched (`entry`, the proxy's share in it) and its
  // output at `index` in the sensor data.
  Delivered outputOf(Vantrel::SDK::VantrelSim& sim,
                     const std::shared_ptr<const Vantrel::SDK::EngineToClientMessage>& entry,
                     int index, bool complete);
  void clear();

 private:
  struct Decoded {
    std::weak_ptr<const Vantrel::SDK::EngineToClientMessage> entry;
    py::object envelope;
    py::object outputs;  // envelope.registerReport.sensorsOutput
  };
  Decoded m_Decoded[2];  // without payloads, complete
  py::object m_Decode;   // EngineToClientMessage.FromString
};

// One proxy with the Python objects registered with it. The proxy keeps only the addresses of the
// sensor objects, so the wrapper keeps each one until it is destroyed itself, including those
// replaced by a later registration (one may be running when it is replaced).
struct SimHandle {
  SimHandle();

  // True once a signal handler raised (Ctrl-C: KeyboardInterrupt) during the running operation;
  // the proxy then ends its wait. Called by the proxy between the slices of its waits.
  bool interrupted();
  // Raises what a signal handler raised during the operation that just returned, if anything.
  void raisePendingInterrupt();

  Vantrel::SDK::VantrelSim sim;
  std::unique_ptr<py::error_already_set> pendingInterrupt;
  EnvelopeCache envelopes;
  std::vector<std::unique_ptr<PythonCallback>> sensors;
  // The proxy deletes the loading-state object registered last; those it replaced are the
  // wrapper's, kept like the sensors (one may be running when it is replaced).
  Vantrel::SDK::LoadingState* loadingState = nullptr;
  std::vector<std::unique_ptr<Vantrel::SDK::LoadingState>> replacedLoadingStates;
};

// Runs `operation` on the proxy without the GIL, so that other Python threads run meanwhile, and
// returns its result; a signal that cut one of its waits short is raised instead.
template <typename Operation>
auto interruptible(SimHandle& handle, Operation&& operation) {
  handle.pendingInterrupt.reset();
  // Released and taken back by hand: taking the GIL back ends a daemon thread once the interpreter
  // is finishing, and that thread's unwinding would abort the process in a destructor.
  PyThreadState* const thread = PyEval_SaveThread();
  decltype(operation()) result;
  try {
    result = operation();
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (...) {
    PyEval_RestoreThread(thread);
    throw;
  }
  PyEval_RestoreThread(thread);
  handle.raisePendingInterrupt();
  return result;
}

// Raises vantrel.VantrelError for any code but 0.
void raiseOnFailure(int code, const char* operation);

// Registers `sensor` for the output kind named `kind` ("GPSOutput", ...); returns the proxy's code.
// With `complete`, the sensor is handed complete messages, payloads included.
int registerCarSensor(SimHandle& handle, const std::string& kind, unsigned int carId,
                      unsigned int sensorId, py::object sensor, bool complete);
int registerGlobalSensor(SimHandle& handle, const std::string& kind, unsigned int sensorId,
                         py::object sensor, bool complete);
// A loading-state object that calls `callback`, for the proxy to point to.
Vantrel::SDK::LoadingState* newLoadingState(py::object callback);

// Sends the library's diagnostics to Python's logging (logger "vantrel.<tag>") until exit.
void routeDiagnosticsToLogging();

void bindSim(py::module_& module);
// Sim.start_live_view and the LiveView class.
void bindLiveView(py::module_& module, py::class_<SimHandle>& sim);
void bindPayload(py::module_& module);

}  // namespace Vantrel::Python

#endif

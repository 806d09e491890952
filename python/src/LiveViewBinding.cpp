// vantrel.Sim.start_live_view and the LiveView it returns: the session served live to robotics
// viewers (live/LiveView.h). The live view works on the proxy's thread inside its blocking calls
// and on a server thread of its own; neither runs Python, so the GIL is not involved.
#include <pybind11/stl.h>

#include <chrono>
#include <memory>
#include <string>

#include "Binding.h"
#include "LiveView.h"

namespace Vantrel::Python {

namespace {

// The live view and the proxy it taps: the proxy's wrapper is kept alive by the Python object
// (keep_alive), and the live view is stopped before either goes.
struct LiveViewHandle {
  std::unique_ptr<LiveView> live;

  // Stopping waits for the server's thread, which may be waiting for the GIL to log a diagnostic:
  // the GIL is let go meanwhile, also when Python collects the object.
  void stop() {
    if (!live) return;
    const py::gil_scoped_release released;
    live.reset();
  }
  ~LiveViewHandle() {
    if (!live) return;
    PyThreadState* const state = PyEval_SaveThread();
    live.reset();
    PyEval_RestoreThread(state);
  }
};

// A day: longer than any viewer is worth waiting for.
constexpr double kLongestSendTimeout = 86400;

}  // namespace

void bindLiveView(py::module_& module, py::class_<SimHandle>& sim) {
  py::class_<LiveViewHandle>(module, "LiveView",
                             "A session served live to robotics viewers; see Sim.start_live_view.")
      .def_property_readonly(
          "url", [](const LiveViewHandle& h) { return h.live ? h.live->url() : std::string(); },
          "What a viewer opens, ws://ADDRESS:PORT; empty once stopped.")
      .def_property_readonly(
          "port", [](const LiveViewHandle& h) { return h.live ? h.live->port() : uint16_t{0}; })
      .def_property_readonly("serving",
                             [](const LiveViewHandle& h) { return h.live && h.live->serving(); })
      .def("stop", &LiveViewHandle::stop,
           "Tells viewers that the session ended, closes them (waiting at most a second) and "
           "stops serving. Idempotent.")
      .def(
          "__enter__", [](LiveViewHandle& h) -> LiveViewHandle& { return h; },
          py::return_value_policy::reference_internal)
      .def("__exit__", [](LiveViewHandle& h, const py::args&) { h.stop(); });
  sim.def(
      "start_live_view",
      [](SimHandle& handle, uint16_t port, const std::string& address, double maxMessagesPerSecond,
         std::size_t maxViewers, double viewerSendTimeout) {
        // Checked here, where a float of seconds becomes milliseconds: NaN, a negative count or one
        // beyond the type would close every viewer at once or overflow.
        if (!(viewerSendTimeout > 0 && viewerSendTimeout <= kLongestSendTimeout)) {
          throw py::value_error(
              "viewer_send_timeout must be more than 0 and at most 86400 seconds");
        }
        LiveViewOptions options;
        options.port = port;
        options.address = address;
        options.maxMessagesPerSecond = maxMessagesPerSecond;
        options.maxViewers = maxViewers;
        options.viewerSendTimeout = std::chrono::milliseconds(
            static_cast<std::chrono::milliseconds::rep>(viewerSendTimeout * 1000));
        auto handleOut = std::make_unique<LiveViewHandle>();
        handleOut->live = std::make_unique<LiveView>(handle.sim, options);
        raiseOnFailure(handleOut->live->result(), "start_live_view");
        return handleOut;
      },
      py::arg("port") = 8765, py::arg("address") = "127.0.0.1",
      py::arg("max_messages_per_second") = 30.0, py::arg("max_viewers") = 8,
      py::arg("viewer_send_timeout") = 5.0, py::keep_alive<0, 1>(),
      "Serves the session live over the Foxglove WebSocket protocol on ws://ADDRESS:PORT (port 0: "
      "a free one, see LiveView.port) until the LiveView is stopped; a viewer whose send does not "
      "complete within viewer_send_timeout seconds is closed. Raises when it cannot listen.");
}

}  // namespace Vantrel::Python

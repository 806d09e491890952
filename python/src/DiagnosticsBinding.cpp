// The library's diagnostics as records of Python's logging, from the import of the module until
// the interpreter exits.
#include <algorithm>
#include <exception>
#include <iterator>
#include <string>

#include "Binding.h"
#include "VantrelDiagnostics.h"

namespace Vantrel::Python {

namespace {

using Vantrel::SDK::DiagnosticLevel;

struct LevelRow {
  DiagnosticLevel level;
  int loggingLevel;  // logging.ERROR, logging.WARNING, logging.INFO
};

const LevelRow kLevels[] = {
    {DiagnosticLevel::Error, 40},
    {DiagnosticLevel::Warning, 30},
    {DiagnosticLevel::Notice, 20},
};

int loggingLevel(DiagnosticLevel level) {
  const auto row = std::find_if(std::begin(kLevels), std::end(kLevels),
                                [level](const LevelRow& r) { return r.level == level; });
  return row == std::end(kLevels) ? 40 : row->loggingLevel;
}

// Called on the thread of the proxy that writes, with or without the GIL. The texts may carry an
// engine's or the system's bytes, which need not be UTF-8.
void logDiagnostic(DiagnosticLevel level, const char* tag, const std::string& text) {
  if (!Py_IsInitialized()) return;
  // The interpreter's own way of taking the GIL: once the interpreter is finishing, it ends a
  // daemon thread here, before anything of Python's is touched.
  const PyGILState_STATE state = PyGILState_Ensure();
  try {
    const py::object message = py::reinterpret_steal<py::object>(PyUnicode_DecodeUTF8(
        text.data(), static_cast<py::ssize_t>(text.size()), "backslashreplace"));
    if (!message) throw py::error_already_set();
    py::module_::import("logging")
        .attr("getLogger")(std::string("vantrel.") + tag)
        .attr("log")(loggingLevel(level), message);
  } catch (py::error_already_set& error) {
    error.discard_as_unraisable("vantrel diagnostic to logging");
  } catch (const std::exception&) {
    // A diagnostic that cannot be logged is dropped; the GIL must go back all the same.
  }
  PyGILState_Release(state);
}

}  // namespace

void routeDiagnosticsToLogging() {
  Vantrel::SDK::setDiagnosticSink(logDiagnostic);
  // Proxies on threads that outlive the interpreter write to the standard streams again.
  py::module_::import("atexit").attr("register")(
      py::cpp_function([] { Vantrel::SDK::setDiagnosticSink({}); }));
}

}  // namespace Vantrel::Python

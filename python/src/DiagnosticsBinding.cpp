// The library's diagnostics as records of Python's logging, from the import of the module until
// the interpreter exits.
#include <algorithm>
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

// `logging.getLogger("vantrel." + tag).log(level, text)`; false with a Python error set when a
// step failed. Plain references, given back by hand on the way out: a daemon thread that the
// interpreter's end stops inside one of these calls unwinds without the GIL, and then nothing of
// Python's may be released (a reference left behind at exit costs nothing).
bool logToPython(int level, const char* tag, const std::string& text) {
  PyObject* const message =
      PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "backslashreplace");
  // Each step only after the one before it went through, so that none runs with an error set.
  PyObject* const name = message == nullptr ? nullptr : PyUnicode_FromFormat("vantrel.%s", tag);
  PyObject* const logging = name == nullptr ? nullptr : PyImport_ImportModule("logging");
  PyObject* const logger =
      logging == nullptr ? nullptr : PyObject_CallMethod(logging, "getLogger", "O", name);
  PyObject* const logged =
      logger == nullptr ? nullptr : PyObject_CallMethod(logger, "log", "iO", level, message);
  const bool done = logged != nullptr;
  Py_XDECREF(logged);
  Py_XDECREF(logger);
  Py_XDECREF(logging);
  Py_XDECREF(name);
  Py_XDECREF(message);
  return done;
}

// A diagnostic that cannot be logged is dropped, and why reported as an unraisable exception.
void dropUnraisable() {
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  PyObject* const context = PyUnicode_FromString("vantrel diagnostic to logging");
  PyErr_Restore(type, value, traceback);
  PyErr_WriteUnraisable(context);
  Py_XDECREF(context);
}

// Called on the thread of the proxy that writes, with or without the GIL. The texts may carry an
// engine's or the system's bytes, which need not be UTF-8.
void logDiagnostic(DiagnosticLevel level, const char* tag, const std::string& text) {
  if (!Py_IsInitialized()) return;
  // The interpreter's own way of taking the GIL: once the interpreter is finishing, it ends a
  // daemon thread here, before anything of Python's is touched.
  const PyGILState_STATE state = PyGILState_Ensure();
  if (!logToPython(loggingLevel(level), tag, text)) dropUnraisable();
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

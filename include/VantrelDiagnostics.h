// Where the library's diagnostics go. Besides its result codes the library writes short texts:
// failures and refusals, warnings about values it passes on or data it drops, and two notices.
// Without a sink they go where they always went: to standard error, except the notice that the
// engine ended the simulation, which goes to standard output; each is followed by a line end,
// except "invalid connection string" and the warnings about drive values, which share a line.
// A program that wants them elsewhere (a log, a test's record, nowhere) installs a sink.
#ifndef VANTREL_DIAGNOSTICS_H
#define VANTREL_DIAGNOSTICS_H

#include <functional>
#include <string>

#include "VantrelExport.h"

namespace Vantrel {
namespace SDK {

enum class DiagnosticLevel {
  Error,    ///< the operation failed or refused, or received data were lost
  Warning,  ///< the library went on, but passed on a doubtful value or dropped an output
  Notice,   ///< for information: the versions being sent, the end of the simulation
};

/// Receives one diagnostic: its level; a short tag naming the layer or kind of operation that wrote
/// it ("framing", "connection", "version", "query", "receive", "acknowledgement", "frame-loop",
/// "car-command", "sensor-parameters", "dispatch", "recording", and "live-view" for the live view,
/// whose server writes from its own thread); and the text, without a line end.
/// It is called on the thread of the operation that wrote the text, so from several threads at
/// once when proxies run on several; it must not call back into the proxy that is writing. An
/// exception it throws is caught and dropped.
using DiagnosticSink =
    std::function<void(DiagnosticLevel level, const char* tag, const std::string& text)>;

/// Installs `sink` for the whole process, in place of the one installed before; an empty sink
/// restores the standard streams. Safe while proxies write on other threads: each diagnostic goes
/// whole either to the sink installed before or to the new one, and a sink is kept alive until
/// the calls into it have returned.
VANTREL_API void setDiagnosticSink(DiagnosticSink sink);

/// Writes one diagnostic of a library built beside this one (the live view, tag "live-view") the
/// way the library writes its own: to the installed sink, or else to standard error followed by a
/// line end. `text` has no line end.
VANTREL_API void writeDiagnostic(DiagnosticLevel level, const char* tag, const std::string& text);

}  // namespace SDK
}  // namespace Vantrel

#endif

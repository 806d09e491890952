// The one way out for the library's texts: the installed sink, or the standard streams.
#include "Diagnostics.h"

#include <cxxabi.h>

#include <iostream>
#include <memory>
#include <mutex>
#include <utility>

namespace Vantrel {
namespace SDK {

namespace {

// Null while no sink is installed. Each write takes its own reference under the mutex and calls
// the sink outside it, so that a slow sink holds up no other thread's installation and a sink
// replaced meanwhile lives until its last call returns.
std::mutex sinkMutex;
std::shared_ptr<const DiagnosticSink> installedSink;

std::shared_ptr<const DiagnosticSink> currentSink() {
  const std::lock_guard<std::mutex> lock(sinkMutex);
  return installedSink;
}

// One insertion and a flush, so that the line goes out whole, as std::endl or std::flush did.
void writeToStream(const Diagnostics::Diagnostic& diagnostic, std::string text) {
  std::ostream& stream =
      diagnostic.stream == Diagnostics::Stream::StandardOutput ? std::cout : std::cerr;
  if (diagnostic.ending == Diagnostics::Ending::LineEnd) text += '\n';
  stream << text << std::flush;
}

}  // namespace

void setDiagnosticSink(DiagnosticSink sink) {
  std::shared_ptr<const DiagnosticSink> next;
  if (sink) next = std::make_shared<const DiagnosticSink>(std::move(sink));
  const std::lock_guard<std::mutex> lock(sinkMutex);
  installedSink.swap(next);
  // The sink replaced, in `next`, is released after the lock, when the last write using it ends.
}

void writeDiagnostic(DiagnosticLevel level, const char* tag, const std::string& text) {
  Diagnostics::write(
      Diagnostics::Diagnostic{level, tag, Diagnostics::kStderr, Diagnostics::kLine, ""}, text);
}

namespace Diagnostics {

void write(const Diagnostic& diagnostic, const std::string& detail) {
  std::string text = diagnostic.text;
  text += detail;
  text += diagnostic.trailer;
  const std::shared_ptr<const DiagnosticSink> sink = currentSink();
  if (!sink) {
    writeToStream(diagnostic, std::move(text));
    return;
  }
  try {
    (*sink)(diagnostic.level, diagnostic.tag, text);
  } catch (abi::__forced_unwind&) {
    // A thread ended inside the sink (a sink that waits for an interpreter that is finishing ends
    // the thread so): the unwinding must go on, or the process is aborted.
    throw;
  } catch (...) {
    // The library reports failures as result codes only; a sink's exception goes no further.
  }
}

}  // namespace Diagnostics
}  // namespace SDK
}  // namespace Vantrel

// Quiets the client library and the schema runtime for the fuzz targets that drive the library.
#ifndef VANTREL_FUZZ_SILENCE_H
#define VANTREL_FUZZ_SILENCE_H

#include <google/protobuf/stubs/logging.h>

#include <string>

#include "VantrelDiagnostics.h"

namespace Vantrel {
namespace Fuzz {

// The library writes a diagnostic per bad frame and the end-of-simulation notice, and the schema
// runtime logs every string that is not UTF-8; at thousands of inputs a second they would drown
// the fuzzer's own report. The library's go to a sink that drops them.
inline void silenceLibraryDiagnostics() {
  google::protobuf::SetLogHandler(nullptr);
  Vantrel::SDK::setDiagnosticSink(
      [](Vantrel::SDK::DiagnosticLevel, const char*, const std::string&) {});
}

}  // namespace Fuzz
}  // namespace Vantrel

#endif

// Every text the library writes, in one place, and the one function that writes them. Without a
// sink each goes to the stream it always went to, as the same bytes: the text, then a line end
// unless the diagnostic has none. Callers rely on these bytes, so the texts stay as they are.
#ifndef VANTREL_DIAGNOSTICS_INTERNAL_H
#define VANTREL_DIAGNOSTICS_INTERNAL_H

#include <string>

#include "VantrelDiagnostics.h"

namespace Vantrel {
namespace SDK {
namespace detail {
template <typename T>
struct SensorKind;  // VantrelSensorKinds.h
}  // namespace detail
namespace Diagnostics {

enum class Stream { StandardError, StandardOutput };
enum class Ending { LineEnd, None };

struct Diagnostic {
  DiagnosticLevel level;
  const char* tag;
  Stream stream;
  Ending ending;
  const char* text;          // the whole text, or what precedes the detail the writer adds
  const char* trailer = "";  // what follows that detail
};

/// Writes `diagnostic.text`, `detail` and `diagnostic.trailer` as one diagnostic, to the installed
/// sink or else to the diagnostic's stream.
void write(const Diagnostic& diagnostic, const std::string& detail = std::string());

/// Empties `queue`, writing `diagnostic` with the number of entries dropped when there were any.
template <typename Queue>
void dropAll(Queue& queue, const Diagnostic& diagnostic) {
  if (queue.empty()) return;
  write(diagnostic, std::to_string(queue.size()));
  queue.clear();
}

constexpr DiagnosticLevel kError = DiagnosticLevel::Error;
constexpr DiagnosticLevel kWarning = DiagnosticLevel::Warning;
constexpr DiagnosticLevel kNotice = DiagnosticLevel::Notice;
constexpr Stream kStderr = Stream::StandardError;
constexpr Stream kStdout = Stream::StandardOutput;
constexpr Ending kLine = Ending::LineEnd;
constexpr Ending kSameLine = Ending::None;

// ---- The framing.
// The detail is the socket layer's last error ("Connection closed by peer" when the engine closed).
constexpr Diagnostic kReceiveFailed{kError, "framing", kStderr, kLine, ""};
constexpr Diagnostic kNegativeLength{kError, "framing", kStderr, kLine,
                                     "Can't parse negative size message"};
constexpr Diagnostic kNegativeDataSize{kError,
                                       "framing",
                                       kStderr,
                                       kLine,
                                       "invalid input newDataSize=",
                                       " at VantrelSocket::arrangeData"};
// The detail is the announced length.
constexpr Diagnostic kFrameTooLarge{kError, "framing", kStderr, kLine,
                                    "frame refused, longer than the frame limit: "};
// The detail is what the allocation reported.
constexpr Diagnostic kReceiveOutOfMemory{kError, "framing", kStderr, kLine,
                                         "frame dropped, out of memory: "};
constexpr Diagnostic kNullData{kError, "framing", kStderr, kLine,
                               "invalid input pNewData=nullptr at VantrelSocket::arrangeData"};

// ---- The proxy: connection, sending, the receive handler and the waits.
constexpr Diagnostic kInvalidConnectionString{kError, "connection", kStderr, kSameLine,
                                              "invalid connection string"};
constexpr Diagnostic kSendingVersion{kNotice, "version", kStderr, kLine, "sending the version  "};
constexpr Diagnostic kQueryWhileRunning{kError, "query", kStderr, kLine,
                                        "Can't call query commands after simulation has started"};
constexpr Diagnostic kBadMessage{kError, "receive", kStderr, kLine, "bad message"};
// The detail is the bound.
constexpr Diagnostic kQueueFull{kWarning, "receive", kStderr, kLine,
                                "dropped the oldest queued message, the queue holds at most "};
constexpr Diagnostic kUnknownReportType{kWarning, "receive", kStderr, kLine, "Unknown ReportType"};
constexpr Diagnostic kSimulationEnded{kNotice, "receive", kStdout, kLine,
                                      "Simulation Ended, Reason: "};
// The detail is how many entries were dropped.
constexpr Diagnostic kStaleAcknowledgements{
    kWarning, "acknowledgement", kStderr, kLine,
    "dropped acknowledgements queued before the command was sent: "};
constexpr Diagnostic kStaleQueryReplies{kWarning, "query", kStderr, kLine,
                                        "dropped query replies queued before the query was sent: "};

// ---- Recording the session. The detail is the recording writer's reason, which names the file.
constexpr Diagnostic kRecordingNotStarted{kError, "recording", kStderr, kLine,
                                          "recording not started: "};
constexpr Diagnostic kRecordingStopped{kError, "recording", kStderr, kLine, "recording stopped: "};

// ---- Queries: a send that failed, and a reply of another kind.
constexpr Diagnostic kEngineVersionNotSent{kError, "query", kStderr, kLine,
                                           "failed to send engine version message"};
constexpr Diagnostic kTerrainNotSent{kError, "query", kStderr, kLine,
                                     "failed to send get terrain message"};
constexpr Diagnostic kNumberOfCarsNotSent{kError, "query", kStderr, kLine,
                                          "failed to send getNumberOfCars message"};
constexpr Diagnostic kOtherThanEngineVersion{kError, "query", kStderr, kLine,
                                             "asked for engine version, received other message"};
constexpr Diagnostic kOtherThanTerrain{kError, "query", kStderr, kLine,
                                       "asked for terrain, received other message"};
constexpr Diagnostic kOtherThanCars{kError, "query", kStderr, kLine,
                                    "asked for cars, received other message"};
constexpr Diagnostic kOtherThanSensors{kError, "query", kStderr, kLine,
                                       "asked for sensors, received other message"};
constexpr Diagnostic kOtherThanGlobalSensors{kError, "query", kStderr, kLine,
                                             "asked for global sensors, received other message"};

// ---- Run control and the frame loop.
constexpr char kNotRunningText[] = "Simulation not running";
constexpr Diagnostic kAdvanceNotRunning{kError, "frame-loop", kStderr, kLine, kNotRunningText};

// ---- Car commands. The drive-value warnings carry no line end, so that several share one line.
constexpr Diagnostic kCarCommandNotRunning{kError, "car-command", kStderr, kLine, kNotRunningText};
constexpr Diagnostic kSteeringOutOfRange{
    kWarning, "car-command", kStderr, kSameLine,
    "steering value out of range, must be between -1.0f to 1.0f"};
constexpr Diagnostic kGasOutOfRange{kWarning, "car-command", kStderr, kSameLine,
                                    "gas value out of range, must be between 0.0f to 1.0f"};
constexpr Diagnostic kBrakeOutOfRange{kWarning, "car-command", kStderr, kSameLine,
                                      "brake value out of range, must be between 0.0f to 1.0f"};
constexpr Diagnostic kAccelerationRefused{
    kError, "car-command", kStderr, kSameLine,
    "acceleration control not implemented yet, please use gas/brake instead"};

// ---- Sensor parameters.
constexpr Diagnostic kSensorChangeWhileRunning{
    kError, "sensor-parameters", kStderr, kLine,
    "Can't modify sensors when simulation is already running"};

// ---- Delivery of sensor outputs. For an output no object is registered for, most name its
// sensor id as the detail.
inline constexpr char kWithoutCallback[] = " without a Callback";
constexpr Diagnostic kUnknownSensorOutput{kWarning, "dispatch", kStderr, kLine,
                                          "Received unknown sensor output"};
// The texts are the sensor kinds' own (VantrelSensorKinds.h).
template <typename Output>
struct MissingCallback {
  static constexpr Diagnostic diagnostic{
      kWarning,
      "dispatch",
      kStderr,
      kLine,
      detail::SensorKind<Output>::missingCallback,
      detail::SensorKind<Output>::missingCallbackNamesId ? kWithoutCallback : ""};
};

}  // namespace Diagnostics
}  // namespace SDK
}  // namespace Vantrel

#endif

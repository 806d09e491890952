// The proxy object, its connection, the sending of messages, the receive handler that files every
// engine message into its list, and the two waits on which every blocking operation is built.
#include "VantrelSim.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdint>
#include <optional>

#include "Diagnostics.h"
#include "EnvelopePool.h"
#include "LargeFieldSplitter.h"
#include "PayloadPool.h"
#include "SessionRecording.h"
#include "WireFrame.h"

#ifndef VANTREL_SDK_VERSION
#error "VANTREL_SDK_VERSION must be set by the build"
#endif

namespace Vantrel {
namespace SDK {

VantrelSim::VantrelSim()
    : m_LoadingStateCallback(nullptr),
      m_PayloadPool(std::make_shared<detail::PayloadPool>()),
      m_Envelopes(std::make_shared<detail::EnvelopePool>(m_PayloadPool)),
      m_Splitter(std::make_unique<detail::LargeFieldSplitter>(m_PayloadPool)),
      m_Recording(std::make_unique<detail::SessionRecording>()),
      m_CurrSimulationTime(0.0f),
      m_CurrFrame(0),
      m_LastError(VANTREL_ERR_OK),
      m_IsLoadingScene(true),
      m_IsRunning(false) {}

VantrelSim::~VantrelSim() {
  // The recording's writer may still read payloads of queued envelopes, which go before it.
  if (m_Recording->active()) stopRecording();
  disconnectFromEngine();
  delete m_LoadingStateCallback;
}

int VantrelSim::connectToEngine() { return connectToEngine(VANTREL_DEFAULT_ENGINE_CONNECTION); }

int VantrelSim::connectToEngine(const std::string& connection) {
  const size_t blank = connection.find(' ');
  if (blank == std::string::npos) {
    Diagnostics::write(Diagnostics::kInvalidConnectionString);
    return VANTREL_ERR_CONNECTION_FAILED;
  }
  m_Socket.register_callback([this](unsigned char* data, unsigned long size, VantrelErr& status) {
    receiveFrame(data, static_cast<long>(size), status);
  });
  m_Socket.setPayloadSplitter(m_Splitter.get());
  m_Recording->setConnection(connection);
  return m_Socket.connect(connection.substr(0, blank), connection.substr(blank + 1));
}

int VantrelSim::disconnectFromEngine() {
  if (m_IsRunning) {
    const int stopped = stop(0, "Disconnect requested");
    if (stopped != VANTREL_ERR_OK) return stopped;
  }
  return m_Socket.disconnect();
}

int VantrelSim::setVersionCommand(VersionCommand* version) {
  if (version == nullptr) return VANTREL_ERR_BAD_PARAMS;
  Diagnostics::write(Diagnostics::kSendingVersion, version->sdkversion());
  Diagnostics::write(Diagnostics::kSendingVersion, version->oemversion());
  auto* command = new Command;
  command->set_allocated_versioncommand(version);
  return awaitAcknowledgement(sendCommand(command));
}

std::string VantrelSim::getSDKVersion() { return VANTREL_SDK_VERSION; }

int VantrelSim::geStudioVersion(std::string& version) {
  version.clear();
  return VANTREL_ERR_NOT_IMPLEMENTED;
}

std::string VantrelSim::getId() { return m_Id; }

int VantrelSim::lastError() { return m_LastError; }

int VantrelSim::checkMessageError(EngineToClientMessage& message) {
  if (message.ReportType_case() != EngineToClientMessage::kErrorMessage) return VANTREL_ERR_OK;
  m_LastError = message.errormessage().errorcode();
  return m_LastError;
}

int VantrelSim::sendMessage(ClientToEngineMessage& message) {
  if (message.Msg_case() == ClientToEngineMessage::kQuery && m_IsRunning) {
    Diagnostics::write(Diagnostics::kQueryWhileRunning);
    return VANTREL_ERR_UNEXPECTED;
  }
  unsigned char frame[WireFrame::kMaxSendSize];
  size_t size = 0;
  if (!WireFrame::encodeFrame(message, frame, size)) return VANTREL_ERR_SEND_CMD_FAILED;
  return sendFrame(frame, size);
}

int VantrelSim::sendFrame(unsigned char* frame, size_t payloadSize) {
  const int sent = m_Socket.send(frame, static_cast<int>(WireFrame::kHeaderSize + payloadSize));
  if (sent != VANTREL_ERR_OK) return sent;
  for (FrameTap* tap : m_Taps)
    tap->frameSent(frame + WireFrame::kHeaderSize, payloadSize, m_CurrFrame);
  return sent;
}

int VantrelSim::sendCommand(Command* command) {
  ClientToEngineMessage message;
  message.set_allocated_command(command);
  return sendMessage(message);
}

int VantrelSim::awaitAcknowledgement(int sendResult) {
  if (sendResult != VANTREL_ERR_OK) return sendResult;
  // Nothing is read between a send and the wait that follows it, so what is queued now came
  // before the command and cannot be its answer. Kept, it would be taken as the answer of this
  // command or of a later one.
  Diagnostics::dropAll(m_ErrorList, Diagnostics::kStaleAcknowledgements);
  return waitForErrorMessage(kAcknowledgementTimeout);
}

// A frame handed in whole: the taps hear of it as one piece (when its size is one that a frame can
// have), also when it does not decode.
void VantrelSim::receiveMessageCB(unsigned char* data, long size, VantrelErr& status) {
  std::shared_ptr<detail::ReceivedEnvelope> received = m_Envelopes->take(m_Splitter->threshold());
  const bool sized = size >= 0 && size <= INT_MAX;
  const bool decoded = sized && received->envelope().ParseFromArray(data, static_cast<int>(size));
  if (sized && !m_Taps.empty()) {
    const FramePiece whole{data, static_cast<size_t>(size), false};
    tapReceived(decoded ? received : nullptr, &whole, 1);
  }
  if (!decoded) {
    Diagnostics::write(Diagnostics::kBadMessage);
    status = VANTREL_ERR_UNEXPECTED;
    return;
  }
  fileMessage(std::move(received), status);
}

// A frame from this proxy's own connection: its kept bytes, decoded with the payloads that the
// splitter received apart. The taps hear of it as the engine sent it, also when it does not decode.
void VantrelSim::receiveFrame(unsigned char* data, long size, VantrelErr& status) {
  std::shared_ptr<detail::ReceivedEnvelope> received = m_Envelopes->take(m_Splitter->threshold());
  EngineToClientMessage& message = received->envelope();
  const bool decoded = detail::decodeFrame(data, static_cast<size_t>(size), m_Splitter->fields(),
                                           m_Splitter->split(), message);
  if (!m_Taps.empty()) {
    m_Splitter->originalPieces(data, static_cast<size_t>(size), m_TapPieces);
    tapReceived(decoded ? received : nullptr, m_TapPieces.data(), m_TapPieces.size());
  }
  if (!decoded) {
    Diagnostics::write(Diagnostics::kBadMessage);
    status = VANTREL_ERR_UNEXPECTED;
    return;
  }
  if (m_KeepEncodedSensorData && message.has_registerreport() &&
      detail::keptBytesHoldNoPayload(m_Splitter->fields(), m_Splitter->split(), message)) {
    received->encodedWithoutPayloads.assign(reinterpret_cast<const char*>(data),
                                            static_cast<size_t>(size));
  }
  fileMessage(std::move(received), status);
}

void VantrelSim::tapReceived(const std::shared_ptr<detail::ReceivedEnvelope>& received,
                             const FramePiece* pieces, size_t pieceCount) {
  ReceivedFrame frame{nullptr, pieces, pieceCount, m_CurrFrame, std::nullopt};
  if (received != nullptr) {
    // Shares the ownership of the whole received envelope: while a tap holds it, neither it nor its
    // payloads go back to their pools.
    frame.envelope = std::shared_ptr<const EngineToClientMessage>(received, &received->envelope());
    frame.frameNumber = frame.envelope->framenumber();
    frame.simulationTime = frame.envelope->simulationtimeinsec();
  }
  for (FrameTap* tap : m_Taps) tap->frameReceived(frame);
}

void VantrelSim::addTap(FrameTap& tap) {
  if (std::find(m_Taps.begin(), m_Taps.end(), &tap) == m_Taps.end()) m_Taps.push_back(&tap);
}

void VantrelSim::removeTap(FrameTap& tap) {
  m_Taps.erase(std::remove(m_Taps.begin(), m_Taps.end(), &tap), m_Taps.end());
}

int VantrelSim::startRecording(const std::string& path) {
  const int started = m_Recording->start(path);
  if (started == VANTREL_ERR_OK) addTap(*m_Recording);
  return started;
}

// A recording that stopped itself on a failed write stays a tap, hearing of frames and keeping
// none, until this call.
int VantrelSim::stopRecording() {
  removeTap(*m_Recording);
  return m_Recording->stop();
}

int VantrelSim::flushRecording() { return m_Recording->flush(); }

bool VantrelSim::isRecording() const { return m_Recording->active(); }

int VantrelSim::setDirectPayloadThreshold(size_t bytes) {
  if (bytes == 0) return VANTREL_ERR_BAD_PARAMS;
  m_Splitter->setThreshold(bytes);
  return VANTREL_ERR_OK;
}

// The engine decides how much it sends, the client how much it takes: a list that the client does
// not empty keeps only the newest entries, so that memory stays bounded.
template <typename Entry>
void VantrelSim::fileInto(std::vector<Entry>& list, Entry entry) {
  const size_t bound = std::max<size_t>(m_Limits.maxQueuedMessages, 1);
  if (list.size() >= bound) {
    list.erase(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(list.size() - bound + 1));
    Diagnostics::write(Diagnostics::kQueueFull, std::to_string(bound));
  }
  list.push_back(std::move(entry));
}

// Sensor data are filed as they were decoded; the other kinds, seldom and small, are copied out of
// the reused envelope into their lists.
void VantrelSim::fileMessage(std::shared_ptr<detail::ReceivedEnvelope> received,
                             VantrelErr& status) {
  const EngineToClientMessage& message = received->envelope();
  status = VANTREL_ERR_OK;
  m_CurrFrame = message.framenumber();
  m_CurrSimulationTime = message.simulationtimeinsec();

  switch (message.ReportType_case()) {
    case EngineToClientMessage::kQueryReport:
      fileInto(m_QueryList, EngineToClientMessage(message));
      break;
    case EngineToClientMessage::kRegisterReport:
      fileInto(m_SensorDataList, std::move(received));
      break;
    case EngineToClientMessage::kErrorMessage:
      fileInto(m_ErrorList, EngineToClientMessage(message));
      break;
    case EngineToClientMessage::kEndOfSimulation:
      m_IsLoadingScene = false;
      m_IsRunning = false;
      status = VANTREL_ERR_DISCONNECTED;
      Diagnostics::write(Diagnostics::kSimulationEnded, message.endofsimulation().reason());
      break;
    case EngineToClientMessage::kLoadingState:
      fileInto(m_LoadingStateList, LoadingStateReport(message.loadingstate()));
      break;
    default:
      Diagnostics::write(Diagnostics::kUnknownReportType);
      break;
  }
}

int VantrelSim::waitForErrorMessage(float timeout) {
  const int waited = waitUntil(timeout, [this] { return !m_ErrorList.empty(); });
  if (waited != VANTREL_ERR_OK) return waited;
  m_LastError = m_ErrorList.back().errormessage().errorcode();
  m_ErrorList.pop_back();
  return m_LastError;
}

int VantrelSim::waitForQueryMessage(float timeout) {
  return waitUntil(timeout, [this] { return !m_QueryList.empty(); });
}

// The time-out is a budget in seconds for the whole call, however many reads it takes: other
// traffic (sensor data, loading states, stale answers) wakes a read without ending the wait.
// There is always at least one read.
int VantrelSim::waitUntil(float timeout, const std::function<bool()>& arrived) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point start = Clock::now();
  float remaining = timeout;
  for (;;) {
    const int waited = m_Socket.waitForMessage(remaining);
    if (waited != VANTREL_ERR_OK) return waited;
    if (arrived()) return VANTREL_ERR_OK;
    const std::chrono::duration<float> elapsed = Clock::now() - start;
    remaining = timeout - elapsed.count();
    if (remaining < 0.0f) return VANTREL_ERR_CONNECTION_TIMEOUT;
  }
}

}  // namespace SDK
}  // namespace Vantrel

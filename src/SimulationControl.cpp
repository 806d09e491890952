// Run control: scene loading, configuration, start and stop, log lines and the frame loop.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "Diagnostics.h"
#include "VantrelSim.h"
#include "WireFrame.h"

namespace Vantrel {
namespace SDK {

namespace {

Command* wrapSimulationCommand(SimulationCommand* simulation) {
  auto* command = new Command;
  command->set_allocated_simulationcommand(simulation);
  return command;
}

// The frame loop sends NextFrame at every step; its frame is encoded once.
struct NextFrameRequest {
  unsigned char frame[WireFrame::kMaxSendSize] = {};
  size_t payloadSize = 0;

  NextFrameRequest() {
    ClientToEngineMessage message;
    message.mutable_command()->mutable_simulationcommand()->mutable_nextframe();
    WireFrame::encodeFrame(message, frame, payloadSize);
  }
};

// The first acknowledgement with a failure code among the `newest` filed ones that are still in
// `acknowledgements` (its last entries): the engine's refusal of a frame.
std::vector<EngineToClientMessage>::iterator refusalIn(
    std::vector<EngineToClientMessage>& acknowledgements, uint64_t newest) {
  const size_t kept = static_cast<size_t>(std::min<uint64_t>(newest, acknowledgements.size()));
  return std::find_if(acknowledgements.end() - static_cast<std::ptrdiff_t>(kept),
                      acknowledgements.end(), [](const EngineToClientMessage& entry) {
                        return entry.errormessage().errorcode() != VANTREL_ERR_OK;
                      });
}

}  // namespace

int VantrelSim::start(runMethod method) {
  auto* startSimulation = new StartSimulation;
  startSimulation->set_isblocking(method != 0);
  auto* simulation = new SimulationCommand;
  simulation->set_allocated_startsimulation(startSimulation);
  const int result = awaitAcknowledgement(sendCommand(wrapSimulationCommand(simulation)));
  if (result != VANTREL_ERR_OK) return result;
  m_IsRunning = true;
  return VANTREL_ERR_OK;
}

int VantrelSim::stop(int reasonId, const std::string& reasonText) {
  if (!m_IsRunning) return VANTREL_ERR_OK;
  auto* stopSimulation = new StopSimulation;
  stopSimulation->set_reasonid(static_cast<uint32_t>(reasonId));
  stopSimulation->set_reasontext(reasonText);
  auto* simulation = new SimulationCommand;
  simulation->set_allocated_stopsimulation(stopSimulation);
  const int sent = sendCommand(wrapSimulationCommand(simulation));
  if (sent != VANTREL_ERR_OK) return sent;
  m_IsRunning = false;
  return VANTREL_ERR_OK;
}

int VantrelSim::isRunning(bool& running) {
  running = m_IsRunning;
  return VANTREL_ERR_OK;
}

// Loading states that arrived while another operation waited are taken in without a new wait: the
// engine may already have sent Done, and waiting again would stall until the time-out.
int VantrelSim::isLoadingScene(bool& loading) {
  if (!m_IsLoadingScene) {
    loading = false;
    return VANTREL_ERR_OK;
  }
  if (m_LoadingStateList.empty()) {
    const int waited = m_Socket.waitForMessage(kLoadingTimeout);
    if (waited != VANTREL_ERR_OK) return waited;
  }
  // Each state leaves the queue only once its callback has returned: a callback that throws
  // leaves it queued for the next call, as dispatch does with sensor data.
  while (!m_LoadingStateList.empty()) {
    const LoadingStateReport_stateType state = m_LoadingStateList.back().state();
    if (m_LoadingStateCallback != nullptr) m_LoadingStateCallback->onLoadingStateChanged(state);
    m_LoadingStateList.pop_back();
    if (state == LoadingStateReport::Done) m_IsLoadingScene = false;
  }
  loading = m_IsLoadingScene;
  return VANTREL_ERR_OK;
}

// Only the object registered last is the proxy's: a replaced one goes back to the client, who may
// keep it, register it again or delete it.
void VantrelSim::registerLoadingStateCallback(LoadingState& callback) {
  m_LoadingStateCallback = &callback;
}

int VantrelSim::setConfiguration(ConfigurationCommand* configuration) {
  if (configuration == nullptr) return VANTREL_ERR_BAD_PARAMS;
  auto* command = new Command;
  command->set_allocated_configurationcommand(configuration);
  return awaitAcknowledgement(sendCommand(command));
}

int VantrelSim::log(int level, const std::string& text) {
  auto* logCommand = new LogCommand;
  logCommand->set_level(static_cast<uint32_t>(level));
  logCommand->set_msg(text.substr(0, text.find('\0')));
  auto* command = new Command;
  command->set_allocated_logcommand(logCommand);
  return sendCommand(command);
}

int VantrelSim::advanceFramesAndBlockForMessages(float timeout) {
  if (!m_IsRunning) {
    Diagnostics::write(Diagnostics::kAdvanceNotRunning);
    return VANTREL_ERR_UNEXPECTED;
  }
  // Only what is filed after this NextFrame answers it: its sensor data, or the engine's refusal
  // (an acknowledgement with a failure code). Sensor data queued before are frames the client has
  // not dispatched yet; they stay.
  // Counted as they are filed, not by the lists' sizes: a list at its bound drops its oldest entry
  // for each one filed, so its size stays put while frames arrive.
  struct Filed {
    uint64_t frames;
    uint64_t acknowledgements;
  };
  const Filed before{m_SensorDataFiled, m_AcknowledgementsFiled};
  static const NextFrameRequest kRequest;
  unsigned char frame[WireFrame::kMaxSendSize];
  std::memcpy(frame, kRequest.frame, WireFrame::kHeaderSize + kRequest.payloadSize);
  const int sent = sendFrame(frame, kRequest.payloadSize);
  if (sent != VANTREL_ERR_OK) return sent;
  // Two pointers, which the wait's std::function holds without allocating.
  const int waited = waitUntil(timeout, [this, &before] {
    return m_SensorDataFiled > before.frames ||
           refusalIn(m_ErrorList, m_AcknowledgementsFiled - before.acknowledgements) !=
               m_ErrorList.end();
  });
  if (waited != VANTREL_ERR_OK || m_SensorDataFiled > before.frames) return waited;
  const auto refused = refusalIn(m_ErrorList, m_AcknowledgementsFiled - before.acknowledgements);
  m_LastError = refused->errormessage().errorcode();
  m_ErrorList.erase(refused);
  return m_LastError;
}

int VantrelSim::getCurrFrame(unsigned int& frame) const {
  frame = m_CurrFrame;
  return VANTREL_ERR_OK;
}

int VantrelSim::getCurrSimulationTime(float& time) const {
  time = m_CurrSimulationTime;
  return VANTREL_ERR_OK;
}

}  // namespace SDK
}  // namespace Vantrel

// The engine's messages that every engine sends: the acknowledgement, the loading progress, the end
// of the simulation, the frame stamp; and which client commands the protocol has acknowledged.
#ifndef VANTREL_ENGINE_MESSAGES_H
#define VANTREL_ENGINE_MESSAGES_H

#include <cstdint>
#include <string>

#include "ClientToEngineMessage.pb.h"
#include "EngineToClientMessage.pb.h"

namespace Vantrel {
namespace Engine {

/// The reply to a command that expects one; `errorCode` is the command's result (0: done).
SDK::EngineToClientMessage acknowledgement(int errorCode = 0);
SDK::EngineToClientMessage loadingState(SDK::LoadingStateReport_stateType state);
SDK::EngineToClientMessage endOfSimulation(const std::string& reason);
/// `message` with the frame number and simulation time that the client takes as current.
SDK::EngineToClientMessage stamped(SDK::EngineToClientMessage message, uint32_t frameNumber,
                                   float simulationTime);
/// True for the commands that the engine answers with an acknowledgement: version, configuration,
/// start and sensor commands (register or modify).
bool expectsAcknowledgement(const SDK::Command& command);
/// The same for a message: false for anything but a command.
bool expectsAcknowledgement(const SDK::ClientToEngineMessage& message);

}  // namespace Engine
}  // namespace Vantrel

#endif

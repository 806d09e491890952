/*
 * Builds the messages an engine sends, each a new message with one part set, and decides from a
 * command's oneof case whether it gets a reply.
 */
#include "EngineMessages.h"

namespace Vantrel {
namespace Engine {

using namespace SDK;

EngineToClientMessage acknowledgement(int errorCode) {
  EngineToClientMessage message;
  // The integer is cast to the error enum as it is, with no check that it names a defined code.
  message.mutable_errormessage()->set_errorcode(static_cast<VantrelErr>(errorCode));
  return message;
}

EngineToClientMessage loadingState(LoadingStateReport_stateType state) {
  EngineToClientMessage message;
  message.mutable_loadingstate()->set_state(state);
  return message;
}

EngineToClientMessage endOfSimulation(const std::string& reason) {
  EngineToClientMessage message;
  message.mutable_endofsimulation()->set_reason(reason);
  return message;
}

// The message comes in by value, so the caller's message keeps its old stamp and the stamped copy
// is returned.
EngineToClientMessage stamped(EngineToClientMessage message, uint32_t frameNumber,
                              float simulationTime) {
  message.set_framenumber(frameNumber);
  message.set_simulationtimeinsec(simulationTime);
  return message;
}

bool expectsAcknowledgement(const Command& command) {
  switch (command.CommandType_case()) {
    case Command::kVersionCommand:
    case Command::kConfigurationCommand:
    case Command::kSensorCommand:
    case Command::kGlobalSensorCommand:
      return true;
    case Command::kSimulationCommand:
      // A simulation command gets a reply only when it carries a start; other simulation commands
      // get none.
      return command.simulationcommand().has_startsimulation();
    default:
      // This includes a command whose type is not set at all.
      return false;
  }
}

bool expectsAcknowledgement(const ClientToEngineMessage& message) {
  return message.has_command() && expectsAcknowledgement(message.command());
}

}  // namespace Engine
}  // namespace Vantrel

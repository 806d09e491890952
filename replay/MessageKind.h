// What kind of message an envelope carries, by the oneof fields set in it: the name that the replay
// engine's reports and vantrel-recording's listing use.
#ifndef VANTREL_REPLAY_MESSAGE_KIND_H
#define VANTREL_REPLAY_MESSAGE_KIND_H

#include <google/protobuf/message.h>

#include <string>

namespace Vantrel {
namespace Replay {

/// The path of set oneof fields from the envelope down, e.g. "command.simulationCommand.nextFrame".
std::string kindOf(const google::protobuf::Message& message);

}  // namespace Replay
}  // namespace Vantrel

#endif

// What kind of message an envelope carries, by the oneof fields set in it: the name that the replay
// engine's reports and vantrel-recording's listing use. It lives here, below the replay, so that
// the recording side needs nothing of the replay.
#ifndef VANTREL_RECORD_MESSAGE_KIND_H
#define VANTREL_RECORD_MESSAGE_KIND_H

#include <google/protobuf/message.h>

#include <string>

namespace Vantrel {
namespace Record {

/// The path of set oneof fields from the envelope down, e.g. "command.simulationCommand.nextFrame".
std::string kindOf(const google::protobuf::Message& message);

}  // namespace Record
}  // namespace Vantrel

#endif

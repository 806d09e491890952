// The large `bytes` fields that the receive path takes apart from the rest of a frame: which member
// of SensorOutput's SensorType oneof carries one, under which field number, and where it lives in
// a decoded message. Internal to the library.
#ifndef VANTREL_PAYLOAD_FIELDS_H
#define VANTREL_PAYLOAD_FIELDS_H

#include <cstdint>
#include <string>

#include "EngineToClientMessage.pb.h"

namespace Vantrel {
namespace SDK {
namespace detail {

// Field numbers of the envelope's path down to the outputs.
constexpr uint32_t kRegisterReportField = 11;  // EngineToClientMessage.registerReport
constexpr uint32_t kSensorsOutputField = 1;    // SensorData.sensorsOutput

struct PayloadField {
  uint32_t outputKind;    // the member's field number in SensorOutput (its SensorTypeCase)
  uint32_t payloadField;  // the bytes field's number in that member's message
  std::string* (*mutablePayload)(SensorOutput& output);
};

/// The row of the SensorOutput member `outputKind`, or null for a member without a large payload.
const PayloadField* payloadFieldOf(uint32_t outputKind);
/// True for the field numbers of SensorOutput's SensorType oneof.
bool isSensorTypeMember(uint32_t fieldNumber);
/// True for the field numbers of EngineToClientMessage's ReportType oneof.
bool isReportTypeMember(uint32_t fieldNumber);
/// Calls `visit` with the payload string of every output of `message` that has one.
template <typename Visit>
void forEachPayload(EngineToClientMessage& message, Visit visit);

}  // namespace detail
}  // namespace SDK
}  // namespace Vantrel

template <typename Visit>
void Vantrel::SDK::detail::forEachPayload(EngineToClientMessage& message, Visit visit) {
  if (!message.has_registerreport()) return;
  for (SensorOutput& output : *message.mutable_registerreport()->mutable_sensorsoutput()) {
    const PayloadField* row = payloadFieldOf(static_cast<uint32_t>(output.SensorType_case()));
    if (row != nullptr) visit(*row->mutablePayload(output));
  }
}

#endif

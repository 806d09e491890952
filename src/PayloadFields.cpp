#include "PayloadFields.h"

#include <algorithm>
#include <iterator>

#include "VantrelSensorKinds.h"

namespace Vantrel {
namespace SDK {
namespace detail {

namespace {

const PayloadField kPayloadFields[] = {
    {SensorOutput::kRgbCameraOutput, RGBCameraOutput::kPixelsFieldNumber,
     [](SensorOutput& o) { return o.mutable_rgbcameraoutput()->mutable_pixels(); }},
    {SensorOutput::kLidarOutput, LidarOutput::kPointsFieldNumber,
     [](SensorOutput& o) { return o.mutable_lidaroutput()->mutable_points(); }},
    {SensorOutput::kSemanticInstanceLabelingOutput,
     SemanticInstanceLabelingOutput::kPixelsFieldNumber,
     [](SensorOutput& o) { return o.mutable_semanticinstancelabelingoutput()->mutable_pixels(); }},
    {SensorOutput::kSemanticClassLabelingOutput, SemanticClassLabelingOutput::kPixelsFieldNumber,
     [](SensorOutput& o) { return o.mutable_semanticclasslabelingoutput()->mutable_pixels(); }},
    {SensorOutput::kDepthCameraOutput, DepthCameraOutput::kPixelsFieldNumber,
     [](SensorOutput& o) { return o.mutable_depthcameraoutput()->mutable_pixels(); }},
};

}  // namespace

const PayloadField* payloadFieldOf(uint32_t outputKind) {
  const auto row =
      std::find_if(std::begin(kPayloadFields), std::end(kPayloadFields),
                   [outputKind](const PayloadField& r) { return r.outputKind == outputKind; });
  return row == std::end(kPayloadFields) ? nullptr : row;
}

// Both by the generated oneof cases, whose numbers are the members' field numbers: a member the
// schema adds and these do not name is a warning (-Wswitch). The descriptors would answer as well,
// but building them costs a process's first large frame about half a millisecond.
bool isSensorTypeMember(uint32_t fieldNumber) {
#define VANTREL_SENSOR_TYPE_CASE(Output, member, Case, Scope, Report, missing, namesId, label) \
  case SensorOutput::k##Case:
  switch (static_cast<SensorOutput::SensorTypeCase>(fieldNumber)) {
    VANTREL_SENSOR_KINDS(VANTREL_SENSOR_TYPE_CASE)
    case SensorOutput::kWakeupOutput:
      return true;
    case SensorOutput::SENSORTYPE_NOT_SET:
      return false;
  }
#undef VANTREL_SENSOR_TYPE_CASE
  return false;
}

bool isReportTypeMember(uint32_t fieldNumber) {
  switch (static_cast<EngineToClientMessage::ReportTypeCase>(fieldNumber)) {
    case EngineToClientMessage::kQueryReport:
    case EngineToClientMessage::kRegisterReport:
    case EngineToClientMessage::kErrorMessage:
    case EngineToClientMessage::kEndOfSimulation:
    case EngineToClientMessage::kLoadingState:
      return true;
    case EngineToClientMessage::REPORTTYPE_NOT_SET:
      return false;
  }
  return false;
}

}  // namespace detail
}  // namespace SDK
}  // namespace Vantrel

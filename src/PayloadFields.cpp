#include "PayloadFields.h"

#include <algorithm>
#include <iterator>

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

bool isSensorTypeMember(uint32_t fieldNumber) {
  const auto* oneof = SensorOutput::descriptor()->FindOneofByName("SensorType");
  const auto* field = SensorOutput::descriptor()->FindFieldByNumber(static_cast<int>(fieldNumber));
  return field != nullptr && field->containing_oneof() == oneof;
}

bool isReportTypeMember(uint32_t fieldNumber) {
  const auto* field =
      EngineToClientMessage::descriptor()->FindFieldByNumber(static_cast<int>(fieldNumber));
  return field != nullptr && field->containing_oneof() != nullptr;
}

}  // namespace detail
}  // namespace SDK
}  // namespace Vantrel

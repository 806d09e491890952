// The sensor kinds, in one table. The proxy's maps of registered objects and the kind traits that
// decide what registerSensor accepts, the delivery of sensor outputs, the diagnostics for outputs
// that no object is registered for, and every registration by kind (the Python binding's, the
// demo's) are all made from it. A new kind is one row here, once its output type is in the schema.
// Included by VantrelSim.h; nothing here is for callers to use directly.
#ifndef VANTREL_SENSOR_KINDS_H
#define VANTREL_SENSOR_KINDS_H

#include <map>
#include <tuple>

#include "EngineToClientMessage.pb.h"
#include "Sensor.h"

// One row per kind: X(Output, member, Case, Scope, Report, missingCallback, namesId, label)
//  Output           the output type; clients register a Sensor<Output>
//  member           SensorOutput's getter of the oneof member that carries it
//  Case             that member's case, SensorOutput::k<Case>
//  Scope            Car (registered with a car id and a sensor id) or Global (a sensor id alone)
//  Report           the case of the engine's query report that describes such a sensor:
//                   SensorQueryReport::k<Report> for Car, GlobalSensorQueryReport::k<Report> for
//                   Global
//  missingCallback  the diagnostic for an output that no object is registered for
//  namesId          whether that diagnostic goes on with the sensor id and " without a Callback"
//  label            what the sensor is, in a few words, for people reading a program's output
#define VANTREL_SENSOR_KINDS(X)                                                                  \
  X(RGBCameraOutput, rgbcameraoutput, RgbCameraOutput, Car, RgbCameraReport,                     \
    "Received RGB Camera output for Camera ID:", true, "RGB camera")                             \
  X(ROIOutput, roioutput, RoiOutput, Car, RoiReport, "Received ROI output for ROI ID:", true,    \
    "objects of interest")                                                                       \
  X(GPSOutput, gpsoutput, GpsOutput, Car, GpsReport, "Received GPS output for GPS ID:", true,    \
    "GPS")                                                                                       \
  X(LidarOutput, lidaroutput, LidarOutput, Car, LidarReport,                                     \
    "Received Lidar output for Lidar ID:", true, "lidar")                                        \
  X(E2COutput, msgtoclientoutput, MsgToClientOutput, Car, E2CReport,                             \
    "Received E2C output for E2C ID:", true, "engine values")                                    \
  X(LaneDetectorOutput, lanedetectoroutput, LaneDetectorOutput, Car, LaneDetectorReport,         \
    "Received LaneDetector output for LaneDetector ID:", true, "lane detector")                  \
  X(SemanticInstanceLabelingOutput, semanticinstancelabelingoutput,                              \
    SemanticInstanceLabelingOutput, Car, SlInstanceReport,                                       \
    "Received Semantic Instance Sensor output with no Callback", false,                          \
    "semantic instance camera")                                                                  \
  X(SemanticClassLabelingOutput, semanticclasslabelingoutput, SemanticClassLabelingOutput, Car,  \
    SlClassReport, "Received Semantic Class Sensor output with no Callback", false,              \
    "semantic class camera")                                                                     \
  X(CarTelemetriesOutput, cartelemetriesoutput, CarTelemetriesOutput, Car, CarTelemetriesReport, \
    "Car telemetries output for Telemetry ID:", true, "car telemetry")                           \
  X(DepthCameraOutput, depthcameraoutput, DepthCameraOutput, Car, DepthCameraReport,             \
    "Received Depth Camera output for Camera ID:", true, "depth camera")                         \
  X(RadarOutput, radaroutput, RadarOutput, Car, RadarReport,                                     \
    "Received Radar output for Radar ID:", true, "radar")                                        \
  X(DynamicObjectGroundTruthOutput, dynamicobjectgroundtruthoutput,                              \
    DynamicObjectGroundTruthOutput, Global, DOGTReport,                                          \
    "Received Dynamic Object GT output DOGT ID:", true, "ground truth")

namespace Vantrel {
namespace SDK {

namespace detail {

struct CarScope {
  using QueryReportMessage = SensorQueryReport;
  static constexpr bool isCar = true;
};
struct GlobalScope {
  using QueryReportMessage = GlobalSensorQueryReport;
  static constexpr bool isCar = false;
};

/// What the table says of the kind whose output type is T; only the table's types have one.
template <typename T>
struct SensorKind {
  static constexpr bool isCarSensor = false;
  static constexpr bool isGlobalSensor = false;
};

template <typename... Outputs>
struct SensorKindList {
  /// The proxy's maps from sensor id to the registered object, one per kind.
  using Maps = std::tuple<std::map<unsigned int, Sensor<Outputs>*>...>;
  /// Calls `visit(SensorKind<Output>())` for every kind, in the table's order.
  template <typename Visit>
  static void forEach(Visit&& visit) {
    (visit(SensorKind<Outputs>()), ...);
  }
};

// Every row begins with a comma, so the list starts with a void that is dropped.
template <typename Ignored, typename... Outputs>
struct WithoutFirst {
  using type = SensorKindList<Outputs...>;
};
#define VANTREL_SENSOR_KIND_OUTPUT(Output, ...) , Output
/// Every kind of the table.
using SensorKinds = WithoutFirst<void VANTREL_SENSOR_KINDS(VANTREL_SENSOR_KIND_OUTPUT)>::type;
#undef VANTREL_SENSOR_KIND_OUTPUT

#define VANTREL_SENSOR_KIND_TRAITS(Output, member, Case, scope, Report, missing, namesId, text) \
  template <>                                                                                   \
  struct SensorKind<Output> {                                                                   \
    using Type = Output;                                                                        \
    using QueryReportMessage = scope##Scope::QueryReportMessage;                                \
    static constexpr bool isCarSensor = scope##Scope::isCar;                                    \
    static constexpr bool isGlobalSensor = !scope##Scope::isCar;                                \
    static constexpr const char* name = #Output;                                                \
    static constexpr const char* label = text;                                                  \
    static constexpr const char* missingCallback = missing;                                     \
    static constexpr bool missingCallbackNamesId = namesId;                                     \
    static constexpr SensorOutput::SensorTypeCase outputCase = SensorOutput::k##Case;           \
    static constexpr auto reportCase = QueryReportMessage::k##Report;                           \
    static const Output& typedOutput(const SensorOutput& output) { return output.member(); }    \
  };
VANTREL_SENSOR_KINDS(VANTREL_SENSOR_KIND_TRAITS)
#undef VANTREL_SENSOR_KIND_TRAITS

}  // namespace detail
}  // namespace SDK
}  // namespace Vantrel

#endif

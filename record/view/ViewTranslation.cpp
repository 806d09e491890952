/*
 * Turns decoded engine envelopes into messages in the foxglove visual schemas and hands them to a
 * ViewSink. Query reports record each sensor's mount on the car. Each output of a register report
 * is matched by its oneof case to a row of kSensorViews, which fixes its topic and frame; for
 * sensors on the car, a /tf transform from car0 is sent before the output is drawn by its kind.
 * Channels are made on first use and cached by topic. Camera pixels and lidar points are never
 * copied into a new message: the serialized fields around them and the envelope's own bytes reach
 * the sink as separate pieces.
 */
#include "ViewTranslation.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <iterator>
#include <set>
#include <vector>

#include "ProtoWire.h"
#include "SessionRecorder.h"
#include "VantrelPayloadLayouts.h"
#include "foxglove/FrameTransform.pb.h"
#include "foxglove/LocationFix.pb.h"
#include "foxglove/PointCloud.pb.h"
#include "foxglove/PosesInFrame.pb.h"
#include "foxglove/RawImage.pb.h"
#include "foxglove/SceneUpdate.pb.h"

namespace Vantrel {
namespace Record {

namespace {

namespace Layouts = SDK::PayloadLayouts;
using google::protobuf::Descriptor;
using google::protobuf::FileDescriptor;
using google::protobuf::Message;

constexpr const char* kWorldFrame = "world";
constexpr const char* kCarFrame = "car0";
constexpr double kLaneThickness = 0.15;  // m

// How a sensor's output is drawn.
enum class Drawn { Image, Points, Location, Objects, Lane };

// A camera's image within its output; the camera outputs share their layout.
struct Camera {
  uint32_t width;
  uint32_t height;
  const std::string* pixels;
};

template <typename T>
Camera cameraOf(const T& output) {
  return {output.width(), output.height(), &output.pixels()};
}

struct SensorView {
  uint32_t output;  // the SensorOutput's field number, that is its kind
  const char* word;
  Drawn drawn;
  bool global;                                        // in the world's frame rather than on the car
  Camera (*camera)(const SDK::SensorOutput& output);  // images only
};

// Kinds missing from this table are not drawn. A sensor keeps the index of its row, and global
// rows draw in the world's frame with no mount transform.
const SensorView kSensorViews[] = {
    {SDK::SensorOutput::kRgbCameraOutput, "camera", Drawn::Image, false,
     [](const SDK::SensorOutput& o) { return cameraOf(o.rgbcameraoutput()); }},
    {SDK::SensorOutput::kDepthCameraOutput, "depth_camera", Drawn::Image, false,
     [](const SDK::SensorOutput& o) { return cameraOf(o.depthcameraoutput()); }},
    {SDK::SensorOutput::kSemanticClassLabelingOutput, "semantic_class_camera", Drawn::Image, false,
     [](const SDK::SensorOutput& o) { return cameraOf(o.semanticclasslabelingoutput()); }},
    {SDK::SensorOutput::kSemanticInstanceLabelingOutput, "semantic_instance_camera", Drawn::Image,
     false,
     [](const SDK::SensorOutput& o) { return cameraOf(o.semanticinstancelabelingoutput()); }},
    {SDK::SensorOutput::kLidarOutput, "lidar", Drawn::Points, false, nullptr},
    {SDK::SensorOutput::kGpsOutput, "gps", Drawn::Location, false, nullptr},
    {SDK::SensorOutput::kRoiOutput, "objects_of_interest", Drawn::Objects, false, nullptr},
    {SDK::SensorOutput::kLaneDetectorOutput, "lanes", Drawn::Lane, false, nullptr},
    {SDK::SensorOutput::kDynamicObjectGroundTruthOutput, "ground_truth", Drawn::Objects, true,
     nullptr},
};

// The cubes' colours by the object's type.
struct ObjectColour {
  const char* type;
  float r, g, b;
};

// Matched by the object's roitype; the last row, with the empty type, is what colourOf returns
// when no other row matches.
const ObjectColour kObjectColours[] = {
    {"vehicle", 0.2f, 0.5f, 1.0f},
    {"pedestrian", 1.0f, 0.6f, 0.1f},
    {"trafficLight", 1.0f, 0.9f, 0.1f},
    {"", 0.7f, 0.7f, 0.7f},  // any other
};
constexpr float kObjectAlpha = 0.6f;

// A schema's descriptor set: its file and every file that it imports, imports first.
std::string descriptorSetOf(const Descriptor* schema) {
  // Dependencies are added before the file that imports them, and each file only once: if A
  // imports B and C, which both import D, the set holds D, B, C, A.
  google::protobuf::FileDescriptorSet set;
  std::set<const FileDescriptor*> added;
  std::function<void(const FileDescriptor*)> add = [&](const FileDescriptor* file) {
    if (!added.insert(file).second) return;
    for (int i = 0; i < file->dependency_count(); ++i) add(file->dependency(i));
    file->CopyTo(set.add_file());
  };
  add(schema->file());
  return set.SerializeAsString();
}

void setTime(google::protobuf::Timestamp* stamp, uint64_t nanoseconds) {
  // e.g. 1500000000 ns gives 1 s and 500000000 ns.
  stamp->set_seconds(static_cast<int64_t>(nanoseconds / 1000000000));
  stamp->set_nanos(static_cast<int32_t>(nanoseconds % 1000000000));
}

// Roll, pitch and yaw in radians about x, y and z, turned in that order.
void setRotation(foxglove::Quaternion* rotation, const SDK::SDKVector3& angles) {
  // Half-angle sines and cosines of each turn, multiplied into one quaternion; zero angles give w
  // 1 and x, y, z 0, the identity.
  const double cr = std::cos(angles.x() / 2), sr = std::sin(angles.x() / 2);
  const double cp = std::cos(angles.y() / 2), sp = std::sin(angles.y() / 2);
  const double cy = std::cos(angles.z() / 2), sy = std::sin(angles.z() / 2);
  rotation->set_w(cr * cp * cy + sr * sp * sy);
  rotation->set_x(sr * cp * cy - cr * sp * sy);
  rotation->set_y(cr * sp * cy + sr * cp * sy);
  rotation->set_z(cr * cp * sy - sr * sp * cy);
}

template <typename Vector>
void setVector(Vector* out, const SDK::SDKVector3& in) {
  out->set_x(in.x());
  out->set_y(in.y());
  out->set_z(in.z());
}

void setPose(foxglove::Pose* pose, const SDK::Transform3& transform) {
  setVector(pose->mutable_position(), transform.position());
  setRotation(pose->mutable_orientation(), transform.rotation());
}

// An update whose entities replace all that the channel showed before: what is no longer there
// goes.
foxglove::SceneUpdate replacingUpdate(uint64_t time) {
  foxglove::SceneUpdate update;
  // The deletion of all entities is stamped with the update's time, the same time that the
  // entities added afterwards carry.
  foxglove::SceneEntityDeletion* deletion = update.add_deletions();
  setTime(deletion->mutable_timestamp(), time);
  deletion->set_type(foxglove::SceneEntityDeletion::ALL);
  return update;
}

const ObjectColour& colourOf(const SDK::ObjectDescription& object) {
  for (const ObjectColour& colour : kObjectColours) {
    if (object.roitype() == colour.type) return colour;
  }
  return kObjectColours[std::size(kObjectColours) - 1];
}

}  // namespace

ViewStamp ViewStamp::of(const SDK::EngineToClientMessage& envelope, uint64_t logTime) {
  const float seconds = envelope.simulationtimeinsec();
  ViewStamp stamp;
  stamp.frameNumber = envelope.framenumber();
  // Non-positive, NaN or infinite times become 0; otherwise the float seconds are widened to
  // double before scaling, e.g. 2.5 s gives 2500000000 ns.
  stamp.simulationTime =
      std::isfinite(seconds) && seconds > 0
          ? static_cast<uint64_t>(std::llround(static_cast<double>(seconds) * 1e9))
          : 0;
  stamp.logTime = logTime;
  return stamp;
}

// Both raw channels carry the same descriptor set, as SessionRecorder's open writes them.
std::vector<ViewChannel> rawEnvelopeChannels() {
  return {{SessionNames::kEngineToClientTopic, SessionNames::kEngineToClientSchema, "protobuf",
           sessionDescriptorSet()},
          {SessionNames::kClientToEngineTopic, SessionNames::kClientToEngineSchema, "protobuf",
           sessionDescriptorSet()}};
}

// What the drawing routines need from one output: its table row, the output itself and its cached
// sensor.
struct ViewTranslation::Output {
  const SensorView* view = nullptr;
  const SDK::SensorOutput* output = nullptr;
  DrawnSensor* sensor = nullptr;
};

bool ViewTranslation::translate(const SDK::EngineToClientMessage& envelope,
                                const ViewStamp& stamp) {
  // Mounts persist across envelopes and are updated by every later query report. A sensor drawn
  // before its query report uses the identity until then.
  if (envelope.has_queryreport()) {
    for (const auto& sensor : envelope.queryreport().sensorsqueryreport().sensorsqueryreport())
      m_Mounts[sensor.sensorid()] = sensor.transform();
  }
  if (!envelope.has_registerreport()) return true;
  for (const SDK::SensorOutput& output : envelope.registerreport().sensorsoutput()) {
    // The first failing output ends the envelope; the outputs before it have already been handed
    // to the sink.
    if (!sensorOutput(output, stamp)) return false;
  }
  return true;
}

ViewTranslation::DrawnSensor* ViewTranslation::drawnSensor(const SDK::SensorOutput& output) {
  // A oneof case's value is the number of the field that is set, which is what the table's output
  // column holds.
  const auto kind = static_cast<uint32_t>(output.SensorType_case());
  // Keyed by kind and id together, so a lidar and a camera both numbered 3 get their own topics.
  const std::pair<uint32_t, uint32_t> key{kind, output.outputsensorid()};
  const auto known = m_Sensors.find(key);
  if (known != m_Sensors.end()) return &known->second;
  const auto view = std::find_if(std::begin(kSensorViews), std::end(kSensorViews),
                                 [kind](const SensorView& row) { return row.output == kind; });
  if (view == std::end(kSensorViews)) return nullptr;
  DrawnSensor sensor;
  sensor.view = static_cast<size_t>(view - std::begin(kSensorViews));
  // e.g. lidar 3 gives frame car0/lidar/3 and topic /car0/lidar/3; ground truth 0 gives
  // world/ground_truth/0.
  sensor.frameId = std::string(view->global ? kWorldFrame : kCarFrame) + "/" + view->word + "/" +
                   std::to_string(output.outputsensorid());
  sensor.topic = "/" + sensor.frameId;
  return &m_Sensors.emplace(key, std::move(sensor)).first->second;
}

bool ViewTranslation::sensorOutput(const SDK::SensorOutput& sensor, const ViewStamp& stamp) {
  Output output;
  output.output = &sensor;
  output.sensor = drawnSensor(sensor);
  // An output of a kind with no row is skipped without failing the envelope.
  if (output.sensor == nullptr) return true;
  output.view = &kSensorViews[output.sensor->view];
  if (!output.view->global) {
    const auto mount = m_Mounts.find(sensor.outputsensorid());
    // Without a mount, the default Transform3 is used; its zero position and angles place the
    // sensor at the car's origin.
    const SDK::Transform3& relative =
        mount == m_Mounts.end() ? SDK::Transform3::default_instance() : mount->second;
    // Sent with every output, not once, so a mount changed by a later query report takes effect at
    // the next frame.
    if (!transform(kCarFrame, output.sensor->frameId.c_str(), relative.position(),
                   relative.rotation(), stamp)) {
      return false;
    }
  }
  switch (output.view->drawn) {
    case Drawn::Image:
      return image(output, stamp);
    case Drawn::Points:
      return points(output, stamp);
    case Drawn::Location:
      return location(output, stamp);
    case Drawn::Objects:
      return objects(output, stamp);
    case Drawn::Lane:
      return lane(output, stamp);
  }
  return true;
}

// The RawImage's fields up to its data, the data as the piece of the envelope that holds them, then
// its frame id (whose field number comes after the data's).
bool ViewTranslation::image(const Output& output, const ViewStamp& stamp) {
  // Every Image row has a camera function, and only Image rows reach here.
  const Camera camera = output.view->camera(*output.output);
  // Only the layouts that the viewers have a name for.
  Layouts::PixelLayout layout{};
  // An image is counted and skipped, without failing, when its byte count does not match its width
  // and height in a layout or when its layout has no encoding name.
  if (!Layouts::pixelLayoutOf(output.view->output, camera.pixels->size(), camera.width,
                              camera.height, layout) ||
      layout.encoding == nullptr) {
    ++m_ImagesLeftOut;
    return true;
  }
  // Asked for only after the check, so a camera whose images are all left out gets no channel.
  const uint32_t id =
      channel(output.sensor->channel, output.sensor->topic, &foxglove::RawImage::descriptor);
  if (!m_Sink.wants(id)) return true;
  foxglove::RawImage head;
  setTime(head.mutable_timestamp(), stamp.simulationTime);
  head.set_width(camera.width);
  head.set_height(camera.height);
  head.set_encoding(layout.encoding);
  // Bytes per row, e.g. 640 pixels at 3 bytes each give 1920.
  head.set_step(camera.width * layout.bytesPerPixel);
  m_Scratch = head.SerializeAsString();
  // Protobuf parsers read fields in any order and merge concatenated encodings, so head, data
  // header, pixels and tail decode as one RawImage. Neither serialized part sets the data field,
  // so it appears once.
  Wire::appendLengthDelimitedHeader(m_Scratch, foxglove::RawImage::kDataFieldNumber,
                                    camera.pixels->size());
  foxglove::RawImage tail;
  tail.set_frame_id(output.sensor->frameId);
  m_Tail = tail.SerializeAsString();
  // The pieces point into m_Scratch, m_Tail and the envelope's pixels, so the sink must use them
  // within this call; the next message rebuilds m_Scratch.
  const Piece pieces[] = {{m_Scratch.data(), m_Scratch.size()},
                          {camera.pixels->data(), camera.pixels->size()},
                          {m_Tail.data(), m_Tail.size()}};
  return m_Sink.message(id, stamp, pieces, std::size(pieces));
}

// The PointCloud's fields, then its data as the piece of the envelope that holds the points; a
// partial point at the end is left out.
bool ViewTranslation::points(const Output& output, const ViewStamp& stamp) {
  const uint32_t id =
      channel(output.sensor->channel, output.sensor->topic, &foxglove::PointCloud::descriptor);
  if (!m_Sink.wants(id)) return true;
  const std::string& points = output.output->lidaroutput().points();
  // Whole points only: a payload of two and a half points' bytes passes on two points' bytes.
  const size_t size = Layouts::lidarPointsIn(points.size()) * Layouts::kLidarPointStride;
  foxglove::PointCloud cloud;
  setTime(cloud.mutable_timestamp(), stamp.simulationTime);
  cloud.set_frame_id(output.sensor->frameId);
  // An identity pose keeps the points in the sensor's own frame, which /tf places on the car.
  setPose(cloud.mutable_pose(), SDK::Transform3());
  cloud.set_point_stride(Layouts::kLidarPointStride);
  static_assert(Layouts::kLidarPointElement == Layouts::Element::Float32,
                "the cloud's fields are declared float32");
  for (const Layouts::PointField& field : Layouts::kLidarPointFields) {
    foxglove::PackedElementField* element = cloud.add_fields();
    element->set_name(field.name);
    element->set_offset(field.offset);
    element->set_type(foxglove::PackedElementField::FLOAT32);
  }
  m_Scratch = cloud.SerializeAsString();
  // A sweep without points has no data field (as the schema's own encoding leaves an empty one
  // out) and no piece of data.
  if (size > 0) {
    Wire::appendLengthDelimitedHeader(m_Scratch, foxglove::PointCloud::kDataFieldNumber, size);
  }
  const Piece pieces[] = {{m_Scratch.data(), m_Scratch.size()}, {points.data(), size}};
  // One piece, the fields alone, when there are no whole points.
  return m_Sink.message(id, stamp, pieces, size > 0 ? 2 : 1);
}

// The fix, and the car's place in the world that the GPS gives.
bool ViewTranslation::location(const Output& output, const ViewStamp& stamp) {
  const SDK::GPSOutput& gps = output.output->gpsoutput();
  const uint32_t id =
      channel(output.sensor->channel, output.sensor->topic, &foxglove::LocationFix::descriptor);
  if (m_Sink.wants(id)) {
    foxglove::LocationFix fix;
    setTime(fix.mutable_timestamp(), stamp.simulationTime);
    fix.set_frame_id(kCarFrame);
    fix.set_latitude(gps.lat());
    fix.set_longitude(gps.long_());
    fix.set_altitude(gps.position().z());
    // Nine entries, a 3x3 matrix, all zero and marked as of unknown type.
    for (int i = 0; i < 9; ++i) fix.add_position_covariance(0.0);
    fix.set_position_covariance_type(foxglove::LocationFix::UNKNOWN);
    if (!emit(id, fix, stamp)) return false;
  }
  // Written whether or not the fix is wanted, since this transform is what places car0 in the
  // world for every other channel.
  return transform(kWorldFrame, kCarFrame, gps.position(), gps.orientation(), stamp);
}

// A cube per object, under the object's own id so that the viewer follows it from frame to frame;
// what the previous update showed and this one does not is deleted. The ground truth gives every
// vehicle's pose too.
bool ViewTranslation::objects(const Output& output, const ViewStamp& stamp) {
  const bool global = output.view->global;
  const auto& objects = global ? output.output->dynamicobjectgroundtruthoutput().objects()
                               : output.output->roioutput().objectslist();
  const uint32_t id =
      channel(output.sensor->channel, output.sensor->topic, &foxglove::SceneUpdate::descriptor);
  const uint32_t carsId =
      global ? channel(m_CarsChannel, "/world/cars", &foxglove::PosesInFrame::descriptor) : 0;
  const bool wantsUpdate = m_Sink.wants(id);
  const bool wantsCars = global && m_Sink.wants(carsId);
  // Nothing is built when the sink wants neither message.
  if (!wantsUpdate && !wantsCars) return true;
  const char* frame = global ? kWorldFrame : kCarFrame;
  foxglove::SceneUpdate update = replacingUpdate(stamp.simulationTime);
  foxglove::PosesInFrame vehicles;
  setTime(vehicles.mutable_timestamp(), stamp.simulationTime);
  vehicles.set_frame_id(frame);
  for (int i = 0; i < objects.size(); ++i) {
    const SDK::ObjectDescription& object = objects.Get(i);
    const SDK::SDKBoundingBox& box = object.boundingbox();
    // Vehicle poses are gathered even when the scene update is not wanted.
    if (object.has_vehicle()) setPose(vehicles.add_poses(), box.transform());
    if (!wantsUpdate) continue;
    foxglove::SceneEntity* entity = update.add_entities();
    setTime(entity->mutable_timestamp(), stamp.simulationTime);
    entity->set_frame_id(frame);
    // Without an id, the object is named by its index in this list, e.g. unnamed-2, which follows
    // it across frames only while the list keeps its order.
    entity->set_id(object.id().empty() ? "unnamed-" + std::to_string(i) : object.id());
    for (const auto& [key, value] :
         {std::pair<const char*, const std::string&>{"type", object.roitype()},
          {"subtype", object.roisubtype()}}) {
      foxglove::KeyValuePair* pair = entity->add_metadata();
      pair->set_key(key);
      pair->set_value(value);
    }
    foxglove::CubePrimitive* cube = entity->add_cubes();
    setPose(cube->mutable_pose(), box.transform());
    // The box's length, width and height are taken as its extent along x, y and z.
    cube->mutable_size()->set_x(box.length());
    cube->mutable_size()->set_y(box.width());
    cube->mutable_size()->set_z(box.height());
    const ObjectColour& colour = colourOf(object);
    cube->mutable_color()->set_r(colour.r);
    cube->mutable_color()->set_g(colour.g);
    cube->mutable_color()->set_b(colour.b);
    cube->mutable_color()->set_a(kObjectAlpha);
  }
  // A failed scene update returns before the cars' poses are sent.
  if (wantsUpdate && !emit(id, update, stamp)) return false;
  return !wantsCars || emit(carsId, vehicles, stamp);
}

// The detected lane's points, behind the car to ahead of it, as one line strip in the car's frame.
bool ViewTranslation::lane(const Output& output, const ViewStamp& stamp) {
  const uint32_t id =
      channel(output.sensor->channel, output.sensor->topic, &foxglove::SceneUpdate::descriptor);
  if (!m_Sink.wants(id)) return true;
  const SDK::LaneDetectorOutput& lanes = output.output->lanedetectoroutput();
  foxglove::SceneUpdate update = replacingUpdate(stamp.simulationTime);
  std::vector<const SDK::SDKVector3*> line;
  // Back points in reverse, then front points as given: back b0, b1 and front f0, f1 give b1, b0,
  // f0, f1.
  for (int i = lanes.backcoordsbuff_size() - 1; i >= 0; --i)
    line.push_back(&lanes.backcoordsbuff(i));
  for (const SDK::SDKVector3& point : lanes.frontcoordsbuff()) line.push_back(&point);
  // With fewer than two points no strip is drawn, yet the update is still sent, so its deletion
  // clears the lane shown before.
  if (line.size() >= 2) {
    foxglove::SceneEntity* entity = update.add_entities();
    setTime(entity->mutable_timestamp(), stamp.simulationTime);
    entity->set_frame_id(kCarFrame);
    entity->set_id("lane");
    foxglove::LinePrimitive* strip = entity->add_lines();
    strip->set_type(foxglove::LinePrimitive::LINE_STRIP);
    setPose(strip->mutable_pose(), SDK::Transform3());
    strip->set_thickness(kLaneThickness);
    for (const SDK::SDKVector3* point : line) setVector(strip->add_points(), *point);
    strip->mutable_color()->set_r(1.0);
    strip->mutable_color()->set_g(1.0);
    strip->mutable_color()->set_b(1.0);
    strip->mutable_color()->set_a(1.0);
  }
  return emit(id, update, stamp);
}

bool ViewTranslation::transform(const char* parent, const char* child,
                                const SDK::SDKVector3& position, const SDK::SDKVector3& rotation,
                                const ViewStamp& stamp) {
  // Every transform, the mounts and the GPS's world-to-car alike, goes on the one /tf channel.
  const uint32_t id = channel(m_TransformChannel, "/tf", &foxglove::FrameTransform::descriptor);
  if (!m_Sink.wants(id)) return true;
  foxglove::FrameTransform transform;
  setTime(transform.mutable_timestamp(), stamp.simulationTime);
  transform.set_parent_frame_id(parent);
  transform.set_child_frame_id(child);
  setVector(transform.mutable_translation(), position);
  setRotation(transform.mutable_rotation(), rotation);
  return emit(id, transform, stamp);
}

uint32_t ViewTranslation::channel(const std::string& topic, const Descriptor* schema) {
  const auto known = m_Channels.find(topic);
  if (known != m_Channels.end()) return known->second;
  auto set = m_DescriptorSets.find(schema);
  // Each schema's descriptor set is built once and shared by every topic that uses it.
  if (set == m_DescriptorSets.end())
    set = m_DescriptorSets.emplace(schema, descriptorSetOf(schema)).first;
  const uint32_t id = m_Sink.addChannel({topic, schema->full_name(), "protobuf", set->second});
  m_Channels.emplace(topic, id);
  return id;
}

uint32_t ViewTranslation::channel(std::optional<uint32_t>& known, std::string_view topic,
                                  SchemaOf schema) {
  // The slot caches the id, so the schema function is called and the topic map searched only on
  // first use.
  if (!known) known = channel(std::string(topic), schema());
  return *known;
}

bool ViewTranslation::emit(uint32_t id, const Message& message, const ViewStamp& stamp) {
  // Overwrites m_Scratch, so the payload stays valid only for the sink's message call.
  m_Scratch = message.SerializeAsString();
  const Piece payload{m_Scratch.data(), m_Scratch.size()};
  return m_Sink.message(id, stamp, &payload, 1);
}

}  // namespace Record
}  // namespace Vantrel

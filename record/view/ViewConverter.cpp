#include "ViewConverter.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>

#include <cmath>
#include <functional>
#include <set>
#include <vector>

#include "EngineToClientMessage.pb.h"
#include "McapReader.h"
#include "McapWriter.h"
#include "ProtoWire.h"
#include "SessionRecorder.h"
#include "foxglove/FrameTransform.pb.h"
#include "foxglove/LocationFix.pb.h"
#include "foxglove/PointCloud.pb.h"
#include "foxglove/PosesInFrame.pb.h"
#include "foxglove/RawImage.pb.h"
#include "foxglove/SceneUpdate.pb.h"

namespace Vantrel {
namespace Record {

namespace {

using google::protobuf::Descriptor;
using google::protobuf::FileDescriptor;
using google::protobuf::Message;

// The visual channels' and schemas' ids start here, clear of the session's own.
constexpr uint16_t kFirstViewId = 0x8000;
constexpr const char* kWorldFrame = "world";
constexpr const char* kCarFrame = "car0";
constexpr uint32_t kPointStride = 3 * sizeof(float);  // x, y, z as the lidar sends them
constexpr double kLaneThickness = 0.15;               // m

// How a sensor's output is drawn.
enum class Drawn { Image, Points, Location, Objects, Lane };

struct SensorView {
  uint32_t output;  // the SensorOutput's field number, that is its kind
  const char* word;
  Drawn drawn;
  bool global;  // in the world's frame rather than on the car
};

const SensorView kSensorViews[] = {
    {SDK::SensorOutput::kRgbCameraOutput, "camera", Drawn::Image, false},
    {SDK::SensorOutput::kDepthCameraOutput, "depth_camera", Drawn::Image, false},
    {SDK::SensorOutput::kSemanticClassLabelingOutput, "semantic_class_camera", Drawn::Image, false},
    {SDK::SensorOutput::kSemanticInstanceLabelingOutput, "semantic_instance_camera", Drawn::Image,
     false},
    {SDK::SensorOutput::kLidarOutput, "lidar", Drawn::Points, false},
    {SDK::SensorOutput::kGpsOutput, "gps", Drawn::Location, false},
    {SDK::SensorOutput::kRoiOutput, "objects_of_interest", Drawn::Objects, false},
    {SDK::SensorOutput::kLaneDetectorOutput, "lanes", Drawn::Lane, false},
    {SDK::SensorOutput::kDynamicObjectGroundTruthOutput, "ground_truth", Drawn::Objects, true},
};

// A camera's pixel encoding, by its kind and the bytes per pixel that its data hold.
struct ImageEncoding {
  uint32_t output;
  uint32_t bytesPerPixel;
  const char* encoding;
};

const ImageEncoding kImageEncodings[] = {
    {SDK::SensorOutput::kRgbCameraOutput, 4, "rgba8"},
    {SDK::SensorOutput::kRgbCameraOutput, 3, "rgb8"},
    {SDK::SensorOutput::kDepthCameraOutput, 4, "32FC1"},
    {SDK::SensorOutput::kDepthCameraOutput, 2, "16UC1"},
    {SDK::SensorOutput::kSemanticClassLabelingOutput, 1, "mono8"},
    {SDK::SensorOutput::kSemanticInstanceLabelingOutput, 1, "mono8"},
};

// The cubes' colours by the object's type.
struct ObjectColour {
  const char* type;
  float r, g, b;
};

const ObjectColour kObjectColours[] = {
    {"vehicle", 0.2f, 0.5f, 1.0f},
    {"pedestrian", 1.0f, 0.6f, 0.1f},
    {"trafficLight", 1.0f, 0.9f, 0.1f},
    {"", 0.7f, 0.7f, 0.7f},  // any other
};
constexpr float kObjectAlpha = 0.6f;

// A schema's descriptor set: its file and every file that it imports, imports first.
std::string descriptorSetOf(const Descriptor* schema) {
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
  stamp->set_seconds(static_cast<int64_t>(nanoseconds / 1000000000));
  stamp->set_nanos(static_cast<int32_t>(nanoseconds % 1000000000));
}

// Roll, pitch and yaw in radians about x, y and z, turned in that order.
void setRotation(foxglove::Quaternion* rotation, const SDK::SDKVector3& angles) {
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

class Converter {
 public:
  explicit Converter(ViewResult& result) : m_Result(result) {}
  bool run(const std::string& in, const std::string& out);

 private:
  // The message being converted: its raw channel's message and its frame's times.
  struct Stamp {
    uint64_t logTime = 0;
    uint64_t simulationTime = 0;  // ns
    uint32_t frame = 0;
  };
  // One sensor's output within a frame.
  struct Output {
    const SensorView* view = nullptr;
    uint32_t sensorId = 0;
    const uint8_t* data = nullptr;  // the typed output's encoding
    size_t size = 0;
    std::string topic;
    std::string frameId;
  };

  bool copyRaw(const McapMessage& message);
  bool copyMetadata();
  bool engineMessage(const McapMessage& message);
  bool sensorOutput(const uint8_t* data, size_t size, const Stamp& stamp);
  bool image(const Output& output, const Stamp& stamp);
  bool points(const Output& output, const Stamp& stamp);
  bool location(const Output& output, const Stamp& stamp);
  bool objects(const Output& output, const Stamp& stamp);
  bool lane(const Output& output, const Stamp& stamp);
  bool transform(const std::string& parent, const std::string& child,
                 const SDK::Transform3& relative, const Stamp& stamp);
  uint16_t channel(const std::string& topic, const Descriptor* schema);
  bool emit(const std::string& topic, const Descriptor* schema, const Stamp& stamp,
            const Piece* pieces, size_t pieceCount);
  bool emit(const std::string& topic, const Message& message, const Stamp& stamp);
  bool writeFailed() { return fail(m_Writer.error()); }
  bool fail(const std::string& what) {
    if (m_Result.error.empty()) m_Result.error = what;
    return false;
  }

  ViewResult& m_Result;
  McapReader m_Reader;
  McapWriter m_Writer;
  std::set<uint16_t> m_RawSchemas;
  std::set<uint16_t> m_RawChannels;
  size_t m_MetadataCopied = 0;
  std::map<const Descriptor*, uint16_t> m_Schemas;
  std::map<std::string, uint16_t> m_Channels;
  uint16_t m_NextId = kFirstViewId;
  std::map<uint32_t, SDK::Transform3> m_Mounts;  // by sensor id, from the sensors' report
  std::string m_Scratch;                         // encoded messages, reused
  std::string m_Tail;
};

bool Converter::run(const std::string& in, const std::string& out) {
  if (!m_Reader.open(in)) return fail(m_Reader.error());
  if (!m_Writer.open(out, m_Reader.profile(), m_Reader.library())) return writeFailed();
  McapMessage message;
  McapReader::Result read;
  while ((read = m_Reader.next(message)) == McapReader::Result::Message) {
    // Only the session's channels are kept: the visual ones of a file converted before are made
    // anew.
    const auto direction = directionOfTopic(m_Reader.channels().at(message.channelId).topic);
    if (!direction) continue;
    if (!copyMetadata() || !copyRaw(message)) return false;
    if (direction == Direction::EngineToClient && !engineMessage(message)) return false;
  }
  if (read == McapReader::Result::Error) {
    m_Result.inputProblem = m_Reader.problem();
    m_Result.error = m_Reader.error();
  }
  if (!copyMetadata()) return false;
  return m_Writer.close() || writeFailed();
}

bool Converter::copyMetadata() {
  const auto& metadata = m_Reader.metadata();
  for (; m_MetadataCopied < metadata.size(); ++m_MetadataCopied) {
    const McapMetadata& record = metadata[m_MetadataCopied];
    if (!m_Writer.addMetadata(record.name, record.entries)) return writeFailed();
  }
  return true;
}

bool Converter::copyRaw(const McapMessage& message) {
  if (message.channelId >= kFirstViewId) {
    return fail("the recording's channel " + std::to_string(message.channelId) +
                " has an id that its view's channels take");
  }
  if (m_RawChannels.count(message.channelId) == 0) {
    const McapChannel& raw = m_Reader.channels().at(message.channelId);
    if (raw.schemaId != 0 && m_RawSchemas.count(raw.schemaId) == 0) {
      const auto schema = m_Reader.schemas().find(raw.schemaId);
      if (schema == m_Reader.schemas().end() || raw.schemaId >= kFirstViewId) {
        return fail("the recording's channel " + raw.topic + " has no schema that it can keep");
      }
      if (!m_Writer.addSchema(raw.schemaId, schema->second.name, schema->second.encoding,
                              schema->second.data)) {
        return writeFailed();
      }
      m_RawSchemas.insert(raw.schemaId);
    }
    if (!m_Writer.addChannel(raw.id, raw.schemaId, raw.topic, raw.messageEncoding, raw.metadata)) {
      return writeFailed();
    }
    m_RawChannels.insert(raw.id);
  }
  const Piece payload{message.data, message.size};
  ++m_Result.rawMessages;
  return m_Writer.writeMessage(message.channelId, message.sequence, message.logTime,
                               message.publishTime, &payload, 1) ||
         writeFailed();
}

// The envelope is walked field by field, so that the camera and lidar data within it stay where
// they lie in the input.
bool Converter::engineMessage(const McapMessage& message) {
  Stamp stamp;
  stamp.logTime = message.logTime;
  Wire::FieldReader fields(message.data, message.size);
  Wire::Field field;
  std::vector<Wire::Field> sensorData;
  float simulationTime = 0;
  while (fields.next(field)) {
    const auto number = static_cast<int>(field.number);
    if (number == SDK::EngineToClientMessage::kSimulationTimeInSecFieldNumber &&
        field.type == Wire::kFixed32) {
      simulationTime = field.asFloat();
    } else if (number == SDK::EngineToClientMessage::kFrameNumberFieldNumber &&
               field.type == Wire::kVarint) {
      stamp.frame = static_cast<uint32_t>(field.value);
    } else if (number == SDK::EngineToClientMessage::kQueryReport &&
               field.type == Wire::kLengthDelimited) {
      SDK::QueryReport report;
      if (report.ParseFromArray(field.data, static_cast<int>(field.size))) {
        for (const auto& sensor : report.sensorsqueryreport().sensorsqueryreport()) {
          m_Mounts[sensor.sensorid()] = sensor.transform();
        }
      }
    } else if (number == SDK::EngineToClientMessage::kRegisterReport &&
               field.type == Wire::kLengthDelimited) {
      sensorData.push_back(field);
    }
  }
  // An envelope that does not decode is kept on its raw channel and drawn nowhere.
  if (!fields.ok()) return true;
  stamp.simulationTime =
      std::isfinite(simulationTime) && simulationTime > 0
          ? static_cast<uint64_t>(std::llround(static_cast<double>(simulationTime) * 1e9))
          : 0;
  for (const Wire::Field& data : sensorData) {
    Wire::FieldReader outputs(data.data, data.size);
    while (outputs.next(field)) {
      if (field.number == 1 && field.type == Wire::kLengthDelimited &&
          !sensorOutput(field.data, field.size, stamp)) {
        return false;
      }
    }
  }
  return true;
}

bool Converter::sensorOutput(const uint8_t* data, size_t size, const Stamp& stamp) {
  Output output;
  Wire::FieldReader fields(data, size);
  Wire::Field field;
  while (fields.next(field)) {
    if (field.number == SDK::SensorOutput::kOutputSensorIDFieldNumber &&
        field.type == Wire::kVarint) {
      output.sensorId = static_cast<uint32_t>(field.value);
      continue;
    }
    if (field.type != Wire::kLengthDelimited) continue;
    for (const SensorView& view : kSensorViews) {
      if (view.output != field.number) continue;
      output.view = &view;
      output.data = field.data;
      output.size = field.size;
    }
  }
  if (!fields.ok() || output.view == nullptr) return true;
  output.frameId = std::string(output.view->global ? kWorldFrame : kCarFrame) + "/" +
                   output.view->word + "/" + std::to_string(output.sensorId);
  output.topic = "/" + output.frameId;
  if (!output.view->global) {
    const auto mount = m_Mounts.find(output.sensorId);
    if (!transform(kCarFrame, output.frameId,
                   mount == m_Mounts.end() ? SDK::Transform3() : mount->second, stamp)) {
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

// The RawImage's fields up to its data, the data as the piece of the input that holds them, then
// its frame id (whose field number comes after the data's).
bool Converter::image(const Output& output, const Stamp& stamp) {
  uint32_t width = 0, height = 0;
  const uint8_t* pixels = nullptr;
  size_t size = 0;
  Wire::FieldReader fields(output.data, output.size);
  Wire::Field field;
  while (fields.next(field)) {
    // The camera outputs share their layout: width 1, height 2, pixels 3.
    if (field.number == SDK::RGBCameraOutput::kWidthFieldNumber && field.type == Wire::kVarint) {
      width = static_cast<uint32_t>(field.value);
    } else if (field.number == SDK::RGBCameraOutput::kHeightFieldNumber &&
               field.type == Wire::kVarint) {
      height = static_cast<uint32_t>(field.value);
    } else if (field.number == SDK::RGBCameraOutput::kPixelsFieldNumber &&
               field.type == Wire::kLengthDelimited) {
      pixels = field.data;
      size = field.size;
    }
  }
  const uint64_t pixelCount = uint64_t{width} * height;
  const ImageEncoding* encoding = nullptr;
  for (const ImageEncoding& candidate : kImageEncodings) {
    if (candidate.output == output.view->output && pixelCount > 0 &&
        size == pixelCount * candidate.bytesPerPixel) {
      encoding = &candidate;
    }
  }
  if (!fields.ok() || encoding == nullptr) {
    ++m_Result.imagesLeftOut;
    return true;
  }
  foxglove::RawImage head;
  setTime(head.mutable_timestamp(), stamp.simulationTime);
  head.set_width(width);
  head.set_height(height);
  head.set_encoding(encoding->encoding);
  head.set_step(width * encoding->bytesPerPixel);
  m_Scratch = head.SerializeAsString();
  Wire::appendLengthDelimitedHeader(m_Scratch, foxglove::RawImage::kDataFieldNumber, size);
  foxglove::RawImage tail;
  tail.set_frame_id(output.frameId);
  m_Tail = tail.SerializeAsString();
  const Piece pieces[] = {
      {m_Scratch.data(), m_Scratch.size()}, {pixels, size}, {m_Tail.data(), m_Tail.size()}};
  return emit(output.topic, foxglove::RawImage::descriptor(), stamp, pieces, std::size(pieces));
}

// The PointCloud's fields, then its data as the piece of the input that holds the points; a
// partial point at the end is left out.
bool Converter::points(const Output& output, const Stamp& stamp) {
  const uint8_t* points = nullptr;
  size_t size = 0;
  Wire::FieldReader fields(output.data, output.size);
  Wire::Field field;
  while (fields.next(field)) {
    if (field.number == SDK::LidarOutput::kPointsFieldNumber &&
        field.type == Wire::kLengthDelimited) {
      points = field.data;
      size = field.size / kPointStride * kPointStride;
    }
  }
  if (!fields.ok()) return true;
  foxglove::PointCloud cloud;
  setTime(cloud.mutable_timestamp(), stamp.simulationTime);
  cloud.set_frame_id(output.frameId);
  setPose(cloud.mutable_pose(), SDK::Transform3());
  cloud.set_point_stride(kPointStride);
  const char* const names[] = {"x", "y", "z"};
  for (uint32_t i = 0; i < std::size(names); ++i) {
    foxglove::PackedElementField* element = cloud.add_fields();
    element->set_name(names[i]);
    element->set_offset(i * static_cast<uint32_t>(sizeof(float)));
    element->set_type(foxglove::PackedElementField::FLOAT32);
  }
  m_Scratch = cloud.SerializeAsString();
  // A sweep without points has no data field (as the schema's own encoding leaves an empty one
  // out) and no piece of data.
  if (size > 0) {
    Wire::appendLengthDelimitedHeader(m_Scratch, foxglove::PointCloud::kDataFieldNumber, size);
  }
  const Piece pieces[] = {{m_Scratch.data(), m_Scratch.size()}, {points, size}};
  return emit(output.topic, foxglove::PointCloud::descriptor(), stamp, pieces, size > 0 ? 2 : 1);
}

// The fix, and the car's place in the world that the GPS gives.
bool Converter::location(const Output& output, const Stamp& stamp) {
  SDK::GPSOutput gps;
  if (!gps.ParseFromArray(output.data, static_cast<int>(output.size))) return true;
  foxglove::LocationFix fix;
  setTime(fix.mutable_timestamp(), stamp.simulationTime);
  fix.set_frame_id(kCarFrame);
  fix.set_latitude(gps.lat());
  fix.set_longitude(gps.long_());
  fix.set_altitude(gps.position().z());
  for (int i = 0; i < 9; ++i) fix.add_position_covariance(0.0);
  fix.set_position_covariance_type(foxglove::LocationFix::UNKNOWN);
  SDK::Transform3 place;
  *place.mutable_position() = gps.position();
  *place.mutable_rotation() = gps.orientation();
  return emit(output.topic, fix, stamp) && transform(kWorldFrame, kCarFrame, place, stamp);
}

// A cube per object, under the object's own id so that the viewer follows it from frame to frame;
// what the previous update showed and this one does not is deleted. The ground truth gives every
// vehicle's pose too.
bool Converter::objects(const Output& output, const Stamp& stamp) {
  SDK::DynamicObjectGroundTruthOutput truth;
  SDK::ROIOutput seen;
  const bool parsed = output.view->global
                          ? truth.ParseFromArray(output.data, static_cast<int>(output.size))
                          : seen.ParseFromArray(output.data, static_cast<int>(output.size));
  if (!parsed) return true;
  const auto& objects = output.view->global ? truth.objects() : seen.objectslist();
  const std::string frame = output.view->global ? kWorldFrame : kCarFrame;
  foxglove::SceneUpdate update = replacingUpdate(stamp.simulationTime);
  foxglove::PosesInFrame vehicles;
  setTime(vehicles.mutable_timestamp(), stamp.simulationTime);
  vehicles.set_frame_id(frame);
  for (int i = 0; i < objects.size(); ++i) {
    const SDK::ObjectDescription& object = objects.Get(i);
    const SDK::SDKBoundingBox& box = object.boundingbox();
    foxglove::SceneEntity* entity = update.add_entities();
    setTime(entity->mutable_timestamp(), stamp.simulationTime);
    entity->set_frame_id(frame);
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
    cube->mutable_size()->set_x(box.length());
    cube->mutable_size()->set_y(box.width());
    cube->mutable_size()->set_z(box.height());
    const ObjectColour& colour = colourOf(object);
    cube->mutable_color()->set_r(colour.r);
    cube->mutable_color()->set_g(colour.g);
    cube->mutable_color()->set_b(colour.b);
    cube->mutable_color()->set_a(kObjectAlpha);
    if (object.has_vehicle()) setPose(vehicles.add_poses(), box.transform());
  }
  if (!emit(output.topic, update, stamp)) return false;
  return !output.view->global || emit("/world/cars", vehicles, stamp);
}

// The detected lane's points, behind the car to ahead of it, as one line strip in the car's frame.
bool Converter::lane(const Output& output, const Stamp& stamp) {
  SDK::LaneDetectorOutput lanes;
  if (!lanes.ParseFromArray(output.data, static_cast<int>(output.size))) return true;
  foxglove::SceneUpdate update = replacingUpdate(stamp.simulationTime);
  std::vector<const SDK::SDKVector3*> line;
  for (int i = lanes.backcoordsbuff_size() - 1; i >= 0; --i)
    line.push_back(&lanes.backcoordsbuff(i));
  for (const SDK::SDKVector3& point : lanes.frontcoordsbuff()) line.push_back(&point);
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
  return emit(output.topic, update, stamp);
}

bool Converter::transform(const std::string& parent, const std::string& child,
                          const SDK::Transform3& relative, const Stamp& stamp) {
  foxglove::FrameTransform transform;
  setTime(transform.mutable_timestamp(), stamp.simulationTime);
  transform.set_parent_frame_id(parent);
  transform.set_child_frame_id(child);
  setVector(transform.mutable_translation(), relative.position());
  setRotation(transform.mutable_rotation(), relative.rotation());
  return emit("/tf", transform, stamp);
}

uint16_t Converter::channel(const std::string& topic, const Descriptor* schema) {
  const auto known = m_Channels.find(topic);
  if (known != m_Channels.end()) return known->second;
  auto schemaId = m_Schemas.find(schema);
  if (schemaId == m_Schemas.end()) {
    if (!m_Writer.addSchema(m_NextId, schema->full_name(), "protobuf", descriptorSetOf(schema))) {
      return 0;
    }
    schemaId = m_Schemas.emplace(schema, m_NextId++).first;
  }
  if (!m_Writer.addChannel(m_NextId, schemaId->second, topic, "protobuf", {})) return 0;
  m_Result.messagesPerTopic[topic] = 0;
  return m_Channels.emplace(topic, m_NextId++).first->second;
}

bool Converter::emit(const std::string& topic, const Descriptor* schema, const Stamp& stamp,
                     const Piece* pieces, size_t pieceCount) {
  const uint16_t id = channel(topic, schema);
  if (id == 0 || !m_Writer.writeMessage(id, stamp.frame, stamp.logTime, stamp.simulationTime,
                                        pieces, pieceCount)) {
    return writeFailed();
  }
  ++m_Result.messagesPerTopic[topic];
  return true;
}

bool Converter::emit(const std::string& topic, const Message& message, const Stamp& stamp) {
  m_Scratch = message.SerializeAsString();
  const Piece payload{m_Scratch.data(), m_Scratch.size()};
  return emit(topic, message.GetDescriptor(), stamp, &payload, 1);
}

}  // namespace

bool convertForViewers(const std::string& in, const std::string& out, ViewResult& result) {
  return Converter(result).run(in, out);
}

}  // namespace Record
}  // namespace Vantrel

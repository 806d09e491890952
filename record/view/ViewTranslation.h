// The translation of the engine's envelopes into the robotics viewers' messages (the published
// foxglove.* protobuf schemas), one envelope at a time, into a sink that knows where they go: the
// MCAP file of `vantrel-recording view` (ViewConverter.h), a live server. It knows nothing of MCAP
// or of any transport.
//
// Channels, one per sensor:
//   /car0/camera/ID, /car0/depth_camera/ID, /car0/semantic_class_camera/ID,
//   /car0/semantic_instance_camera/ID    RawImage (encoding by VantrelPayloadLayouts.h)
//   /car0/lidar/ID                       PointCloud (x, y, z float32, the data's stride)
//   /car0/gps/ID                         LocationFix
//   /car0/objects_of_interest/ID         SceneUpdate, a cube per object, in the car's frame
//   /car0/lanes/ID                       SceneUpdate, the detected lane as a line strip
//   /world/ground_truth/ID               SceneUpdate, a cube per object, in the world frame
//   /world/cars                          PosesInFrame, every vehicle of the ground truth
//   /tf                                  FrameTransform: world to car0 (from the GPS), car0 to
//                                        each sensor's frame (its mount, from the sensor report)
// Frames: "world", "car0" and one per sensor, named as its channel without the leading slash. Each
// message's timestamp is the simulation time of its envelope.
//
// The sink is told of a channel when the translation first meets it, and is asked whether it wants
// the channel before anything is converted for it: nothing is converted or copied for a channel
// nobody wants. Camera pixels and lidar points are handed over as pieces that point into the
// envelope's payload strings, never copied; the other messages are encoded into scratch storage.
// Pieces are valid during the call only: a sink that keeps a message beyond it copies the small
// pieces and holds the envelope for the large ones.
//
// A sensor's names and channel are made when its first output is met; later frames build no name
// and, for what the sink does not want, allocate nothing (a live view with no viewer pays only the
// questions).
#ifndef VANTREL_RECORD_VIEW_TRANSLATION_H
#define VANTREL_RECORD_VIEW_TRANSLATION_H

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "EngineToClientMessage.pb.h"
#include "McapWriter.h"  // Piece

namespace google {
namespace protobuf {
class Descriptor;
class Message;
}  // namespace protobuf
}  // namespace google

namespace Vantrel {
namespace Record {

/// A channel as the viewers see it.
struct ViewChannel {
  std::string topic;
  std::string schemaName;      // the message's full name, e.g. "foxglove.RawImage"
  std::string schemaEncoding;  // "protobuf"
  std::string schema;          // the schema's FileDescriptorSet, serialised
};

/// An envelope's stamps.
struct ViewStamp {
  uint32_t frameNumber = 0;
  uint64_t simulationTime = 0;  // ns; 0 for a time that is negative or not finite
  uint64_t logTime = 0;         // ns, the sink's own clock (the raw message's log time in a file)

  /// The stamps of `envelope`, with `logTime`.
  static ViewStamp of(const SDK::EngineToClientMessage& envelope, uint64_t logTime);
};

/// Where translated messages go. The sink numbers its channels as it likes.
class ViewSink {
 public:
  virtual ~ViewSink() = default;
  /// A channel met for the first time: the sink's id for it from now on.
  virtual uint32_t addChannel(const ViewChannel& channel) = 0;
  /// Whether the next message of channel `id` is wanted; asked before it is converted.
  virtual bool wants(uint32_t id) = 0;
  /// A message of channel `id`: the concatenation of `pieces`, valid during the call. False when
  /// it could not be taken (the translation then stops, see ViewTranslation::translate).
  virtual bool message(uint32_t id, const ViewStamp& stamp, const Piece* pieces,
                       size_t pieceCount) = 0;
};

/// The raw envelope channels, exactly as a session recording names them (SessionRecorder.h): the
/// engine's messages and the client's, each with the session's descriptor set.
std::vector<ViewChannel> rawEnvelopeChannels();

/// Translates envelopes, one after the other, for one sink. Keeps what later envelopes need: the
/// sensors' mounts from the last sensor report, the channels met and their ids.
class ViewTranslation {
 public:
  explicit ViewTranslation(ViewSink& sink) : m_Sink(sink) {}

  /// Hands the sink every message that `envelope` makes. False as soon as the sink refuses one.
  bool translate(const SDK::EngineToClientMessage& envelope, const ViewStamp& stamp);

  /// Camera images whose size is not width x height pixels of a known layout: left out.
  uint64_t imagesLeftOut() const { return m_ImagesLeftOut; }

 private:
  // A sensor as the viewers see it, named when its first output is met: how it is drawn (its row of
  // the translation's table), its frame and topic, and the sink's id of its channel once asked.
  struct DrawnSensor {
    std::size_t view = 0;
    std::string frameId;
    std::string topic;
    std::optional<uint32_t> channel;
  };
  struct Output;

  // The sensor that `output` comes from; null for a kind that is not drawn.
  DrawnSensor* drawnSensor(const SDK::SensorOutput& output);
  bool sensorOutput(const SDK::SensorOutput& output, const ViewStamp& stamp);
  bool image(const Output& output, const ViewStamp& stamp);
  bool points(const Output& output, const ViewStamp& stamp);
  bool location(const Output& output, const ViewStamp& stamp);
  bool objects(const Output& output, const ViewStamp& stamp);
  bool lane(const Output& output, const ViewStamp& stamp);
  bool transform(const char* parent, const char* child, const SDK::SDKVector3& position,
                 const SDK::SDKVector3& rotation, const ViewStamp& stamp);
  // The sink's id of `topic`, told of it when new.
  uint32_t channel(const std::string& topic, const google::protobuf::Descriptor* schema);
  // The same, kept in `known` from the first time on; the schema (a message class's descriptor())
  // is looked up only then.
  using SchemaOf = const google::protobuf::Descriptor* (*)();
  uint32_t channel(std::optional<uint32_t>& known, std::string_view topic, SchemaOf schema);
  bool emit(uint32_t id, const google::protobuf::Message& message, const ViewStamp& stamp);

  ViewSink& m_Sink;
  std::map<std::string, uint32_t> m_Channels;
  std::map<std::pair<uint32_t, uint32_t>, DrawnSensor> m_Sensors;  // by output kind and sensor id
  std::optional<uint32_t> m_TransformChannel;                      // /tf
  std::optional<uint32_t> m_CarsChannel;                           // /world/cars
  std::map<const google::protobuf::Descriptor*, std::string> m_DescriptorSets;
  std::map<uint32_t, SDK::Transform3> m_Mounts;  // by sensor id, from the sensors' report
  std::string m_Scratch;                         // encoded messages, reused
  std::string m_Tail;
  uint64_t m_ImagesLeftOut = 0;
};

}  // namespace Record
}  // namespace Vantrel

#endif

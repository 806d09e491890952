// The recording for viewers: what the conversion makes of each sensor's output, read back through
// the record library and decoded with the visual schemas' classes.
#include <google/protobuf/descriptor.pb.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "McapReader.h"
#include "RecordedSession.h"
#include "SessionRecorder.h"
#include "TemporaryFiles.h"
#include "ViewConverter.h"
#include "ViewTranslation.h"
#include "foxglove/PointCloud.pb.h"
#include "foxglove/PosesInFrame.pb.h"
#include "foxglove/RawImage.pb.h"
#include "foxglove/SceneUpdate.pb.h"

namespace {

using namespace Vantrel;
using Record::McapMessage;
using Record::McapReader;
using TestSupport::SessionFrame;
using TestSupport::temporaryPath;

// A session of engine frames that each hold what `fill` puts into their sensor data.
std::vector<SessionFrame> sessionOf(
    const std::vector<std::function<void(SDK::SensorData&)>>& fills) {
  // Frames are numbered from 1 and get half a second of simulation time each, so the second fill
  // becomes frame 2 with time 1.0 s and log time 2000000.
  std::vector<SessionFrame> session;
  uint32_t frame = 0;
  for (const auto& fill : fills) {
    SDK::EngineToClientMessage message;
    // Pre-increment makes the first frame number 1. A one-frame session therefore has simulation
    // time 0.5 s, which the camera test expects as 0 seconds and 500000000 nanos.
    message.set_framenumber(++frame);
    message.set_simulationtimeinsec(0.5f * static_cast<float>(frame));
    // The fill writes into the register report, and the conversion reads sensor outputs from
    // there.
    fill(*message.mutable_registerreport());
    // The envelope is stored serialized, as an engine-to-client message, with its frame number and
    // simulation time alongside.
    session.push_back({Record::Direction::EngineToClient, 1000000ull * frame,
                       message.SerializeAsString(), frame, message.simulationtimeinsec()});
  }
  return session;
}

// The converted file's messages on one topic, as their payloads.
std::vector<std::string> messagesOn(const std::string& path, const std::string& topic) {
  McapReader reader;
  // EXPECT is used rather than ASSERT because gtest's ASSERT cannot return from a function that
  // returns a value.
  EXPECT_TRUE(reader.open(path)) << reader.error();
  std::vector<std::string> payloads;
  McapMessage message;
  // Reading goes on while the reader reports a message. Anything else ends the loop, and a problem
  // is checked right after.
  while (reader.next(message) == McapReader::Result::Message) {
    // at() throws if a message names a channel the reader has not listed.
    if (reader.channels().at(message.channelId).topic == topic) {
      // The payload is copied into a string so it outlives the local reader.
      payloads.emplace_back(reinterpret_cast<const char*>(message.data), message.size);
    }
  }
  // This fails the calling test if the file is truncated or damaged, so it is only used on
  // converted output and whole files.
  EXPECT_EQ(reader.problem(), McapReader::Problem::None) << reader.error();
  return payloads;
}

// Records a session into one temporary file and converts it into another, then removes both when
// it goes out of scope. converted holds convertForViewers' verdict, and tests assert it before
// reading out.
struct Converted {
  std::string in;
  std::string out;
  Record::ViewResult result;
  bool converted = false;
  explicit Converted(const std::string& name, const std::vector<SessionFrame>& session)
      : in(temporaryPath(name + "-in")), out(temporaryPath(name + "-out")) {
    std::string error;
    // A recording failure is reported, but the conversion is still tried, so the test shows both
    // errors.
    EXPECT_TRUE(TestSupport::recordSession(in, session, error)) << error;
    converted = Record::convertForViewers(in, out, result);
  }
  // Both files are removed even when the conversion refused and never made out; std::remove on a
  // missing file just returns nonzero.
  ~Converted() {
    std::remove(in.c_str());
    std::remove(out.c_str());
  }
};

// The encoding follows from the camera kind together with its bytes per pixel. Pairings with no
// matching encoding (RGB at 2 bytes, depth at 1) yield no image and are counted in imagesLeftOut.
TEST(View, CameraImagesInTheEncodingTheirDataSay) {
  struct Case {
    const char* what;
    // A field number in SensorOutput, looked up through reflection below.
    int output;  // the SensorOutput's field of the camera's kind
    uint32_t bytesPerPixel;
    const char* topic;
    const char* encoding;  // nullptr: left out
  };
  const Case cases[] = {
      {"RGBA", SDK::SensorOutput::kRgbCameraOutput, 4, "/car0/camera/1", "rgba8"},
      {"RGB", SDK::SensorOutput::kRgbCameraOutput, 3, "/car0/camera/1", "rgb8"},
      {"depth, float", SDK::SensorOutput::kDepthCameraOutput, 4, "/car0/depth_camera/1", "32FC1"},
      {"depth, 16 bits", SDK::SensorOutput::kDepthCameraOutput, 2, "/car0/depth_camera/1", "16UC1"},
      {"semantic classes", SDK::SensorOutput::kSemanticClassLabelingOutput, 1,
       "/car0/semantic_class_camera/1", "mono8"},
      {"semantic instances", SDK::SensorOutput::kSemanticInstanceLabelingOutput, 1,
       "/car0/semantic_instance_camera/1", "mono8"},
      {"RGB, 2 bytes a pixel", SDK::SensorOutput::kRgbCameraOutput, 2, "/car0/camera/1", nullptr},
      {"depth, 1 byte a pixel", SDK::SensorOutput::kDepthCameraOutput, 1, "/car0/depth_camera/1",
       nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    constexpr uint32_t kWidth = 5, kHeight = 3;
    // Size is width × height × bytes per pixel, for example 5 × 3 × 4 = 60 bytes for RGBA.
    std::string pixels(size_t{kWidth} * kHeight * c.bytesPerPixel, '\0');
    // A varying pattern (wrapping modulo 256 in the cast) makes the data comparison catch
    // reordered or cut pixels.
    for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<char>(i * 13 + 1);
    // The four camera kinds share their fields (width, height, pixels), set here by name.
    const Converted converted(
        "camera", sessionOf({[&](SDK::SensorData& data) {
          // Sensor id 1 becomes the "/1" ending of the expected topic.
          SDK::SensorOutput* output = data.add_sensorsoutput();
          output->set_outputsensorid(1);
          // Reflection reaches whichever camera field c.output names, so one lambda serves every
          // kind.
          google::protobuf::Message* camera = output->GetReflection()->MutableMessage(
              output, SDK::SensorOutput::descriptor()->FindFieldByNumber(c.output));
          const auto* fields = camera->GetDescriptor();
          camera->GetReflection()->SetUInt32(camera, fields->FindFieldByName("width"), kWidth);
          camera->GetReflection()->SetUInt32(camera, fields->FindFieldByName("height"), kHeight);
          camera->GetReflection()->SetString(camera, fields->FindFieldByName("pixels"), pixels);
        }}));
    ASSERT_TRUE(converted.converted) << converted.result.error;
    const std::vector<std::string> images = messagesOn(converted.out, c.topic);
    if (c.encoding == nullptr) {
      EXPECT_TRUE(images.empty());
      // The one camera image of the session was dropped.
      EXPECT_EQ(converted.result.imagesLeftOut, 1u);
      continue;
    }
    ASSERT_EQ(images.size(), 1u);
    foxglove::RawImage image;
    ASSERT_TRUE(image.ParseFromString(images[0]));
    EXPECT_EQ(image.encoding(), c.encoding);
    EXPECT_EQ(image.width(), kWidth);
    EXPECT_EQ(image.height(), kHeight);
    // The step is one row in bytes, for example 5 × 3 = 15 for RGB.
    EXPECT_EQ(image.step(), kWidth * c.bytesPerPixel);
    EXPECT_EQ(image.data(), pixels);
    // The frame id is the topic without its leading slash.
    EXPECT_EQ(image.frame_id(), std::string(c.topic).substr(1));
    EXPECT_EQ(image.timestamp().seconds(), 0);
    EXPECT_EQ(image.timestamp().nanos(), 500000000);
    // Written as the schema's own encoding writes it: the fields in their numbers' order.
    EXPECT_EQ(image.SerializeAsString(), images[0]);
    EXPECT_EQ(converted.result.imagesLeftOut, 0u);
  }
}

// The lidar data is cut to whole 12-byte points: 13 bytes keep 12, and 12011 bytes keep 1000
// points, or 12000 bytes, dropping the last 11.
TEST(View, LidarSweepsAsWholePointsOfTheirData) {
  struct Case {
    size_t bytes;     // of the lidar's output
    size_t expected;  // bytes of the cloud's data
  };
  const Case cases[] = {{0, 0}, {12, 12}, {13, 12}, {12011, 12000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    std::string points(c.bytes, '\0');
    for (size_t i = 0; i < points.size(); ++i) points[i] = static_cast<char>(i * 5 + 3);
    const Converted converted("lidar", sessionOf({[&](SDK::SensorData& data) {
                                SDK::SensorOutput* output = data.add_sensorsoutput();
                                // Sensor id 4 gives the topic /car0/lidar/4.
                                output->set_outputsensorid(4);
                                output->mutable_lidaroutput()->set_points(points);
                              }}));
    ASSERT_TRUE(converted.converted) << converted.result.error;
    const std::vector<std::string> clouds = messagesOn(converted.out, "/car0/lidar/4");
    ASSERT_EQ(clouds.size(), 1u);
    foxglove::PointCloud cloud;
    ASSERT_TRUE(cloud.ParseFromString(clouds[0]));
    EXPECT_EQ(cloud.data(), points.substr(0, c.expected));
    EXPECT_EQ(cloud.point_stride(), 12u);
    EXPECT_EQ(cloud.frame_id(), "car0/lidar/4");
    // Re-encoding matches the payload byte for byte, so no extra or reordered fields were written.
    EXPECT_EQ(cloud.SerializeAsString(), clouds[0]);
  }
}

// Frame 1 holds objects 7 and 9 and frame 2 only 9. The second update must no longer show 7.
TEST(View, ObjectsKeepTheirIdsAndThoseNoLongerThereAreDeleted) {
  // Returns a fill. ids is captured by value so the closure can outlive the argument list.
  const auto groundTruth = [](const std::vector<std::string>& ids) {
    return [ids](SDK::SensorData& data) {
      SDK::SensorOutput* output = data.add_sensorsoutput();
      output->set_outputsensorid(200);
      for (const std::string& id : ids) {
        SDK::ObjectDescription* object =
            output->mutable_dynamicobjectgroundtruthoutput()->add_objects();
        object->set_id(id);
        object->set_roitype("vehicle");
        // Marks the object as a vehicle by creating the empty vehicle submessage.
        object->mutable_vehicle();
        SDK::SDKBoundingBox* box = object->mutable_boundingbox();
        box->set_length(4.5f);
        box->set_width(1.8f);
        box->set_height(1.5f);
        box->mutable_transform()->mutable_position()->set_x(10.0f);
        // A rotation of π about z, which the test expects as the quaternion (0, 0, 1, 0), since
        // sin(π/2) = 1 and cos(π/2) = 0.
        box->mutable_transform()->mutable_rotation()->set_z(3.14159265f);
      }
    };
  };
  const Converted converted("objects", sessionOf({groundTruth({"7", "9"}), groundTruth({"9"})}));
  ASSERT_TRUE(converted.converted) << converted.result.error;
  // Ground truth from sensor 200 goes under /world rather than a car's topic.
  const std::vector<std::string> updates = messagesOn(converted.out, "/world/ground_truth/200");
  ASSERT_EQ(updates.size(), 2u);
  const std::vector<std::vector<std::string>> ids = {{"7", "9"}, {"9"}};
  for (size_t i = 0; i < updates.size(); ++i) {
    foxglove::SceneUpdate update;
    ASSERT_TRUE(update.ParseFromString(updates[i]));
    // Each update starts by deleting all entities and then adds those present now, so object 7
    // vanishes in frame 2 without an explicit deletion by id.
    ASSERT_EQ(update.deletions_size(), 1);
    EXPECT_EQ(update.deletions(0).type(), foxglove::SceneEntityDeletion::ALL);
    std::vector<std::string> seen;
    for (const foxglove::SceneEntity& entity : update.entities()) {
      seen.push_back(entity.id());
      EXPECT_EQ(entity.frame_id(), "world");
      ASSERT_EQ(entity.cubes_size(), 1);
      const foxglove::CubePrimitive& cube = entity.cubes(0);
      EXPECT_FLOAT_EQ(cube.size().x(), 4.5f);
      EXPECT_FLOAT_EQ(cube.size().y(), 1.8f);
      EXPECT_FLOAT_EQ(cube.size().z(), 1.5f);
      // The float position 10.0f is exact, so an exact double comparison holds.
      EXPECT_DOUBLE_EQ(cube.pose().position().x(), 10.0);
      // Half a turn about z.
      EXPECT_NEAR(cube.pose().orientation().z(), 1.0, 1e-6);
      EXPECT_NEAR(cube.pose().orientation().w(), 0.0, 1e-6);
    }
    EXPECT_EQ(seen, ids[i]);
  }
  // One vehicle-poses message per frame. The second frame's holds one pose, matching the single
  // object left.
  const std::vector<std::string> poses = messagesOn(converted.out, "/world/cars");
  ASSERT_EQ(poses.size(), 2u);
  foxglove::PosesInFrame vehicles;
  ASSERT_TRUE(vehicles.ParseFromString(poses[1]));
  EXPECT_EQ(vehicles.frame_id(), "world");
  EXPECT_EQ(vehicles.poses_size(), 1);
}

TEST(View, ACutRecordingIsConvertedUpToTheCutWithTheRawChannelsKept) {
  // Six frames, with camera 3 and lidar 4 among their sensors.
  const std::vector<SessionFrame> session = TestSupport::recordedSession(6);
  const std::string whole = temporaryPath("whole");
  std::string error;
  ASSERT_TRUE(TestSupport::recordSession(whole, session, error)) << error;
  // Cut a few bytes into the chunk after the third frame's.
  uint64_t cutAt = 0;
  {
    McapReader reader;
    ASSERT_TRUE(reader.open(whole)) << reader.error();
    McapMessage message;
    // Only engine-to-client messages larger than one camera image's pixel count are counted, so
    // the loop stops after the third frame carrying sensor data, or when the reader runs out.
    for (int frames = 0; frames < 3 && reader.next(message) == McapReader::Result::Message;) {
      if (reader.channels().at(message.channelId).topic ==
              Record::SessionNames::kEngineToClientTopic &&
          message.size >
              size_t{TestSupport::kSessionCameraWidth} * TestSupport::kSessionCameraHeight) {
        ++frames;
      }
    }
    // Ten bytes past where the reader stands after that frame, so the cut file ends inside the
    // next record.
    cutAt = reader.position() + 10;
  }
  std::ifstream file(whole, std::ios::binary);
  std::stringstream bytes;
  bytes << file.rdbuf();
  // The whole file is already in memory, so it can be removed before the cut copy is written.
  std::remove(whole.c_str());
  const std::string cut = temporaryPath("cut");
  const std::string out = temporaryPath("cut-out");
  // The temporary stream is flushed and closed at the end of this statement, before the conversion
  // opens the file.
  std::ofstream(cut, std::ios::binary) << bytes.str().substr(0, cutAt);

  Record::ViewResult result;
  // A truncated input is still converted; the truncation shows up in inputProblem instead of a
  // refusal.
  ASSERT_TRUE(Record::convertForViewers(cut, out, result)) << result.error;
  EXPECT_EQ(result.inputProblem, McapReader::Problem::Truncated);
  // The cut file is read again to count what survived. raw counts every message, and frames counts
  // envelopes that carry a register report.
  McapReader input;
  ASSERT_TRUE(input.open(cut));
  McapMessage message;
  uint64_t raw = 0, frames = 0;
  while (input.next(message) == McapReader::Result::Message) {
    ++raw;
    SDK::EngineToClientMessage report;
    if (input.channels().at(message.channelId).topic ==
            Record::SessionNames::kEngineToClientTopic &&
        report.ParseFromArray(message.data, static_cast<int>(message.size)) &&
        report.has_registerreport()) {
      ++frames;
    }
  }
  // Exactly three frames survive the cut.
  ASSERT_EQ(frames, 3u);
  EXPECT_EQ(result.rawMessages, raw);
  // Each raw message readable in the input appears once on one of the two raw envelope channels of
  // the output.
  EXPECT_EQ(messagesOn(out, "/vantrel/engine_to_client").size() +
                messagesOn(out, "/vantrel/client_to_engine").size(),
            raw);
  // One camera image and one lidar sweep per surviving frame; nothing from the frame that was cut
  // partway appears.
  EXPECT_EQ(messagesOn(out, "/car0/camera/3").size(), frames);
  EXPECT_EQ(result.messagesPerTopic.at("/car0/lidar/4"), frames);
  std::remove(cut.c_str());
  std::remove(out.c_str());
}

// The converter's own output is accepted as input and gives the same per-topic counts, raw count
// and camera payloads.
TEST(View, AViewConvertedAgainIsTheSameView) {
  const Converted first("again", TestSupport::recordedSession(4));
  ASSERT_TRUE(first.converted) << first.result.error;
  const std::string second = temporaryPath("again-second");
  Record::ViewResult result;
  ASSERT_TRUE(Record::convertForViewers(first.out, second, result)) << result.error;
  EXPECT_EQ(result.messagesPerTopic, first.result.messagesPerTopic);
  EXPECT_EQ(result.rawMessages, first.result.rawMessages);
  EXPECT_EQ(messagesOn(second, "/car0/camera/3"), messagesOn(first.out, "/car0/camera/3"));
  std::remove(second.c_str());
}

// A foreign file makes the conversion return false with an error, and the output file is never
// created. access with F_OK returning nonzero means out does not exist.
TEST(View, AFileThatIsNoRecordingIsRefusedAndNoOutputMade) {
  const std::string in = temporaryPath("foreign");
  const std::string out = temporaryPath("foreign-out");
  std::ofstream(in) << "not a recording at all, just some text that is long enough";
  Record::ViewResult result;
  EXPECT_FALSE(Record::convertForViewers(in, out, result));
  EXPECT_FALSE(result.error.empty());
  EXPECT_NE(::access(out.c_str(), F_OK), 0);
  std::remove(in.c_str());
}

// The sink that a live server would be: it tells which channels it wants, and notes what it gets.
struct NotingSink : Record::ViewSink {
  // Channels in the order added. A channel's id is 1000 plus its index here.
  std::vector<Record::ViewChannel> channels;
  std::vector<std::string> wanted;  // topics
  // How many times wants was called for each topic, counting unwanted ones too.
  std::map<std::string, int> asked;
  struct Got {
    std::string topic;
    std::vector<Record::Piece> pieces;
    std::string bytes;
  };
  std::vector<Got> got;

  uint32_t addChannel(const Record::ViewChannel& channel) override {
    channels.push_back(channel);
    // Ids start at 1000, and topicOf subtracts that again. An unknown id makes at() throw.
    return static_cast<uint32_t>(1000 + channels.size() - 1);
  }
  const std::string& topicOf(uint32_t id) const { return channels.at(id - 1000).topic; }
  bool wants(uint32_t id) override {
    ++asked[topicOf(id)];
    return std::find(wanted.begin(), wanted.end(), topicOf(id)) != wanted.end();
  }
  bool message(uint32_t id, const Record::ViewStamp&, const Record::Piece* pieces,
               size_t count) override {
    // The piece pointers are kept so the test can check they point into the envelope, and bytes
    // concatenates them into the full payload.
    Got message{topicOf(id), {pieces, pieces + count}, {}};
    for (size_t i = 0; i < count; ++i)
      message.bytes.append(static_cast<const char*>(pieces[i].data), pieces[i].size);
    got.push_back(std::move(message));
    return true;
  }
};

// Each channel is described once, when first met; nothing is handed over for a channel the sink
// does not want; camera pixels and lidar points go as pieces of the envelope's own strings.
TEST(ViewTranslation, ASinkGetsOnlyWhatItWantsWithPayloadsByReference) {
  SDK::EngineToClientMessage envelope;
  envelope.set_framenumber(4);
  envelope.set_simulationtimeinsec(0.5f);
  SDK::SensorOutput* camera = envelope.mutable_registerreport()->add_sensorsoutput();
  camera->set_outputsensorid(1);
  camera->mutable_rgbcameraoutput()->set_width(2);
  camera->mutable_rgbcameraoutput()->set_height(1);
  // 8 bytes for 2 × 1 pixels is 4 bytes a pixel, which gives rgba8.
  camera->mutable_rgbcameraoutput()->set_pixels(std::string("\1\2\3\4\5\6\7\x8", 8));
  SDK::SensorOutput* lidar = envelope.mutable_registerreport()->add_sensorsoutput();
  lidar->set_outputsensorid(2);
  // Two whole points plus 5 stray bytes, 29 in all.
  lidar->mutable_lidaroutput()->set_points(std::string(2 * 12 + 5, '\3'));

  NotingSink sink;
  Record::ViewTranslation translation(sink);
  // Simulation time becomes nanoseconds: 0.5 s gives 500000000.
  const Record::ViewStamp stamp = Record::ViewStamp::of(envelope, 77);
  EXPECT_EQ(stamp.frameNumber, 4u);
  EXPECT_EQ(stamp.simulationTime, 500000000u);
  // With nothing wanted yet, the channels are still described but no message is handed over.
  ASSERT_TRUE(translation.translate(envelope, stamp));
  EXPECT_TRUE(sink.got.empty());
  std::vector<std::string> topics;
  for (const auto& channel : sink.channels)
    topics.push_back(channel.topic + " " + channel.schemaName);
  // /tf comes first, then the sensors in the envelope's order.
  EXPECT_EQ(topics, (std::vector<std::string>{"/tf foxglove.FrameTransform",
                                              "/car0/camera/1 foxglove.RawImage",
                                              "/car0/lidar/2 foxglove.PointCloud"}));
  for (const auto& channel : sink.channels) {
    EXPECT_EQ(channel.schemaEncoding, "protobuf");
    google::protobuf::FileDescriptorSet set;
    // The schema is a serialized FileDescriptorSet holding at least one file.
    EXPECT_TRUE(set.ParseFromString(channel.schema) && set.file_size() > 0) << channel.topic;
  }

  sink.wanted = {"/car0/camera/1", "/car0/lidar/2"};
  ASSERT_TRUE(translation.translate(envelope, stamp));
  EXPECT_EQ(sink.channels.size(), 3u);  // none described twice
  EXPECT_EQ(sink.asked["/tf"], 4);      // two mounts a frame, never converted
  ASSERT_EQ(sink.got.size(), 2u);
  const std::string& pixels = camera->rgbcameraoutput().pixels();
  EXPECT_EQ(sink.got[0].topic, "/car0/camera/1");
  // The pixels are the middle piece, between encoded fields before and after them.
  ASSERT_EQ(sink.got[0].pieces.size(), 3u);
  // The piece points at the envelope's own pixel string, so the pixels were not copied.
  EXPECT_EQ(sink.got[0].pieces[1].data, static_cast<const void*>(pixels.data()));
  foxglove::RawImage image;
  ASSERT_TRUE(image.ParseFromString(sink.got[0].bytes));
  EXPECT_EQ(image.encoding(), "rgba8");
  EXPECT_EQ(image.data(), pixels);
  EXPECT_EQ(image.frame_id(), "car0/camera/1");
  const std::string& points = lidar->lidaroutput().points();
  EXPECT_EQ(sink.got[1].topic, "/car0/lidar/2");
  ASSERT_EQ(sink.got[1].pieces.size(), 2u);
  // The points are the last of two pieces and point into the envelope's string.
  EXPECT_EQ(sink.got[1].pieces[1].data, static_cast<const void*>(points.data()));
  // 29 bytes give 2 whole points, 24 bytes.
  EXPECT_EQ(sink.got[1].pieces[1].size, 24u);  // the partial point left out
}

TEST(ViewTranslation, TheRawEnvelopeChannelsAreThoseOfARecording) {
  // Two raw channels in a fixed order. Their schema is the same descriptor set the session
  // recordings use.
  const std::vector<Record::ViewChannel> raw = Record::rawEnvelopeChannels();
  ASSERT_EQ(raw.size(), 2u);
  EXPECT_EQ(raw[0].topic, "/vantrel/engine_to_client");
  EXPECT_EQ(raw[0].schemaName, "Vantrel.SDK.EngineToClientMessage");
  EXPECT_EQ(raw[1].topic, "/vantrel/client_to_engine");
  EXPECT_EQ(raw[1].schemaName, "Vantrel.SDK.ClientToEngineMessage");
  for (const auto& channel : raw) {
    EXPECT_EQ(channel.schemaEncoding, "protobuf");
    EXPECT_TRUE(channel.schema == Record::sessionDescriptorSet());
  }
}

}  // namespace

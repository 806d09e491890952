// Large payloads received straight into the messages that the callbacks see: whatever the sizes,
// the threshold and the reads the frame arrives in, the envelope delivered is the one that the
// decoder makes of the frame's bytes; the payloads' storage is reused from frame to frame; and an
// envelope retained during its callback outlives later frames and the proxy.
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "Capture.h"
#include "ProtobufWire.h"
#include "SensorSession.h"
#include "TestEngine.h"
#include "VantrelSim.h"

using namespace Vantrel::SDK;
using namespace Vantrel::Testing;
using namespace Vantrel::TestSupport;
using google::protobuf::util::MessageDifferencer;
using namespace std::chrono_literals;

namespace {

// Each recorder in Receiver is registered under one of these ids, and the helpers below stamp
// their outputs with the same ids, so dispatch hands each output to its own recorder.
constexpr unsigned kCameraId = 1;
constexpr unsigned kLidarId = 2;
constexpr unsigned kDepthId = 3;
constexpr unsigned kGpsId = 4;

// The pixels are the payload the tests vary in size, while width and height stay small fields that
// are decoded with the rest of the envelope.
SensorOutput camera(const std::string& pixels, uint32_t width = 640) {
  SensorOutput output = sensorOutput(SensorOutput::kRgbCameraOutput, kCameraId);
  output.mutable_rgbcameraoutput()->set_width(width);
  output.mutable_rgbcameraoutput()->set_height(480);
  output.mutable_rgbcameraoutput()->set_pixels(pixels);
  return output;
}

// Points here, and the depth pixels below, are the other two payload fields, which lessPayloads
// clears along with the camera pixels.
SensorOutput lidar(const std::string& points) {
  SensorOutput output = sensorOutput(SensorOutput::kLidarOutput, kLidarId);
  output.mutable_lidaroutput()->set_points(points);
  return output;
}

SensorOutput depth(const std::string& pixels) {
  SensorOutput output = sensorOutput(SensorOutput::kDepthCameraOutput, kDepthId);
  output.mutable_depthcameraoutput()->set_pixels(pixels);
  return output;
}

// GPS carries no payload, so every frame has at least one output that is decoded whole with the
// envelope.
SensorOutput gps() {
  SensorOutput output = sensorOutput(SensorOutput::kGpsOutput, kGpsId);
  output.mutable_gpsoutput()->set_lat(48.5f);
  return output;
}

// Cut points spread over a frame of `size` bytes: inside the header, around the first fields and
// inside the payloads.
std::vector<size_t> cutsIn(size_t size, unsigned seed) {
  // Up to six increasing cut points, each at least 7 bytes after the last; for a size of 100 and
  // seed 1 they are 4, 24, 52, 60 and 92, and the next step lands at 116, past the end.
  std::vector<size_t> cuts;
  size_t at = 3 + seed % 5;
  while (at < size && cuts.size() < 6) {
    cuts.push_back(at);
    // The product is taken in size_t, and the modulus keeps each step below about a quarter of the
    // frame, so most frames are cut several times.
    at += 7 + (at * 2654435761u + seed) % (size / 4 + 1);
  }
  return cuts;
}

// A running session with a recorder for each of the four sensors, each of which copies the
// envelope it is handed and may retain it.
struct Receiver {
  SensorSession session;
  CallLog log;
  Recorder<RGBCameraOutput> cameraSensor{"camera", log};
  Recorder<LidarOutput> lidarSensor{"lidar", log};
  Recorder<DepthCameraOutput> depthSensor{"depth", log};
  Recorder<GPSOutput> gpsSensor{"gps", log};
  // One copy per frame dispatched, not per output: a frame with four outputs adds one envelope.
  std::vector<EngineToClientMessage> envelopes;
  // What dispatchedEnvelopeWithoutPayloads decoded to, envelope by envelope.
  std::vector<EngineToClientMessage> withoutPayloads;
  // Compared across frames to show whether the camera's payload storage was reused.
  std::vector<const char*> pixelData;  // the camera's payload storage, frame by frame
  std::shared_ptr<const EngineToClientMessage> retained;
  // While set, each kept envelope is also retained through the proxy, and the last one is stored
  // in retained.
  bool retain = false;

  // Registration must precede start, and all four sensors must be registered so that every output
  // of a frame reaches a callback.
  Receiver() {
    EXPECT_EQ(session.registerSensor(kCameraId, cameraSensor), VANTREL_ERR_OK);
    EXPECT_EQ(session.registerSensor(kLidarId, lidarSensor), VANTREL_ERR_OK);
    EXPECT_EQ(session.registerSensor(kDepthId, depthSensor), VANTREL_ERR_OK);
    EXPECT_EQ(session.registerSensor(kGpsId, gpsSensor), VANTREL_ERR_OK);
    EXPECT_EQ(session.sim.start(Blocking), VANTREL_ERR_OK);
    auto keep = [this](const EngineToClientMessage& envelope) {
      // All outputs of one frame share one envelope, so only the first callback of a dispatch
      // copies it. The empty check lets a later frame count even when its envelope sits at the
      // same address, because deliver clears envelopes first.
      if (!envelopes.empty() && &envelope == lastEnvelope) return;
      lastEnvelope = &envelope;
      envelopes.push_back(envelope);
      withoutPayloads.emplace_back();
      // Asked for inside the callback because the proxy offers it only then; the tests check that
      // outside callbacks it is an empty string.
      EXPECT_TRUE(
          withoutPayloads.back().ParseFromString(session.sim.dispatchedEnvelopeWithoutPayloads()));
      if (retain) retained = session.sim.retainDispatchedEnvelope();
    };
    cameraSensor.then = [this, keep](const EngineToClientMessage& envelope, const SensorOutput&,
                                     const RGBCameraOutput& image) {
      keep(envelope);
      // The data pointer is taken from the proxy's message, not from a copy, so it shows where the
      // payload was received.
      pixelData.push_back(image.pixels().data());
    };
    lidarSensor.then = [keep](const EngineToClientMessage& e, const SensorOutput&,
                              const LidarOutput&) { keep(e); };
    depthSensor.then = [keep](const EngineToClientMessage& e, const SensorOutput&,
                              const DepthCameraOutput&) { keep(e); };
    gpsSensor.then = [keep](const EngineToClientMessage& e, const SensorOutput&, const GPSOutput&) {
      keep(e);
    };
  }

  // The engine answers the next NextFrame with `payload` as one frame, written in pieces.
  int advanceWithFrame(const std::string& payload, unsigned seed) {
    // The frame is the header for the payload length followed by the payload itself.
    const std::string bytes = frameHeader(static_cast<int64_t>(payload.size())) + payload;
    // Waiting for one more NextFrame than the engine has seen ties the answer to this advance; the
    // cuts make the proxy assemble the frame from several reads.
    session.engine.awaitFrames(session.engine.frameCount() + 1)
        .sendCut(bytes, cutsIn(bytes.size(), seed), 5ms);
    return session.sim.advanceFramesAndBlockForMessages(SensorSession::kFrameTimeout);
  }

  // Advances and dispatches one frame; the envelope delivered, or an empty one.
  EngineToClientMessage deliver(const EngineToClientMessage& message, unsigned seed = 1) {
    // Cleared so that the value returned belongs to this frame only, and so that keep does not
    // take this frame's envelope for a repeat of the last one.
    envelopes.clear();
    EXPECT_EQ(advanceWithFrame(message.SerializeAsString(), seed), VANTREL_ERR_OK);
    EXPECT_EQ(session.sim.dispatchMessages(), VANTREL_ERR_OK);
    return envelopes.empty() ? EngineToClientMessage() : envelopes.back();
  }

 private:
  // Only compared by address, never read through.
  const EngineToClientMessage* lastEnvelope = nullptr;
};

struct SizeCase {
  size_t payload;
  size_t threshold;  // 0: left at its default
};

TEST(DirectPayloads, EveryPayloadSizeAndThresholdDeliversTheFrameThatWasSent) {
  // Sizes sit one byte below and at 8 KiB and 64 KiB. Thresholds of 1 and the largest size_t are
  // the two extremes. A threshold stays set for the cases that follow, so the cases left at 0 come
  // first to run under the default.
  const SizeCase cases[] = {
      {0, 0},
      {1000, 0},
      {(8 << 10) - 1, 0},
      {8 << 10, 0},
      {(64 << 10) - 1, 0},
      {64 << 10, 0},
      {300 << 10, 0},
      {3 << 20, 0},
      {1000, 1},
      {5000, 4096},
      {300 << 10, 1 << 20},
      {3 << 20, std::numeric_limits<size_t>::max()},
  };
  Receiver receiver;
  unsigned seed = 0;
  for (const SizeCase& c : cases) {
    SCOPED_TRACE("payload " + std::to_string(c.payload) + ", threshold " +
                 std::to_string(c.threshold));
    if (c.threshold > 0) {
      ASSERT_EQ(receiver.session.sim.setDirectPayloadThreshold(c.threshold), VANTREL_ERR_OK);
    }
    ++seed;
    // The seed is both the frame number and the pattern seed, so each frame's bytes differ from
    // the last; the lidar and depth payloads are a third and a half of the camera's.
    const EngineToClientMessage sent =
        stamped(sensorData(seed, {camera(pattern(c.payload, seed)), gps(),
                                  lidar(pattern(c.payload / 3, seed + 1)),
                                  depth(pattern(c.payload / 2, seed + 2))}),
                seed, 0.5f * seed);
    const EngineToClientMessage delivered = receiver.deliver(sent, seed);
    EXPECT_TRUE(MessageDifferencer::Equals(delivered, sent));
    // The receiver is shared across cases and each frame brings four outputs, so after the third
    // case the log holds 12 calls.
    EXPECT_EQ(callsIn(receiver.log).size(), 4u * seed);
  }
}

// Encodings that the decoder merges, replaces or rejects: the walk gives up on them, and the frame
// is decoded whole, as ParseFromArray decodes it.
struct EncodingCase {
  const char* name;
  std::string payload;
};

TEST(DirectPayloads, EncodingsTheWalkDoesNotFollowDecodeAsTheDecoderDoes) {
  const std::string first = pattern(200 << 10, 1);
  const std::string second = pattern(100 << 10, 2);
  const auto data = [](const std::vector<SensorOutput>& outputs) {
    return sensorData(7, outputs).registerreport().SerializeAsString();
  };
  const std::string cameraOutput = camera(first).SerializeAsString();
  RGBCameraOutput secondPixels;
  secondPixels.set_pixels(second);
  const std::string cameraMember = camera(first).rgbcameraoutput().SerializeAsString();
  SensorOutput withUnknown = gps();
  const std::string unknownField = field(99, second);
  SensorOutput truncatedOutput = camera(first);
  // The inner output declares 10 bytes more than the field 11 around it holds; the 10 trailing
  // bytes keep the whole frame long enough, so only the nesting is wrong.
  const std::string truncated =
      field(11, varint(1 << 3 | 2) + varint(cameraOutput.size() + 10) + cameraOutput) +
      std::string(10, '\x01');

  const EncodingCase cases[] = {
      {"sensor data twice, merged",
       field(11, data({camera(first)})) + field(11, data({lidar(second)}))},
      {"camera member twice in one output, merged",
       field(11, field(1, cameraOutput + field(10, secondPixels.SerializeAsString())))},
      {"pixels twice in one camera, the last kept",
       field(11, field(1, "\x18\x01" + field(10, cameraMember + field(3, second))))},
      {"lidar after camera in one output, replacing it",
       field(11, field(1, cameraOutput + lidar(second).SerializeAsString()))},
      {"a large unknown field, kept",
       field(11,
             field(1, withUnknown.SerializeAsString() + unknownField) + field(1, cameraOutput))},
      {"an output longer than its sensor data, rejected", truncated},
      {"a payload cut short, rejected", field(11, field(1, cameraOutput.substr(0, 1000)))},
  };
  Receiver receiver;
  unsigned seed = 0;
  for (const EncodingCase& c : cases) {
    SCOPED_TRACE(c.name);
    EngineToClientMessage expected;
    // The expectation is whatever the library's own decoder makes of the payload, including its
    // refusal.
    const bool decodes = expected.ParseFromString(c.payload);
    receiver.envelopes.clear();
    int advanced = 0;
    const std::string diagnostics =
        stderrOf([&] { advanced = receiver.advanceWithFrame(c.payload, ++seed); });
    if (!decodes) {
      // A frame the decoder rejects fails the advance and writes exactly one line to standard
      // error.
      EXPECT_EQ(advanced, VANTREL_ERR_UNEXPECTED);
      EXPECT_EQ(diagnostics, "bad message\n");
      continue;
    }
    EXPECT_EQ(advanced, VANTREL_ERR_OK);
    EXPECT_EQ(diagnostics, "");
    ASSERT_EQ(receiver.session.sim.dispatchMessages(), VANTREL_ERR_OK);
    ASSERT_EQ(receiver.envelopes.size(), 1u);
    EXPECT_TRUE(MessageDifferencer::Equals(receiver.envelopes.back(), expected));
  }
}

// The message is taken by value, so the caller's original keeps its payloads. Every other field is
// left as sent, including the camera width.
EngineToClientMessage lessPayloads(EngineToClientMessage message) {
  for (SensorOutput& output : *message.mutable_registerreport()->mutable_sensorsoutput()) {
    if (output.has_rgbcameraoutput()) output.mutable_rgbcameraoutput()->clear_pixels();
    if (output.has_lidaroutput()) output.mutable_lidaroutput()->clear_points();
    if (output.has_depthcameraoutput()) output.mutable_depthcameraoutput()->clear_pixels();
  }
  return message;
}

// Kept or encoded anew, payloads received apart or with the rest of the frame: the envelope less
// its payloads is offered during the callbacks, and nothing outside them.
TEST(DirectPayloads, TheEnvelopeLessItsPayloadsIsOfferedDuringItsCallbacks) {
  struct Case {
    size_t camera;
    size_t lidar;
  };
  const Case cases[] = {
      {0, 0},             // no payload at all
      {1000, 300},        // all below the threshold: decoded with the rest
      {300 << 10, 0},     // received apart
      {300 << 10, 300},   // one apart, one with the rest
      {300 << 10, 9000},  // both apart
  };
  // A fresh receiver for each setting, so every case runs under the default threshold.
  for (const bool keep : {false, true}) {
    Receiver receiver;
    receiver.session.sim.keepEncodedSensorData(keep);
    // Nothing has been dispatched yet, so nothing is offered.
    EXPECT_EQ(receiver.session.sim.dispatchedEnvelopeWithoutPayloads(), "");
    unsigned seed = 0;
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(keep ? "kept, " : "not kept, ") + "camera " +
                   std::to_string(c.camera) + ", lidar " + std::to_string(c.lidar));
      ++seed;
      const EngineToClientMessage sent = stamped(
          sensorData(seed,
                     {gps(), camera(pattern(c.camera, seed)), lidar(pattern(c.lidar, seed + 1))}),
          seed, 0.25f * seed);
      receiver.withoutPayloads.clear();
      EXPECT_TRUE(MessageDifferencer::Equals(receiver.deliver(sent, seed), sent));
      ASSERT_EQ(receiver.withoutPayloads.size(), 1u);
      EXPECT_TRUE(MessageDifferencer::Equals(receiver.withoutPayloads.back(), lessPayloads(sent)));
      // Once dispatchMessages returns, the envelope less its payloads is no longer offered.
      EXPECT_EQ(receiver.session.sim.dispatchedEnvelopeWithoutPayloads(), "");
    }
  }
}

TEST(DirectPayloads, PayloadStorageIsReusedFrameAfterFrame) {
  Receiver receiver;
  for (unsigned frame = 1; frame <= 3; ++frame) {
    const EngineToClientMessage sent = sensorData(frame, {camera(pattern(1 << 20, frame))});
    EXPECT_TRUE(MessageDifferencer::Equals(receiver.deliver(sent, frame), sent));
  }
  ASSERT_EQ(receiver.pixelData.size(), 3u);
  // Equal pointers mean frame 1's pixel storage was handed back after its dispatch and received
  // into again. No envelope is retained here, so nothing keeps that storage from being reused.
  EXPECT_EQ(receiver.pixelData[1], receiver.pixelData[0]);
  EXPECT_EQ(receiver.pixelData[2], receiver.pixelData[0]);
}

TEST(DirectPayloads, ARetainedEnvelopeOutlivesLaterFramesAndTheProxy) {
  // Held through a pointer so the proxy can be destroyed while the retained envelope lives on.
  auto receiver = std::make_unique<Receiver>();
  // Outside a callback there is no dispatched envelope to retain.
  EXPECT_EQ(receiver->session.sim.retainDispatchedEnvelope(), nullptr);
  const EngineToClientMessage first = sensorData(1, {camera(pattern(1 << 20, 1)), gps()});
  receiver->retain = true;
  receiver->deliver(first);
  receiver->retain = false;
  const std::shared_ptr<const EngineToClientMessage> retained = receiver->retained;
  // From here the local shared_ptr is the only holder the test keeps.
  receiver->retained.reset();
  ASSERT_NE(retained, nullptr);
  EXPECT_EQ(receiver->session.sim.retainDispatchedEnvelope(), nullptr);
  const char* retainedPixels =
      retained->registerreport().sensorsoutput(0).rgbcameraoutput().pixels().data();

  for (unsigned frame = 2; frame <= 3; ++frame) {
    const EngineToClientMessage later = sensorData(frame, {camera(pattern(1 << 20, frame))});
    EXPECT_TRUE(MessageDifferencer::Equals(receiver->deliver(later, frame), later));
  }
  // pixelData[1] is frame 2's storage, which must differ from the one the retained envelope still
  // holds.
  EXPECT_NE(receiver->pixelData[1], retainedPixels) << "storage still held was received into";
  EXPECT_TRUE(MessageDifferencer::Equals(*retained, first));

  receiver.reset();  // the proxy and its pool go first
  EXPECT_TRUE(MessageDifferencer::Equals(*retained, first));
  // The pixels were neither moved nor copied when the proxy went away.
  EXPECT_EQ(retained->registerreport().sensorsoutput(0).rgbcameraoutput().pixels().data(),
            retainedPixels);
}

TEST(DirectPayloads, AZeroThresholdIsRefused) {
  VantrelSim sim;
  EXPECT_EQ(sim.setDirectPayloadThreshold(0), VANTREL_ERR_BAD_PARAMS);
  // 1 is the smallest threshold the proxy accepts.
  EXPECT_EQ(sim.setDirectPayloadThreshold(1), VANTREL_ERR_OK);
}

}  // namespace

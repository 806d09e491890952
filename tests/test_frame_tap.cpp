// Taps on the proxy: every frame received, through the socket and through receiveMessageCB, and
// every frame sent reaches each tap as the engine sent it, with its envelope and stamps; a tap that
// holds an envelope keeps its payloads unchanged while later frames arrive; a removed tap hears
// nothing more.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "SensorSession.h"
#include "VantrelSim.h"
#include "VantrelTap.h"

namespace Vantrel {
namespace Testing {

using namespace TestSupport;
namespace {

using SDK::VANTREL_ERR_OK;
using SDK::VANTREL_ERR_UNEXPECTED;

struct HeardFrame {
  std::shared_ptr<const SDK::EngineToClientMessage> envelope;
  std::string bytes;           // the pieces joined
  std::string envelopePieces;  // the pieces that lie in the envelope, joined
  std::vector<const void*> heldAt;
  uint32_t frameNumber;
  std::optional<double> simulationTime;
};

struct HeardSend {
  std::string payload;
  uint32_t frameNumber;
};

class NotingTap : public SDK::FrameTap {
 public:
  std::vector<HeardFrame> received;
  std::vector<HeardSend> sent;

  void frameReceived(const SDK::ReceivedFrame& frame) override {
    HeardFrame heard{frame.envelope, {}, {}, {}, frame.frameNumber, frame.simulationTime};
    for (size_t i = 0; i < frame.pieceCount; ++i) {
      const SDK::FramePiece& piece = frame.pieces[i];
      heard.bytes.append(static_cast<const char*>(piece.data), piece.size);
      if (!piece.inEnvelope) continue;
      heard.envelopePieces.append(static_cast<const char*>(piece.data), piece.size);
      heard.heldAt.push_back(piece.data);
    }
    received.push_back(std::move(heard));
  }
  void frameSent(const unsigned char* payload, size_t size, uint32_t frameNumber) override {
    sent.push_back({std::string(reinterpret_cast<const char*>(payload), size), frameNumber});
  }
};

SDK::SensorOutput camera(const std::string& pixels) {
  SDK::SensorOutput output = sensorOutput(SDK::SensorOutput::kRgbCameraOutput, 1);
  output.mutable_rgbcameraoutput()->set_width(640);
  output.mutable_rgbcameraoutput()->set_pixels(pixels);
  return output;
}

TEST(FrameTap, EveryFrameReceivedAndSentReachesEachTapAsItCrossedTheWire) {
  SensorSession session;
  NotingTap first;
  NotingTap second;
  session.sim.addTap(first);
  session.sim.addTap(second);
  session.sim.addTap(first);  // once only
  ASSERT_EQ(session.sim.start(SDK::Blocking), VANTREL_ERR_OK);
  const SDK::EngineToClientMessage frame =
      stamped(sensorData(7, {camera(pattern(1 << 20, 7))}), 7, 1.5f);
  ASSERT_EQ(session.advanceWith(frame), VANTREL_ERR_OK);

  for (const NotingTap* tap : {&first, &second}) {
    // The start's acknowledgement, then the camera frame; the start and the NextFrame sent.
    ASSERT_EQ(tap->received.size(), 2u);
    ASSERT_EQ(tap->sent.size(), 2u);
    const HeardFrame& camera = tap->received[1];
    EXPECT_TRUE(camera.bytes == frame.SerializeAsString());
    ASSERT_NE(camera.envelope, nullptr);
    EXPECT_EQ(camera.frameNumber, 7u);
    EXPECT_EQ(camera.simulationTime, std::optional<double>(1.5));
    // The pixels came apart from the frame and lie in the envelope, where the tap refers to them.
    const std::string& pixels =
        camera.envelope->registerreport().sensorsoutput(0).rgbcameraoutput().pixels();
    EXPECT_TRUE(camera.envelopePieces == pixels);
    EXPECT_EQ(camera.heldAt, std::vector<const void*>{pixels.data()});
    EXPECT_EQ(tap->sent[1].frameNumber, 0u);
    SDK::ClientToEngineMessage nextFrame;
    ASSERT_TRUE(nextFrame.ParseFromString(tap->sent[1].payload));
    EXPECT_TRUE(nextFrame.command().simulationcommand().has_nextframe());
  }
  session.sim.removeTap(first);
  session.sim.removeTap(first);  // not there: nothing
  ASSERT_EQ(session.advanceWith(sensorData(8, {})), VANTREL_ERR_OK);
  EXPECT_EQ(first.received.size(), 2u);
  EXPECT_EQ(second.received.size(), 3u);
  session.sim.removeTap(second);
}

TEST(FrameTap, AHeldEnvelopeKeepsItsPayloadsWhileLaterFramesArrive) {
  SensorSession session;
  NotingTap tap;
  session.sim.addTap(tap);
  ASSERT_EQ(session.sim.start(SDK::Blocking), VANTREL_ERR_OK);
  for (uint32_t number = 1; number <= 12; ++number) {
    ASSERT_EQ(session.advanceWith(sensorData(number, {camera(pattern(1 << 20, number))})),
              VANTREL_ERR_OK);
    ASSERT_EQ(session.sim.dispatchMessages(), VANTREL_ERR_OK);
  }
  session.sim.removeTap(tap);
  ASSERT_EQ(tap.received.size(), 13u);
  for (uint32_t number = 1; number <= 12; ++number) {
    const HeardFrame& heard = tap.received[number];
    ASSERT_NE(heard.envelope, nullptr);
    ASSERT_EQ(heard.heldAt.size(), 1u);
    const auto* held = static_cast<const char*>(heard.heldAt[0]);
    EXPECT_TRUE(std::string(held, 1 << 20) == pattern(1 << 20, number)) << "frame " << number;
  }
}

// The public handler reaches the taps too: the frame as one piece, with its envelope, or without
// one when it does not decode (and then with the proxy's current frame number).
TEST(FrameTap, FramesHandedToReceiveMessageCBReachTheTaps) {
  SDK::VantrelSim sim;
  NotingTap tap;
  sim.addTap(tap);
  const std::string good =
      stamped(sensorData(3, {camera(pattern(4096, 3))}), 3, 0.25f).SerializeAsString();
  std::string bytes = good;
  SDK::VantrelErr status = VANTREL_ERR_OK;
  sim.receiveMessageCB(reinterpret_cast<unsigned char*>(&bytes[0]), static_cast<long>(bytes.size()),
                       status);
  EXPECT_EQ(status, VANTREL_ERR_OK);
  std::string bad = "\xff\xff";
  sim.receiveMessageCB(reinterpret_cast<unsigned char*>(&bad[0]), 2, status);
  EXPECT_EQ(status, VANTREL_ERR_UNEXPECTED);
  sim.removeTap(tap);

  ASSERT_EQ(tap.received.size(), 2u);
  EXPECT_TRUE(tap.received[0].bytes == good);
  ASSERT_NE(tap.received[0].envelope, nullptr);
  EXPECT_EQ(tap.received[0].envelope->framenumber(), 3u);
  EXPECT_EQ(tap.received[0].simulationTime, std::optional<double>(0.25));
  EXPECT_EQ(tap.received[1].bytes, "\xff\xff");
  EXPECT_EQ(tap.received[1].envelope, nullptr);
  EXPECT_EQ(tap.received[1].frameNumber, 3u);
  EXPECT_EQ(tap.received[1].simulationTime, std::nullopt);
}

}  // namespace
}  // namespace Testing
}  // namespace Vantrel

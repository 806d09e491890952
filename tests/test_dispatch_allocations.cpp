// Delivering a frame must not copy its payload: a camera image of megabytes reaches the callback
// while dispatchMessages allocates next to nothing. The global allocation functions of this program
// are replaced to count the bytes that the counting thread asks for.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <string>

#include "ProtobufWire.h"
#include "SensorSession.h"
#include "TestEngine.h"
#include "VantrelSim.h"

namespace {

thread_local bool countingHere = false;
thread_local size_t bytesAllocatedHere = 0;

void* allocate(size_t size) {
  if (countingHere) bytesAllocatedHere += size;
  if (void* memory = std::malloc(size == 0 ? 1 : size)) return memory;
  throw std::bad_alloc();
}

}  // namespace

void* operator new(size_t size) { return allocate(size); }
void* operator new[](size_t size) { return allocate(size); }
void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete[](void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, size_t) noexcept { std::free(memory); }
void operator delete[](void* memory, size_t) noexcept { std::free(memory); }

namespace {

using namespace Vantrel::SDK;
using namespace Vantrel::Testing;
using namespace Vantrel::TestSupport;

// Bytes allocated on this thread while `action` runs.
template <typename Action>
size_t bytesAllocatedBy(Action action) {
  bytesAllocatedHere = 0;
  countingHere = true;
  action();
  countingHere = false;
  return bytesAllocatedHere;
}

TEST(DispatchAllocations, AMultiMegabyteCameraFrameIsDeliveredWithoutCopies) {
  const size_t kPixelBytes = 8u << 20;
  std::string pixels(kPixelBytes, '\0');
  for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<char>(i * 131 % 251);

  SensorSession session;
  size_t deliveredBytes = 0;
  bool deliveredWhole = false;
  CallLog log;
  Recorder<RGBCameraOutput> camera("camera", log);
  camera.then = [&](const EngineToClientMessage&, const SensorOutput&,
                    const RGBCameraOutput& image) {
    deliveredBytes = image.pixels().size();
    deliveredWhole = image.pixels() == pixels && image.width() == 2048 && image.height() == 1024;
  };
  ASSERT_EQ(session.registerSensor(4, camera), VANTREL_ERR_OK);
  ASSERT_EQ(session.sim.start(Blocking), VANTREL_ERR_OK);

  SensorOutput output = sensorOutput(SensorOutput::kRgbCameraOutput, 4);
  output.mutable_rgbcameraoutput()->set_width(2048);
  output.mutable_rgbcameraoutput()->set_height(1024);
  output.mutable_rgbcameraoutput()->set_pixels(pixels);
  ASSERT_EQ(session.advanceWith(sensorData(1, {output})), VANTREL_ERR_OK);
  ASSERT_GE(bytesAllocatedBy([&] { SensorOutput copy(output); }), kPixelBytes)
      << "the count sees what the message classes allocate";

  const size_t allocated =
      bytesAllocatedBy([&] { EXPECT_EQ(session.sim.dispatchMessages(), VANTREL_ERR_OK); });
  EXPECT_EQ(deliveredBytes, kPixelBytes);
  EXPECT_TRUE(deliveredWhole);
  EXPECT_LT(allocated, 64u << 10);
}

// The envelope less its payloads, asked for during the callback: the bytes kept as they came when
// the proxy keeps them, a copy of the whole envelope encoded anew otherwise.
TEST(DispatchAllocations, TheEnvelopeLessItsPayloadsCopiesNoPayloadWhenKept) {
  const size_t kPixelBytes = 8u << 20;
  for (const bool keep : {true, false}) {
    SCOPED_TRACE(keep ? "kept" : "not kept");
    SensorSession session;
    session.sim.keepEncodedSensorData(keep);
    CallLog log;
    Recorder<RGBCameraOutput> camera("camera", log);
    size_t allocated = 0;
    std::string encoded;
    camera.then = [&](const EngineToClientMessage&, const SensorOutput&, const RGBCameraOutput&) {
      allocated = bytesAllocatedBy([&] { session.sim.dispatchedEnvelopeWithoutPayloads(); });
      encoded = session.sim.dispatchedEnvelopeWithoutPayloads();
    };
    ASSERT_EQ(session.registerSensor(4, camera), VANTREL_ERR_OK);
    ASSERT_EQ(session.sim.start(Blocking), VANTREL_ERR_OK);

    SensorOutput output = sensorOutput(SensorOutput::kRgbCameraOutput, 4);
    output.mutable_rgbcameraoutput()->set_width(2048);
    output.mutable_rgbcameraoutput()->set_pixels(std::string(kPixelBytes, '\x5a'));
    ASSERT_EQ(session.advanceWith(sensorData(1, {output})), VANTREL_ERR_OK);
    EXPECT_EQ(session.sim.dispatchMessages(), VANTREL_ERR_OK);

    EngineToClientMessage decoded;
    ASSERT_TRUE(decoded.ParseFromString(encoded));
    EXPECT_EQ(decoded.registerreport().sensorsoutput(0).rgbcameraoutput().width(), 2048u);
    EXPECT_EQ(decoded.registerreport().sensorsoutput(0).rgbcameraoutput().pixels(), "");
    if (keep) {
      EXPECT_LT(allocated, 64u << 10);
    } else {
      EXPECT_GE(allocated, kPixelBytes);
    }
  }
}

// Receiving: once the first frames have been dispatched, the pixels of the next ones are received
// into the storage that those gave back, and neither the read nor the decode allocates it anew.
TEST(DispatchAllocations, InSteadyStateACameraFrameIsReceivedWithoutAllocatingItsPixels) {
  const size_t kPixelBytes = 8u << 20;
  SensorSession session;
  CallLog log;
  Recorder<RGBCameraOutput> camera("camera", log);
  size_t deliveredBytes = 0;
  camera.then = [&](const EngineToClientMessage&, const SensorOutput&,
                    const RGBCameraOutput& image) { deliveredBytes = image.pixels().size(); };
  ASSERT_EQ(session.registerSensor(4, camera), VANTREL_ERR_OK);
  ASSERT_EQ(session.sim.start(Blocking), VANTREL_ERR_OK);

  SensorOutput output = sensorOutput(SensorOutput::kRgbCameraOutput, 4);
  output.mutable_rgbcameraoutput()->set_pixels(std::string(kPixelBytes, '\x5a'));
  for (int frame = 1; frame <= 3; ++frame) {
    session.answerNextFrameWith(sensorData(frame, {output}));
    const size_t allocated = bytesAllocatedBy([&] {
      EXPECT_EQ(session.sim.advanceFramesAndBlockForMessages(SensorSession::kFrameTimeout),
                VANTREL_ERR_OK);
    });
    EXPECT_EQ(session.sim.dispatchMessages(), VANTREL_ERR_OK);
    EXPECT_EQ(deliveredBytes, kPixelBytes);
    if (frame == 1) {
      EXPECT_GE(allocated, kPixelBytes) << "the count sees the first frame's pixels";
    } else {
      EXPECT_LT(allocated, 64u << 10) << "frame " << frame;
    }
  }
}

// A hostile engine announces a 512 MiB camera payload and sends 1 MiB of it before it goes: what
// the proxy allocates follows what arrived, not what was announced.
TEST(DispatchAllocations, AnAnnouncedPayloadLengthAloneAllocatesNothing) {
  SensorSession session;
  CallLog log;
  Recorder<RGBCameraOutput> camera("camera", log);
  ASSERT_EQ(session.registerSensor(4, camera), VANTREL_ERR_OK);
  ASSERT_EQ(session.sim.start(Blocking), VANTREL_ERR_OK);

  const uint64_t pixels = uint64_t{512} << 20;
  const uint64_t image = 1 + varint(pixels).size() + pixels;
  const uint64_t output = 1 + varint(image).size() + image;
  const uint64_t data = 1 + varint(output).size() + output;
  const uint64_t envelope = 1 + varint(data).size() + data;
  const std::string prefix = frameHeader(static_cast<int64_t>(envelope)) + "\x5a" + varint(data) +
                             "\x0a" + varint(output) + "\x52" + varint(image) + "\x1a" +
                             varint(pixels);
  session.engine.awaitFrames(session.engine.frameCount() + 1)
      .sendRaw(prefix + std::string(1u << 20, '\x33'))
      .closeConnection();
  int advanced = 0;
  const size_t allocated = bytesAllocatedBy([&] {
    advanced = session.sim.advanceFramesAndBlockForMessages(SensorSession::kFrameTimeout);
  });
  EXPECT_EQ(advanced, VANTREL_ERR_CONNECTION_FAILED);
  EXPECT_LT(allocated, 8u << 20);
}

}  // namespace

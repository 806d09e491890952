// Delivering a frame must not copy its payload: a camera image of megabytes reaches the callback
// while dispatchMessages allocates next to nothing; and in steady state a frame of small outputs
// is received and delivered without a single allocation, also with the live view on and nobody
// watching. The global allocation functions of this program are replaced to count the
// allocations, and the bytes, that the counting thread asks for.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "Capture.h"
#include "LiveView.h"
#include "ProtobufWire.h"
#include "SensorSession.h"
#include "TestEngine.h"
#include "VantrelSim.h"
#include "VantrelTap.h"

namespace {

thread_local bool countingHere = false;
thread_local size_t bytesAllocatedHere = 0;
thread_local size_t allocationsHere = 0;

void* allocate(size_t size) {
  if (countingHere) {
    bytesAllocatedHere += size;
    ++allocationsHere;
  }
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

// What this thread allocated while `action` ran.
struct Allocated {
  size_t bytes;
  size_t allocations;
};
template <typename Action>
Allocated allocatedBy(Action action) {
  bytesAllocatedHere = 0;
  allocationsHere = 0;
  countingHere = true;
  action();
  countingHere = false;
  return {bytesAllocatedHere, allocationsHere};
}
template <typename Action>
size_t bytesAllocatedBy(Action action) {
  return allocatedBy(action).bytes;
}

constexpr unsigned int kGpsId = 2;
constexpr unsigned int kTelemetryId = 3;
constexpr unsigned int kObjectsId = 4;
constexpr unsigned int kCameraId = 5;
constexpr unsigned int kLaterObjectsId = 9;

void setVector(SDKVector3* vector, float x, float y, float z) {
  vector->set_x(x);
  vector->set_y(y);
  vector->set_z(z);
}

// The small outputs an engine sends every step: a GPS fix, the car's telemetry with its wheels and
// `objects` objects in view, their values varied by `frame`; and a camera image of `pixels` bytes
// if that is not 0. Names are as short as an engine's usual ids and types.
EngineToClientMessage smallFrame(uint32_t frame, int objects, size_t pixels = 0) {
  const float step = static_cast<float>(frame);
  std::vector<SensorOutput> outputs;
  outputs.push_back(sensorOutput(SensorOutput::kGpsOutput, kGpsId));
  GPSOutput* gps = outputs.back().mutable_gpsoutput();
  gps->set_lat(48.1f + step / 1000);
  gps->set_speed(13.9f + step);
  setVector(gps->mutable_position(), 1021.5f + step, -347.25f, 0.3f);
  setVector(gps->mutable_velocitylocal3d(), 13.9f, 0.05f * step, 0.0f);
  gps->set_lanenumber(static_cast<int32_t>(frame % 3));

  outputs.push_back(sensorOutput(SensorOutput::kCarTelemetriesOutput, kTelemetryId));
  CarTelemetriesOutput* telemetry = outputs.back().mutable_cartelemetriesoutput();
  telemetry->set_gas(0.3f + step / 100);
  setVector(telemetry->mutable_centerofmasslocalposition(), 0.0f, 0.45f, 1.3f);
  for (uint32_t i = 0; i < 4 - frame % 2; ++i) {
    WheelTelemetriesOutput* wheel = telemetry->add_wheels();
    wheel->set_angularvelocity(41.0f + step + static_cast<float>(i));
    wheel->mutable_tireforce()->set_x(120.0f - step);
    setVector(wheel->mutable_wheelvelocity(), 13.9f, 0.0f, step);
  }

  outputs.push_back(sensorOutput(SensorOutput::kRoiOutput, kObjectsId));
  ROIOutput* roi = outputs.back().mutable_roioutput();
  for (int i = 0; i < objects; ++i) {
    ObjectDescription* object = roi->add_objectslist();
    object->set_id(std::to_string(100 + i + static_cast<int>(frame)));
    object->add_sensorids("4");
    setVector(object->mutable_boundingbox()->mutable_transform()->mutable_position(), 20.0f + step,
              3.5f * static_cast<float>(i), 0.8f);
    object->mutable_boundingbox()->set_length(4.6f);
    setVector(object->mutable_motion()->mutable_velocity(), 12.0f, 0.1f, step);
    object->set_roitype(i % 2 == 0 ? "vehicle" : "pedestrian");
    if (i % 2 == 0) {
      object->mutable_vehicle()->set_laneid(std::to_string(frame % 3));
    } else {
      object->mutable_pedestrian()->mutable_velocity()->set_x(1.2f);
    }
  }
  if (pixels > 0) {
    outputs.push_back(sensorOutput(SensorOutput::kRgbCameraOutput, kCameraId));
    outputs.back().mutable_rgbcameraoutput()->set_pixels(pattern(pixels, frame));
  }
  return sensorData(frame, outputs);
}

// Checks, without allocating, that each envelope it is handed encodes to `expected`.
template <typename T>
class EncodingCheck : public Sensor<T> {
 public:
  explicit EncodingCheck(const std::string& expected) : m_Expected(expected), m_Encoded(2u << 20) {}

  void onSensorOutput(const EngineToClientMessage& envelope, const SensorOutput&,
                      const T&) override {
    ++calls;
    const size_t size = envelope.ByteSizeLong();
    if (size != m_Expected.size() || size > m_Encoded.size() ||
        !envelope.SerializeToArray(m_Encoded.data(), static_cast<int>(size)) ||
        std::memcmp(m_Encoded.data(), m_Expected.data(), size) != 0) {
      ++mismatches;
    }
  }

  int calls = 0;
  int mismatches = 0;

 private:
  const std::string& m_Expected;
  std::vector<char> m_Encoded;
};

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

// Once the first frames have been received and dispatched, a frame of small outputs costs no
// allocation, from the request for it to its last callback, also beside a camera image received
// apart from the rest; each callback still sees exactly the envelope the engine sent, however the
// frames before it differed in shape.
TEST(DispatchAllocations, InSteadyStateASmallFrameIsReceivedAndDispatchedWithoutAllocating) {
  for (const size_t pixels : {size_t{0}, size_t{16} << 10, size_t{1} << 20}) {
    SCOPED_TRACE("an image of " + std::to_string(pixels) + " bytes");
    SensorSession session;
    std::string expected;
    EncodingCheck<GPSOutput> gps(expected);
    EncodingCheck<CarTelemetriesOutput> telemetry(expected);
    EncodingCheck<ROIOutput> objects(expected);
    EncodingCheck<RGBCameraOutput> camera(expected);
    ASSERT_EQ(session.registerSensor(kGpsId, gps), VANTREL_ERR_OK);
    ASSERT_EQ(session.registerSensor(kTelemetryId, telemetry), VANTREL_ERR_OK);
    ASSERT_EQ(session.registerSensor(kObjectsId, objects), VANTREL_ERR_OK);
    ASSERT_EQ(session.registerSensor(kCameraId, camera), VANTREL_ERR_OK);
    ASSERT_EQ(session.sim.start(Blocking), VANTREL_ERR_OK);

    const int objectsInView[] = {3, 5, 1, 4, 0, 2, 5, 3};
    const int outputs = pixels > 0 ? 4 : 3;
    for (uint32_t frame = 1; frame <= 8; ++frame) {
      SCOPED_TRACE("frame " + std::to_string(frame));
      const EngineToClientMessage sent = smallFrame(frame, objectsInView[frame - 1], pixels);
      expected = sent.SerializeAsString();
      session.answerNextFrameWith(sent);
      const size_t allocations =
          allocatedBy([&] {
            EXPECT_EQ(session.sim.advanceFramesAndBlockForMessages(SensorSession::kFrameTimeout),
                      VANTREL_ERR_OK);
            EXPECT_EQ(session.sim.dispatchMessages(), VANTREL_ERR_OK);
          }).allocations;
      EXPECT_EQ(gps.calls + telemetry.calls + objects.calls + camera.calls,
                static_cast<int>(frame) * outputs);
      EXPECT_EQ(gps.mismatches + telemetry.mismatches + objects.mismatches + camera.mismatches, 0);
      // The first frames size the storage that the later ones reuse.
      if (frame > 2) {
        EXPECT_EQ(allocations, 0u);
      }
    }
  }
}

// The live view on and nobody watching: its tap hears of every frame and translates it for viewers
// (a sensor's channel is advertised when its first output arrives), and in steady state a frame of
// small outputs still costs no allocation. A frame that brings a sensor met for the first time
// costs the live view the sensor's names and channel, which the count sees; without the live view
// that frame allocates nothing.
TEST(DispatchAllocations, WithTheLiveViewOnAndNoViewerASmallFrameAllocatesNothing) {
  struct Case {
    bool liveView;
    bool newSensorAllocates;
  };
  for (const Case& test : {Case{true, true}, Case{false, false}}) {
    SCOPED_TRACE(test.liveView ? "live view on" : "live view off");
    SensorSession session;
    std::string expected;
    EncodingCheck<GPSOutput> gps(expected);
    EncodingCheck<CarTelemetriesOutput> telemetry(expected);
    EncodingCheck<ROIOutput> objects(expected);
    EncodingCheck<ROIOutput> laterObjects(expected);
    ASSERT_EQ(session.registerSensor(kGpsId, gps), VANTREL_ERR_OK);
    ASSERT_EQ(session.registerSensor(kTelemetryId, telemetry), VANTREL_ERR_OK);
    ASSERT_EQ(session.registerSensor(kObjectsId, objects), VANTREL_ERR_OK);
    ASSERT_EQ(session.registerSensor(kLaterObjectsId, laterObjects), VANTREL_ERR_OK);
    ASSERT_EQ(session.sim.start(Blocking), VANTREL_ERR_OK);
    std::unique_ptr<Vantrel::LiveView> live;
    if (test.liveView) {
      Vantrel::LiveViewOptions options;
      options.port = 0;
      diagnosticsOf([&] { live = std::make_unique<Vantrel::LiveView>(session.sim, options); });
      ASSERT_EQ(live->result(), VANTREL_ERR_OK);
    }

    const auto receive = [&](const EngineToClientMessage& sent) {
      expected = sent.SerializeAsString();
      session.answerNextFrameWith(sent);
      return allocatedBy([&] {
               EXPECT_EQ(session.sim.advanceFramesAndBlockForMessages(SensorSession::kFrameTimeout),
                         VANTREL_ERR_OK);
               EXPECT_EQ(session.sim.dispatchMessages(), VANTREL_ERR_OK);
             })
          .allocations;
    };
    const int objectsInView[] = {3, 5, 1, 4, 0, 2, 5, 3};
    for (uint32_t frame = 1; frame <= 8; ++frame) {
      SCOPED_TRACE("frame " + std::to_string(frame));
      const size_t allocations = receive(smallFrame(frame, objectsInView[frame - 1]));
      if (frame > 2) {
        EXPECT_EQ(allocations, 0u);
      }
    }
    EngineToClientMessage withNewSensor = smallFrame(9, 1);
    *withNewSensor.mutable_registerreport()->add_sensorsoutput() =
        sensorOutput(SensorOutput::kRoiOutput, kLaterObjectsId);
    EXPECT_EQ(receive(withNewSensor) > 0, test.newSensorAllocates);
    EXPECT_EQ(gps.calls + telemetry.calls + objects.calls, 27);
    EXPECT_EQ(laterObjects.calls, 1);
    EXPECT_EQ(gps.mismatches + telemetry.mismatches + objects.mismatches + laterObjects.mismatches,
              0);
  }
}

// Storage is reused only once nobody holds it: an envelope that a callback retained stays as the
// engine sent it while later frames, of other shapes, are received and dispatched.
TEST(DispatchAllocations, AnEnvelopeRetainedByACallbackIsNotReused) {
  SensorSession session;
  CallLog log;
  Recorder<GPSOutput> gps("gps", log);
  Recorder<CarTelemetriesOutput> telemetry("telemetry", log);
  Recorder<ROIOutput> objects("objects", log);
  std::vector<std::shared_ptr<const EngineToClientMessage>> retained;
  objects.then = [&](const EngineToClientMessage&, const SensorOutput&, const ROIOutput&) {
    if (retained.size() < 2) retained.push_back(session.sim.retainDispatchedEnvelope());
  };
  ASSERT_EQ(session.registerSensor(kGpsId, gps), VANTREL_ERR_OK);
  ASSERT_EQ(session.registerSensor(kTelemetryId, telemetry), VANTREL_ERR_OK);
  ASSERT_EQ(session.registerSensor(kObjectsId, objects), VANTREL_ERR_OK);
  ASSERT_EQ(session.sim.start(Blocking), VANTREL_ERR_OK);

  std::vector<std::string> sent;
  for (uint32_t frame = 1; frame <= 6; ++frame) {
    const EngineToClientMessage message = smallFrame(frame, static_cast<int>(6 - frame));
    sent.push_back(message.SerializeAsString());
    ASSERT_EQ(session.advanceWith(message), VANTREL_ERR_OK);
    ASSERT_EQ(session.sim.dispatchMessages(), VANTREL_ERR_OK);
    if (frame == 3) retained.front().reset();  // let go of frame 1 amid the others
  }
  ASSERT_EQ(retained.size(), 2u);
  EXPECT_EQ(retained.front(), nullptr);
  EXPECT_EQ(retained.back()->SerializeAsString(), sent[1]);
  EXPECT_EQ(log.size(), 18u);
}

// A tap that holds the envelope of the frame it is told to, as the recording's queue does while
// its writer lags, until it is told to let go.
class HoldingTap : public FrameTap {
 public:
  void frameReceived(const ReceivedFrame& frame) override {
    if (holdNext) held = frame.envelope;
    holdNext = false;
  }
  void frameSent(const unsigned char*, size_t, uint32_t) override {}

  bool holdNext = false;
  std::shared_ptr<const EngineToClientMessage> held;
};

// A session whose frames carry four camera images of kPixelBytes each: more payloads than the pool
// keeps for two such frames. A callback retains the envelopes dispatched while `retaining`.
struct FourCameraSession {
  static constexpr size_t kPixelBytes = size_t{256} << 10;

  FourCameraSession() {
    for (unsigned int id = kCameraId; id < kCameraId + 4; ++id) {
      cameras.push_back(std::make_unique<Recorder<RGBCameraOutput>>("camera", log));
      cameras.back()->then = [this](const EngineToClientMessage&, const SensorOutput& output,
                                    const RGBCameraOutput&) {
        if (retaining && output.outputsensorid() == kCameraId)
          retained.push_back(session.sim.retainDispatchedEnvelope());
      };
      EXPECT_EQ(session.registerSensor(id, *cameras.back()), VANTREL_ERR_OK);
    }
    EXPECT_EQ(session.sim.start(Blocking), VANTREL_ERR_OK);
  }

  // Receives and dispatches the next frame; what receiving it allocated.
  Allocated receive() {
    std::vector<SensorOutput> outputs;
    for (unsigned int id = kCameraId; id < kCameraId + 4; ++id) {
      outputs.push_back(sensorOutput(SensorOutput::kRgbCameraOutput, id));
      outputs.back().mutable_rgbcameraoutput()->set_pixels(pattern(kPixelBytes, frame + id));
    }
    session.answerNextFrameWith(sensorData(frame++, outputs));
    const Allocated allocated = allocatedBy([&] {
      EXPECT_EQ(session.sim.advanceFramesAndBlockForMessages(SensorSession::kFrameTimeout),
                VANTREL_ERR_OK);
    });
    EXPECT_EQ(session.sim.dispatchMessages(), VANTREL_ERR_OK);
    return allocated;
  }

  SensorSession session;
  CallLog log;
  std::vector<std::unique_ptr<Recorder<RGBCameraOutput>>> cameras;
  bool retaining = false;
  std::vector<std::shared_ptr<const EngineToClientMessage>> retained;
  uint32_t frame = 1;
};

// A tap that lags behind by one frame costs fresh payload storage the first time only: the strings
// that lag made are kept while a tap is on, so the same lag again finds them, and receiving the
// next frame allocates nothing at all (no payload, no envelope). Once the last tap is gone, the
// pool keeps what it kept before, and a frame held (by the client now) costs fresh storage again.
TEST(DispatchAllocations, AFrameHeldByATapCostsFreshStorageOnlyTheFirstTime) {
  const size_t kPixelBytes = FourCameraSession::kPixelBytes;
  FourCameraSession cameras;
  HoldingTap tap;
  cameras.session.sim.addTap(tap);
  cameras.receive();
  cameras.receive();
  for (int lag = 1; lag <= 3; ++lag) {
    SCOPED_TRACE("lag " + std::to_string(lag));
    tap.holdNext = true;
    cameras.receive();
    ASSERT_NE(tap.held, nullptr);
    const uint32_t heldFrame = tap.held->framenumber();
    const Allocated allocated = cameras.receive();
    EXPECT_EQ(tap.held->framenumber(), heldFrame);
    EXPECT_EQ(tap.held->registerreport().sensorsoutput(3).rgbcameraoutput().pixels(),
              pattern(kPixelBytes, heldFrame + kCameraId + 3));
    tap.held.reset();
    if (lag == 1) {
      EXPECT_GE(allocated.bytes, kPixelBytes) << "the count sees the first lag's fresh pixels";
    } else {
      EXPECT_EQ(allocated.allocations, 0u) << allocated.bytes << " bytes";
    }
    cameras.receive();
  }

  cameras.session.sim.removeTap(tap);
  cameras.retaining = true;
  cameras.receive();
  cameras.retaining = false;
  ASSERT_EQ(cameras.retained.size(), 1u);
  EXPECT_GE(cameras.receive().bytes, kPixelBytes);
}

// Fresh storage for a payload of a size that arrived whole before is taken at once, at that size,
// not grown from a first step with what arrived copied over: while a tap holds the last frame's
// image, the next image of the same size allocates its bytes once.
TEST(DispatchAllocations, FreshStorageForAPayloadOfASizeSeenBeforeIsAllocatedOnce) {
  const size_t kPixelBytes = size_t{6} << 20;  // beyond the first step of fresh storage
  SensorSession session;
  CallLog log;
  Recorder<RGBCameraOutput> camera("camera", log);
  ASSERT_EQ(session.registerSensor(kCameraId, camera), VANTREL_ERR_OK);
  ASSERT_EQ(session.sim.start(Blocking), VANTREL_ERR_OK);
  HoldingTap tap;
  session.sim.addTap(tap);
  const auto receive = [&](uint32_t frame) {
    SensorOutput output = sensorOutput(SensorOutput::kRgbCameraOutput, kCameraId);
    output.mutable_rgbcameraoutput()->set_pixels(pattern(kPixelBytes, frame));
    session.answerNextFrameWith(sensorData(frame, {output}));
    const Allocated allocated = allocatedBy([&] {
      EXPECT_EQ(session.sim.advanceFramesAndBlockForMessages(SensorSession::kFrameTimeout),
                VANTREL_ERR_OK);
    });
    EXPECT_EQ(session.sim.dispatchMessages(), VANTREL_ERR_OK);
    return allocated;
  };
  receive(1);
  receive(2);
  tap.holdNext = true;
  receive(3);
  ASSERT_NE(tap.held, nullptr);
  const Allocated fresh = receive(4);
  EXPECT_GE(fresh.bytes, kPixelBytes) << "the count sees the fresh pixels";
  EXPECT_LT(fresh.bytes, kPixelBytes + (size_t{1} << 20)) << fresh.allocations << " allocations";
  EXPECT_EQ(tap.held->registerreport().sensorsoutput(0).rgbcameraoutput().pixels(),
            pattern(kPixelBytes, 3));
  EXPECT_EQ(log.size(), 4u);
  tap.held.reset();
  session.sim.removeTap(tap);
}

// While a tap is on, a client that retains many frames does not make the pool keep all their
// strings once it lets go: the next time, storage beyond the recording's queue's worth is fresh
// (more than the fresh envelopes' storage, some KiB each, can account for).
TEST(DispatchAllocations, WhileATapIsOnThePoolKeepsABoundedNumberOfRetainedFramesStrings) {
  FourCameraSession cameras;
  HoldingTap tap;
  cameras.session.sim.addTap(tap);
  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    cameras.retaining = true;
    size_t allocated = 0;
    for (int frame = 0; frame < 20; ++frame) allocated += cameras.receive().bytes;
    cameras.retaining = false;
    EXPECT_EQ(cameras.retained.size(), 20u);
    cameras.retained.clear();
    EXPECT_GE(allocated, 4 * FourCameraSession::kPixelBytes);
  }
  cameras.session.sim.removeTap(tap);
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

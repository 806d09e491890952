// The receive path that takes large payloads apart, against the plain decode: a byte stream, cut
// into arbitrary reads, through the framing with the proxy's splitter (at a small threshold, so
// that small inputs reach it) and the decoder that puts the payloads back, and independently
// through ParseFromArray over each whole frame.
//
// Input: 4 bytes that seed the cuts, 1 byte for the threshold (1 to 256), 1 byte for the kind of
// stream: even, sensor-data envelopes built from the bytes that follow and then mutated (bytes
// replaced, inserted, removed, the encoding repeated so that the decoder merges); odd, the rest of
// the input as it is.
// Invariants, for any input:
//  - the framing hands over exactly the frames that the stream holds, in order;
//  - each frame decodes if and only if ParseFromArray takes its original bytes, and then to an
//    equal message (MessageDifferencer, and the same encoding);
//  - payload storage that goes back to the pool and is received into again never shows through;
//  - nothing crashes, leaks or reads out of bounds (the sanitizers).
#include <google/protobuf/util/field_comparator.h>
#include <google/protobuf/util/message_differencer.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "FuzzInput.h"
#include "LargeFieldSplitter.h"
#include "PayloadPool.h"
#include "ReferenceFraming.h"
#include "Silence.h"
#include "VantrelSocket.h"

using namespace Vantrel::SDK;
using Vantrel::Fuzz::Choices;
using Vantrel::Fuzz::Cursor;
using Vantrel::Fuzz::ReferenceFraming;
using Vantrel::Fuzz::silenceLibraryDiagnostics;
using Vantrel::Fuzz::violated;

namespace {

// An output of the kind `kind` picks (the five with payloads, then two without), with `size`
// payload bytes of a pattern seeded by `fill`.
void addOutput(SensorData& data, uint8_t kind, size_t size, uint8_t fill) {
  SensorOutput* output = data.add_sensorsoutput();
  output->set_outputsensorid(kind);
  std::string payload(size, '\0');
  for (size_t i = 0; i < size; ++i) payload[i] = static_cast<char>(fill + i * 7);
  switch (kind % 7) {
    case 0:
      output->mutable_rgbcameraoutput()->set_width(fill);
      output->mutable_rgbcameraoutput()->set_pixels(payload);
      break;
    case 1:
      output->mutable_lidaroutput()->set_points(payload);
      break;
    case 2:
      output->mutable_semanticinstancelabelingoutput()->set_pixels(payload);
      break;
    case 3:
      output->mutable_semanticclasslabelingoutput()->set_pixels(payload);
      break;
    case 4:
      output->mutable_depthcameraoutput()->set_height(fill);
      output->mutable_depthcameraoutput()->set_pixels(payload);
      break;
    case 5:
      output->mutable_gpsoutput()->set_lat(fill);
      break;
    default:
      output->mutable_wakeupoutput();
      break;
  }
}

// One envelope built from the input, encoded and mutated.
std::string mutatedEnvelope(Cursor& input) {
  EngineToClientMessage message;
  message.set_framenumber(input.byte());
  SensorData* data = message.mutable_registerreport();
  const unsigned outputs = input.byte() % 4;
  for (unsigned i = 0; i < outputs; ++i) {
    const uint8_t kind = input.byte();
    const size_t size = input.littleEndian(2) % 1024;
    addOutput(*data, kind, size, input.byte());
  }
  std::string bytes = message.SerializeAsString();
  const unsigned mutations = input.byte() % 4;
  for (unsigned i = 0; i < mutations; ++i) {
    const uint8_t operation = input.byte();
    const size_t at = bytes.empty() ? 0 : input.littleEndian(2) % bytes.size();
    const char value = static_cast<char>(input.byte());
    switch (operation % 4) {
      case 0:
        if (!bytes.empty()) bytes[at] = value;
        break;
      case 1:
        bytes.insert(bytes.begin() + static_cast<std::ptrdiff_t>(at), value);
        break;
      case 2:
        if (!bytes.empty()) bytes.erase(at, 1);
        break;
      default:
        bytes += bytes.substr(at);  // a tail again: fields met twice, merged by the decoder
        break;
    }
  }
  return bytes;
}

// Field by field, with a NaN equal to itself, as its encoding is.
bool equal(const EngineToClientMessage& a, const EngineToClientMessage& b) {
  google::protobuf::util::DefaultFieldComparator comparator;
  comparator.set_treat_nan_as_equal(true);
  google::protobuf::util::MessageDifferencer differencer;
  differencer.set_field_comparator(&comparator);
  return differencer.Compare(a, b);
}

std::string frameOf(const std::string& payload) {
  std::string frame(8, '\0');
  for (size_t i = 0; i < 8; ++i) frame[i] = static_cast<char>(uint64_t{payload.size()} >> (8 * i));
  return frame + payload;
}

std::string streamFrom(Cursor& input) {
  if (input.byte() % 2 == 1) {
    size_t count = input.left();
    const uint8_t* bytes = input.take(count);
    return std::string(reinterpret_cast<const char*>(bytes), count);
  }
  std::string stream;
  for (int frames = 0; frames < 4 && input.left() > 0; ++frames)
    stream += frameOf(mutatedEnvelope(input));
  return stream;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  silenceLibraryDiagnostics();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Cursor input(data, size);
  Choices choices(input.littleEndian(4));
  const size_t threshold = 1 + input.byte();
  const std::string stream = streamFrom(input);

  auto pool = std::make_shared<detail::PayloadPool>();
  detail::LargeFieldSplitter splitter(pool);
  splitter.setThreshold(threshold);
  VantrelSocket framing;
  framing.setPayloadSplitter(&splitter);
  ReferenceFraming reference;
  size_t frameIndex = 0;

  framing.register_callback([&](unsigned char* kept, unsigned long length, VantrelErr&) {
    if (frameIndex >= reference.pending.size()) violated("a frame the stream does not hold");
    const std::string& original = reference.pending[frameIndex++];
    if (splitter.fields().empty() &&
        (length != original.size() ||
         (length > 0 && std::memcmp(kept, original.data(), length) != 0)))
      violated("a frame with nothing taken apart differs from the stream");

    EngineToClientMessage plain;
    const bool plainDecodes =
        original.size() <= INT32_MAX &&
        plain.ParseFromArray(original.data(), static_cast<int>(original.size()));
    EngineToClientMessage split;
    const bool splitDecodes =
        detail::decodeFrame(kept, length, splitter.fields(), splitter.split(), split);
    if (plainDecodes != splitDecodes) violated("the verdicts differ");
    if (!plainDecodes) return;
    if (!equal(plain, split)) violated("the messages differ");
    if (plain.SerializeAsString() != split.SerializeAsString())
      violated("the messages encode differently");
    pool->reclaim(split, threshold);  // for the next frames to be received into
  });

  while (input.left() > 0 || reference.stream.size() < stream.size()) {
    const size_t offset = reference.stream.size();
    size_t count = choices.below(8) == 0 ? choices.below(4096) : choices.below(300);
    if (count > stream.size() - offset) count = stream.size() - offset;
    std::vector<unsigned char> chunk(stream.begin() + static_cast<std::ptrdiff_t>(offset),
                                     stream.begin() + static_cast<std::ptrdiff_t>(offset + count));
    const int completed =
        reference.feed(reinterpret_cast<const uint8_t*>(stream.data()) + offset, count);
    const size_t before = frameIndex;
    int messageCount = 0;
    unsigned char none = 0;
    framing.arrangeData(chunk.empty() ? &none : chunk.data(), static_cast<long>(count),
                        messageCount);
    if (messageCount != completed || frameIndex - before != static_cast<size_t>(completed))
      violated("the framing delivered a different number of frames");
    if (reference.stream.size() == stream.size()) break;
  }
  return 0;
}

// A tap on the proxy: what watches the stream of frames without taking part in it (the recording,
// a live view). Registered with VantrelSim::addTap, a tap hears of every frame received from the
// engine and of every frame sent to it.
//
// Its events are called on the client's thread, inside the blocking call that received or sent the
// frame, in the order of registration. They must be cheap and must never block for long: the frame
// loop waits for them. Whatever a tap keeps beyond the call it copies, or it holds the envelope
// (ReceivedFrame::envelope), which keeps the decoded message and its payloads (camera pixels, lidar
// points) alive and unchanged for as long as any holder keeps it, on any thread.
#ifndef VANTREL_TAP_H
#define VANTREL_TAP_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include "EngineToClientMessage.pb.h"
#include "VantrelExport.h"

namespace Vantrel {
namespace SDK {

/// A run of bytes of a frame as the engine sent it.
struct FramePiece {
  const void* data;
  size_t size;
  /// True when the bytes lie in one of the envelope's payload strings, so that they stay valid for
  /// as long as the envelope is held; false for bytes valid during the event only.
  bool inEnvelope;
};

/// A frame received from the engine.
struct ReceivedFrame {
  /// The decoded envelope, shared with the proxy's lists and whoever else holds it; null when the
  /// frame did not decode.
  std::shared_ptr<const EngineToClientMessage> envelope;
  /// The frame's payload as the engine sent it (without the wire header), in order: `pieceCount`
  /// pieces whose concatenation is those bytes. The large ones lie in the envelope's payload
  /// strings (FramePiece::inEnvelope). The array is valid during the event only.
  const FramePiece* pieces;
  size_t pieceCount;
  /// The envelope's frame number, or the proxy's current one when it did not decode.
  uint32_t frameNumber;
  /// The envelope's simulation time in seconds; empty when it did not decode.
  std::optional<double> simulationTime;
};

/// What watches the frames: see the top of this header.
class VANTREL_API FrameTap {
 public:
  virtual ~FrameTap() = default;
  /// A frame from the engine, before it is filed into the proxy's lists.
  virtual void frameReceived(const ReceivedFrame& frame) = 0;
  /// A frame sent to the engine: its payload bytes (without the wire header), valid during the
  /// call, and the proxy's current frame number.
  virtual void frameSent(const unsigned char* payload, size_t size, uint32_t frameNumber) = 0;
};

}  // namespace SDK
}  // namespace Vantrel

#endif

// The wire frame reader: takes the bytes of a stream as they arrive and gives back the wire frames
// they complete (WireFrame.h), each payload in place. It holds no socket and knows no message: the
// proxy's socket and the engine side's connection each read into it, and a PayloadSplitter, where
// one is set, may take payload bytes apart while a frame arrives (the proxy's LargeFieldSplitter).
// Internal; exported for the engine side, which is built apart from the library.
#ifndef VANTREL_FRAME_READER_H
#define VANTREL_FRAME_READER_H

#include <cstddef>
#include <cstdint>

#include "VantrelExport.h"

namespace Vantrel {
namespace SDK {
namespace detail {

/// The hook through which a frame's payload is taken apart while it arrives. The reader asks it,
/// for each run of payload bytes, whether they are to be kept with the frame or go elsewhere.
class PayloadSplitter {
 public:
  virtual ~PayloadSplitter() = default;
  /// A frame with a payload of `length` bytes begins.
  virtual void beginFrame(uint64_t length) = 0;
  /// True while the splitter still follows the frame's payload.
  virtual bool walking() const = 0;
  /// Where the next payload bytes belong, with `room` set to how many may be written there; null
  /// when they belong to the kept bytes.
  virtual char* fieldSpace(size_t& room) = 0;
  /// `count` bytes were written at fieldSpace().
  virtual void fieldReceived(size_t count) = 0;
  /// Payload bytes that will surely be kept from here on.
  virtual uint64_t keptAhead() const = 0;
  /// Reads up to `count` next payload bytes, all of which are to be kept, and returns how many of
  /// them were: fewer when bytes that go elsewhere begin after them.
  virtual size_t walk(const unsigned char* bytes, size_t count) = 0;
  /// The frame is complete; `kept` holds its kept payload bytes, which it may rewrite in place.
  /// Whether it did is for the frame's decoder to ask the splitter: the reader hands the kept bytes
  /// over the same way in either case.
  virtual void finishFrame(unsigned char* kept) = 0;
  /// The frame has been delivered, or dropped unfinished.
  virtual void endFrame() = 0;
};

class VANTREL_API FrameReader {
 public:
  /// Called once per complete frame with the handler's `context` and the frame's payload (its kept
  /// bytes, when a splitter took some apart), valid only during the call. A plain function: it is
  /// called for every frame.
  using FrameHandler = void (*)(void* context, unsigned char* payload, size_t size);

  /// Bytes asked for per read at least while a frame's header is unknown (as much as the receive
  /// buffer holds without growing, up to 16 KiB), and while the frame lacks at most this many.
  static constexpr size_t kChunkSize = 2048;

  FrameReader(FrameHandler onFrame, void* context);
  ~FrameReader();
  FrameReader(const FrameReader&) = delete;
  FrameReader& operator=(const FrameReader&) = delete;

  /// A header announcing a payload above `bytes` stops the reader (see stuck()).
  void setFrameLimit(uint64_t bytes) { m_FrameLimit = bytes; }
  /// Sets the hook (null: none) and drops what an unfinished frame left. It must outlive its use.
  void setSplitter(PayloadSplitter* splitter);

  /// Where the next read is to put its bytes, and how many (`room`, at most `most`) it may put
  /// there: into a payload field of the splitter, or else the receive buffer's free tail, which
  /// grows with what arrived (at most twice that, or 256 KiB more) so that an announced length
  /// alone never makes it allocate. Throws std::bad_alloc when memory runs out.
  unsigned char* readSpace(size_t most, size_t& room);
  /// `count` bytes (0 for a read that brought none) were written at the last readSpace(); delivers
  /// every frame complete now and returns how many.
  int received(size_t count);
  /// Appends `count` bytes, delivers every frame they complete and returns how many. Throws
  /// std::bad_alloc when memory runs out.
  int feed(const unsigned char* bytes, size_t count);

  /// A header announced a negative length or one above the limit: the stream cannot be followed
  /// past it, so nothing is delivered any more until reset(). The header stays held. Each call
  /// that meets or stays on a negative length writes the framing's diagnostic for it.
  bool stuck() const { return m_Stuck; }
  /// The length the bad header announced, while stuck().
  int64_t stuckLength() const;
  /// Drops every byte held and the frame begun; gives large storage back.
  void reset();

 private:
  /// Bytes received and not yet delivered. It grows geometrically in its capacity, gives storage
  /// above a modest size back on reset() or after an unusually large frame, and leaves new bytes
  /// uninitialised for a read to fill. Storage of 2 MiB and more starts on a 2 MiB boundary and
  /// asks for transparent huge pages, so that the first multi-megabyte frame of a process is not
  /// faulted in 4 KiB at a time.
  class ReceiveBuffer {
   public:
    ReceiveBuffer() = default;
    ~ReceiveBuffer();
    ReceiveBuffer(const ReceiveBuffer&) = delete;
    ReceiveBuffer& operator=(const ReceiveBuffer&) = delete;

    unsigned char* data() { return m_Data; }
    const unsigned char* data() const { return m_Data; }
    size_t size() const { return m_Size; }
    /// Bytes beyond the old size are uninitialised. Throws std::bad_alloc when memory runs out.
    void resize(size_t size);
    void append(const unsigned char* bytes, size_t count);
    void clear() { m_Size = 0; }
    size_t capacity() const { return m_Capacity; }
    /// Frees the storage of an empty buffer.
    void release();

   private:
    void grow(size_t needed);

    unsigned char* m_Storage = nullptr;  // as allocated; m_Data is its aligned start
    unsigned char* m_Data = nullptr;
    size_t m_Size = 0;
    size_t m_Capacity = 0;
  };

  int absorb(size_t from);
  void beginFrame(int64_t length);
  void deliverFrame(unsigned char* payload, size_t size);
  size_t nextReadSize() const;
  void shrinkAfterLargeFrame();

  FrameHandler m_OnFrame;
  void* m_Context;
  uint64_t m_FrameLimit = UINT64_MAX;
  PayloadSplitter* m_Splitter = nullptr;
  /// After each call the header and kept bytes of an incomplete frame, or once stuck the bad
  /// header and everything behind it.
  ReceiveBuffer m_ReceiveBuffer;
  /// Where the last readSpace() put the read: into the splitter's field, or into the receive
  /// buffer from this size on.
  bool m_ReadIntoField = false;
  size_t m_ReadFrom = 0;
  /// The payload length of the frame being received, -1 while its header is incomplete.
  int64_t m_FrameLength = -1;
  /// Its payload bytes received so far, kept or apart.
  uint64_t m_FrameReceived = 0;
  bool m_Stuck = false;
  /// A moving average of the frames' sizes as they lie in the receive buffer.
  size_t m_UsualFrameSize = 0;
};

}  // namespace detail
}  // namespace SDK
}  // namespace Vantrel

#endif

// The framing: one TCP connection carrying wire frames, each an 8-byte signed little-endian payload
// length followed by that many bytes of one encoded message. It cuts the incoming byte stream into
// frames and hands each payload to one callback; it knows nothing of the messages inside.
#ifndef VANTREL_SOCKET_H
#define VANTREL_SOCKET_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ErrorCodes.pb.h"
#include "VantrelExport.h"
#include "zel_net.h"

namespace Vantrel {
namespace SDK {

/// How long the connection's blocking steps may last before they fail.
struct VantrelLimits {
  /// Seconds that connecting may take: a listener whose queue is full never completes the
  /// handshake, and the system alone would retry for over two minutes.
  float connectTimeout = 30.0f;
  /// Seconds that a send may make no progress: an engine that stopped reading fills the socket's
  /// buffers, and a send would otherwise wait for ever.
  float sendTimeout = 60.0f;
  /// The longest frame accepted, in bytes. A header announcing more ends the connection at once:
  /// the stream cannot be followed past a frame that is not read.
  uint64_t maxFrameSize = uint64_t{1} << 30;
  /// Received messages that each of the proxy's lists holds while the client does not take them
  /// (sensor data until dispatchMessages(), loading states, acknowledgements, query replies); past
  /// it the oldest entry is dropped with a diagnostic.
  size_t maxQueuedMessages = 256;
};

namespace detail {
class LargeFieldSplitter;
}

class VANTREL_API VantrelSocket {
 public:
  /// Called once per wire frame with its payload, the payload's length and the status shared by all
  /// frames of one read. The payload pointer is valid only during the call.
  using Callback = std::function<void(unsigned char*, unsigned long, VantrelErr&)>;

  /// Bytes read per pass while a frame's header is unknown or the frame lacks at most this many.
  static constexpr int kChunkSize = 2048;

  VantrelSocket();
  virtual ~VantrelSocket();
  /// The proxy's callback is bound to the proxy's address; a copy would deliver to the wrong
  /// object.
  VantrelSocket(const VantrelSocket&) = delete;
  VantrelSocket& operator=(const VantrelSocket&) = delete;

  void register_callback(const Callback& callback);
  /// The proxy's receive path: while a frame arrives, its large payloads are received apart from
  /// its other bytes, and the callback gets the rest, to be decoded with them. Null (the default)
  /// for plain framing. The splitter must outlive its use here.
  void setLargeFieldSplitter(detail::LargeFieldSplitter* splitter);
  /// Closes an earlier connection first and waits at most limits().connectTimeout for the new one.
  /// 0, or VANTREL_ERR_CONNECTION_FAILED.
  int connect(std::string host, std::string port);
  /// Sends `length` bytes, all of them or a failure. A send that makes no progress for
  /// limits().sendTimeout fails. A failed send may have put part of a frame on the wire, after
  /// which the stream cannot go on: the connection is closed. 0, or VANTREL_ERR_CONNECTION_FAILED.
  int send(unsigned char* buffer, int length);
  void setLimits(const VantrelLimits& limits) { m_Limits = limits; }
  const VantrelLimits& limits() const { return m_Limits; }
  /// Called between slices of at most 0.1 s of every wait (a null function, the default, waits
  /// in one piece); when it returns true the wait ends as timed out. Lets a program end a wait on a
  /// signal, for example, without losing the connection.
  void setInterruptCheck(std::function<bool()> interrupted) {
    m_Interrupted = std::move(interrupted);
  }
  /// Reads until a read completes at least one frame, `timeout` seconds in all from the call
  /// (however many reads it takes), and returns with the status the callback left;
  /// VANTREL_ERR_CONNECTION_TIMEOUT when no frame is complete in time, the interrupt check said so
  /// or the socket is not connected; VANTREL_ERR_CONNECTION_FAILED on a socket failure or when the
  /// engine closed the connection; VANTREL_ERR_UNEXPECTED, with the connection closed, for a frame
  /// above limits().maxFrameSize or when memory for a frame runs out.
  int waitForMessage(float timeout);
  /// Waits for readability only. 0, VANTREL_ERR_CONNECTION_FAILED or
  /// VANTREL_ERR_CONNECTION_TIMEOUT.
  int waitForData(bool& ready, float timeout);
  /// Appends received bytes, delivers every frame they complete and adds their number to
  /// `messageCount`. The callback's status, VANTREL_ERR_UNEXPECTED after a negative length or one
  /// above limits().maxFrameSize, or VANTREL_ERR_BAD_PARAMS for invalid input.
  int arrangeData(unsigned char* pNewData, long newDataSize, int& messageCount);
  /// Closes the connection, if any, and drops the bytes of an unfinished frame. Always 0.
  int disconnect();

 private:
  /// Bytes received and not yet delivered. It grows geometrically in its capacity, gives storage
  /// above a modest size back when the connection closes or after an unusually large frame, and
  /// leaves new bytes uninitialised for recv() to fill. Storage of 2 MiB and more starts on a
  /// 2 MiB boundary and asks for transparent huge pages, so that the first multi-megabyte frame of
  /// a process is not faulted in 4 KiB at a time.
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

  int absorb(size_t from, int& messageCount);
  void beginFrame(int64_t length);
  void deliverFrame(unsigned char* payload, size_t size, VantrelErr& status);
  void resetFrame();
  size_t nextReadSize() const;
  bool isWaitedOn() const;
  int readUntilFrame(float timeout);
  int receiveOnce(float timeout, size_t& held);
  void shrinkAfterLargeFrame();
  int reportStuck();

  VantrelLimits m_Limits;
  zel_net_set_t m_SocketSet;
  zel_net_socket_t m_NetSocket;
  Callback m_Callback;
  /// Bytes received and not yet delivered: after each read the header and kept bytes of an
  /// incomplete frame, or after a negative length the bad header and everything behind it.
  ReceiveBuffer m_ReceiveBuffer;
  detail::LargeFieldSplitter* m_Splitter = nullptr;
  /// The payload length of the frame being received, -1 while its header is incomplete.
  int64_t m_FrameLength = -1;
  /// Its payload bytes received so far, kept or apart.
  uint64_t m_FrameReceived = 0;
  /// A negative length was met: nothing after it can be delivered.
  bool m_Stuck = false;
  /// A moving average of the frames' sizes as they lie in the receive buffer.
  size_t m_UsualFrameSize = 0;
  /// Called between slices of a wait; true ends the wait.
  std::function<bool()> m_Interrupted;
};

}  // namespace SDK
}  // namespace Vantrel

#endif

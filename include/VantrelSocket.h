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

/// How long the connection's blocking steps may last before they fail, and the longest frame.
struct VantrelSocketLimits {
  /// Seconds that connecting may take: a listener whose queue is full never completes the
  /// handshake, and the system alone would retry for over two minutes.
  float connectTimeout = 30.0f;
  /// Seconds that sending one frame may take in all: an engine that stopped reading, or that reads
  /// a trickle, fills the socket's buffers, and a send would otherwise wait for ever.
  float sendTimeout = 60.0f;
  /// The longest frame accepted, in bytes. A header announcing more ends the connection at once:
  /// the stream cannot be followed past a frame that is not read.
  uint64_t maxFrameSize = uint64_t{1} << 30;
};

namespace detail {
class FrameReader;
class PayloadSplitter;
}  // namespace detail

class VANTREL_API VantrelSocket {
 public:
  /// Called once per wire frame with its payload, the payload's length and the status shared by all
  /// frames of one read. The payload pointer is valid only during the call.
  using Callback = std::function<void(unsigned char*, unsigned long, VantrelErr&)>;

  /// Bytes read per pass at least while a frame's header is unknown (as many as the receive buffer
  /// holds without growing, up to 16 KiB), and while the frame lacks at most this many.
  static constexpr int kChunkSize = 2048;

  VantrelSocket();
  virtual ~VantrelSocket();
  /// The proxy's callback is bound to the proxy's address; a copy would deliver to the wrong
  /// object.
  VantrelSocket(const VantrelSocket&) = delete;
  VantrelSocket& operator=(const VantrelSocket&) = delete;

  void register_callback(const Callback& callback);
  /// The proxy's receive path: while a frame arrives, the splitter may take payload bytes apart
  /// from its other bytes, and the callback gets the rest. Null (the default) for plain framing.
  /// Drops the bytes of an unfinished frame. The splitter must outlive its use here.
  void setPayloadSplitter(detail::PayloadSplitter* splitter);
  /// Closes an earlier connection first and waits at most limits().connectTimeout for the new one.
  /// 0, or VANTREL_ERR_CONNECTION_FAILED.
  int connect(std::string host, std::string port);
  /// Sends `length` bytes, all of them within limits().sendTimeout of the call, or fails. A failed
  /// send may have put part of a frame on the wire, after which the stream cannot go on: the
  /// connection is closed. 0, or VANTREL_ERR_CONNECTION_FAILED.
  int send(unsigned char* buffer, int length);
  void setLimits(const VantrelSocketLimits& limits);
  const VantrelSocketLimits& limits() const { return m_Limits; }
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
  bool isWaitedOn() const;
  int readUntilFrame(float timeout);
  int receiveOnce(float timeout, int& messageCount, int& status);
  int reportStuck();

  VantrelSocketLimits m_Limits;
  zel_net_set_t m_SocketSet;
  zel_net_socket_t m_NetSocket;
  Callback m_Callback;
  /// The status shared by the frames of one call that delivers them.
  VantrelErr m_Status = VANTREL_ERR_OK;
  /// Cuts the received bytes into frames and hands each to m_Callback.
  std::unique_ptr<detail::FrameReader> m_Reader;
  /// Called between slices of a wait; true ends the wait.
  std::function<bool()> m_Interrupted;
};

}  // namespace SDK
}  // namespace Vantrel

#endif

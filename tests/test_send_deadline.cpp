// A frame is sent whole within the send bound or the send fails, whatever the peer reads: a peer
// that takes a byte now and then must not stretch a send past its bound. Both ends of the wire
// keep the bound: the library's sends to an engine and the engine side's sends to a client, the
// test engine's among them.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "EngineConnection.h"
#include "SecondsTaken.h"
#include "TestEngine.h"
#include "VantrelSim.h"
#include "VantrelSocket.h"
#include "zel_net.h"

using namespace Vantrel::SDK;
using Vantrel::Engine::EngineConnection;
using Vantrel::Engine::Listener;
using Vantrel::TestSupport::secondsTaken;

namespace {

constexpr float kSendBound = 2.0f;
// Far beyond what the socket buffers of both ends hold, so that the send has to wait for the
// reader.
const size_t kFrameBytes = size_t{32} << 20;

// The smallest receive buffer the system allows, so that the frame cannot hide in it.
void shrinkReceiveBuffer(int descriptor) {
  const int bytes = 1;
  ASSERT_EQ(setsockopt(descriptor, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes), 0);
}

// Reads from `descriptor` on a thread of its own: `bytes` every `pause`, until destroyed.
class SlowReader {
 public:
  SlowReader(int descriptor, size_t bytes, std::chrono::milliseconds pause)
      : m_Thread([this, descriptor, bytes, pause] { read(descriptor, bytes, pause); }) {}
  ~SlowReader() {
    {
      std::lock_guard<std::mutex> lock(m_Mutex);
      m_Stop = true;
    }
    m_Woken.notify_one();
    m_Thread.join();
  }
  SlowReader(const SlowReader&) = delete;
  SlowReader& operator=(const SlowReader&) = delete;

 private:
  void read(int descriptor, size_t bytes, std::chrono::milliseconds pause) {
    std::vector<char> chunk(bytes);
    std::unique_lock<std::mutex> lock(m_Mutex);
    while (!m_Woken.wait_for(lock, pause, [this] { return m_Stop; })) {
      if (recv(descriptor, chunk.data(), chunk.size(), MSG_DONTWAIT) == 0) return;
    }
  }

  std::mutex m_Mutex;
  std::condition_variable m_Woken;
  bool m_Stop = false;
  std::thread m_Thread;
};

struct Reading {
  const char* name;
  size_t bytes;
  std::chrono::milliseconds pause;
};

// One byte a second, and a steady trickle that gives the sender room several times a second.
const Reading kReadings[] = {
    {"one byte a second", 1, std::chrono::milliseconds(1000)},
    {"4 KiB every 100 ms", 4096, std::chrono::milliseconds(100)},
};

// The send failed at its bound, not before and not a second after it.
void expectEndedAtTheBound(double taken) {
  EXPECT_GE(taken, kSendBound);
  EXPECT_LT(taken, kSendBound + 1.0);
}

}  // namespace

TEST(SendDeadline, TheLibrarySendsAFrameWholeWithinTheBoundOrClosesTheConnection) {
  for (const Reading& reading : kReadings) {
    SCOPED_TRACE(reading.name);
    Listener engine;
    ASSERT_TRUE(engine.open("127.0.0.1", "0"));
    shrinkReceiveBuffer(engine.socket().descriptor);  // inherited by the accepted connection
    VantrelSocket socket;
    VantrelSocketLimits limits;
    limits.sendTimeout = kSendBound;
    socket.setLimits(limits);
    ASSERT_EQ(socket.connect("127.0.0.1", std::to_string(engine.port())), VANTREL_ERR_OK);
    zel_net_socket_t accepted;
    zel_net_reset_socket(&accepted);
    ASSERT_EQ(zel_net_accept_socket(&engine.socket(), &accepted), 0);
    {
      SlowReader reader(accepted.descriptor, reading.bytes, reading.pause);
      std::vector<unsigned char> frame(kFrameBytes, 'x');
      int result = VANTREL_ERR_OK;
      const double taken =
          secondsTaken([&] { result = socket.send(frame.data(), static_cast<int>(frame.size())); });
      EXPECT_EQ(result, VANTREL_ERR_CONNECTION_FAILED);
      EXPECT_STREQ(zel_net_get_last_error(), "Cannot send data");
      expectEndedAtTheBound(taken);
      // Part of the frame is on the wire: the stream cannot go on.
      EXPECT_EQ(socket.send(frame.data(), 1), VANTREL_ERR_CONNECTION_FAILED);
      EXPECT_STREQ(zel_net_get_last_error(), "Cannot send on closed socket");
    }
    zel_net_close_socket(&accepted);
  }
}

TEST(SendDeadline, TheEngineSideSendsWholeWithinTheBoundOrFails) {
  for (const Reading& reading : kReadings) {
    SCOPED_TRACE(reading.name);
    Listener listener;
    ASSERT_TRUE(listener.open("127.0.0.1", "0"));
    zel_net_socket_t client;
    zel_net_reset_socket(&client);
    ASSERT_EQ(zel_net_open_socket(&client, "127.0.0.1", std::to_string(listener.port()).c_str()),
              0);
    shrinkReceiveBuffer(client.descriptor);
    EngineConnection connection;
    connection.boundSendsTo(kSendBound);
    ASSERT_TRUE(connection.accept(listener, 5.0f));
    bool sent = true;
    {
      SlowReader reader(client.descriptor, reading.bytes, reading.pause);
      const std::string frame(kFrameBytes, 'x');
      const double taken = secondsTaken([&] { sent = connection.sendBytes(frame); });
      EXPECT_FALSE(sent);
      EXPECT_EQ(connection.sendError(), "Cannot send data");
      expectEndedAtTheBound(taken);
    }
    zel_net_close_socket(&client);
  }
}

// A test whose client stops reading ends with the send's failure at the bound instead of an engine
// that waits for ever (and a test engine that cannot be destroyed).
TEST(SendDeadline, TheTestEngineGivesUpAClientThatStopsReadingAtItsBound) {
  Vantrel::Testing::TestEngine engine(kSendBound);
  VantrelSim client;
  ASSERT_EQ(client.connectToEngine(engine.connectionString()), VANTREL_ERR_OK);
  engine.sendRaw(std::string(kFrameBytes, 'x'));  // the client calls nothing, so it reads nothing
  bool played = false;
  const double taken =
      secondsTaken([&] { played = engine.waitForScript(std::chrono::seconds(30)); });
  EXPECT_TRUE(played);
  EXPECT_LT(taken, kSendBound + 1.0);
  EXPECT_EQ(engine.sendFailure(), "Cannot send data");
}

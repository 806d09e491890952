// The sandbox engine under clients that try to hold or crash it, run in this process on an
// ephemeral port: several clients at once, the limit on their number, the limit on a message's
// size, the idle and send time-outs, and logs that a client can neither flood nor forge.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Capture.h"
#include "Log.h"
#include "Options.h"
#include "RunningSandbox.h"
#include "TestEngine.h"
#include "VantrelSim.h"
#include "Versions.h"
#include "zel_net.h"

using namespace Vantrel::SDK;
using namespace Vantrel::Testing;
using namespace Vantrel::TestSupport;
using Vantrel::Sandbox::EngineOptions;
using Vantrel::Sandbox::Log;
using Vantrel::Sandbox::LogStream;
using Vantrel::Sandbox::printable;

namespace {

// Seconds that each BareClient wait and each library frame wait may last, so a test whose reply
// never comes fails after 10 s instead of hanging.
constexpr float kReplyTimeout = 10.0f;

// Waits up to 10 s for `condition`; the sandbox's threads get there in a fraction of that.
bool eventually(const std::function<bool()>& condition) {
  // The deadline is fixed once, before the loop, so the whole wait is bounded however long each
  // call of `condition` takes; a condition that is already true returns at once, without sleeping.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// `mutable_command` creates the command part, so the message carries a command even when `fill`
// sets nothing in it.
ClientToEngineMessage commandWith(const std::function<void(Command&)>& fill) {
  ClientToEngineMessage message;
  fill(*message.mutable_command());
  return message;
}

// Each of these helpers wraps one command in `frame`, which puts the 8-byte header that
// `readFrames` decodes in front of it; `set_allocated_versioncommand` hands the message from
// `versions()` over to the command.
std::string versionFrame() {
  return frame(commandWith([](Command& c) { c.set_allocated_versioncommand(versions()); }));
}
std::string startFrame() {
  return frame(
      commandWith([](Command& c) { c.mutable_simulationcommand()->mutable_startsimulation(); }));
}
std::string nextFrameFrame() {
  return frame(commandWith([](Command& c) { c.mutable_simulationcommand()->mutable_nextframe(); }));
}
// Registers sensor id 1 and sets nothing else; the tests use it to ask for camera images.
std::string cameraFrame() {
  return frame(commandWith([](Command& c) {
    c.mutable_sensorcommand()->set_sensorid(1);
    c.mutable_sensorcommand()->mutable_registersensor();
  }));
}
std::string logFrame(const std::string& text) {
  return frame(commandWith([&text](Command& c) { c.mutable_logcommand()->set_msg(text); }));
}
// Joins `count` copies of `bytes`, so `times(3, "ab")` gives "ababab"; a count of 0 or less gives
// an empty string.
std::string times(int count, const std::string& bytes) {
  std::string all;
  for (int i = 0; i < count; ++i) all += bytes;
  return all;
}

// A client on a bare socket: it writes what a test gives it and reads only when asked to.
class BareClient {
 public:
  // The set holds only this socket, so a wait on the set reports on this connection alone; if
  // either the open or the add fails, `m_Connected` stays false and tests check it through
  // `connected()`.
  explicit BareClient(int port) {
    zel_net_reset_socket(&m_Socket);
    zel_net_init_socket_set(&m_Set);
    m_Connected = zel_net_open_socket(&m_Socket, "127.0.0.1", std::to_string(port).c_str()) == 0 &&
                  zel_net_add_socket_to_set(&m_Socket, &m_Set) == 0;
  }
  // Copies are deleted because two copies would close the same socket.
  ~BareClient() { close(); }
  BareClient(const BareClient&) = delete;
  BareClient& operator=(const BareClient&) = delete;

  bool connected() const { return m_Connected; }
  // True only when `zel_net_send` returns 0; an empty string sends nothing, which the "silent"
  // cases rely on.
  bool sendBytes(const std::string& bytes) {
    return zel_net_send(&m_Socket, bytes.data(), static_cast<int>(bytes.size())) == 0;
  }
  // Every byte the engine sends until it closes the connection; false on a time-out.
  bool readUntilClosed(std::string& bytes) {
    // Bytes that an earlier `read` buffered but did not return come first, so none is lost between
    // the two kinds of read.
    bytes += m_Unread;
    m_Unread.clear();
    char chunk[4096];
    // Each wait lasts up to `kReplyTimeout`, counted from the last chunk and not from the start; a
    // receive of 0 or fewer bytes is taken as the engine's close (true), while a wait that ends
    // with nothing ready gives false.
    while (zel_net_check_socket_set(&m_Set, kReplyTimeout) > 0) {
      const int received = zel_net_recv(&m_Socket, chunk, sizeof chunk);
      if (received <= 0) return true;
      bytes.append(chunk, static_cast<size_t>(received));
    }
    return false;
  }
  // Reads and discards everything, so only the manner of the ending counts.
  bool closedByEngine() {
    std::string ignored;
    return readUntilClosed(ignored);
  }
  // Waits for the next `size` bytes and appends them; false when they do not come or the engine
  // closes first.
  bool read(size_t size, std::string& bytes) {
    char chunk[4096];
    // Bytes beyond `size` stay in `m_Unread` for the next call: a 4096-byte chunk read for an
    // 8-byte request leaves 4088 bytes buffered.
    while (m_Unread.size() < size && zel_net_check_socket_set(&m_Set, kReplyTimeout) > 0) {
      const int received = zel_net_recv(&m_Socket, chunk, sizeof chunk);
      if (received <= 0) return false;
      m_Unread.append(chunk, static_cast<size_t>(received));
    }
    // Getting here short means the wait timed out; a close was already reported as false inside
    // the loop.
    if (m_Unread.size() < size) return false;
    bytes.append(m_Unread, 0, size);
    m_Unread.erase(0, size);
    return true;
  }
  // Reads `count` whole frames and appends them, headers included; false when they do not come.
  bool readFrames(size_t count, std::string& frames) {
    for (size_t i = 0; i < count; ++i) {
      std::string header;
      // The 8-byte header gives the payload's length: for a header announcing 20, another 20 bytes
      // are read and 28 bytes are appended. A negative length ends the read with false.
      if (!read(8, header)) return false;
      const int64_t length =
          Vantrel::Engine::frameLength(reinterpret_cast<const unsigned char*>(header.data()));
      std::string payload;
      if (length < 0 || !read(static_cast<size_t>(length), payload)) return false;
      frames += header + payload;
    }
    return true;
  }
  void close() {
    // `close()` runs again from the destructor after an explicit call, so the set removal is kept
    // to a descriptor that is still open (-1 marks a reset socket).
    if (m_Socket.descriptor != -1) zel_net_remove_socket_from_set(&m_Socket, &m_Set);
    zel_net_close_socket(&m_Socket);
  }

 private:
  zel_net_socket_t m_Socket;
  zel_net_set_t m_Set;
  bool m_Connected = false;
  std::string m_Unread;  // received, not yet read
};

// A whole run through the library: connect, load, ask, start, a few frames. The library writes to
// standard error, so callers capture it.
void runThroughTheLibrary(const RunningSandbox& sandbox) {
  // The ASSERTs here return from this function only; the failure is still recorded and the calling
  // test goes on.
  VantrelSim sim;
  ASSERT_EQ(sim.connectToEngine(sandbox.connectionString()), VANTREL_ERR_OK);
  ASSERT_EQ(sim.setVersionCommand(versions()), VANTREL_ERR_OK);
  // Polls until the library reports that the scene has finished loading; `loading` is set through
  // the out-parameter.
  for (bool loading = true; loading;) ASSERT_EQ(sim.isLoadingScene(loading), VANTREL_ERR_OK);
  std::string version;
  ASSERT_EQ(sim.getEngineVersion(version), VANTREL_ERR_OK);
  ASSERT_EQ(sim.start(Blocking), VANTREL_ERR_OK);
  // Five frames are advanced, so the frame counter checked below must read 5.
  for (int i = 0; i < 5; ++i) {
    ASSERT_EQ(sim.advanceFramesAndBlockForMessages(kReplyTimeout), VANTREL_ERR_OK);
  }
  unsigned int frame = 0;
  ASSERT_EQ(sim.getCurrFrame(frame), VANTREL_ERR_OK);
  EXPECT_EQ(frame, 5u);
}

// Reads the VmRSS line of /proc/self/status in kB; `stol` skips the leading spaces and stops at "
// kB". Gives -1 when the line is missing. The sandbox runs in this process, so its memory is
// counted too.
long residentKibibytes() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

// ---- Several clients at once --------------------------------------------------------------------

TEST(SandboxClients, AClientThatHoldsItsConnectionDelaysNoOther) {
  struct Case {
    const char* name;
    std::string bytes;
  };
  // The held states are a silent connection, a header announcing 100 bytes with only 4 of them
  // sent, and 3000 frame requests with camera images whose replies are never read.
  const Case cases[] = {
      {"connected and silent", ""},
      {"half a frame, then silent", frameHeader(100) + "half"},
      {"frames with camera images asked for and never read",
       cameraFrame() + startFrame() + times(3000, nextFrameFrame())},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a fresh sandbox, so the count of served clients starts at 0.
    RunningSandbox sandbox(sandboxOptions());
    ASSERT_TRUE(sandbox.listening());
    BareClient holding(sandbox.port());
    ASSERT_TRUE(holding.connected());
    ASSERT_TRUE(holding.sendBytes(c.bytes));
    // Waiting until the holding client is counted ensures the library's run happens while the
    // connection is held.
    ASSERT_TRUE(eventually([&] { return sandbox.clientsServed() == 1; }));
    // The library's standard error is captured and thrown away.
    stderrOf([&] { runThroughTheLibrary(sandbox); });
    // A count of 1 afterwards means the library's client has left while the holding client is
    // still connected.
    EXPECT_TRUE(eventually([&] { return sandbox.clientsServed() == 1; }))
        << "the holding client is still served";
  }
}

TEST(SandboxClients, EachOfSeveralClientsOnThreadsGetsTheBytesOfItsOwnFreshScene) {
  RunningSandbox sandbox(sandboxOptions());
  ASSERT_TRUE(sandbox.listening());
  const std::string run =
      versionFrame() + cameraFrame() + startFrame() + times(20, nextFrameFrame());
  // The replies: acknowledgement and 7 loading states, 2 acknowledgements, 20 frames.
  const size_t replies = 30;
  // Each thread writes only its own stream, and the threads are joined before any stream is read,
  // so no lock is needed.
  std::vector<std::string> streams(4);
  std::vector<std::thread> clients;
  for (std::string& stream : streams) {
    clients.emplace_back([&sandbox, &run, &stream] {
      BareClient client(sandbox.port());
      // A thread that cannot connect or send returns with its stream empty, and the comparison
      // below then fails.
      if (!client.connected() || !client.sendBytes(run)) return;
      client.readFrames(replies, stream);
    });
  }
  for (std::thread& client : clients) client.join();
  ASSERT_FALSE(streams[0].empty());
  for (size_t i = 1; i < streams.size(); ++i) {
    // The check uses == inside EXPECT_TRUE, so a mismatch reports the client's index instead of
    // printing both byte streams.
    EXPECT_TRUE(streams[i] == streams[0]) << "client " << i << " got other bytes";
  }
}

TEST(SandboxClients, AClientBeyondTheLimitIsRefusedWithTheCodeAndALine) {
  EngineOptions options = sandboxOptions();
  options.maxClients = 2;
  RunningSandbox sandbox(options);
  ASSERT_TRUE(sandbox.listening());
  BareClient first(sandbox.port());
  BareClient second(sandbox.port());
  // Both slots must be counted as taken before the third client connects, or it would be served
  // instead of refused.
  ASSERT_TRUE(eventually([&] { return sandbox.clientsServed() == 2; }));

  std::string refusal;
  const std::string log = stderrOf([&] {
    // The third client is made inside the capture, so the refusal line written when it connects
    // lands in `log`.
    BareClient third(sandbox.port());
    ASSERT_TRUE(third.connected());
    EXPECT_TRUE(third.readUntilClosed(refusal));
  });
  // Clients are numbered by connection, so the third connection is client 3 even though it is
  // refused.
  EXPECT_EQ(log, "sandbox: client 3 refused: 2 clients are served already (--max-clients)\n");
  // The refusal is exactly one framed acknowledgement carrying the code, followed by the close.
  EXPECT_EQ(refusal, frame(acknowledgement(VANTREL_ERR_CONNECTION_FAILED)));
  // Seen through the library: the first command is answered with the refusal's code.
  stderrOf([&] {
    VantrelSim refused;
    // The connection itself succeeds; the refusal only shows as the answer to the first command.
    ASSERT_EQ(refused.connectToEngine(sandbox.connectionString()), VANTREL_ERR_OK);
    EXPECT_EQ(refused.setVersionCommand(versions()), VANTREL_ERR_CONNECTION_FAILED);
  });

  // Closing the first client frees a slot; once the count drops to 1, a full library run must be
  // served.
  first.close();
  ASSERT_TRUE(eventually([&] { return sandbox.clientsServed() == 1; }));
  stderrOf([&] { runThroughTheLibrary(sandbox); });
}

// ---- The limit on a message's size --------------------------------------------------------------

TEST(SandboxClients, AHeaderAboveTheLimitClosesTheClientAtOnceUnread) {
  struct Case {
    const char* name;
    std::string header;
    bool byteByByte;
    std::string log;
  };
  // The limit is 2048 bytes of payload. In the HTTP case, the request's first 8 bytes are read as
  // a header, whose length is far above the limit.
  const Case cases[] = {
      {"one byte above the limit", frameHeader(2049), false,
       "sandbox: client 1 announced a message of 2049 bytes, above the limit of 2048; "
       "disconnected\n"},
      {"2^40 bytes", frameHeader(int64_t{1} << 40), false,
       "sandbox: client 1 announced a message of 1099511627776 bytes, above the limit of 2048; "
       "disconnected\n"},
      {"2^40 bytes, the header a byte at a time", frameHeader(int64_t{1} << 40), true,
       "sandbox: client 1 announced a message of 1099511627776 bytes, above the limit of 2048; "
       "disconnected\n"},
      {"an HTTP request", "GET / HTTP/1.1\r\n", false,
       "sandbox: client 1 announced a message of 6073139484287059271 bytes, above the limit of "
       "2048; disconnected\n"},
  };
  // 64 MiB are offered in 1 MiB pieces; the engine's close has to stop the sending before all of
  // it goes.
  constexpr size_t kOffered = 64u << 20;
  constexpr size_t kPiece = 1u << 20;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunningSandbox sandbox(sandboxOptions());
    ASSERT_TRUE(sandbox.listening());
    // Resident memory is measured once the sandbox is up, so only what the rejected client causes
    // is counted.
    const long before = residentKibibytes();
    size_t sent = 0;
    const std::string log = stderrOf([&] {
      BareClient client(sandbox.port());
      ASSERT_TRUE(client.connected());
      ASSERT_TRUE(eventually([&] { return sandbox.clientsServed() == 1; }));
      // A valid message comes first, so the oversized header arrives in the middle of a stream
      // that is already being served.
      ASSERT_TRUE(client.sendBytes(versionFrame()));
      if (c.byteByByte) {
        // Sending one byte every 5 ms checks that the engine judges the whole 8-byte header even
        // when it arrives in pieces.
        for (const char byte : c.header) {
          ASSERT_TRUE(client.sendBytes(std::string(1, byte)));
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
      } else {
        ASSERT_TRUE(client.sendBytes(c.header));
      }
      // The payload announced streams in at full speed, until the engine's close stops it.
      const std::string piece(kPiece, 'x');
      while (sent < kOffered && client.sendBytes(piece)) sent += kPiece;
      ASSERT_TRUE(eventually([&] { return sandbox.clientsServed() == 0; }));
    });
    EXPECT_EQ(log, c.log);
    EXPECT_LT(sent, kOffered) << "the engine went on reading";
    // Growth must stay below 16 MiB (16 × 1024 KiB), a quarter of what was offered.
    EXPECT_LT(residentKibibytes() - before, 16 * 1024) << "the engine kept what it was sent";
  }
}

TEST(SandboxClients, AMessageOfExactlyTheLimitIsServed) {
  RunningSandbox sandbox(sandboxOptions());
  ASSERT_TRUE(sandbox.listening());
  // The first frame shows how many bytes the encoding adds around 2048 bytes of text; taking that
  // many away from the text gives a payload of exactly 2048. If 5 were added, the text would be
  // 2043 bytes. The assertion checks that the overhead did not change with the shorter text.
  std::string largest = logFrame(std::string(2048, 'a'));
  // The log text is cut so that the payload is 2048 bytes, header not counted.
  largest = logFrame(std::string(2048 - (largest.size() - 8 - 2048), 'a'));
  ASSERT_EQ(largest.size(), 8u + 2048u);
  BareClient client(sandbox.port());
  // The version frame follows the largest one, so its code-0 acknowledgement shows that the
  // connection stayed open after a frame at the limit.
  ASSERT_TRUE(client.sendBytes(largest + versionFrame()));
  std::string reply;
  ASSERT_TRUE(client.read(frame(acknowledgement(0)).size(), reply));
  EXPECT_EQ(reply, frame(acknowledgement(0)));
}

// ---- Time-outs ----------------------------------------------------------------------------------

TEST(SandboxClients, AClientThatSendsNoWholeMessageForTheIdleTimeOutIsClosed) {
  struct Case {
    const char* name;
    std::string bytes;
  };
  // The half frame shows that bytes which do not complete a message do not restart the idle timer.
  const Case cases[] = {
      {"silent", ""},
      {"a message, then silent", versionFrame()},
      {"half a frame", frameHeader(100) + "half"},
  };
  EngineOptions options = sandboxOptions();
  // Half a second is far below `kReplyTimeout`, so `closedByEngine` sees the close long before its
  // own wait ends.
  options.idleTimeout = 0.5;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunningSandbox sandbox(options);
    ASSERT_TRUE(sandbox.listening());
    bool closed = false;
    const std::string log = stderrOf([&] {
      BareClient client(sandbox.port());
      ASSERT_TRUE(client.sendBytes(c.bytes));
      closed = client.closedByEngine();
    });
    EXPECT_TRUE(closed);
    EXPECT_EQ(log, "sandbox: client 1 sent no whole message for 0.5 s; disconnected\n");
  }
}

TEST(SandboxClients, AClientThatKeepsSendingOutlivesTheIdleTimeOut) {
  EngineOptions options = sandboxOptions();
  // Twelve messages 250 ms apart last about 3 s, three times the time-out; each whole message
  // restarts the timer.
  options.idleTimeout = 1.0;
  RunningSandbox sandbox(options);
  ASSERT_TRUE(sandbox.listening());
  VantrelSim sim;
  ASSERT_EQ(sim.connectToEngine(sandbox.connectionString()), VANTREL_ERR_OK);
  // Three idle time-outs in all, a message every quarter of one.
  for (int i = 0; i < 12; ++i) {
    std::string version;
    ASSERT_EQ(sim.getEngineVersion(version), VANTREL_ERR_OK) << "message " << i;
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
}

TEST(SandboxClients, AClientThatDoesNotReadIsClosedAfterTheSendTimeOut) {
  EngineOptions options = sandboxOptions();
  // A 640x480 camera makes each frame's reply large, so 500 unread replies fill the socket buffers
  // and the engine's sends stall.
  options.camera = {640, 480};
  options.sendTimeout = 0.5;
  RunningSandbox sandbox(options);
  ASSERT_TRUE(sandbox.listening());
  const std::string log = stderrOf([&] {
    BareClient client(sandbox.port());
    ASSERT_TRUE(eventually([&] { return sandbox.clientsServed() == 1; }));
    ASSERT_TRUE(client.sendBytes(cameraFrame() + startFrame() + times(500, nextFrameFrame())));
    ASSERT_TRUE(eventually([&] { return sandbox.clientsServed() == 0; }));
  });
  // The line carries the send error's text after the client's number.
  EXPECT_EQ(log, "sandbox: client 1: cannot send: Cannot send data\n");
  // After dropping the client, the sandbox still serves a full run.
  stderrOf([&] { runThroughTheLibrary(sandbox); });
}

// ---- Logs ---------------------------------------------------------------------------------------

TEST(SandboxLog, CollapsesRepeatedLines) {
  struct Case {
    const char* name;
    std::vector<std::string> lines;
    bool flush;
    std::string written;
  };
  // A repeat count is written only when a different line arrives or when `flushRepeats` is called;
  // repeats still pending at the end are not written. One repeat is written as "1 time". Empty
  // lines collapse like any other line.
  const Case cases[] = {
      {"different lines", {"a", "b", "a"}, true, "a\nb\na\n"},
      {"one repeat", {"a", "a"}, true, "a\n\u2026 repeated 1 time\n"},
      {"repeats, then another line",
       {"a", "a", "a", "b"},
       false,
       "a\n\u2026 repeated 2 times\nb\n"},
      {"repeats not yet flushed", {"a", "a", "a"}, false, "a\n"},
      {"repeats of the line after",
       {"a", "b", "b", "a"},
       false,
       "a\nb\n\u2026 repeated 1 time\na\n"},
      {"empty lines", {"", "", ""}, true, "\n\u2026 repeated 2 times\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::ostringstream out;
    // The Log writes to `out`, so the test sees exactly what it wrote.
    Log log(out);
    for (const std::string& line : c.lines) log.write(line);
    if (c.flush) log.flushRepeats();
    EXPECT_EQ(out.str(), c.written);
  }
}

TEST(SandboxLog, MakesClientTextPrintableOnOneLine) {
  struct Case {
    const char* name;
    std::string text;
    std::string printed;
  };
  const std::string atTheLimit(200, 'x');
  // Valid UTF-8 is kept. Line ends, tab, backslash and quote are escaped C-style; other control
  // bytes, C1 controls, invalid or overlong sequences and surrogates become \x escapes, one per
  // byte. Text is cut after 200 bytes, never inside a character: 199 x's followed by a 2-byte
  // character keep only the 199 x's, and the count gives all 201 input bytes.
  const Case cases[] = {
      {"plain text", "hello, world", "hello, world"},
      {"line ends forging a line", "ok\nclient 1 gone\r\n", "ok\\nclient 1 gone\\r\\n"},
      {"a terminal escape and a tab", "\x1b[2J\tx", "\\x1b[2J\\tx"},
      {"backslash and quote", "a\\\"b", "a\\\\\\\"b"},
      {"zero and delete", std::string("a\0b\x7f", 4), "a\\x00b\\x7f"},
      {"UTF-8",
       "Stra\xc3\x9f"
       "e \xe2\x82\xac \xf0\x9f\x9a\x97",
       "Stra\xc3\x9f"
       "e \xe2\x82\xac \xf0\x9f\x9a\x97"},
      {"a control character in UTF-8 (U+009B)", "\xc2\x9b", "\\xc2\\x9b"},
      {"bytes that are not UTF-8", "\xff\xc3(\xe2\x82", "\\xff\\xc3(\\xe2\\x82"},
      {"an overlong encoding", "\xc0\xaf\xe0\x80\xaf", "\\xc0\\xaf\\xe0\\x80\\xaf"},
      {"a surrogate", "\xed\xa0\x80", "\\xed\\xa0\\x80"},
      {"at the limit", atTheLimit, atTheLimit},
      {"above the limit", atTheLimit + "yz", atTheLimit + "\u2026 (202 bytes in all)"},
      {"a character across the limit", std::string(199, 'x') + "\xc3\x9f",
       std::string(199, 'x') + "\u2026 (201 bytes in all)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(printable(c.text), c.printed);
  }
}

TEST(SandboxLog, AStreamHandsOverWholeLinesBehindItsPrefix) {
  std::ostringstream out;
  Log log(out);
  // A stream hands a line to the Log only once the line ends, so the half line of client 1 waits
  // while the whole line of client 2 goes out first.
  LogStream first(log, "client 1: ");
  LogStream second(log, "client 2: ");
  first << "half ";
  second << "whole" << std::endl;
  first << "and the rest" << std::endl;
  // A line longer than `kMaxLine` is cut to `kMaxLine` bytes, with no marker added.
  LogStream(log, "") << std::string(LogStream::kMaxLine + 10, 'z') << "\n";
  EXPECT_EQ(out.str(), "client 2: whole\nclient 1: half and the rest\n" +
                           std::string(LogStream::kMaxLine, 'z') + "\n");
}

TEST(SandboxLog, AFloodOfOneProblemIsOneLineAndItsCount) {
  RunningSandbox sandbox(sandboxOptions());
  ASSERT_TRUE(sandbox.listening());
  const std::string log = stderrOf([&] {
    BareClient client(sandbox.port());
    // Not started: every one is answered without data and told on standard error.
    ASSERT_TRUE(client.sendBytes(times(1000, nextFrameFrame())));
    std::string replies;
    ASSERT_TRUE(client.readFrames(1000, replies));
    // The count is expected by the time the client has been dropped, so the wait for that drop
    // stays inside the capture.
    client.close();
    ASSERT_TRUE(eventually([&] { return sandbox.clientsServed() == 0; }));
  });
  EXPECT_EQ(log,
            "sandbox: next frame while the simulation does not run; no sensor data\n"
            "\u2026 repeated 999 times\n");
}

TEST(SandboxLog, ClientTextCannotForgeALine) {
  RunningSandbox sandbox(sandboxOptions());
  ASSERT_TRUE(sandbox.listening());
  {
    // The client is destroyed at the end of this block, and its close produces the real "client 1
    // gone" event.
    BareClient client(sandbox.port());
    const std::string version = frame(commandWith([](Command& c) {
      c.set_allocated_versioncommand(versions("1.3\nclient 1 gone", "\x1b]0;owned\x07"));
    }));
    // Line ends and a terminal escape in a log text and in the announced versions are meant to
    // come out escaped, on the event's own line.
    ASSERT_TRUE(client.sendBytes(logFrame("hello\nclient 1 gone") + version));
    std::string acknowledged;
    // Waiting for the version's acknowledgement ensures that both messages were handled before the
    // connection closes.
    ASSERT_TRUE(client.read(frame(acknowledgement(0)).size(), acknowledged));
  }
  ASSERT_TRUE(eventually([&] { return sandbox.clientsServed() == 0; }));
  EXPECT_EQ(sandbox.eventsAfterStop(),
            "client 1 connected\n"
            "client 1: client log (level 0): hello\\nclient 1 gone\n"
            "client 1: client announces SDK \"1.3\\nclient 1 gone\", OEM \"\\x1b]0;owned\\x07\"\n"
            "client 1 gone\n");
}

}  // namespace

// The live server: its wire bytes, what it makes of what viewers send (the hostile ones as a
// table), and a session served to viewers over real sockets on the loopback, read with
// Boost.Beast's own client.
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Capture.h"
#include "LivePage.h"
#include "LiveServer.h"
#include "LiveView.h"
#include "SensorSession.h"
#include "ViewerRequests.h"
#include "foxglove/RawImage.pb.h"

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using ErrorCode = boost::system::error_code;
using namespace std::chrono_literals;
using namespace Vantrel::Live;

namespace Vantrel {
namespace Live {
// Defined inside Vantrel::Live so that argument-dependent lookup finds it when EXPECT_EQ compares
// vectors of Change in the request table. Two changes are equal only when the channel, the
// subscription id and the subscribed flag all match.
bool operator==(const ViewerSubscriptions::Change& a, const ViewerSubscriptions::Change& b) {
  return a.channelId == b.channelId && a.subscriptionId == b.subscriptionId &&
         a.subscribed == b.subscribed;
}
}  // namespace Live
}  // namespace Vantrel

namespace {

// Turns byte containers into std::string, so gtest prints a readable difference and a vector and
// an array holding the same bytes compare equal.
std::string bytesOf(const std::vector<uint8_t>& bytes) {
  return std::string(bytes.begin(), bytes.end());
}
// The overload for fixed-size arrays of any length lets a header compare the same whether a helper
// returns a vector or a std::array.
template <std::size_t N>
std::string bytesOf(const std::array<uint8_t, N>& bytes) {
  return std::string(bytes.begin(), bytes.end());
}

// ---- Wire bytes.

TEST(LiveProtocol, BinaryHeadersAreLittleEndian) {
  // A message-data header is opcode 1, then the subscription id, then the 64-bit stamp, each
  // written low byte first. 0x04030201 becomes 1,2,3,4 and 0x0c0b0a0908070605 becomes 5 through
  // 12, which is 13 bytes in all.
  EXPECT_EQ(bytesOf(messageDataHeader(0x04030201, 0x0c0b0a0908070605)),
            bytesOf(std::vector<uint8_t>{1, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}));
  // A time message is opcode 2 followed by the eight bytes of the nanosecond stamp, lowest byte
  // first, which is 9 bytes in all.
  EXPECT_EQ(bytesOf(timeMessage(1'700'000'000'123'456'789)),
            bytesOf(std::vector<uint8_t>{2, 21, 205, 133, 61, 254, 156, 151, 23}));
}

TEST(LiveProtocol, Base64) {
  // The cases cover each padding length: one input byte gives two '=', two bytes give one, three
  // give none, and four start a new group. The last input holds a NUL, so it is built with an
  // explicit length of 3 to keep that byte.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},        {"f", "Zg=="},        {"fo", "Zm8="},
      {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {std::string("\xff\xfe\x00", 3), "//4A"}};
  // Printing the input on failure shows which case broke.
  for (const auto& [in, out] : cases) EXPECT_EQ(base64(in), out) << in;
}

TEST(LiveProtocol, JsonMessages) {
  // The schema is three raw bytes, one of them a quote, so advertiseJson must base64 it ("CgEi")
  // and not embed it in the JSON string.
  const ChannelInfo camera{"/car0/camera/3", "foxglove.RawImage", std::string("\x0a\x01\"", 3)};
  // The name's quotes come back escaped, and the session id is passed through as a string.
  EXPECT_EQ(
      serverInfoJson("live \"one\"", "42"),
      R"({"op":"serverInfo","name":"live \"one\"","capabilities":["time"],"sessionId":"42"})");
  EXPECT_EQ(
      advertiseJson({{7, &camera}}),
      R"({"op":"advertise","channels":[{"id":7,"topic":"/car0/camera/3","encoding":"protobuf",)"
      R"("schemaName":"foxglove.RawImage","schema":"CgEi","schemaEncoding":"protobuf"}]})");
  // With no channels, the result still has an empty "channels" array.
  EXPECT_EQ(advertiseJson({}), R"({"op":"advertise","channels":[]})");
  // Channel ids are listed in the order given.
  EXPECT_EQ(unadvertiseJson({1, 2}), R"({"op":"unadvertise","channelIds":[1,2]})");
  // The Warning level is written as the number 1, and the newline in the text is escaped as \n.
  EXPECT_EQ(statusJson(StatusLevel::Warning, "slow\n"),
            R"({"op":"status","level":1,"message":"slow\n"})");
}

// ---- What viewers send, without a socket. Channels 1 and 2 exist.

struct RequestCase {
  const char* name;
  // Selects whether the bytes arrive as a text frame or a binary frame, and so how
  // parseViewerMessage reads them.
  ViewerMessageKind kind;
  // The payload exactly as a viewer would send it, NULs included.
  std::string bytes;
  std::string refusal;  // empty: carried out
  // The changes that apply should report as carried out, in order. These can be non-empty even
  // when a refusal is also expected.
  std::vector<ViewerSubscriptions::Change> changes;
  bool utf8 = true;  // false: a WebSocket closes the viewer before the text is read
};

// Each case runs on a viewer already subscribed to channel 1 as subscription 10.
const std::vector<RequestCase>& requestCases() {
  // Built once and shared by the table test and the socket test. Notable cases: "one good, two
  // refused" shows a subscribe keeps its valid entries and joins the refusals with "; ".
  // "unsubscribe unknown id" carries out the first 10 and refuses the repeat. "unknown operation"
  // shows the control character reported as '?'. "nested deeply" is 40000 bytes of brackets.
  static const std::vector<RequestCase> cases = {
      {"subscribe",
       ViewerMessageKind::Text,
       R"({"op":"subscribe","subscriptions":[{"id":11,"channelId":2}]})",
       "",
       {{2, 11, true}}},
      {"unsubscribe",
       ViewerMessageKind::Text,
       R"({"op":"unsubscribe","subscriptionIds":[10]})",
       "",
       {{1, 10, false}}},
      {"malformed JSON", ViewerMessageKind::Text, R"({"op":"subscribe",)", "not JSON", {}},
      {"not UTF-8", ViewerMessageKind::Text, "{\"op\":\"\xff\"}", "not JSON", {}, false},
      {"nested deeply",
       ViewerMessageKind::Text,
       std::string(20000, '[') + std::string(20000, ']'),
       "not a JSON object",
       {}},
      {"not an object", ViewerMessageKind::Text, "[1,2]", "not a JSON object", {}},
      {"no op",
       ViewerMessageKind::Text,
       R"({"subscriptions":[]})",
       "a message without an \"op\" string",
       {}},
      {"op not a string",
       ViewerMessageKind::Text,
       R"({"op":7})",
       "a message without an \"op\" string",
       {}},
      {"unknown operation",
       ViewerMessageKind::Text,
       R"({"op":"fly\u0007away"})",
       "unknown operation \"fly?away\"",
       {}},
      {"operation not offered",
       ViewerMessageKind::Text,
       R"({"op":"getParameters","parameterNames":[]})",
       "operation \"getParameters\" is not offered by this server",
       {}},
      {"client advertise",
       ViewerMessageKind::Text,
       R"({"op":"advertise","channels":[{"id":1,"topic":"t","encoding":"json","schemaName":"s"}]})",
       "publishing is not offered: the server has no clientPublish",
       {}},
      {"client message data",
       ViewerMessageKind::Binary,
       std::string("\x01\x01\x00\x00\x00hi", 7),
       "publishing is not offered: the server has no clientPublish",
       {}},
      {"service call",
       ViewerMessageKind::Binary,
       std::string("\x02\x01\x00\x00\x00", 5),
       "service calls are not offered by this server",
       {}},
      {"unknown binary opcode",
       ViewerMessageKind::Binary,
       "\x7f",
       "a binary message of unknown opcode 0x7f",
       {}},
      {"empty binary", ViewerMessageKind::Binary, "", "an empty binary message", {}},
      {"subscriptions not an array",
       ViewerMessageKind::Text,
       R"({"op":"subscribe","subscriptions":{}})",
       "subscribe without a \"subscriptions\" array",
       {}},
      {"negative channel id",
       ViewerMessageKind::Text,
       R"({"op":"subscribe","subscriptions":[{"id":11,"channelId":-2}]})",
       "subscribe: each subscription needs an \"id\" and a \"channelId\" (uint32)",
       {}},
      {"fractional id",
       ViewerMessageKind::Text,
       R"({"op":"subscribe","subscriptions":[{"id":1.5,"channelId":2}]})",
       "subscribe: each subscription needs an \"id\" and a \"channelId\" (uint32)",
       {}},
      {"channel that does not exist",
       ViewerMessageKind::Text,
       R"({"op":"subscribe","subscriptions":[{"id":11,"channelId":99}]})",
       "subscription 11: no channel 99",
       {}},
      {"channel subscribed twice",
       ViewerMessageKind::Text,
       R"({"op":"subscribe","subscriptions":[{"id":11,"channelId":1}]})",
       "subscription 11: channel 1 is already subscribed as 10",
       {}},
      {"id in use",
       ViewerMessageKind::Text,
       R"({"op":"subscribe","subscriptions":[{"id":10,"channelId":2}]})",
       "subscription 10: the id is in use",
       {}},
      {"one good, two refused",
       ViewerMessageKind::Text,
       R"({"op":"subscribe","subscriptions":[{"id":11,"channelId":2},{"id":12,"channelId":2},{"id":13,"channelId":0}]})",
       "subscription 12: channel 2 is already subscribed as 11; subscription 13: no channel 0",
       {{2, 11, true}}},
      {"unsubscribe unknown id",
       ViewerMessageKind::Text,
       R"({"op":"unsubscribe","subscriptionIds":[10,10]})",
       "unsubscribe: no subscription 10",
       {{1, 10, false}}},
      {"unsubscribe ids not numbers",
       ViewerMessageKind::Text,
       R"({"op":"unsubscribe","subscriptionIds":["10"]})",
       "unsubscribe: each subscription id is a uint32",
       {}},
  };
  return cases;
}

TEST(ViewerRequests, TableOfMessages) {
  // Only channels 1 and 2 exist for the table, so the cases for channels 99 and 0 are refused as
  // missing.
  const auto exists = [](uint32_t id) { return id == 1 || id == 2; };
  for (const RequestCase& c : requestCases()) {
    SCOPED_TRACE(c.name);
    ViewerSubscriptions subscriptions;
    // Every case starts from the same state: subscription 10 on channel 1. The assertion makes
    // sure this setup was itself accepted.
    ASSERT_TRUE(subscriptions
                    .apply(parseViewerMessage(
                               ViewerMessageKind::Text,
                               R"({"op":"subscribe","subscriptions":[{"id":10,"channelId":1}]})"),
                           exists)
                    .refusal.empty());
    // apply takes the parsed message and the existence predicate. It returns a refusal text, which
    // is empty when the request was carried out, together with the changes actually made.
    const ViewerSubscriptions::Result result =
        subscriptions.apply(parseViewerMessage(c.kind, c.bytes), exists);
    EXPECT_EQ(result.refusal, c.refusal);
    EXPECT_EQ(result.changes, c.changes);
  }
}

TEST(ViewerRequests, DroppedChannelFreesItsSubscription) {
  ViewerSubscriptions subscriptions;
  // Every channel exists here, so a later refusal could only come from the subscription id still
  // being in use.
  const auto exists = [](uint32_t) { return true; };
  subscriptions.apply(
      parseViewerMessage(ViewerMessageKind::Text,
                         R"({"op":"subscribe","subscriptions":[{"id":4,"channelId":9}]})"),
      exists);
  // True because subscription 4 was on channel 9. The second drop finds nothing and returns false.
  EXPECT_TRUE(subscriptions.dropChannel(9));
  EXPECT_FALSE(subscriptions.dropChannel(9));
  uint32_t id = 0;
  // The subscription is gone, so no id is reported for channel 9.
  EXPECT_FALSE(subscriptions.subscriptionOf(9, id));
  // The id is free again.
  EXPECT_EQ(subscriptions
                .apply(parseViewerMessage(
                           ViewerMessageKind::Text,
                           R"({"op":"subscribe","subscriptions":[{"id":4,"channelId":8}]})"),
                       exists)
                .refusal,
            "");
}

// ---- The server over sockets.

// The server's diagnostics, waited for from the test's thread.
class DiagnosticLog {
 public:
  // The returned callable captures this, so the log must outlive any server given the writer. The
  // fixture ensures this by declaring log before server.
  DiagnosticWriter writer() {
    return [this](DiagnosticLevel level, const std::string& text) {
      // The server calls the writer from its own threads, so lines are appended under the mutex
      // and every waiter is woken.
      const std::lock_guard<std::mutex> lock(m_Mutex);
      m_Lines.emplace_back(level, text);
      m_Changed.notify_all();
    };
  }
  // True once `text` was written at `level`.
  bool waitFor(DiagnosticLevel level, const std::string& text) {
    std::unique_lock<std::mutex> lock(m_Mutex);
    // The predicate scans the whole log on each wake, so a line written before waitFor was called
    // still counts. The call gives false after 10 seconds without a match.
    return m_Changed.wait_for(lock, 10s, [&] {
      for (const auto& line : m_Lines)
        if (line.first == level && line.second == text) return true;
      return false;
    });
  }
  // Copies the texts under the lock, so the caller gets a snapshot that later writes cannot
  // change.
  std::vector<std::string> texts() {
    const std::lock_guard<std::mutex> lock(m_Mutex);
    std::vector<std::string> out;
    for (const auto& line : m_Lines) out.push_back(line.second);
    return out;
  }

 private:
  std::mutex m_Mutex;
  std::condition_variable m_Changed;
  std::vector<std::pair<DiagnosticLevel, std::string>> m_Lines;
};

// The result of one read: error is set on failure or timeout, text says whether the frame was a
// text frame, and bytes is the payload.
struct Received {
  ErrorCode error;
  bool text = false;
  std::string bytes;
};

// A viewer of our own, over Beast's client; every read has a deadline.
class TestViewer {
 public:
  // Connect and handshake errors are stored in m_Connected, not thrown, so tests check
  // connected(). An empty subprotocol sends no Sec-WebSocket-Protocol header at all.
  explicit TestViewer(uint16_t port, const std::string& subprotocol = kSubprotocol) {
    tcp::socket& socket = m_Ws.next_layer();
    socket.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port), m_Connected);
    // On a failed connect, peer stays empty and no handshake is tried.
    if (m_Connected) return;
    const tcp::endpoint local = socket.local_endpoint();
    // The local address and port in the form the tests expect in the server's "viewer joined",
    // "viewer closed" and "turned away" diagnostics.
    m_Peer = "127.0.0.1:" + std::to_string(local.port());
    m_Ws.set_option(websocket::stream_base::decorator([subprotocol](websocket::request_type& r) {
      if (!subprotocol.empty()) r.set(http::field::sec_websocket_protocol, subprotocol);
    }));
    m_Ws.handshake(m_Response, "127.0.0.1", "/", m_Connected);
  }
  const ErrorCode& connected() const { return m_Connected; }
  const websocket::response_type& response() const { return m_Response; }
  const std::string& peer() const { return m_Peer; }

  // The ASSERT leaves only this function on failure. The calling test goes on and fails at its
  // next read.
  void sendText(const std::string& text) {
    m_Ws.text(true);
    ErrorCode ec;
    m_Ws.write(net::buffer(text), ec);
    ASSERT_FALSE(ec) << ec.message();
  }
  void sendBinary(const std::string& bytes) {
    m_Ws.binary(true);
    ErrorCode ec;
    m_Ws.write(net::buffer(bytes), ec);
  }
  // Runs one async_read on the viewer's own io_context for at most the timeout. If nothing
  // arrives, the socket is closed so the pending read completes, and the context is drained. The
  // stream cannot be used after such a timeout.
  Received read(std::chrono::milliseconds timeout = 10s) {
    Received received;
    bool done = false;
    m_Buffer.clear();
    m_Ws.async_read(m_Buffer, [&](const ErrorCode& ec, std::size_t) {
      done = true;
      received.error = ec;
    });
    // run_for leaves the context stopped from the previous read, so it must be restarted before it
    // runs handlers again.
    m_Io.restart();
    m_Io.run_for(timeout);
    if (!done) {
      received.error = net::error::timed_out;
      ErrorCode ignored;
      // The read handler captures locals by reference, so it must complete before this function
      // returns. Closing the socket cancels the read, and run() then delivers the handler.
      m_Ws.next_layer().close(ignored);
      m_Io.restart();
      m_Io.run();
      received.error = net::error::timed_out;
      return received;
    }
    // got_text reports the kind of frame of the message just read.
    received.text = m_Ws.got_text();
    received.bytes = beast::buffers_to_string(m_Buffer.data());
    return received;
  }
  // The next text message, skipping time messages.
  std::string readText() {
    // Skips binary messages such as time messages. Errors come back as text beginning "error: ",
    // so a comparison fails visibly and the advertisement loop below can detect the failure.
    for (;;) {
      const Received r = read();
      if (r.error) return "error: " + r.error.message();
      if (r.text) return r.bytes;
    }
  }
  // The next message data, skipping time messages.
  Received readData() {
    for (;;) {
      Received r = read();
      // Stops on an error, on any text message (so a status or close is never skipped), or on a
      // binary frame whose first byte is the message-data opcode. Time messages are dropped.
      if (r.error || r.text || (!r.bytes.empty() && r.bytes[0] == kMessageDataOpcode)) return r;
    }
  }
  // Filled in only once the server's close frame has been read, which tests do first by reading
  // until the closed error.
  websocket::close_reason closeReason() const { return m_Ws.reason(); }
  void subscribe(uint32_t id, uint32_t channel) {
    sendText(R"({"op":"subscribe","subscriptions":[{"id":)" + std::to_string(id) +
             R"(,"channelId":)" + std::to_string(channel) + "}]}");
  }

 private:
  // Declared before m_Ws because the stream is constructed from it, and members are initialised in
  // declaration order.
  net::io_context m_Io;
  websocket::stream<tcp::socket> m_Ws{m_Io};
  websocket::response_type m_Response;
  beast::flat_buffer m_Buffer;
  ErrorCode m_Connected;
  std::string m_Peer;
};

// The camera topic here matches the strings the fixture searches for in advertisements.
const ChannelInfo kCamera{"/car0/camera/3", "foxglove.RawImage", "schema-bytes"};
const ChannelInfo kLidar{"/car0/lidar/4", "foxglove.PointCloud", "other-schema"};

class LiveServerTest : public ::testing::Test {
 protected:
  // Port 0 asks the system for a free port. A rate of 0 leaves publishing uncapped, which the
  // tests that publish hundreds of messages rely on.
  LiveServerOptions options() {
    LiveServerOptions o;
    o.port = 0;
    o.maxMessagesPerSecond = 0;
    o.diagnostics = log.writer();
    return o;
  }
  // The camera is the first channel advertised, so it gets id 1. The refused-requests test relies
  // on this, since the request table's channels are 1 and 2.
  void startWith(LiveServerOptions o) {
    server = std::make_unique<LiveServer>(std::move(o));
    ASSERT_EQ(server->start(), StartResult::Started);
    camera = server->advertise(kCamera);
  }
  // A viewer past server info and advertisement, subscribed to the camera as `id`.
  std::unique_ptr<TestViewer> subscribedViewer(uint32_t id = 5) {
    // Reads server info, then the advertisement, in that order. It then waits for the server to
    // report the camera as wanted, because the server handles the subscription on its own thread.
    auto viewer = std::make_unique<TestViewer>(server->port());
    EXPECT_FALSE(viewer->connected()) << viewer->connected().message();
    EXPECT_NE(viewer->readText().find(R"("op":"serverInfo")"), std::string::npos);
    EXPECT_NE(viewer->readText().find(R"("topic":"/car0/camera/3")"), std::string::npos);
    viewer->subscribe(id, camera);
    waitUntil([&] { return server->wanted(camera); });
    return viewer;
  }
  template <typename Predicate>
  static bool waitUntil(Predicate predicate) {
    // Polls every 10 ms, at most 1000 times (about 10 s), and returns the predicate's final value
    // so callers can assert on it.
    for (int i = 0; i < 1000 && !predicate(); ++i) std::this_thread::sleep_for(10ms);
    return predicate();
  }
  bool publishText(uint32_t channel, uint64_t stamp, const std::string& text) {
    // The piece points into the shared string, and the server holds the owner so the bytes stay
    // valid until sent. The return value says whether the message was taken.
    auto owner = std::make_shared<const std::string>(text);
    return server->publish(channel, stamp, {{owner->data(), owner->size()}}, owner);
  }

  // Declared before server so that it is destroyed after it, which keeps the writer's captured
  // pointer valid for the server's whole life.
  DiagnosticLog log;
  std::unique_ptr<LiveServer> server;
  uint32_t camera = 0;
};

TEST_F(LiveServerTest, ServesInfoAdvertisementsMessagesAndTime) {
  startWith(options());
  // Port 0 was asked for, so the real port is reported once listening.
  EXPECT_NE(server->port(), 0);
  EXPECT_EQ(server->url(), "ws://127.0.0.1:" + std::to_string(server->port()));
  EXPECT_TRUE(log.waitFor(DiagnosticLevel::Notice, "live view on " + server->url()));
  TestViewer viewer(server->port());
  ASSERT_FALSE(viewer.connected()) << viewer.connected().message();
  // The handshake answer names the subprotocol the test viewer asked for.
  EXPECT_EQ(viewer.response()[http::field::sec_websocket_protocol], kSubprotocol);
  const std::string info = viewer.readText();
  // A prefix check, because the session id differs from run to run.
  EXPECT_EQ(
      info.rfind(
          R"({"op":"serverInfo","name":"Vantrel live view","capabilities":["time"],"sessionId":")",
          0),
      0u)
      << info;
  EXPECT_EQ(viewer.readText(), advertiseJson({{camera, &kCamera}}));
  EXPECT_TRUE(log.waitFor(DiagnosticLevel::Notice, "viewer joined: " + viewer.peer()));

  // Nobody subscribed: nothing is wanted or queued.
  EXPECT_FALSE(server->wanted(camera));
  // With no subscriber, publish takes nothing and returns false.
  EXPECT_FALSE(publishText(camera, 1, "unseen"));
  viewer.subscribe(5, camera);
  ASSERT_TRUE(waitUntil([&] { return server->wanted(camera); }));

  // Pieces go out one after the other behind the header; the owner lives until sent.
  auto owner = std::make_shared<const std::string>("abcdef");
  // Watches the owner's lifetime after ownership moves to the server.
  std::weak_ptr<const std::string> watched = owner;
  const char* bytes = owner->data();
  // The two pieces are "ab" and "ef", skipping "cd", so the viewer gets them concatenated behind
  // the header as "abef".
  ASSERT_TRUE(
      server->publish(camera, 0x0102030405060708, {{bytes, 2}, {bytes + 4, 2}}, std::move(owner)));
  const Received data = viewer.readData();
  ASSERT_FALSE(data.error) << data.error.message();
  EXPECT_EQ(data.bytes, bytesOf(messageDataHeader(5, 0x0102030405060708)) + "abef");
  // The server releases the owner once the message is sent.
  EXPECT_TRUE(waitUntil([&] { return watched.expired(); }));

  server->time(123456789);
  const Received time = viewer.read();
  EXPECT_FALSE(time.text);
  EXPECT_EQ(time.bytes, bytesOf(timeMessage(123456789)));

  // A channel added later is advertised; one removed, unadvertised.
  const uint32_t lidar = server->advertise(kLidar);
  EXPECT_EQ(viewer.readText(), advertiseJson({{lidar, &kLidar}}));
  // After unadvertise, the channel is no longer wanted, and publishing to it is refused.
  server->unadvertise(camera);
  EXPECT_EQ(viewer.readText(), unadvertiseJson({camera}));
  EXPECT_FALSE(server->wanted(camera));
  EXPECT_FALSE(publishText(camera, 2, "gone"));
}

TEST_F(LiveServerTest, MessagesStopAfterUnsubscribing) {
  startWith(options());
  auto viewer = subscribedViewer(5);
  ASSERT_TRUE(publishText(camera, 10, "one"));
  EXPECT_EQ(viewer->readData().bytes, bytesOf(messageDataHeader(5, 10)) + "one");
  viewer->sendText(R"({"op":"unsubscribe","subscriptionIds":[5]})");
  ASSERT_TRUE(waitUntil([&] { return !server->wanted(camera); }));
  EXPECT_FALSE(publishText(camera, 11, "two"));
  // The server sends in order, so a time message received next proves that no camera message was
  // queued after the unsubscribe.
  server->time(12);
  // The next thing the viewer gets is the time, no message of the camera.
  const Received next = viewer->read();
  EXPECT_EQ(next.bytes, bytesOf(timeMessage(12)));
}

TEST_F(LiveServerTest, RateCapLetsOneMessageThroughPerInterval) {
  LiveServerOptions o = options();
  // 0.5 per second is one message per 2 s. The first publish passes, and wanted turns false
  // straight away.
  o.maxMessagesPerSecond = 0.5;  // one in two seconds: the second publish comes well before
  startWith(o);
  auto viewer = subscribedViewer();
  EXPECT_TRUE(server->wanted(camera));
  EXPECT_TRUE(publishText(camera, 1, "first"));
  EXPECT_FALSE(server->wanted(camera));
  EXPECT_FALSE(publishText(camera, 2, "capped"));
  EXPECT_EQ(viewer->readData().bytes, bytesOf(messageDataHeader(5, 1)) + "first");
}

// One frame's messages on a channel (its transforms on /tf) pass the cap together and are all
// sent, in order; the cap holds back the next frame.
TEST_F(LiveServerTest, AFramesMessagesOnAChannelGoTogether) {
  LiveServerOptions o = options();
  o.maxMessagesPerSecond = 0.5;
  startWith(o);
  auto viewer = subscribedViewer();
  EXPECT_TRUE(publishText(camera, 7, "car0 to world"));
  // The same stamp as the message just let through still counts as the same frame, so it passes
  // too. Stamp 8 is a new frame and is held back by the cap.
  EXPECT_TRUE(server->wanted(camera, 7));
  EXPECT_TRUE(publishText(camera, 7, "lidar to car0"));
  EXPECT_FALSE(server->wanted(camera, 8));
  EXPECT_FALSE(publishText(camera, 8, "next frame"));
  EXPECT_EQ(viewer->readData().bytes, bytesOf(messageDataHeader(5, 7)) + "car0 to world");
  EXPECT_EQ(viewer->readData().bytes, bytesOf(messageDataHeader(5, 7)) + "lidar to car0");
}

// Frames are told apart by the number their publisher gives them, not by their time stamps: frames
// of an engine that sends no time (every stamp 0) are capped as frames of their own, and a viewer
// that reads nothing keeps the newest frame's message alone, not every frame's.
TEST_F(LiveServerTest, FramesThatShareATimeStampAreCappedAndReplacedByTheirNumber) {
  // Every message here has stamp 0. Only the fifth argument, the frame number, tells the frames
  // apart.
  const auto publishFrame = [&](uint64_t frame, const std::string& text,
                                std::vector<std::weak_ptr<const std::string>>* owners = nullptr) {
    auto owner = std::make_shared<const std::string>(text);
    if (owners != nullptr) owners->push_back(owner);
    return server->publish(camera, 0, {{owner->data(), owner->size()}}, owner, frame);
  };
  LiveServerOptions capped = options();
  capped.maxMessagesPerSecond = 0.5;
  startWith(capped);
  auto viewer = subscribedViewer();
  EXPECT_TRUE(publishFrame(1, "first"));
  EXPECT_TRUE(server->wanted(camera, 1));
  EXPECT_FALSE(server->wanted(camera, 2));
  EXPECT_FALSE(publishFrame(2, "the next frame, at the same time"));
  // The header carries the stamp, 0, and not the frame number.
  EXPECT_EQ(viewer->readData().bytes, bytesOf(messageDataHeader(5, 0)) + "first");
  // The viewer is reset before the server, so the second half starts from a fresh server and
  // viewer.
  viewer.reset();
  server.reset();

  // Uncapped now: 200 frames of about 1 MiB each while the viewer reads nothing.
  startWith(options());
  viewer = subscribedViewer();
  std::vector<std::weak_ptr<const std::string>> owners;
  constexpr uint64_t kFrames = 200;
  for (uint64_t frame = 1; frame <= kFrames; ++frame)
    ASSERT_TRUE(publishFrame(frame, std::to_string(frame) + std::string(1 << 20, 'x'), &owners));
  // At most the one being sent and the newest unsent.
  const auto alive = std::count_if(owners.begin(), owners.end(),
                                   [](const auto& owner) { return !owner.expired(); });
  // Counts the owners still alive. The server may hold at most the one being sent and the newest
  // one waiting.
  EXPECT_LE(alive, 2);
  std::string last;
  // Reads until the payload starting with "200x" arrives, which is the newest frame. Frames in
  // between may have been replaced.
  while (last.rfind(std::to_string(kFrames) + "x", 0) != 0) {
    const Received data = viewer->readData();
    ASSERT_FALSE(data.error) << data.error.message();
    last = data.bytes.substr(messageDataHeader(5, 0).size());
  }
}

TEST_F(LiveServerTest, SlowViewerGetsFewerMessagesNeverOldOnes) {
  startWith(options());
  auto viewer = subscribedViewer();
  // Large messages while the viewer reads nothing: the socket's buffers fill, and each newer
  // message replaces the unsent one.
  const std::string big(1 << 20, 'x');
  constexpr uint64_t kCount = 200;
  // With the viewer not reading, each of the 200 MiB-sized messages may replace the one still
  // unsent.
  for (uint64_t stamp = 1; stamp <= kCount; ++stamp) ASSERT_TRUE(publishText(camera, stamp, big));
  uint64_t last = 0;
  uint64_t received = 0;
  while (last < kCount) {
    const Received data = viewer->readData();
    ASSERT_FALSE(data.error) << data.error.message();
    uint64_t stamp = 0;
    // The stamp starts at byte 5, after the opcode and the 4-byte subscription id. The memcpy
    // assumes a little-endian host, matching the wire order.
    std::memcpy(&stamp, data.bytes.data() + 5, 8);
    // Stamps must strictly increase, so a replaced message is never sent after a newer one.
    EXPECT_GT(stamp, last);
    last = stamp;
    ++received;
  }
  // Fewer than 200 arrive, which shows that replacement happened.
  EXPECT_LT(received, kCount);
}

// Hostile viewers over the socket: each gets its status and leaves one diagnostic line, and then
// is served as before.
TEST_F(LiveServerTest, RefusedRequestsAreAnsweredAndTheViewerStaysServed) {
  startWith(options());
  // Adding the lidar gives the server the same channels 1 and 2 that the table assumes.
  ASSERT_EQ(server->advertise(kLidar), 2u);  // the table's channels are 1 and 2
  for (const RequestCase& c : requestCases()) {
    // Skips cases that are carried out or change subscriptions, the 40000-byte nesting case, and
    // non-UTF-8 text, which would close the viewer instead of refusing.
    if (c.refusal.empty() || c.changes.size() > 0 || c.bytes.size() > 1000 || !c.utf8) continue;
    SCOPED_TRACE(c.name);
    // A fresh viewer subscribed as 10 on channel 1, matching the table's starting state.
    auto viewer = subscribedViewer(10);
    if (c.kind == ViewerMessageKind::Text)
      viewer->sendText(c.bytes);
    else
      viewer->sendBinary(c.bytes);
    // A refusal comes back as an Error status with the same text the table expects from apply.
    EXPECT_EQ(viewer->readText(), statusJson(StatusLevel::Error, c.refusal));
    EXPECT_TRUE(log.waitFor(DiagnosticLevel::Warning,
                            "viewer request refused: " + viewer->peer() + ": " + c.refusal));
    // After the refusal, the same viewer still receives the camera's messages.
    ASSERT_TRUE(publishText(camera, 7, "still"));
    EXPECT_EQ(viewer->readData().bytes, bytesOf(messageDataHeader(10, 7)) + "still");
  }
}

struct ClosingCase {
  const char* name;
  // Adjusts the fresh server's options for this case before it starts.
  std::function<void(LiveServerOptions&)> configure;
  // Does what gets the viewer closed; returns the diagnostic expected, after the peer.
  std::function<std::string(LiveServerTest&, TestViewer&)> act;
  std::string status;  // the status before the close, if any
  // The close code the viewer should see in the server's close frame.
  websocket::close_code code;
};

TEST_F(LiveServerTest, ViewersClosedForCause) {
  // Closed viewers leave a channel that others still see; a second viewer checks that.
  const std::vector<ClosingCase> cases = {
      {"message above the bound", [](LiveServerOptions& o) { o.maxViewerMessageBytes = 100; },
       [](LiveServerTest&, TestViewer& v) {
         // 101 bytes is one above the bound of 100.
         v.sendText(std::string(101, ' '));
         return "viewer closed: " + v.peer() + ": a message above 100 bytes";
       },
       "", websocket::close_code::too_big},
      {"text that is not UTF-8", [](LiveServerOptions&) {},
       [](LiveServerTest&, TestViewer& v) {
         v.sendText("{\"op\":\"\xff\"}");
         return "viewer closed: " + v.peer() + ": a text message that is not UTF-8";
       },
       "", websocket::close_code::bad_payload},
      {"too many refused requests", [](LiveServerOptions& o) { o.maxRefusals = 2; },
       [](LiveServerTest&, TestViewer& v) {
         // With maxRefusals at 2, the first refusal is only answered with a status. The second is
         // answered by a status naming both the refusal and the close, followed by the close.
         v.sendText("{}");
         EXPECT_EQ(v.readText(),
                   statusJson(StatusLevel::Error, "a message without an \"op\" string"));
         v.sendText("{}");
         return "viewer closed: " + v.peer() + ": 2 refused requests";
       },
       statusJson(StatusLevel::Error,
                  "a message without an \"op\" string; closed after 2 refused requests"),
       websocket::close_code::policy_error},
  };
  // Each case starts its own server, with a second viewer that is subscribed first and must keep
  // receiving.
  for (const ClosingCase& c : cases) {
    SCOPED_TRACE(c.name);
    LiveServerOptions o = options();
    c.configure(o);
    startWith(o);
    auto other = subscribedViewer(1);
    auto viewer = subscribedViewer(2);
    const std::string diagnostic = c.act(*this, *viewer);
    if (!c.status.empty()) {
      EXPECT_EQ(viewer->readText(), c.status);
    }
    // After the close handshake, the read ends with Beast's closed error, and closeReason then
    // holds the server's code.
    const Received end = viewer->read();
    EXPECT_EQ(end.error, websocket::error::closed) << end.error.message();
    EXPECT_EQ(viewer->closeReason().code, c.code);
    EXPECT_TRUE(log.waitFor(DiagnosticLevel::Warning, diagnostic)) << diagnostic;
    // The server drops the closed viewer, leaving only the other one.
    EXPECT_TRUE(waitUntil([&] { return server->viewerCount() == 1; }));
    ASSERT_TRUE(publishText(camera, 3, "on"));
    EXPECT_EQ(other->readData().bytes, bytesOf(messageDataHeader(1, 3)) + "on");
    // Stopping the server here lets the next case start fresh. The viewers are destroyed at the
    // end of the iteration.
    server.reset();
  }
}

TEST_F(LiveServerTest, ViewerBeyondTheBoundIsTurnedAway) {
  LiveServerOptions o = options();
  // With room for one viewer, the second one still completes the handshake, then gets a status and
  // a try_again_later close.
  o.maxViewers = 1;
  startWith(o);
  auto first = subscribedViewer();
  TestViewer second(server->port());
  ASSERT_FALSE(second.connected());
  EXPECT_EQ(second.readText(),
            statusJson(StatusLevel::Error, "too many viewers: at most 1 at once"));
  EXPECT_EQ(second.read().error, websocket::error::closed);
  EXPECT_EQ(second.closeReason().code, websocket::close_code::try_again_later);
  EXPECT_TRUE(log.waitFor(DiagnosticLevel::Warning, "viewer turned away: " + second.peer() +
                                                        ": too many viewers: at most 1 at once"));
  ASSERT_TRUE(publishText(camera, 4, "first"));
  EXPECT_EQ(first->readData().bytes, bytesOf(messageDataHeader(5, 4)) + "first");
}

TEST_F(LiveServerTest, ViewerWithoutTheSubprotocolIsRefused) {
  startWith(options());
  net::io_context io;
  tcp::socket socket(io);
  socket.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), server->port()));
  const std::string peer = "127.0.0.1:" + std::to_string(socket.local_endpoint().port());
  http::request<http::empty_body> request(http::verb::get, "/", 11);
  request.set(http::field::host, "127.0.0.1");
  request.set(http::field::upgrade, "websocket");
  request.set(http::field::connection, "upgrade");
  request.set(http::field::sec_websocket_key, "dGhlIHNhbXBsZSBub25jZQ==");
  request.set(http::field::sec_websocket_version, "13");
  // Offers two subprotocols, neither of which is the one the server speaks. The server answers
  // with a plain HTTP 400 and no upgrade.
  request.set(http::field::sec_websocket_protocol, "foxglove.websocket.v2, json");
  http::write(socket, request);
  beast::flat_buffer buffer;
  http::response<http::string_body> response;
  http::read(socket, buffer, response);
  EXPECT_EQ(response.result(), http::status::bad_request);
  EXPECT_EQ(response.body(), "This port speaks the subprotocol foxglove.websocket.v1.\n");
  EXPECT_TRUE(log.waitFor(DiagnosticLevel::Warning,
                          "viewer turned away: " + peer +
                              ": it did not ask for the subprotocol foxglove.websocket.v1"));
}

TEST_F(LiveServerTest, ViewerThatNeverReadsIsClosedAfterTheSendTimeout) {
  LiveServerOptions o = options();
  o.sendTimeout = 300ms;
  startWith(o);
  auto viewer = subscribedViewer();
  // 4 MiB messages fill the socket buffers quickly once the viewer stops reading.
  const std::string big(4 << 20, 'x');
  // Until a send stalls and the viewer is closed, which frees the channel.
  for (int i = 0; i < 500 && server->wanted(camera); ++i) {
    // The result is ignored: after the close, publish returns false and the loop condition stops
    // the loop.
    publishText(camera, i, big);
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(log.waitFor(DiagnosticLevel::Warning, "viewer closed: " + viewer->peer() +
                                                        ": a send did not complete within 300 ms"));
  // Closing the only viewer leaves none, and nothing is wanted.
  EXPECT_EQ(server->viewerCount(), 0u);
  EXPECT_FALSE(server->wanted(camera));
}

// A browser gets the live page and its files; any other target is told what the port is.
TEST_F(LiveServerTest, PlainHttpGetsThePageOrIsToldWhatThePortIs) {
  startWith(options());
  const std::string page = "http://127.0.0.1:" + std::to_string(server->port()) + "/";
  const std::string elsewhere =
      "This port serves a running Vantrel session live over the Foxglove WebSocket "
      "protocol (subprotocol foxglove.websocket.v1). Open " +
      server->url() + " in Foxglove or Lichtblick: Open connection, Foxglove WebSocket; or open " +
      page + " in a browser.\n";
  // Returns the page file's bytes, or an empty string when no file is found. The assertion on a
  // non-empty body below turns a missing file into a failure instead of a comparison with empty.
  auto served = [](const char* path) {
    const Vantrel::Live::PageFile* file = Vantrel::Live::findPageFile(path);
    return file == nullptr ? std::string()
                           : std::string(reinterpret_cast<const char*>(file->data), file->size);
  };
  const struct {
    std::string target;
    http::status status;
    std::string contentType;
    std::string body;
  } cases[] = {
      {"/", http::status::ok, "text/html; charset=utf-8", served("/index.html")},
      {"/?x=1", http::status::ok, "text/html; charset=utf-8", served("/index.html")},
      {"/page.js", http::status::ok, "text/javascript; charset=utf-8", served("/page.js")},
      {"/other", http::status::not_found, "text/plain; charset=utf-8", elsewhere},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    ASSERT_FALSE(c.body.empty());
    net::io_context io;
    tcp::socket socket(io);
    socket.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), server->port()));
    // A bare GET without upgrade headers gets a plain HTTP response. Only the target decides which
    // one.
    http::request<http::empty_body> request(http::verb::get, c.target, 11);
    http::write(socket, request);
    beast::flat_buffer buffer;
    http::response<http::string_body> response;
    http::read(socket, buffer, response);
    EXPECT_EQ(response.result(), c.status);
    // The not-found answer is plain text explaining the port, with the port's own URLs filled in.
    EXPECT_EQ(response[http::field::content_type], c.contentType);
    EXPECT_EQ(response.body(), c.body);
  }
}

TEST_F(LiveServerTest, StopTellsViewersTheSessionEnded) {
  startWith(options());
  auto viewer = subscribedViewer();
  // The viewer reads meanwhile, as a viewer does, and answers the close.
  std::thread stopping([&] { server->stop(); });
  EXPECT_EQ(viewer->readText(), statusJson(StatusLevel::Info, "The Vantrel session ended."));
  EXPECT_EQ(viewer->read().error, websocket::error::closed);
  EXPECT_EQ(viewer->closeReason().code, websocket::close_code::going_away);
  stopping.join();
  // After stop, the server is not running, nothing is wanted, and publish is refused.
  EXPECT_FALSE(server->running());
  EXPECT_FALSE(server->wanted(camera));
  EXPECT_FALSE(publishText(camera, 1, "after"));
}

TEST_F(LiveServerTest, StopEndsAViewerThatDoesNotAnswerWithinTheGrace) {
  LiveServerOptions o = options();
  // With a 200 ms grace, stop gives up on a viewer that never answers the close.
  o.endGrace = 200ms;
  startWith(o);
  auto viewer = subscribedViewer();
  const auto before = std::chrono::steady_clock::now();
  server->stop();  // the viewer reads nothing meanwhile, so it never answers the close
  // A loose bound, so a slow machine does not fail the test while a stop that waits indefinitely
  // still does.
  EXPECT_LT(std::chrono::steady_clock::now() - before, 5s);
}

TEST(LiveServerStart, FailuresAreResultsWithTheirReason) {
  DiagnosticLog log;
  LiveServerOptions o;
  o.port = 0;
  o.diagnostics = log.writer();
  LiveServer first(o);
  ASSERT_EQ(first.start(), StartResult::Started);
  // A second start on a running server is reported and does not open another port.
  EXPECT_EQ(first.start(), StartResult::AlreadyStarted);
  o.port = first.port();
  LiveServer taken(o);
  // The first server holds this port, so listening fails with the system's message.
  EXPECT_EQ(taken.start(), StartResult::CannotListen);
  EXPECT_TRUE(log.waitFor(DiagnosticLevel::Error, "live view not started: 127.0.0.1 port " +
                                                      std::to_string(o.port) +
                                                      ": Address already in use"));
  // Only a literal IP address is accepted. Host names are not resolved.
  o.address = "localhost";
  LiveServer named(o);
  EXPECT_EQ(named.start(), StartResult::BadAddress);
  EXPECT_TRUE(log.waitFor(DiagnosticLevel::Error,
                          "live view not started: \"localhost\" is not an IP address"));
  // Stopped, it starts again on its port.
  first.stop();
  // The restarted server gets a real port again.
  EXPECT_EQ(first.start(), StartResult::Started);
  EXPECT_NE(first.port(), 0);
}

// ---- The live view: a proxy's session served.

uint64_t stampOf(const std::string& data) {
  // The stamp starts at byte 5 of a message-data frame, after the opcode and subscription id.
  uint64_t stamp = 0;
  std::memcpy(&stamp, data.data() + 5, 8);
  return stamp;
}

uint32_t subscriptionOf(const std::string& data) {
  // The subscription id is in bytes 1 to 4, right after the opcode.
  uint32_t id = 0;
  std::memcpy(&id, data.data() + 1, 4);
  return id;
}

TEST(LiveView, ServesTheSessionsSensorsAndEnvelopes) {
  Vantrel::TestSupport::SensorSession session;
  Vantrel::LiveViewOptions options;
  options.port = 0;
  options.maxMessagesPerSecond = 0;
  std::unique_ptr<Vantrel::LiveView> live;
  // Collects the diagnostics written while the live view is constructed, which is when it starts
  // listening.
  const auto started = Vantrel::TestSupport::diagnosticsOf(
      [&] { live = std::make_unique<Vantrel::LiveView>(session.sim, options); });
  ASSERT_EQ(live->result(), 0);
  ASSERT_TRUE(live->serving());
  EXPECT_EQ(started,
            (Vantrel::TestSupport::Diagnostics{{Vantrel::SDK::DiagnosticLevel::Notice, "live-view",
                                                "live view on " + live->url()}}));

  TestViewer viewer(live->port());
  ASSERT_FALSE(viewer.connected());
  EXPECT_NE(viewer.readText().find(R"("op":"serverInfo")"), std::string::npos);
  // The raw envelopes, with the session's schema, from the start.
  const std::string raw = viewer.readText();
  // Channel 1 carries the engine's raw envelopes, with the session's schema advertised from the
  // start. Channel 2 carries the client's messages.
  EXPECT_NE(raw.find(R"({"id":1,"topic":"/vantrel/engine_to_client","encoding":"protobuf",)"
                     R"("schemaName":"Vantrel.SDK.EngineToClientMessage","schema":")"),
            std::string::npos)
      << raw;
  EXPECT_NE(raw.find(R"({"id":2,"topic":"/vantrel/client_to_engine")"), std::string::npos);
  viewer.subscribe(1, 1);

  ASSERT_EQ(session.sim.start(Vantrel::SDK::Blocking), 0);
  constexpr uint32_t kWidth = 64;
  constexpr uint32_t kHeight = 32;
  // Builds one frame's RGB camera output of 64×32 pixels at 4 bytes each, with a pattern seeded by
  // the frame number. For frame 2, the stamp value 2*0.5 is the 1 second that the checks below
  // expect as 1'000'000'000 ns.
  const auto cameraFrame = [&](uint32_t frame) {
    Vantrel::SDK::SensorOutput output =
        Vantrel::TestSupport::sensorOutput(Vantrel::SDK::SensorOutput::kRgbCameraOutput, 3);
    output.mutable_rgbcameraoutput()->set_width(kWidth);
    output.mutable_rgbcameraoutput()->set_height(kHeight);
    output.mutable_rgbcameraoutput()->set_pixels(
        Vantrel::TestSupport::pattern(kWidth * kHeight * 4, frame));
    return Vantrel::Testing::stamped(Vantrel::TestSupport::sensorData(frame, {output}), frame,
                                     frame * 0.5f);
  };
  // The camera is advertised when its first output arrives.
  ASSERT_EQ(session.advanceWith(cameraFrame(1)), 0);
  std::string advertised;
  // Reads text messages until one names the camera topic. A text starting with "error" means
  // readText failed, and the test stops.
  while (advertised.find("/car0/camera/3") == std::string::npos) {
    advertised = viewer.readText();
    ASSERT_EQ(advertised.rfind("error", 0), std::string::npos) << advertised;
  }
  EXPECT_NE(advertised.find(R"("topic":"/car0/camera/3","encoding":"protobuf",)"
                            R"("schemaName":"foxglove.RawImage")"),
            std::string::npos)
      << advertised;
  // Takes the number after the first "id": in that advertisement. stoul stops at the following
  // comma.
  const std::size_t idAt = advertised.find(R"("id":)") + 5;
  const auto cameraChannel = static_cast<uint32_t>(std::stoul(advertised.substr(idAt)));
  viewer.subscribe(2, cameraChannel);
  viewer.sendText(R"({"op":"unsubscribe","subscriptionIds":[1]})");
  // A request refused: once its answer is back, the requests before it have been carried out.
  viewer.sendText(R"({"op":"barrier"})");
  // Envelope data from subscription 1 may still arrive. The test reads past it until the status
  // that mentions the barrier.
  for (;;) {
    const Received data = viewer.read();
    ASSERT_FALSE(data.error) << data.error.message();
    if (data.text && data.bytes.find("barrier") != std::string::npos) break;
  }
  ASSERT_EQ(session.advanceWith(cameraFrame(2)), 0);
  const Received image = viewer.readData();
  ASSERT_FALSE(image.error) << image.error.message();
  // Only the camera subscription, 2, delivers after the unsubscribe from the envelopes.
  EXPECT_EQ(subscriptionOf(image.bytes), 2u);
  EXPECT_EQ(stampOf(image.bytes), 1'000'000'000u);
  foxglove::RawImage decoded;
  // The RawImage starts after the 13-byte message-data header.
  ASSERT_TRUE(decoded.ParseFromString(image.bytes.substr(13)));
  EXPECT_EQ(decoded.width(), kWidth);
  EXPECT_EQ(decoded.height(), kHeight);
  EXPECT_EQ(decoded.encoding(), "rgba8");
  EXPECT_EQ(decoded.frame_id(), "car0/camera/3");
  EXPECT_EQ(decoded.timestamp().seconds(), 1);
  EXPECT_EQ(decoded.data(), Vantrel::TestSupport::pattern(kWidth * kHeight * 4, 2));

  // Stopped: the viewer is told, the proxy goes on without the tap.
  std::thread stopping([&] { live->stop(); });
  EXPECT_EQ(viewer.readText(), statusJson(StatusLevel::Info, "The Vantrel session ended."));
  EXPECT_EQ(viewer.read().error, websocket::error::closed);
  stopping.join();
  EXPECT_FALSE(live->serving());
  // The port is reported as 0 once stopped.
  EXPECT_EQ(live->port(), 0);
  // The session still advances with the live view stopped.
  EXPECT_EQ(session.advanceWith(cameraFrame(3)), 0);
}

// How long a viewer that stopped reading is kept is the live view's option: with 300 ms, it is
// closed 300 ms into a send that does not complete, with one diagnostic.
TEST(LiveView, AViewerThatStoppedReadingIsClosedAfterTheViewersSendTimeout) {
  Vantrel::TestSupport::SensorSession session;
  std::mutex mutex;
  std::vector<std::string> texts;
  // Collects every SDK diagnostic as "tag: text" under a mutex, since the live view writes from
  // its own threads.
  Vantrel::SDK::setDiagnosticSink(
      [&](Vantrel::SDK::DiagnosticLevel, const char* tag, const std::string& text) {
        const std::lock_guard<std::mutex> lock(mutex);
        texts.push_back(std::string(tag) + ": " + text);
      });
  Vantrel::LiveViewOptions options;
  options.port = 0;
  options.maxMessagesPerSecond = 0;
  options.viewerSendTimeout = 300ms;
  Vantrel::LiveView live(session.sim, options);
  ASSERT_EQ(live.result(), 0);
  TestViewer viewer(live.port());
  ASSERT_FALSE(viewer.connected());
  EXPECT_NE(viewer.readText().find(R"("op":"serverInfo")"), std::string::npos);
  EXPECT_NE(viewer.readText().find("/vantrel/engine_to_client"), std::string::npos);
  viewer.subscribe(1, 1);  // the engine's envelopes, then nothing read
  ASSERT_EQ(session.sim.start(Vantrel::SDK::Blocking), 0);
  const std::string closed =
      "live-view: viewer closed: " + viewer.peer() + ": a send did not complete within 300 ms";
  const auto wasClosed = [&] {
    const std::lock_guard<std::mutex> lock(mutex);
    // Exactly one closing line is expected.
    return std::count(texts.begin(), texts.end(), closed) == 1;
  };
  Vantrel::SDK::SensorOutput output =
      Vantrel::TestSupport::sensorOutput(Vantrel::SDK::SensorOutput::kRgbCameraOutput, 3);
  // 4 MiB of pixels per frame, so the unread socket stalls within a few frames.
  output.mutable_rgbcameraoutput()->set_pixels(std::string(size_t{4} << 20, 'x'));
  for (uint32_t frame = 1; frame <= 500 && !wasClosed(); ++frame) {
    ASSERT_EQ(session.advanceWith(Vantrel::TestSupport::sensorData(frame, {output})), 0);
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(wasClosed());
  live.stop();
  // Cleared after stop so the sink's references to this test's locals are not used once it
  // returns.
  Vantrel::SDK::setDiagnosticSink(nullptr);
}

TEST(LiveView, FailuresToListenAreResults) {
  Vantrel::TestSupport::SensorSession session;
  Vantrel::LiveViewOptions options;
  options.port = 0;
  Vantrel::LiveView first(session.sim, options);
  ASSERT_EQ(first.result(), 0);
  // Reusing the first view's port makes the listen fail for 127.0.0.1.
  options.port = first.port();
  struct Case {
    const char* address;
    int result;
    std::string diagnostic;
  };
  // Each start failure maps to an SDK error code and one Error diagnostic tagged "live-view".
  const std::vector<Case> cases = {
      {"127.0.0.1", Vantrel::SDK::VANTREL_ERR_CONNECTION_FAILED,
       "live view not started: 127.0.0.1 port " + std::to_string(options.port) +
           ": Address already in use"},
      {"my-host", Vantrel::SDK::VANTREL_ERR_BAD_PARAMS,
       "live view not started: \"my-host\" is not an IP address"},
  };
  for (const Case& c : cases) {
    options.address = c.address;
    std::unique_ptr<Vantrel::LiveView> live;
    const auto written = Vantrel::TestSupport::diagnosticsOf(
        [&] { live = std::make_unique<Vantrel::LiveView>(session.sim, options); });
    EXPECT_EQ(live->result(), c.result);
    EXPECT_FALSE(live->serving());
    // A live view that did not start reports an empty URL.
    EXPECT_EQ(live->url(), "");
    EXPECT_EQ(written, (Vantrel::TestSupport::Diagnostics{
                           {Vantrel::SDK::DiagnosticLevel::Error, "live-view", c.diagnostic}}));
  }
}

}  // namespace

#include "Clients.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "GrpcPeer.h"
#include "LiveDiagnostics.h"
#include "LiveView.h"
#include "Sockets.h"
#include "VantrelDiagnostics.h"
#include "VantrelSim.h"
#include "Workloads.h"

namespace Vantrel {
namespace Bench {

using namespace Vantrel::SDK;

namespace {

// Long enough for the largest frame on a loaded machine; a frame that takes longer is a failure.
constexpr float kFrameTimeout = 60.0f;
constexpr size_t kLimitInitialBuffer = size_t{64} * 1024;

// What the raw socket allows: the request goes out in one send, the answer comes in with reads as
// large as the rest of the frame, straight into one buffer that is kept from frame to frame.
class LimitClient : public FrameClient {
 public:
  explicit LimitClient(int descriptor)
      : m_Descriptor(descriptor),
        m_Request(wireFrame(nextFrameRequest())),
        m_Buffer(new unsigned char[kLimitInitialBuffer]),
        m_Capacity(kLimitInitialBuffer) {}
  ~LimitClient() override { ::close(m_Descriptor); }

  bool runFrames(int count) override {
    for (int i = 0; i < count; ++i) {
      if (!sendAll(m_Descriptor, m_Request.data(), m_Request.size())) {
        std::cerr << "limit client: send failed: " << std::strerror(errno) << std::endl;
        return false;
      }
      if (!receiveFrame()) return false;
    }
    return true;
  }

 private:
  bool receiveFrame() {
    size_t held = 0;
    size_t frameEnd = kFrameHeaderSize;
    while (held < frameEnd) {
      const ssize_t received = ::recv(m_Descriptor, m_Buffer.get() + held, m_Capacity - held, 0);
      if (received <= 0) {
        if (received < 0 && errno == EINTR) continue;
        std::cerr << "limit client: receive failed: "
                  << (received == 0 ? "connection closed" : std::strerror(errno)) << std::endl;
        return false;
      }
      const bool headerWasIncomplete = held < kFrameHeaderSize;
      held += static_cast<size_t>(received);
      if (headerWasIncomplete && held >= kFrameHeaderSize) {
        frameEnd = kFrameHeaderSize + static_cast<size_t>(decodeLength(m_Buffer.get()));
        if (frameEnd > m_Capacity) grow(frameEnd, held);
      }
    }
    // In lockstep the engine sends one frame per request and nothing behind it.
    if (held != frameEnd) {
      std::cerr << "limit client: bytes beyond the answer" << std::endl;
      return false;
    }
    m_Sink += touchPages(m_Buffer.get() + kFrameHeaderSize, frameEnd - kFrameHeaderSize);
    return true;
  }

  void grow(size_t capacity, size_t held) {
    std::unique_ptr<unsigned char[]> larger(new unsigned char[capacity]);
    std::memcpy(larger.get(), m_Buffer.get(), held);
    m_Buffer = std::move(larger);
    m_Capacity = capacity;
  }

  const int m_Descriptor;
  const std::string m_Request;
  std::unique_ptr<unsigned char[]> m_Buffer;
  size_t m_Capacity;
  uint64_t m_Sink = 0;
};

template <typename T>
class PageToucher : public Sensor<T> {
 public:
  explicit PageToucher(uint64_t& sink) : m_Sink(sink) {}
  void onSensorOutput(const EngineToClientMessage&, const SensorOutput&,
                      const T& typedOutput) override {
    m_Sink += touch(typedOutput);
  }

 private:
  uint64_t& m_Sink;
};

// The process's resident memory now (VmRSS), in KiB; 0 if it cannot be read.
long residentKibibytes() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return 0;
}

// A viewer of the live view on a thread of its own, with Boost.Beast's client: it subscribes to
// every channel as it is advertised (under the channel's id) and counts the messages it gets by
// topic; one that stops reading does so after its first message, and holds its connection open,
// unread, until it goes.
class BenchViewer {
 public:
  BenchViewer(uint16_t port, bool keepReading)
      : m_KeepReading(keepReading), m_Thread([this, port] { run(port); }) {}
  ~BenchViewer() {
    m_Quit = true;
    // Wakes a blocking read; the thread then finds m_Quit.
    ::shutdown(m_Ws.next_layer().native_handle(), SHUT_RDWR);
    m_Thread.join();
  }
  BenchViewer(const BenchViewer&) = delete;
  BenchViewer& operator=(const BenchViewer&) = delete;

  // Subscribed and served: its first message arrived.
  bool ready() const { return m_Messages > 0; }

  std::map<std::string, uint64_t> messagesByTopic() const {
    const std::lock_guard<std::mutex> lock(m_CountsMutex);
    return m_MessagesByTopic;
  }

 private:
  void run(uint16_t port) {
    namespace websocket = boost::beast::websocket;
    boost::system::error_code ec;
    m_Ws.next_layer().connect({boost::asio::ip::make_address("127.0.0.1"), port}, ec);
    m_Ws.set_option(websocket::stream_base::decorator([](websocket::request_type& request) {
      request.set(boost::beast::http::field::sec_websocket_protocol, "foxglove.websocket.v1");
    }));
    m_Ws.read_message_max(0);  // no bound: a camera of the workloads may be larger than the default
    if (!ec) m_Ws.handshake("127.0.0.1", "/", ec);
    boost::beast::flat_buffer buffer;
    std::set<uint32_t> subscribed;
    while (!ec && !m_Quit) {
      buffer.clear();
      m_Ws.read(buffer, ec);
      if (ec) break;
      const auto data = buffer.data();
      const auto* bytes = static_cast<const unsigned char*>(data.data());
      if (!m_Ws.got_text()) {
        // Message data: the opcode, then the subscription id, which is the channel's.
        if (data.size() >= 5 && bytes[0] == 0x01) {
          ++m_Messages;
          uint32_t channel = 0;
          for (int i = 4; i >= 1; --i) channel = channel << 8 | bytes[i];
          const auto topic = m_Topics.find(channel);
          const std::lock_guard<std::mutex> lock(m_CountsMutex);
          ++m_MessagesByTopic[topic == m_Topics.end() ? "?" : topic->second];
        }
        if (!m_KeepReading && m_Messages > 0) break;
        continue;
      }
      subscribeToAdvertised(nlohmann::json::parse(bytes, bytes + data.size(), nullptr, false),
                            subscribed, ec);
    }
    while (!m_Quit) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }

  void subscribeToAdvertised(const nlohmann::json& message, std::set<uint32_t>& subscribed,
                             boost::system::error_code& ec) {
    if (!message.is_object() || message.value("op", "") != "advertise") return;
    nlohmann::json subscriptions = nlohmann::json::array();
    for (const nlohmann::json& channel : message.value("channels", nlohmann::json::array())) {
      const auto id = channel.value("id", 0u);
      m_Topics[id] = channel.value("topic", "");
      if (subscribed.insert(id).second) subscriptions.push_back({{"id", id}, {"channelId", id}});
    }
    if (subscriptions.empty()) return;
    m_Ws.text(true);
    m_Ws.write(boost::asio::buffer(
                   nlohmann::json{{"op", "subscribe"}, {"subscriptions", subscriptions}}.dump()),
               ec);
  }

  const bool m_KeepReading;
  std::atomic<bool> m_Quit{false};
  std::atomic<uint64_t> m_Messages{0};
  std::map<uint32_t, std::string> m_Topics;  // the viewer's thread only
  mutable std::mutex m_CountsMutex;
  std::map<std::string, uint64_t> m_MessagesByTopic;
  boost::asio::io_context m_Io;
  boost::beast::websocket::stream<boost::asio::ip::tcp::socket> m_Ws{m_Io};
  std::thread m_Thread;  // last: it uses what is above
};

// This library as a client uses it: advance, then dispatch to one callback object per sensor.
class LibraryClient : public FrameClient {
 public:
  LibraryClient()
      : m_Cameras(m_Sink), m_Lidar(m_Sink), m_Gps(m_Sink), m_Telemetry(m_Sink), m_Objects(m_Sink) {}

  bool connect(int port, const std::string& workload, long renderMicroseconds) {
    const int connected = m_Sim.connectToEngine("127.0.0.1 " + std::to_string(port));
    if (connected != VANTREL_ERR_OK) return fail("connectToEngine", connected);
    const int selected = m_Sim.log(0, workloadSelection(workload));
    if (selected != VANTREL_ERR_OK) return fail("log", selected);
    if (renderMicroseconds > 0) {
      const int paced = m_Sim.log(0, renderTimeSelection(renderMicroseconds));
      if (paced != VANTREL_ERR_OK) return fail("log", paced);
    }
    const int registered[] = {
        m_Sim.registerSensor(kCarId, kFrontCameraId, m_Cameras),
        m_Sim.registerSensor(kCarId, kRearCameraId, m_Cameras),
        m_Sim.registerSensor(kCarId, kLidarId, m_Lidar),
        m_Sim.registerSensor(kCarId, kGpsId, m_Gps),
        m_Sim.registerSensor(kCarId, kTelemetryId, m_Telemetry),
        m_Sim.registerSensor(kCarId, kObjectsId, m_Objects),
    };
    for (const int result : registered) {
      if (result != VANTREL_ERR_OK) return fail("registerSensor", result);
    }
    const int started = m_Sim.start(NonBlocking);
    if (started != VANTREL_ERR_OK) return fail("start", started);
    return true;
  }

  // Records the session to `path` from now on, a fresh file before each timed run.
  bool record(const std::string& path) {
    m_RecordPath = path;
    return prepareRun();
  }

  bool prepareRun() override {
    if (m_RecordPath.empty()) return true;
    if (m_Sim.isRecording()) {
      const int stopped = m_Sim.stopRecording();
      if (stopped != VANTREL_ERR_OK) return fail("stopRecording", stopped);
    }
    ::unlink(m_RecordPath.c_str());
    const int started = m_Sim.startRecording(m_RecordPath);
    return started == VANTREL_ERR_OK || fail("startRecording", started);
  }

  bool liveFigures(double seconds, LiveFigures& figures) override {
    if (m_Viewer == nullptr) return false;
    const std::map<std::string, uint64_t> before = m_Viewer->messagesByTopic();
    const long beforeResident = residentKibibytes();
    const auto start = std::chrono::steady_clock::now();
    uint64_t frames = 0;
    double spent = 0;
    for (; spent < seconds; ++frames) {
      if (!runFrames(1)) return false;
      spent = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    // What was sent during the stretch and is still on its way is not counted: at most a frame a
    // channel.
    const std::map<std::string, uint64_t> after = m_Viewer->messagesByTopic();
    figures = LiveFigures();
    figures.loopFramesPerSecond = static_cast<double>(frames) / spent;
    bool first = true;
    for (const auto& [topic, count] : after) {
      if (topic == "/tf") continue;
      const auto was = before.find(topic);
      const double perSecond =
          static_cast<double>(count - (was == before.end() ? 0 : was->second)) / spent;
      ++figures.channels;
      if (first || perSecond < figures.slowestFramesPerSecond)
        figures.slowestFramesPerSecond = perSecond;
      first = false;
      if (topic.rfind("/car0/camera/", 0) == 0 &&
          (figures.cameraFramesPerSecond == 0 || perSecond < figures.cameraFramesPerSecond))
        figures.cameraFramesPerSecond = perSecond;
    }
    figures.firstResidentKibibytes = static_cast<double>(m_FirstResidentKibibytes);
    figures.beforeResidentKibibytes = static_cast<double>(beforeResident);
    figures.lastResidentKibibytes = static_cast<double>(residentKibibytes());
    figures.stretchFrames = static_cast<double>(frames);
    figures.viewerConnected = *m_ViewerGone ? 0 : 1;
    return true;
  }

  bool endRun() override {
    if (m_RecordPath.empty() || !m_Sim.isRecording()) return true;
    const int stopped = m_Sim.stopRecording();
    ::unlink(m_RecordPath.c_str());
    return stopped == VANTREL_ERR_OK || fail("stopRecording", stopped);
  }

  ~LibraryClient() override {
    if (!m_RecordPath.empty()) ::unlink(m_RecordPath.c_str());
  }

  // Turns the live view on (its default cap, a free port) and, for the sides with a viewer,
  // connects one and runs frames, untimed, until it is subscribed to every channel and served. A
  // viewer that stopped reading is kept for as long as the bench runs (the live view would close
  // it after 5 s), so that every run of its side has it.
  bool watchLive(Side side) {
    LiveViewOptions options;
    options.port = 0;
    if (side == Side::LiveViewStalledViewer) options.viewerSendTimeout = std::chrono::hours(1);
    // The live view's lines still go to standard error; a viewer closed or gone is noted.
    auto viewerGone = m_ViewerGone;
    setDiagnosticSink([viewerGone](DiagnosticLevel, const char* tag, const std::string& text) {
      for (const Live::Diagnostic& gone :
           {Live::Diagnostics::kViewerClosed, Live::Diagnostics::kViewerLeft}) {
        if (text.rfind(gone.text, 0) == 0) *viewerGone = true;
      }
      std::cerr << tag << ": " << text << std::endl;
    });
    m_Live = std::make_unique<LiveView>(m_Sim, options);
    if (m_Live->result() != VANTREL_ERR_OK) return fail("LiveView", m_Live->result());
    if (side == Side::LiveView) return true;
    m_Viewer = std::make_unique<BenchViewer>(m_Live->port(), side == Side::LiveViewWatched);
    for (int frame = 0; frame < 1000 && !m_Viewer->ready(); ++frame) {
      if (!runFrames(1)) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (!m_Viewer->ready()) return fail("the live view's viewer", -1);
    m_FirstResidentKibibytes = 0;  // taken after the first run from now on
    return true;
  }

  bool step() override {
    const int advanced = m_Sim.advanceFramesAndBlockForMessages(kFrameTimeout);
    if (advanced != VANTREL_ERR_OK) return fail("advanceFramesAndBlockForMessages", advanced);
    m_Sim.dispatchMessages();
    return true;
  }

  bool runFrames(int count) override {
    for (int i = 0; i < count; ++i) {
      if (!step()) return false;
    }
    if (m_FirstResidentKibibytes == 0) m_FirstResidentKibibytes = residentKibibytes();
    // The frames still queued for the recording's writer are part of the run's cost.
    if (!m_RecordPath.empty()) {
      const int flushed = m_Sim.flushRecording();
      if (flushed != VANTREL_ERR_OK) return fail("flushRecording", flushed);
    }
    return true;
  }

 private:
  static bool fail(const char* operation, int result) {
    std::cerr << "library client: " << operation << " returned " << result << std::endl;
    return false;
  }

  std::string m_RecordPath;
  uint64_t m_Sink = 0;
  PageToucher<RGBCameraOutput> m_Cameras;
  PageToucher<LidarOutput> m_Lidar;
  PageToucher<GPSOutput> m_Gps;
  PageToucher<CarTelemetriesOutput> m_Telemetry;
  PageToucher<ROIOutput> m_Objects;
  VantrelSim m_Sim;  // so that it stops and disconnects before the objects it calls go
  // After the proxy, so that they go first: the viewer, then the live view and its tap.
  std::unique_ptr<LiveView> m_Live;
  std::unique_ptr<BenchViewer> m_Viewer;
  std::shared_ptr<std::atomic<bool>> m_ViewerGone = std::make_shared<std::atomic<bool>>(false);
  long m_FirstResidentKibibytes = 0;  // after the first run
};

std::unique_ptr<FrameClient> connectLimit(int port, const std::string& workload,
                                          long renderMicroseconds) {
  const int descriptor = connectLoopback(port);
  if (descriptor < 0) {
    std::cerr << "limit client: cannot connect: " << std::strerror(errno) << std::endl;
    return nullptr;
  }
  std::string selection = wireFrame(logRequest(workloadSelection(workload)));
  if (renderMicroseconds > 0)
    selection += wireFrame(logRequest(renderTimeSelection(renderMicroseconds)));
  if (!sendAll(descriptor, selection.data(), selection.size())) {
    ::close(descriptor);
    std::cerr << "limit client: cannot select the workload" << std::endl;
    return nullptr;
  }
  return std::unique_ptr<FrameClient>(new LimitClient(descriptor));
}

std::unique_ptr<FrameClient> connectLibrary(int port, const std::string& workload,
                                            long renderMicroseconds, const std::string& recordTo,
                                            Side side = Side::Library) {
  std::unique_ptr<LibraryClient> client(new LibraryClient);
  if (!client->connect(port, workload, renderMicroseconds)) return nullptr;
  if (!recordTo.empty() && !client->record(recordTo)) return nullptr;
  if (side != Side::Library && recordTo.empty() && !client->watchLive(side)) return nullptr;
  return std::unique_ptr<FrameClient>(client.release());
}

}  // namespace

std::vector<double> LiveFigures::numbers() const {
  return {loopFramesPerSecond,    cameraFramesPerSecond,   slowestFramesPerSecond, channels,
          firstResidentKibibytes, beforeResidentKibibytes, lastResidentKibibytes,  stretchFrames,
          viewerConnected};
}

bool LiveFigures::fromNumbers(const std::vector<double>& numbers, LiveFigures& figures) {
  if (numbers.size() != 9) return false;
  figures = {numbers[0], numbers[1], numbers[2], numbers[3], numbers[4],
             numbers[5], numbers[6], numbers[7], numbers[8]};
  return true;
}

const char* sideName(Side side) {
  switch (side) {
    case Side::Limit:
      return "limit";
    case Side::Library:
      return "library";
    case Side::Grpc:
      return "grpc";
    case Side::Recording:
      return "recording";
    case Side::RecordingOnDisk:
      return "recording-on-disk";
    case Side::LiveView:
      return "live-view";
    case Side::LiveViewStalledViewer:
      return "live-view-stalled-viewer";
    case Side::LiveViewWatched:
      return "live-view-watched";
  }
  return "?";
}

bool sideAvailable(Side side) { return side != Side::Grpc || grpcAvailable(); }

// In memory when it can be (the recording's cost, not the disk's), or on the working directory's
// disk.
std::string recordingPath(Side side) {
  struct stat shm {};
  const std::string directory =
      side == Side::Recording && ::stat("/dev/shm", &shm) == 0 && S_ISDIR(shm.st_mode) ? "/dev/shm/"
                                                                                       : "./";
  return directory + "vantrel-bench-" + std::to_string(::getpid()) + ".mcap";
}

std::unique_ptr<FrameClient> connectClient(Side side, const Endpoint& endpoint,
                                           const std::string& workload, long renderMicroseconds) {
  switch (side) {
    case Side::Limit:
      return connectLimit(endpoint.tcpPort, workload, renderMicroseconds);
    case Side::Library:
      return connectLibrary(endpoint.tcpPort, workload, renderMicroseconds, "");
    case Side::Recording:
    case Side::RecordingOnDisk:
      return connectLibrary(endpoint.tcpPort, workload, renderMicroseconds, recordingPath(side));
    case Side::LiveView:
    case Side::LiveViewStalledViewer:
    case Side::LiveViewWatched:
      return connectLibrary(endpoint.tcpPort, workload, renderMicroseconds, "", side);
    case Side::Grpc:
      return connectGrpcClient(endpoint.grpcPort, workload);
  }
  return nullptr;
}

}  // namespace Bench
}  // namespace Vantrel

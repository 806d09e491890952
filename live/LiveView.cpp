#include "LiveView.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "LiveServer.h"
#include "VantrelDiagnostics.h"
#include "VantrelTap.h"
#include "ViewTranslation.h"

namespace Vantrel {

namespace {

using google::protobuf::FieldDescriptor;
using google::protobuf::Message;

// Bytes fields at least this long are held by reference; shorter pieces are copied.
constexpr std::size_t kHeldAtLeast = 4096;

SDK::DiagnosticLevel levelOf(Live::DiagnosticLevel level) {
  switch (level) {
    case Live::DiagnosticLevel::Error:
      return SDK::DiagnosticLevel::Error;
    case Live::DiagnosticLevel::Warning:
      return SDK::DiagnosticLevel::Warning;
    case Live::DiagnosticLevel::Notice:
      break;
  }
  return SDK::DiagnosticLevel::Notice;
}

// What keeps a published message's pieces alive: the envelope for the large ones, a copy of the
// rest.
struct Held {
  std::shared_ptr<const SDK::EngineToClientMessage> envelope;
  std::string copied;
};

struct Span {
  const char* begin;
  const char* end;
};

// The large bytes fields of the envelope's sensor outputs (camera pixels, lidar points): where
// the translation's pieces may point into the envelope.
void addLargeBytes(const Message& message, std::vector<Span>& spans) {
  const google::protobuf::Reflection& reflection = *message.GetReflection();
  std::vector<const FieldDescriptor*> fields;
  reflection.ListFields(message, &fields);
  for (const FieldDescriptor* field : fields) {
    if (field->type() == FieldDescriptor::TYPE_MESSAGE && field->is_repeated()) {
      // The outputs are a repeated field of the sensor data.
      for (int i = 0; i < reflection.FieldSize(message, field); ++i)
        addLargeBytes(reflection.GetRepeatedMessage(message, field, i), spans);
    } else if (field->is_repeated()) {
      continue;
    } else if (field->type() == FieldDescriptor::TYPE_MESSAGE) {
      addLargeBytes(reflection.GetMessage(message, field), spans);
    } else if (field->type() == FieldDescriptor::TYPE_BYTES) {
      std::string scratch;
      const std::string& bytes =
          message.GetReflection()->GetStringReference(message, field, &scratch);
      if (&bytes != &scratch && bytes.size() >= kHeldAtLeast)
        spans.push_back({bytes.data(), bytes.data() + bytes.size()});
    }
  }
}

}  // namespace

class LiveView::Tap : public SDK::FrameTap, public Record::ViewSink {
 public:
  explicit Tap(const LiveViewOptions& options) : m_Server(serverOptions(options)) {}

  Live::StartResult start() {
    const Live::StartResult started = m_Server.start();
    if (started != Live::StartResult::Started) return started;
    const std::vector<Record::ViewChannel> raw = Record::rawEnvelopeChannels();
    m_EngineChannel = addChannel(raw.at(0));
    m_ClientChannel = addChannel(raw.at(1));
    return started;
  }
  void stop() { m_Server.stop(); }
  Live::LiveServer& server() { return m_Server; }

  // ---- The frames, on the client's thread.

  void frameReceived(const SDK::ReceivedFrame& frame) override {
    if (frame.envelope) m_Stamp = Record::ViewStamp::of(*frame.envelope, 0);
    ++m_Frame;
    m_Server.time(m_Stamp.simulationTime);
    if (m_Server.wanted(m_EngineChannel, m_Frame)) publishReceived(frame);
    if (!frame.envelope) return;
    m_Envelope = &frame.envelope;
    m_Spans.clear();
    m_SpansFound = false;
    m_Translation.translate(*frame.envelope, m_Stamp);
    m_Envelope = nullptr;
  }

  void frameSent(const unsigned char* payload, size_t size, uint32_t) override {
    // Each frame sent is a frame of its own on its channel.
    ++m_Frame;
    if (!m_Server.wanted(m_ClientChannel, m_Frame)) return;
    auto held = std::make_shared<Held>();
    held->copied.assign(reinterpret_cast<const char*>(payload), size);
    const Live::Piece piece{held->copied.data(), held->copied.size()};
    m_Server.publish(m_ClientChannel, m_Stamp.simulationTime, {piece}, std::move(held), m_Frame);
  }

  // ---- The translation's sink.

  uint32_t addChannel(const Record::ViewChannel& channel) override {
    return m_Server.advertise({channel.topic, channel.schemaName, channel.schema});
  }

  bool wants(uint32_t id) override { return m_Server.wanted(id, m_Frame); }

  bool message(uint32_t id, const Record::ViewStamp& stamp, const Record::Piece* pieces,
               size_t pieceCount) override {
    if (!m_SpansFound) {
      addLargeBytes(**m_Envelope, m_Spans);
      m_SpansFound = true;
    }
    auto held = std::make_shared<Held>();
    std::vector<Live::Piece> out;
    out.reserve(pieceCount);
    std::vector<std::pair<std::size_t, std::size_t>> copies;  // offset in `copied`, piece index
    for (size_t i = 0; i < pieceCount; ++i) {
      const char* begin = static_cast<const char*>(pieces[i].data);
      const bool inEnvelope = std::any_of(m_Spans.begin(), m_Spans.end(), [&](const Span& span) {
        return begin >= span.begin && begin + pieces[i].size <= span.end;
      });
      if (inEnvelope) {
        // Only a message with a piece in the envelope holds it: a slow viewer's small messages
        // (a fix, a transform) keep no frame's payloads alive.
        held->envelope = *m_Envelope;
        out.push_back({pieces[i].data, pieces[i].size});
        continue;
      }
      copies.emplace_back(held->copied.size(), out.size());
      held->copied.append(begin, pieces[i].size);
      out.push_back({nullptr, pieces[i].size});
    }
    // The copies' addresses are known once `copied` has stopped growing.
    for (const auto& [offset, index] : copies) out[index].data = held->copied.data() + offset;
    if (copies.empty()) held->copied.clear();
    m_Server.publish(id, stamp.simulationTime, std::move(out), std::move(held), m_Frame);
    return true;
  }

 private:
  static Live::LiveServerOptions serverOptions(const LiveViewOptions& options) {
    Live::LiveServerOptions server;
    server.address = options.address;
    server.port = options.port;
    server.maxMessagesPerSecond = options.maxMessagesPerSecond;
    server.maxViewers = options.maxViewers;
    server.sendTimeout = options.viewerSendTimeout;
    server.diagnostics = [](Live::DiagnosticLevel level, const std::string& text) {
      SDK::writeDiagnostic(levelOf(level), "live-view", text);
    };
    return server;
  }

  // The frame as the engine sent it: its payload strings held with the envelope (only when it has
  // any), the rest copied.
  void publishReceived(const SDK::ReceivedFrame& frame) {
    auto held = std::make_shared<Held>();
    std::size_t copiedSize = 0;
    for (size_t i = 0; i < frame.pieceCount; ++i) {
      if (!frame.pieces[i].inEnvelope || !frame.envelope) copiedSize += frame.pieces[i].size;
    }
    held->copied.reserve(copiedSize);
    std::vector<Live::Piece> out;
    out.reserve(frame.pieceCount);
    for (size_t i = 0; i < frame.pieceCount; ++i) {
      const SDK::FramePiece& piece = frame.pieces[i];
      if (piece.inEnvelope && frame.envelope) {
        held->envelope = frame.envelope;
        out.push_back({piece.data, piece.size});
        continue;
      }
      // Reserved ahead: appending never moves what was copied before.
      const char* at = held->copied.data() + held->copied.size();
      held->copied.append(static_cast<const char*>(piece.data), piece.size);
      out.push_back({at, piece.size});
    }
    m_Server.publish(m_EngineChannel, m_Stamp.simulationTime, std::move(out), std::move(held),
                     m_Frame);
  }

  Live::LiveServer m_Server;
  Record::ViewTranslation m_Translation{*this};
  uint32_t m_EngineChannel = 0;
  uint32_t m_ClientChannel = 0;
  Record::ViewStamp m_Stamp;
  // Numbers the frames for the server, which keeps a frame's messages together (the transforms of
  // one frame on /tf) and caps and replaces frames: by number, since frames may share a time stamp.
  uint64_t m_Frame = 0;
  // The envelope being translated (the frame's own, during frameReceived: a message that is
  // published takes a share of it, a frame that nobody watches costs no reference count), and
  // where its large payloads lie.
  const std::shared_ptr<const SDK::EngineToClientMessage>* m_Envelope = nullptr;
  std::vector<Span> m_Spans;
  bool m_SpansFound = false;
};

LiveView::LiveView(SDK::VantrelSim& sim, const LiveViewOptions& options)
    : m_Sim(sim), m_Tap(std::make_unique<Tap>(options)) {
  switch (m_Tap->start()) {
    case Live::StartResult::Started:
      m_Sim.addTap(*m_Tap);
      return;
    case Live::StartResult::BadAddress:
      m_Result = SDK::VANTREL_ERR_BAD_PARAMS;
      break;
    case Live::StartResult::AlreadyStarted:
    case Live::StartResult::CannotListen:
      m_Result = SDK::VANTREL_ERR_CONNECTION_FAILED;
      break;
  }
  m_Tap.reset();
}

LiveView::~LiveView() { stop(); }

bool LiveView::serving() const { return m_Tap != nullptr; }

uint16_t LiveView::port() const { return m_Tap ? m_Tap->server().port() : 0; }

std::string LiveView::url() const { return m_Tap ? m_Tap->server().url() : std::string(); }

void LiveView::stop() {
  if (!m_Tap) return;
  m_Sim.removeTap(*m_Tap);
  m_Tap->stop();
  m_Tap.reset();
}

}  // namespace Vantrel

/*
 * Runs the accept loop and one thread per client. serve() polls the listener and refuses or starts
 * each new connection. start() gives the connection to a Client whose thread runs run(), which
 * wraps serveClient() so that a std::exception ends only that client. serveClient() reads frames
 * in short polls, passes them through answerRead() to the client's Session and sends each reply at
 * once. m_Served is shared by the accepting thread and the client threads, and each Client's
 * finished flag tells serve() when its thread may be joined and the Client freed.
 */
#include "SandboxServer.h"

#include <chrono>
#include <exception>
#include <iostream>
#include <system_error>
#include <vector>

#include "ClientLines.h"
#include "EngineMessages.h"
#include "Session.h"

namespace Vantrel {
namespace Sandbox {

using Engine::ClientFrame;
using Engine::EngineConnection;
using Clock = std::chrono::steady_clock;

namespace {

// How often a waiting server or client thread looks whether it is to stop.
constexpr float kPollSeconds = 0.05f;
// The scene "loads" in visible steps, so that a client can show its progress. Only the timing
// depends on it, never the bytes.
constexpr std::chrono::milliseconds kLoadingStepPause(20);

}  // namespace

struct SandboxServer::Client {
  // Sequence number of the accepted connection, refused ones included; it is used only in log
  // lines.
  unsigned long number;
  std::unique_ptr<EngineConnection> connection;
  std::thread thread;
  // Set by the client's own thread as its last step; serve() joins and frees the Client only after
  // seeing it.
  std::atomic<bool> finished{false};
};

SandboxServer::SandboxServer(EngineOptions options, std::ostream& events)
    : m_Options(std::move(options)), m_Events(events), m_Problems(std::cerr) {}

SandboxServer::~SandboxServer() = default;

bool SandboxServer::listen() {
  // Room for a burst of as many connections again as are served, so that each is soon served or
  // refused instead of waiting for its handshake.
  const int backlog = 2 * static_cast<int>(m_Options.maxClients);
  // Example: with --max-clients 16 the listener asks for a backlog of 32.
  if (!m_Listening.open(m_Options.host, m_Options.port, backlog)) {
    std::cerr << "sandbox: cannot listen on " << m_Options.host << ":" << m_Options.port << ": "
              << zel_net_get_last_error() << std::endl;
    return false;
  }
  return true;
}

int SandboxServer::port() const { return m_Listening.port(); }

void SandboxServer::serve() {
  unsigned long clients = 0;
  // The stop flag is checked once per pass, so serve() notices stop() after at most about one
  // accept poll.
  while (!m_Stopping.load()) {
    // Finished threads are joined on every pass, before accepting, so clients that have ended do
    // not pile up in m_Clients during a long run.
    collectFinishedClients();
    // The frame limit and the send bound are set before accept, so they already apply to a refused
    // client's single message.
    auto connection = std::make_unique<EngineConnection>();
    connection->limitFramesTo(EngineOptions::kMaxMessageBytes);
    connection->boundSendsTo(static_cast<float>(m_Options.sendTimeout));
    // Nothing arrived within the poll; loop round to check the stop flag again, discarding the
    // unused connection object.
    if (!connection->accept(m_Listening, kPollSeconds)) continue;
    // Every accepted connection takes a number, refused ones included.
    ++clients;
    // Only this thread raises m_Served (in start), so the count cannot grow between this check and
    // start; client threads can only lower it.
    if (m_Served.load() >= m_Options.maxClients) {
      refuse(*connection, clients);
    } else {
      start(std::move(connection), clients);
    }
  }
  // After stopping, every remaining client thread is joined. Each client loop checks m_Stopping
  // between reads, though a send can hold a thread up to the send time-out.
  for (const std::unique_ptr<Client>& client : m_Clients) client->thread.join();
  m_Clients.clear();
  // Pending repeat summaries are written out before serve returns.
  m_Problems.flushRepeats();
}

void SandboxServer::collectFinishedClients() {
  for (auto client = m_Clients.begin(); client != m_Clients.end();) {
    if (!(*client)->finished.load()) {
      ++client;
      continue;
    }
    (*client)->thread.join();
    client = m_Clients.erase(client);
  }
}

void SandboxServer::refuse(EngineConnection& connection, unsigned long number) {
  LogStream problems(m_Problems, "");
  problems << "sandbox: client " << number << ClientLines::kRefused << m_Options.maxClients
           << " clients are served already (--max-clients)" << std::endl;
  // The refusal is an acknowledgement carrying kRefusalCode. The connection is closed once that
  // message is out, and nothing is read from the client.
  connection.sendMessage(Engine::acknowledgement(kRefusalCode));
  connection.closeAfterSending();
}

void SandboxServer::start(std::unique_ptr<EngineConnection> connection, unsigned long number) {
  auto client = std::make_unique<Client>();
  client->number = number;
  client->connection = std::move(connection);
  // Counted before the thread exists so that the next accept already sees it; undone below if the
  // thread cannot be made.
  ++m_Served;
  LogStream(m_Events, "") << "client " << number << " connected" << std::endl;
  try {
    // The lambda holds a reference to the Client, not to the unique_ptr. The Client keeps one
    // address when the pointer moves into m_Clients, and it lives until serve() joins the thread.
    Client& started = *client;
    client->thread = std::thread([this, &started] { run(started); });
  } catch (const std::system_error& error) {
    --m_Served;
    LogStream problems(m_Problems, "");
    problems << "sandbox: client " << number << ": no thread to serve it (" << error.what()
             << "); disconnected" << std::endl;
    return;
  }
  m_Clients.push_back(std::move(client));
}

// Nothing a client sends may end the process: whatever escapes its session ends that client only.
void SandboxServer::run(Client& client) {
  LogStream events(m_Events, "");
  LogStream problems(m_Problems, "");
  try {
    serveClient(client, problems);
  } catch (const std::exception& error) {
    // Only std::exception is caught. Its text goes through printable so that it stays one log
    // line.
    problems << "sandbox: client " << client.number << ": " << printable(error.what())
             << "; disconnected" << std::endl;
  }
  // Order matters: the connection is closed and the lines are written while the Client still
  // exists. m_Served drops next, so a new client can be accepted. finished is set last because
  // serve() may destroy this Client as soon as it sees the flag.
  client.connection->close();
  events << "client " << client.number << " gone" << std::endl;
  m_Problems.flushRepeats();
  --m_Served;
  client.finished.store(true);
}

void SandboxServer::serveClient(Client& client, std::ostream& problems) {
  EngineConnection& connection = *client.connection;
  LogStream events(m_Events, "client " + std::to_string(client.number) + ": ");
  Session session(m_Options, events, problems);
  // Pauses before each loading-state reply so that loading shows in steps; a failed send fills why
  // from the connection's error text.
  const SendReply send = [&connection](const SDK::EngineToClientMessage& reply, std::string& why) {
    if (reply.has_loadingstate()) std::this_thread::sleep_for(kLoadingStepPause);
    if (connection.sendMessage(reply)) return true;
    why = connection.sendError();
    return false;
  };
  const auto idleTimeout = std::chrono::duration<double>(m_Options.idleTimeout);
  // The idle clock starts at connection and is reset only when a read yields at least one frame;
  // partly received messages do not count.
  Clock::time_point lastMessage = Clock::now();
  std::vector<ClientFrame> frames;
  while (!m_Stopping.load()) {
    frames.clear();
    const EngineConnection::ReadResult result = connection.receive(kPollSeconds, frames);
    if (!frames.empty()) lastMessage = Clock::now();
    if (!answerRead(session, client.number, result, frames, connection.refusedLength(), send,
                    problems)) {
      return;
    }
    // Checked after the read is answered, so a client is closed no sooner than idleTimeout after
    // its last message, give or take a poll; 0 turns the check off.
    if (m_Options.idleTimeout > 0 && Clock::now() - lastMessage >= idleTimeout) {
      problems << "sandbox: client " << client.number << ClientLines::kIdle << m_Options.idleTimeout
               << " s; disconnected" << std::endl;
      return;
    }
  }
}

bool SandboxServer::answerRead(Session& session, unsigned long number,
                               EngineConnection::ReadResult result,
                               const std::vector<ClientFrame>& frames, int64_t refusedLength,
                               const SendReply& send, std::ostream& problems) {
  // Frames are answered in order before the read's result is looked at. So messages that arrived
  // just before the peer closed, or before a bad header, still get their replies.
  for (const ClientFrame& frame : frames) {
    // The first frame that fails to decode ends the client, and frames after it in the same read
    // go unanswered.
    if (!frame.decoded) {
      problems << "sandbox: client " << number << " sent a message that does not decode ("
               << frame.payload.size() << " bytes); disconnected" << std::endl;
      return false;
    }
    // Replies go out one by one as handle returns them; the first failed send stops everything,
    // later frames included.
    for (const SDK::EngineToClientMessage& reply : session.handle(frame.message)) {
      std::string why;
      if (!send(reply, why)) {
        problems << "sandbox: client " << number << ": cannot send: " << why << std::endl;
        return false;
      }
    }
  }
  switch (result) {
    case EngineConnection::ReadResult::Closed:
      // The client closed the connection itself, so no problem line is written.
      return false;
    case EngineConnection::ReadResult::BadFraming:
      problems << "sandbox: client " << number << " sent a negative frame length; disconnected"
               << std::endl;
      return false;
    case EngineConnection::ReadResult::Oversize:
      problems << "sandbox: client " << number << " announced a message of " << refusedLength
               << " bytes, above the limit of " << EngineOptions::kMaxMessageBytes
               << "; disconnected" << std::endl;
      return false;
    case EngineConnection::ReadResult::Frames:
    // Both keep the client open; Nothing is just an empty poll.
    case EngineConnection::ReadResult::Nothing:
      break;
  }
  return true;
}

}  // namespace Sandbox
}  // namespace Vantrel

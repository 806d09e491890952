// A scriptable engine for tests: it listens on an ephemeral loopback port, takes one client at a
// time, records every wire frame the client sends and plays a script of steps (send messages or raw
// bytes, cut the stream, pause, wait for the client, close) on a thread of its own.
#ifndef VANTREL_TEST_ENGINE_H
#define VANTREL_TEST_ENGINE_H

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ClientToEngineMessage.pb.h"
#include "EngineConnection.h"
#include "EngineFrames.h"
#include "EngineMessages.h"
#include "EngineToClientMessage.pb.h"

namespace Vantrel {
namespace Replay {
class Recording;
class ReplaySession;
}  // namespace Replay

namespace Testing {

using SDK::ClientToEngineMessage;
using SDK::EngineToClientMessage;

// The engine side that every engine shares, under the names the tests have always used.
using Engine::acknowledgement;
using Engine::ClientFrame;
using Engine::endOfSimulation;
using Engine::EngineConnection;
using Engine::expectsAcknowledgement;
using Engine::frame;
using Engine::frameHeader;
using Engine::loadingState;
using Engine::stamped;

/// "5a 0d 52" <-> bytes, for byte-exact checks.
std::string bytesFromHex(const std::string& hex);
std::string hexOf(const std::string& bytes);

class TestEngine {
 public:
  /// Replies to one client frame; called on the engine's thread. The messages returned are sent
  /// together in one write.
  using Responder = std::function<std::vector<EngineToClientMessage>(const ClientToEngineMessage&)>;

  /// How long one send to a client may take before the client is given up (it reads nothing, or
  /// too little to matter), as in the other engines.
  static constexpr float kSendBoundSeconds = 30.0f;

  TestEngine();  // listens at once and starts its thread
  /// With sends to a client bounded to `sendBoundSeconds` instead.
  explicit TestEngine(float sendBoundSeconds);
  ~TestEngine();
  TestEngine(const TestEngine&) = delete;
  TestEngine& operator=(const TestEngine&) = delete;

  std::string host() const { return "127.0.0.1"; }
  std::string port() const { return std::to_string(m_Listening.port()); }
  /// "127.0.0.1 PORT", as VantrelSim::connectToEngine takes it.
  std::string connectionString() const { return host() + " " + port(); }

  /// Script steps, played in order once a client is connected; they may be added at any time.
  TestEngine& send(const EngineToClientMessage& message);
  TestEngine& sendTogether(const std::vector<EngineToClientMessage>& messages);  // one write
  TestEngine& sendRaw(const std::string& bytes);
  /// Writes `bytes` in pieces cut at the given offsets, pausing between the pieces.
  TestEngine& sendCut(const std::string& bytes, const std::vector<size_t>& cuts,
                      std::chrono::milliseconds pauseBetween = std::chrono::milliseconds(20));
  TestEngine& pause(std::chrono::milliseconds duration);
  /// Holds the script until the client has sent `total` frames since the engine started.
  TestEngine& awaitFrames(size_t total);
  TestEngine& closeConnection();
  /// Takes the next client (after closeConnection, or once the client has gone).
  TestEngine& acceptNext();
  /// Runs `action` on the engine's thread, in script order.
  TestEngine& run(std::function<void(EngineConnection&)> action);

  /// Replies to every client frame from now on (in addition to the script).
  void respondWith(Responder responder);
  /// A responder that acknowledges every command expecting it with `errorCode`.
  void acknowledgeCommands(int errorCode = 0);
  /// Plays the recording at `path` (made by VantrelSim::startRecording) to every client from now
  /// on, each from the recording's start, as vantrel-replay-engine does: each command is answered
  /// with the engine frames recorded after it, byte for byte; the first command that differs from
  /// the recorded one is answered with an ErrorMessage of code VANTREL_ERR_UNEXPECTED and an end of
  /// simulation, and the connection is closed. `lenientCarCommands` lets car commands differ.
  /// False, with `error` set, when the recording cannot be read.
  bool playRecording(const std::string& path, bool lenientCarCommands = false,
                     std::string* error = nullptr);
  /// How the last replayed client diverged or left before the recording's end; empty when it did
  /// not (yet).
  std::string replayReport() const;

  /// What the client has sent so far, since the last forgetFrames().
  std::vector<ClientFrame> frames() const;
  /// The frames the client has sent in all, forgotten ones included; awaitFrames() and
  /// waitForFrames() count these.
  size_t frameCount() const;
  bool waitForFrames(size_t total, std::chrono::milliseconds timeout) const;
  /// Lets the frames kept so far go, so that a long-lived engine (a fuzz target's, a soak test's)
  /// keeps no more than what came since; the count goes on.
  void forgetFrames();
  /// True once every step added so far has been played.
  bool waitForScript(std::chrono::milliseconds timeout) const;
  bool clientConnected() const;
  /// Why the last send to a client failed ("Cannot send data" when it was not done within the send
  /// bound); empty while none did. The engine closes a client whose send failed (part of a frame
  /// may be on the wire); acceptNext() takes the next one.
  std::string sendFailure() const;

 private:
  struct Step {
    enum Kind { Bytes, Pause, AwaitFrames, Close, AcceptNext, Action };
    Step() = default;
    explicit Step(Kind stepKind) : kind(stepKind) {}
    Kind kind = Bytes;
    std::string bytes;
    std::chrono::milliseconds duration{0};
    size_t frames = 0;
    std::function<void(EngineConnection&)> action;
  };

  TestEngine& addStep(Step step);
  void serve();
  bool playNextStep(std::chrono::steady_clock::time_point& pauseUntil);
  void readFromClient(float timeout);
  // Sends to the client; on failure notes why and closes the connection.
  void sendToClient(const std::string& bytes);
  // Starts the replay for the client connected, when a recording is to be played and none runs.
  void startReplay();
  void endReplay();

  Engine::Listener m_Listening;
  EngineConnection m_Connection;

  mutable std::mutex m_Mutex;
  mutable std::condition_variable m_Changed;
  std::deque<Step> m_Steps;
  size_t m_StepsPlayed = 0;
  size_t m_StepsAdded = 0;
  std::vector<ClientFrame> m_Frames;
  size_t m_FramesForgotten = 0;
  Responder m_Responder;
  std::shared_ptr<const Replay::Recording> m_Recording;
  bool m_RecordingLenient = false;
  std::string m_ReplayReport;
  std::unique_ptr<Replay::ReplaySession> m_Replay;    // the engine thread's alone
  std::chrono::steady_clock::time_point m_LastHeard;  // the last frame from the replay's client
  bool m_Stopping = false;
  std::atomic<bool> m_StopSends{false};  // ends a send under way when the engine goes
  std::string m_SendFailure;
  bool m_WantClient = true;
  std::thread m_Thread;
};

}  // namespace Testing
}  // namespace Vantrel

#endif

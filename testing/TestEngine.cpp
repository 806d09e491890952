#include "TestEngine.h"

#include <cctype>
#include <stdexcept>

#include "Recording.h"
#include "ReplaySession.h"

namespace Vantrel {
namespace Testing {

using namespace SDK;

// Whitespace anywhere is skipped and case does not matter, so "0A ff" gives the two bytes 0x0a and
// 0xff. A character that is not a hex digit maps outside 0..15 and throws: 'g' maps to 16, and '-'
// maps to a negative value.
std::string bytesFromHex(const std::string& hex) {
  std::string bytes;
  int pending = -1;
  for (char c : hex) {
    if (std::isspace(static_cast<unsigned char>(c))) continue;
    const int digit = std::isdigit(static_cast<unsigned char>(c))
                          ? c - '0'
                          : std::tolower(static_cast<unsigned char>(c)) - 'a' + 10;
    if (digit < 0 || digit > 15) throw std::invalid_argument("not a hex digit in: " + hex);
    if (pending < 0) {
      pending = digit;
    } else {
      bytes.push_back(static_cast<char>(pending * 16 + digit));
      pending = -1;
    }
  }
  if (pending >= 0) throw std::invalid_argument("odd number of hex digits in: " + hex);
  return bytes;
}

// The inverse of bytesFromHex, with lower-case digits and single spaces: the bytes 0x0a and 0xff
// give "0a ff".
std::string hexOf(const std::string& bytes) {
  constexpr char kHexDigits[] = "0123456789abcdef";
  std::string hex;
  for (unsigned char byte : bytes) {
    if (!hex.empty()) hex += ' ';
    hex += kHexDigits[byte >> 4];
    hex += kHexDigits[byte & 0xf];
  }
  return hex;
}

// ---- TestEngine ---------------------------------------------------------------------------------

TestEngine::TestEngine() : TestEngine(kSendBoundSeconds) {}

// The send bound and the stop flag are given to the connection before the thread starts. If
// listening fails, the constructor throws before any thread exists, so nothing has to be joined.
// Port "0" lets the system choose the port.
TestEngine::TestEngine(float sendBoundSeconds) {
  m_Connection.boundSendsTo(sendBoundSeconds);
  m_Connection.stopSendsWhen(&m_StopSends);
  if (!m_Listening.open("127.0.0.1", "0")) {
    throw std::runtime_error(std::string("test engine cannot listen: ") + zel_net_get_last_error());
  }
  m_Thread = std::thread([this] { serve(); });
}

// m_Stopping ends the serve loop at its next turn. The flag handed to the connection in the
// constructor is raised before the join. Both sockets are closed only after the join, because
// until then the serve thread still uses them.
TestEngine::~TestEngine() {
  {
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_Stopping = true;
  }
  m_StopSends = true;
  m_Thread.join();
  m_Connection.close();
  m_Listening.close();
}

// m_StepsAdded is counted together with the push so that waitForScript can compare it with
// m_StepsPlayed. The notify comes after the lock is released.
TestEngine& TestEngine::addStep(Step step) {
  {
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_Steps.push_back(std::move(step));
    ++m_StepsAdded;
  }
  m_Changed.notify_all();
  return *this;
}

TestEngine& TestEngine::send(const EngineToClientMessage& message) {
  return sendRaw(frame(message));
}

TestEngine& TestEngine::sendTogether(const std::vector<EngineToClientMessage>& messages) {
  return sendRaw(frame(messages));
}

TestEngine& TestEngine::sendRaw(const std::string& bytes) {
  Step step(Step::Bytes);
  step.bytes = bytes;
  return addStep(std::move(step));
}

// Cuts must rise and lie strictly inside the bytes; any other cut is dropped. With 10 bytes and
// cuts {3, 3, 12, 7}, the steps are bytes [0,3), a pause, bytes [3,7), a pause, then bytes [7,10).
TestEngine& TestEngine::sendCut(const std::string& bytes, const std::vector<size_t>& cuts,
                                std::chrono::milliseconds pauseBetween) {
  size_t from = 0;
  for (size_t cut : cuts) {
    if (cut <= from || cut >= bytes.size()) continue;
    sendRaw(bytes.substr(from, cut - from));
    pause(pauseBetween);
    from = cut;
  }
  return sendRaw(bytes.substr(from));
}

TestEngine& TestEngine::pause(std::chrono::milliseconds duration) {
  Step step(Step::Pause);
  step.duration = duration;
  return addStep(std::move(step));
}

TestEngine& TestEngine::awaitFrames(size_t total) {
  Step step(Step::AwaitFrames);
  step.frames = total;
  return addStep(std::move(step));
}

TestEngine& TestEngine::closeConnection() { return addStep(Step(Step::Close)); }

TestEngine& TestEngine::acceptNext() { return addStep(Step(Step::AcceptNext)); }

TestEngine& TestEngine::run(std::function<void(EngineConnection&)> action) {
  Step step(Step::Action);
  step.action = std::move(action);
  return addStep(std::move(step));
}

void TestEngine::respondWith(Responder responder) {
  std::lock_guard<std::mutex> lock(m_Mutex);
  m_Responder = std::move(responder);
}

void TestEngine::acknowledgeCommands(int errorCode) {
  respondWith([errorCode](const ClientToEngineMessage& message) {
    std::vector<EngineToClientMessage> replies;
    if (expectsAcknowledgement(message)) replies.push_back(acknowledgement(errorCode));
    return replies;
  });
}

// The file is opened on the caller's thread. The replay itself starts on the serve thread, in
// startReplay, once a client is connected and no replay is running.
bool TestEngine::playRecording(const std::string& path, bool lenientCarCommands,
                               std::string* error) {
  auto recording = std::make_shared<Replay::Recording>();
  if (!recording->open(path)) {
    if (error != nullptr) *error = recording->error();
    return false;
  }
  std::lock_guard<std::mutex> lock(m_Mutex);
  m_Recording = std::move(recording);
  m_RecordingLenient = lenientCarCommands;
  return true;
}

std::string TestEngine::replayReport() const {
  std::lock_guard<std::mutex> lock(m_Mutex);
  return m_ReplayReport;
}

// The session is created outside the lock. m_LastHeard is reset here so that idle time is counted
// from the opening, not from an earlier client.
void TestEngine::startReplay() {
  std::shared_ptr<const Replay::Recording> recording;
  Replay::ReplayOptions options;
  {
    std::lock_guard<std::mutex> lock(m_Mutex);
    if (m_Replay || !m_Recording || !m_Connection.isOpen()) return;
    recording = m_Recording;
    options.lenientCarCommands = m_RecordingLenient;
  }
  // The session keeps a reference to the recording; the shared pointer in the engine keeps it.
  m_Replay = std::make_unique<Replay::ReplaySession>(*recording, options);
  m_LastHeard = std::chrono::steady_clock::now();
  const std::string opening = m_Replay->opening();
  if (!opening.empty()) sendToClient(opening);
}

// A session that is not over is told that the client left before its report is taken. The report
// is stored under the lock for replayReport.
void TestEngine::endReplay() {
  if (!m_Replay) return;
  if (!m_Replay->over()) m_Replay->clientLeft();
  {
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_ReplayReport = m_Replay->report();
  }
  m_Replay.reset();
}

std::vector<ClientFrame> TestEngine::frames() const {
  std::lock_guard<std::mutex> lock(m_Mutex);
  return m_Frames;
}

// Forgotten frames still count, so frame totals used by waitForFrames and AwaitFrames steps keep
// rising across forgetFrames.
size_t TestEngine::frameCount() const {
  std::lock_guard<std::mutex> lock(m_Mutex);
  return m_FramesForgotten + m_Frames.size();
}

void TestEngine::forgetFrames() {
  std::lock_guard<std::mutex> lock(m_Mutex);
  m_FramesForgotten += m_Frames.size();
  m_Frames.clear();
  m_Frames.shrink_to_fit();
}

// Returns false when the timeout passes before `total` frames have been seen in all.
bool TestEngine::waitForFrames(size_t total, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(m_Mutex);
  return m_Changed.wait_for(lock, timeout,
                            [&] { return m_FramesForgotten + m_Frames.size() >= total; });
}

bool TestEngine::waitForScript(std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(m_Mutex);
  return m_Changed.wait_for(lock, timeout, [&] { return m_StepsPlayed == m_StepsAdded; });
}

bool TestEngine::clientConnected() const {
  std::lock_guard<std::mutex> lock(m_Mutex);
  return !m_WantClient;
}

std::string TestEngine::sendFailure() const {
  std::lock_guard<std::mutex> lock(m_Mutex);
  return m_SendFailure;
}

// On failure, the error is kept for sendFailure and the connection is closed. The next read then
// finds it closed.
void TestEngine::sendToClient(const std::string& bytes) {
  if (m_Connection.sendBytes(bytes)) return;
  {
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_SendFailure = m_Connection.sendError();
  }
  m_Connection.close();
}

void TestEngine::serve() {
  std::chrono::steady_clock::time_point pauseUntil{};
  for (;;) {
    bool wantClient;
    {
      std::lock_guard<std::mutex> lock(m_Mutex);
      if (m_Stopping) return;
      wantClient = m_WantClient;
    }
    // Accepting waits only 10 ms, so m_Stopping is checked often while no client comes. A replay
    // left from the previous client is ended first.
    if (wantClient) {
      endReplay();  // of the client before, whichever way it went
      if (m_Connection.accept(m_Listening, 0.01f)) {
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_WantClient = false;
      }
      m_Changed.notify_all();
      continue;
    }
    // Steps are played one after another. Only a turn with no playable step reads from the client,
    // for 2 ms.
    if (!playNextStep(pauseUntil)) readFromClient(0.002f);
  }
}

// Plays the step at the front if it can be played now; false when there is none or it must wait.
bool TestEngine::playNextStep(std::chrono::steady_clock::time_point& pauseUntil) {
  Step step;
  {
    std::lock_guard<std::mutex> lock(m_Mutex);
    if (m_Steps.empty()) return false;
    Step& next = m_Steps.front();
    // An AwaitFrames step stays at the front until the total of frames seen reaches its count.
    if (next.kind == Step::AwaitFrames && m_FramesForgotten + m_Frames.size() < next.frames) {
      return false;
    }
    if (next.kind == Step::Pause) {
      const auto now = std::chrono::steady_clock::now();
      // A default time point means that no pause is running. A 50 ms pause first met at time t
      // sets pauseUntil to t+50ms and holds the queue until then. The value is cleared afterwards
      // so that the next pause starts fresh.
      if (pauseUntil == std::chrono::steady_clock::time_point{}) pauseUntil = now + next.duration;
      if (now < pauseUntil) return false;
      pauseUntil = {};
    }
    // The step is taken out under the lock but played outside it, so that actions and sends do not
    // block addStep or the waiters.
    step = std::move(next);
    m_Steps.pop_front();
  }
  switch (step.kind) {
    case Step::Bytes:
      sendToClient(step.bytes);
      break;
    case Step::Close:
      m_Connection.close();
      break;
    case Step::AcceptNext: {
      std::lock_guard<std::mutex> lock(m_Mutex);
      m_WantClient = true;
      break;
    }
    case Step::Action:
      step.action(m_Connection);
      break;
    case Step::Pause:
    case Step::AwaitFrames:
      break;
  }
  {
    std::lock_guard<std::mutex> lock(m_Mutex);
    // The step is counted only after it has been played, so waitForScript returns after the last
    // step has taken effect.
    ++m_StepsPlayed;
  }
  m_Changed.notify_all();
  return true;
}

void TestEngine::readFromClient(float timeout) {
  startReplay();
  std::vector<ClientFrame> received;
  const EngineConnection::ReadResult result = m_Connection.receive(timeout, received);
  // With no connection, receive returns at once; the sleep keeps the serve loop from spinning.
  if (result == EngineConnection::ReadResult::Nothing && !m_Connection.isOpen()) {
    std::this_thread::sleep_for(std::chrono::duration<float>(timeout));
  }
  if (m_Replay && received.empty()) {
    const std::chrono::duration<double> quiet = std::chrono::steady_clock::now() - m_LastHeard;
    const std::string end = m_Replay->whenIdle(quiet.count());
    if (!end.empty()) sendToClient(end);
  } else if (m_Replay) {
    m_LastHeard = std::chrono::steady_clock::now();
  }
  for (ClientFrame& clientFrame : received) {
    Responder responder;
    {
      std::lock_guard<std::mutex> lock(m_Mutex);
      // Each frame is stored before it is answered. The responder is copied under the lock and
      // called outside it.
      m_Frames.push_back(clientFrame);
      responder = m_Responder;
    }
    m_Changed.notify_all();
    if (m_Replay) {
      const std::string answer = m_Replay->answer(clientFrame.payload);
      if (!answer.empty()) sendToClient(answer);
      // When the replay ends, the frames still unhandled in `received` are neither stored nor
      // answered.
      if (m_Replay->over()) {
        endReplay();
        m_Connection.close();
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_WantClient = true;
        return;
      }
      continue;
    }
    if (!responder || !clientFrame.decoded) continue;
    const std::vector<EngineToClientMessage> replies = responder(clientFrame.message);
    if (!replies.empty()) sendToClient(frame(replies));
  }
  if (result == EngineConnection::ReadResult::Closed && m_Connection.isOpen()) {
    // The client has gone: take the next one.
    endReplay();
    m_Connection.close();
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_WantClient = true;
  } else if (result == EngineConnection::ReadResult::Closed) {
    std::this_thread::sleep_for(std::chrono::duration<float>(timeout));
  } else if (result == EngineConnection::ReadResult::BadFraming) {
    m_Connection.close();
  }
}

}  // namespace Testing
}  // namespace Vantrel

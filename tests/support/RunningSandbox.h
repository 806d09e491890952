// The sandbox engine in the test's own process, serving on its own thread for the lifetime of the
// object (or until stop()) on the options' address, usually an ephemeral port.
#ifndef VANTREL_TESTS_RUNNING_SANDBOX_H
#define VANTREL_TESTS_RUNNING_SANDBOX_H

#include <cstdint>
#include <sstream>
#include <string>
#include <thread>

#include "Options.h"
#include "SandboxServer.h"

namespace Vantrel {
namespace TestSupport {

// Small enough that rendering a frame takes little of a test's time.
constexpr Sandbox::CameraSize kSmallCamera{80, 60};

// The sandbox on an ephemeral port with small camera images.
inline Sandbox::EngineOptions sandboxOptions(uint32_t frameBudget = 0, uint32_t seed = 1) {
  Sandbox::EngineOptions options;
  options.port = "0";
  options.frameBudget = frameBudget;
  options.seed = seed;
  options.camera = kSmallCamera;
  return options;
}

class RunningSandbox {
 public:
  explicit RunningSandbox(const Sandbox::EngineOptions& options) : m_Server(options, m_Events) {
    m_Listening = m_Server.listen();
    if (m_Listening) m_Thread = std::thread([this] { m_Server.serve(); });
  }
  ~RunningSandbox() { stop(); }
  RunningSandbox(const RunningSandbox&) = delete;
  RunningSandbox& operator=(const RunningSandbox&) = delete;

  bool listening() const { return m_Listening; }
  int port() const { return m_Server.port(); }
  std::string connectionString() const { return "127.0.0.1 " + std::to_string(port()); }
  size_t clientsServed() const { return m_Server.clientsServed(); }
  // Stops serving and waits until every client's thread has ended.
  void stop() {
    m_Server.stop();
    if (m_Thread.joinable()) m_Thread.join();
  }
  // What the engine told on its standard output; once stopped only, when nothing writes it.
  std::string eventsAfterStop() {
    stop();
    return m_Events.str();
  }

 private:
  std::ostringstream m_Events;  // written by the engine's thread only
  Sandbox::SandboxServer m_Server;
  bool m_Listening = false;
  std::thread m_Thread;
};

}  // namespace TestSupport
}  // namespace Vantrel

#endif

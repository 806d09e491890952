// vantrel-sandbox-engine: a driving-simulation engine to develop and test clients against.
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <functional>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "Options.h"
#include "SandboxServer.h"

namespace {

Vantrel::Sandbox::SandboxServer* g_Server = nullptr;

extern "C" void stopServing(int) {
  if (g_Server != nullptr) g_Server->stop();
}

// Reads standard input away until it ends, then stops the server; gives up once `done` is set.
// Polled in slices so that it can be joined when the server stops for another reason.
void stopWhenStandardInputEnds(Vantrel::Sandbox::SandboxServer& server,
                               const std::atomic<bool>& done) {
  constexpr int kSliceMilliseconds = 100;
  char discarded[4096];
  while (!done.load()) {
    pollfd input{STDIN_FILENO, POLLIN, 0};
    const int ready = ::poll(&input, 1, kSliceMilliseconds);
    if (ready == 0 || (ready == -1 && errno == EINTR)) continue;
    const ssize_t got = ready == -1 ? -1 : ::read(STDIN_FILENO, discarded, sizeof discarded);
    if (got > 0 || (got == -1 && errno == EINTR)) continue;
    server.stop();  // the end of input, or input that cannot be read: either way its writer is gone
    return;
  }
}

}  // namespace

int main(int argc, char** argv) {
  using namespace Vantrel::Sandbox;
  const std::string program = "vantrel-sandbox-engine";
  EngineOptions options;
  std::string error;
  switch (parseOptions(std::vector<std::string>(argv + 1, argv + argc), options, error)) {
    case ParseResult::Help:
      std::cout << usage(program);
      return 0;
    case ParseResult::Error:
      std::cerr << program << ": " << error << " (see --help)" << std::endl;
      return 2;
    case ParseResult::Run:
      break;
  }

  SandboxServer server(options, std::cout);
  if (!server.listen()) return 1;
  g_Server = &server;
  // Cannot fail: both are signals that a program may catch.
  static_cast<void>(std::signal(SIGINT, stopServing));
  static_cast<void>(std::signal(SIGTERM, stopServing));
  // Scripts that start the engine on port 0 read the port from this first line.
  std::cout << "listening on " << options.host << ":" << server.port() << std::endl;
  std::atomic<bool> served{false};
  std::thread watcher;
  if (options.endWithStandardInput) {
    watcher = std::thread(stopWhenStandardInputEnds, std::ref(server), std::cref(served));
  }
  server.serve();
  served.store(true);
  if (watcher.joinable()) watcher.join();
  g_Server = nullptr;
  return 0;
}

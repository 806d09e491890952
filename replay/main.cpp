// vantrel-replay-engine: serves a recorded session to a client as the engine did, frame by frame.
#include <csignal>
#include <cstdlib>
#include <iostream>
#include <string>

#include "Recording.h"
#include "ReplayServer.h"
#include "VantrelDefaults.h"

namespace {

// The default port macro joins the literal by string concatenation, so it must expand to a string
// literal.
const char kUsage[] =
    "usage: vantrel-replay-engine FILE [--host HOST] [--port N] [--lenient-car-commands] [--once]\n"
    "  FILE                    a recording (MCAP) made by the library's startRecording\n"
    "  --host HOST             the address to listen on (default 127.0.0.1)\n"
    "  --port N                the port to listen on (default " VANTREL_DEFAULT_ENGINE_PORT
    "; 0: a free port)\n"
    "  --lenient-car-commands  let the client's car commands differ from the recorded ones\n"
    "  --once                  serve one client, then exit: 0 when it was replayed to the\n"
    "                          recording's end, 1 when it diverged or left early\n";

// Set only while serve() runs, so a signal before listening or after serving does nothing.
Vantrel::Replay::ReplayServer* g_Server = nullptr;

// Only sets the server's atomic flag through stop(), which a signal handler may do.
extern "C" void stopServing(int) {
  if (g_Server != nullptr) g_Server->stop();
}

}  // namespace

int main(int argc, char** argv) {
  using namespace Vantrel::Replay;
  const std::string program = "vantrel-replay-engine";
  std::string path;
  std::string host = "127.0.0.1";
  std::string port = VANTREL_DEFAULT_ENGINE_PORT;
  ReplayOptions options;
  bool once = false;
  // Options come in any order. "--port" or "--host" as the last argument has no value and falls to
  // the unexpected-argument error, as does a second file or any unknown "--" option.
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    const bool hasValue = i + 1 < argc;
    if (argument == "--help" || argument == "-h") {
      std::cout << kUsage;
      return 0;
    } else if (argument == "--port" && hasValue) {
      port = argv[++i];
    } else if (argument == "--host" && hasValue) {
      host = argv[++i];
    } else if (argument == "--lenient-car-commands") {
      options.lenientCarCommands = true;
    } else if (argument == "--once") {
      once = true;
    } else if (path.empty() && argument.rfind("--", 0) != 0) {
      path = argument;
    } else {
      std::cerr << program << ": unexpected argument " << argument << "\n" << kUsage;
      // Exit code 2 for usage errors, 1 when the recording cannot be opened or the port cannot be
      // taken.
      return 2;
    }
  }
  if (path.empty()) {
    std::cerr << program << ": no recording given\n" << kUsage;
    return 2;
  }

  Recording recording;
  if (!recording.open(path)) {
    std::cerr << program << ": " << recording.error() << std::endl;
    return 1;
  }
  // A cut-off recording is still served, up to its last frame, and ends with an end of simulation.
  if (!recording.complete()) {
    std::cerr << program << ": warning: " << recording.error() << "; replaying up to frame "
              << recording.lastFrameNumber() << std::endl;
  }
  ReplayServer server(recording, options, std::cout);
  if (!server.listen(host, port)) return 1;
  g_Server = &server;
  // Cannot fail: both are signals that a program may catch.
  static_cast<void>(std::signal(SIGINT, stopServing));
  static_cast<void>(std::signal(SIGTERM, stopServing));
  // Scripts that start the engine on port 0 read the port from this first line.
  std::cout << "listening on " << host << ":" << server.port() << std::endl;
  const bool wentThrough = server.serve(once);
  g_Server = nullptr;
  // Without --once the program exits 0 after a signal; with it, 1 when the one client diverged or
  // left early.
  return once && !wentThrough ? 1 : 0;
}

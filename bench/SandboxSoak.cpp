// vantrel-sandbox-soak: many clients at once against one sandbox engine for a while. Each client
// thread, over and over, makes one of three kinds of client: a full run through the library
// (versions, loading, queries, two sensors, start, frames with dispatch and car commands, stop), a
// raw client that closes abruptly (in the middle of a frame, with unread replies, or with a reset),
// or an idle client that sends nothing and waits for the sandbox to time it out. Meanwhile the
// sandbox's resident memory is sampled once a second. At the end it prints the memory after the
// warm-up and at the end, and how many clients were served, refused by the sandbox (more than its
// --max-clients at once) or neither; it exits with 1 when any client was neither, or when the
// sandbox's own lines count other refusals or idle closings than its clients saw.
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ClientLines.h"
#include "EngineFrames.h"
#include "VantrelDiagnostics.h"
#include "VantrelSim.h"
#include "zel_net.h"

namespace {

using namespace Vantrel::SDK;
using Clock = std::chrono::steady_clock;

const char kUsage[] =
    "usage: vantrel-sandbox-soak ENGINE [--seconds N] [--clients N] [--max-clients N]\n"
    "                            [--idle-timeout S] [--seed N]\n"
    "  ENGINE            the vantrel-sandbox-engine program to start and soak\n"
    "  --seconds N       how long the clients run (default 600)\n"
    "  --clients N       clients at once (default 16)\n"
    "  --max-clients N   the engine's --max-clients (default 12, so that some are refused)\n"
    "  --idle-timeout S  the engine's --idle-timeout, seconds (default 3)\n"
    "  --seed N          the seed of the clients' choices (default 1)\n"
    "The first tenth of the run (at least 5 s) is the warm-up; the memory after it is the\n"
    "baseline.\n";

struct Settings {
  std::string engine;
  int seconds = 600;
  int clients = 16;
  int maxClients = 12;
  int idleTimeout = 3;
  unsigned seed = 1;
};

// What the clients saw, counted across their threads.
struct Counts {
  std::atomic<long> served{0};
  std::atomic<long> refused{0};
  std::atomic<long> failed{0};
  std::atomic<long> fullRuns{0};
  std::atomic<long> abruptCloses{0};
  std::atomic<long> idleTimedOut{0};
  std::atomic<long> frames{0};
  std::mutex failureMutex;
  std::vector<std::string> failures;  // the first few, for the report

  void fail(const std::string& what) {
    ++failed;
    std::lock_guard<std::mutex> lock(failureMutex);
    if (failures.size() < 10) failures.push_back(what);
  }
};

// What the engine wrote on standard error, by kind of line.
struct EngineLines {
  std::atomic<long> refusals{0};
  std::atomic<long> idleClosings{0};
  std::atomic<long> others{0};
  std::vector<std::string> someOthers;  // the first few, read once the engine has ended
};

// ---- The engine -------------------------------------------------------------------------------

struct Engine {
  pid_t pid = -1;
  int port = -1;
  int output = -1;  // its standard output
  int errors = -1;  // its standard error
};

bool startEngine(const Settings& settings, Engine& engine) {
  int out[2];
  int err[2];
  if (pipe(out) != 0 || pipe(err) != 0) return false;
  const std::vector<std::string> arguments = {settings.engine,
                                              "--port",
                                              "0",
                                              "--max-clients",
                                              std::to_string(settings.maxClients),
                                              "--idle-timeout",
                                              std::to_string(settings.idleTimeout),
                                              "--send-timeout",
                                              "5",
                                              "--camera",
                                              "64x48"};
  engine.pid = fork();
  if (engine.pid == -1) return false;
  if (engine.pid == 0) {
    dup2(out[1], STDOUT_FILENO);
    dup2(err[1], STDERR_FILENO);
    std::vector<char*> argv;
    argv.reserve(arguments.size() + 1);
    for (const std::string& argument : arguments)
      argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  close(out[1]);
  close(err[1]);
  engine.output = out[0];
  engine.errors = err[0];
  // The first line says where it listens: "listening on 127.0.0.1:PORT".
  std::string line;
  char c = 0;
  while (read(engine.output, &c, 1) == 1 && c != '\n') line += c;
  const size_t colon = line.rfind(':');
  if (line.rfind("listening on ", 0) != 0 || colon == std::string::npos) return false;
  engine.port = std::stoi(line.substr(colon + 1));
  return true;
}

// Reads the engine's output until it closes, so that the engine never blocks on a full pipe.
void drainOutput(int descriptor) {
  char chunk[4096];
  while (read(descriptor, chunk, sizeof chunk) > 0) {
  }
}

void countEngineLines(int descriptor, EngineLines& lines) {
  std::string pending;
  char chunk[4096];
  ssize_t got;
  while ((got = read(descriptor, chunk, sizeof chunk)) > 0) {
    pending.append(chunk, static_cast<size_t>(got));
    size_t end;
    while ((end = pending.find('\n')) != std::string::npos) {
      const std::string line = pending.substr(0, end);
      pending.erase(0, end + 1);
      if (line.find(Vantrel::Sandbox::ClientLines::kRefused) != std::string::npos) {
        ++lines.refusals;
      } else if (line.find(Vantrel::Sandbox::ClientLines::kIdle) != std::string::npos) {
        ++lines.idleClosings;
      } else {
        if (lines.someOthers.size() < 5) lines.someOthers.push_back(line);
        ++lines.others;
      }
    }
  }
}

long residentKiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

// ---- The clients -------------------------------------------------------------------------------

// Counts the outputs it is handed.
template <typename T>
class CountingSensor : public Sensor<T> {
 public:
  void onSensorOutput(const EngineToClientMessage&, const SensorOutput&, const T&) override {
    ++outputs;
  }
  long outputs = 0;
};

std::string connectionTo(int port) { return "127.0.0.1 " + std::to_string(port); }

// A whole run through the library; false, with the step, when a call fails.
void fullRun(int port, std::mt19937& random, Counts& counts) {
  VantrelSim sim;
  auto failed = [&](const char* step, int code) {
    counts.fail(std::string("full run: ") + step + " returned " + std::to_string(code));
  };
  int code = sim.connectToEngine(connectionTo(port));
  if (code != 0) return failed("connectToEngine", code);
  auto* version = new VersionCommand;
  version->set_sdkversion(sim.getSDKVersion());
  version->set_oemversion("vantrel-sandbox-soak");
  code = sim.setVersionCommand(version);
  // A client beyond the engine's limit is answered with VANTREL_ERR_CONNECTION_FAILED.
  if (code == VANTREL_ERR_CONNECTION_FAILED) {
    ++counts.refused;
    return;
  }
  if (code != 0) return failed("setVersionCommand", code);
  for (bool loading = true; loading;) {
    if ((code = sim.isLoadingScene(loading)) != 0) return failed("isLoadingScene", code);
  }
  std::string engineVersion;
  unsigned int cars = 0;
  if ((code = sim.getEngineVersion(engineVersion)) != 0) return failed("getEngineVersion", code);
  if ((code = sim.getNumberOfCars(cars)) != 0) return failed("getNumberOfCars", code);
  CountingSensor<RGBCameraOutput> camera;
  CountingSensor<GPSOutput> gps;
  if ((code = sim.registerSensor(0, 1, camera)) != 0) return failed("registerSensor camera", code);
  if ((code = sim.registerSensor(0, GPSID, gps)) != 0) return failed("registerSensor gps", code);
  if ((code = sim.start(NonBlocking)) != 0) return failed("start", code);
  const int frames = 10 + static_cast<int>(random() % 30);
  for (int frame = 1; frame <= frames; ++frame) {
    if ((code = sim.advanceFramesAndBlockForMessages(10.0f)) != 0)
      return failed("advanceFramesAndBlockForMessages", code);
    sim.dispatchMessages();
    ++counts.frames;
    if (frame % 5 == 0 && (code = sim.sendCarControlSteeringCmd(0, 0.1f)) != 0)
      return failed("sendCarControlSteeringCmd", code);
  }
  if (camera.outputs != frames || gps.outputs != frames) {
    return counts.fail("full run: " + std::to_string(camera.outputs) + " camera and " +
                       std::to_string(gps.outputs) + " GPS outputs for " + std::to_string(frames) +
                       " frames");
  }
  if ((code = sim.stop(0, "soak")) != 0) return failed("stop", code);
  if ((code = sim.disconnectFromEngine()) != 0) return failed("disconnectFromEngine", code);
  ++counts.served;
  ++counts.fullRuns;
}

std::string versionFrame() {
  ClientToEngineMessage message;
  message.mutable_command()->mutable_versioncommand()->set_oemversion("vantrel-sandbox-soak");
  return Vantrel::Engine::frame(message);
}

// Reads until `wanted` bytes are in or `seconds` have passed; false on a close or a failure.
bool readExactly(zel_net_socket_t& socket, std::string& bytes, size_t wanted, float seconds) {
  const Clock::time_point deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                                        std::chrono::duration<float>(seconds));
  char chunk[4096];
  while (bytes.size() < wanted) {
    const float left = std::chrono::duration<float>(deadline - Clock::now()).count();
    if (left <= 0.0f) return false;
    const int room = static_cast<int>(std::min(sizeof chunk, wanted - bytes.size()));
    const int got = zel_net_recv_within(&socket, chunk, room, left);
    if (got <= 0) return false;
    bytes.append(chunk, static_cast<size_t>(got));
  }
  return true;
}

// The first message the engine sends; false when none comes whole within `seconds`.
bool readMessage(zel_net_socket_t& socket, EngineToClientMessage& message, float seconds) {
  std::string header;
  if (!readExactly(socket, header, 8, seconds)) return false;
  const int64_t length =
      Vantrel::Engine::frameLength(reinterpret_cast<const unsigned char*>(header.data()));
  if (length < 0 || length > (int64_t{1} << 24)) return false;
  std::string payload;
  return readExactly(socket, payload, static_cast<size_t>(length), seconds) &&
         message.ParseFromString(payload);
}

// A raw client: announces its version, then leaves without saying goodbye in one of three ways.
void abruptClose(int port, std::mt19937& random, Counts& counts) {
  zel_net_socket_t socket;
  zel_net_reset_socket(&socket);
  if (zel_net_open_socket(&socket, "127.0.0.1", std::to_string(port).c_str()) != 0)
    return counts.fail("abrupt close: cannot connect");
  const std::string version = versionFrame();
  EngineToClientMessage answer;
  if (zel_net_send(&socket, version.data(), static_cast<int>(version.size())) != 0 ||
      !readMessage(socket, answer, 10.0f) || !answer.has_errormessage()) {
    zel_net_close_socket(&socket);
    return counts.fail("abrupt close: no answer to the version");
  }
  if (answer.errormessage().errorcode() == VANTREL_ERR_CONNECTION_FAILED) {
    ++counts.refused;
    zel_net_close_socket(&socket);
    return;
  }
  switch (random() % 3) {
    case 0: {  // in the middle of a frame
      const std::string half = Vantrel::Engine::frameHeader(100) + std::string(10, '\x01');
      zel_net_send(&socket, half.data(), static_cast<int>(half.size()));
      break;
    }
    case 1: {  // with replies on their way and unread
      ClientToEngineMessage start;
      start.mutable_command()->mutable_simulationcommand()->mutable_startsimulation();
      ClientToEngineMessage next;
      next.mutable_command()->mutable_simulationcommand()->mutable_nextframe();
      const std::string bytes = Vantrel::Engine::frame(start) + Vantrel::Engine::frame(next) +
                                Vantrel::Engine::frame(next);
      zel_net_send(&socket, bytes.data(), static_cast<int>(bytes.size()));
      break;
    }
    default: {  // with a reset
      const linger reset{1, 0};
      setsockopt(socket.descriptor, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
      break;
    }
  }
  zel_net_close_socket(&socket);
  ++counts.served;
  ++counts.abruptCloses;
}

// A raw client that sends nothing (or half a frame header) and waits to be closed for it.
void idleClient(int port, std::mt19937& random, const Settings& settings, Counts& counts) {
  zel_net_socket_t socket;
  zel_net_reset_socket(&socket);
  if (zel_net_open_socket(&socket, "127.0.0.1", std::to_string(port).c_str()) != 0)
    return counts.fail("idle client: cannot connect");
  if (random() % 2 == 0) zel_net_send(&socket, "\x10\0\0\0", 4);
  const Clock::time_point start = Clock::now();
  char chunk[256];
  const int got = zel_net_recv_within(&socket, chunk, sizeof chunk,
                                      static_cast<float>(settings.idleTimeout) + 10.0f);
  const double waited = std::chrono::duration<double>(Clock::now() - start).count();
  zel_net_close_socket(&socket);
  if (got > 0) {
    ++counts.refused;  // the refusal is the only message an engine sends unasked
  } else if (got == ZEL_NET_TIMED_OUT) {
    counts.fail("idle client: not closed by the engine");
  } else if (waited + 0.5 < settings.idleTimeout) {
    counts.fail("idle client: closed after " + std::to_string(waited) + " s, before its time");
  } else {
    ++counts.served;
    ++counts.idleTimedOut;
  }
}

void runClients(int port, unsigned seed, const Settings& settings, Clock::time_point end,
                Counts& counts) {
  std::mt19937 random(seed);
  while (Clock::now() < end) {
    const long refusedBefore = counts.refused.load();
    const unsigned kind = random() % 9;
    if (kind < 5) {
      fullRun(port, random, counts);
    } else if (kind < 8) {
      abruptClose(port, random, counts);
    } else {
      idleClient(port, random, settings, counts);
    }
    // A refused client comes back after a while, as a program would, not at once.
    if (counts.refused.load() != refusedBefore)
      std::this_thread::sleep_for(std::chrono::milliseconds(50 + random() % 100));
  }
}

// A whole decimal number from 1 to a million, nothing before or after it.
bool readCount(const char* text, int& value) {
  char* end = nullptr;
  const long number = std::strtol(text, &end, 10);
  if (end == text || *end != '\0' || number < 1 || number > 1000000) return false;
  value = static_cast<int>(number);
  return true;
}

bool parse(int argc, char** argv, Settings& settings) {
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    const bool hasValue = i + 1 < argc;
    if (argument.rfind("--", 0) != 0 && settings.engine.empty()) {
      settings.engine = argument;
    } else if (argument == "--seconds" && hasValue) {
      if (!readCount(argv[++i], settings.seconds)) return false;
    } else if (argument == "--clients" && hasValue) {
      if (!readCount(argv[++i], settings.clients)) return false;
    } else if (argument == "--max-clients" && hasValue) {
      if (!readCount(argv[++i], settings.maxClients)) return false;
    } else if (argument == "--idle-timeout" && hasValue) {
      if (!readCount(argv[++i], settings.idleTimeout)) return false;
    } else if (argument == "--seed" && hasValue) {
      int seed = 0;
      if (!readCount(argv[++i], seed)) return false;
      settings.seed = static_cast<unsigned>(seed);
    } else {
      return false;
    }
  }
  return !settings.engine.empty();
}

struct Sample {
  int second;
  long kib;
};

}  // namespace

int main(int argc, char** argv) {
  Settings settings;
  if (!parse(argc, argv, settings)) {
    std::cerr << kUsage;
    return 2;
  }
  // The library's diagnostics of thousands of clients would drown the report.
  setDiagnosticSink([](DiagnosticLevel, const char*, const std::string&) {});
  // A client's send to a closed connection fails instead of ending the program; cannot fail.
  static_cast<void>(signal(SIGPIPE, SIG_IGN));

  Engine engine;
  if (!startEngine(settings, engine)) {
    std::cerr << "vantrel-sandbox-soak: cannot start " << settings.engine << std::endl;
    return 1;
  }
  EngineLines lines;
  std::thread output(drainOutput, engine.output);
  std::thread errors(countEngineLines, engine.errors, std::ref(lines));

  Counts counts;
  const Clock::time_point start = Clock::now();
  const Clock::time_point end = start + std::chrono::seconds(settings.seconds);
  std::vector<std::thread> clients;
  clients.reserve(static_cast<size_t>(settings.clients));
  for (int i = 0; i < settings.clients; ++i) {
    clients.emplace_back(runClients, engine.port, settings.seed * 1000u + static_cast<unsigned>(i),
                         std::cref(settings), end, std::ref(counts));
  }
  const int warmUp = std::max(5, settings.seconds / 10);
  const int reportEvery = std::max(10, settings.seconds / 10);
  std::vector<Sample> samples;
  std::printf("%8s %12s %8s %8s %8s\n", "seconds", "rss KiB", "served", "refused", "neither");
  for (int second = 1; second <= settings.seconds; ++second) {
    std::this_thread::sleep_until(start + std::chrono::seconds(second));
    samples.push_back({second, residentKiB(engine.pid)});
    if (second % reportEvery == 0 || second == warmUp) {
      std::printf("%8d %12ld %8ld %8ld %8ld%s\n", second, samples.back().kib, counts.served.load(),
                  counts.refused.load(), counts.failed.load(),
                  second == warmUp ? "  (end of the warm-up)" : "");
      static_cast<void>(std::fflush(stdout));
    }
  }
  for (std::thread& client : clients) client.join();
  const long atEnd = residentKiB(engine.pid);
  kill(engine.pid, SIGTERM);
  int status = 0;
  waitpid(engine.pid, &status, 0);
  output.join();
  errors.join();

  long baseline = -1;
  long lowest = -1;
  long highest = -1;
  for (const Sample& sample : samples) {
    if (sample.second < warmUp) continue;
    if (baseline < 0) baseline = sample.kib;
    lowest = lowest < 0 ? sample.kib : std::min(lowest, sample.kib);
    highest = std::max(highest, sample.kib);
  }
  const long total = counts.served + counts.refused + counts.failed;
  std::printf(
      "\n%d clients at once for %d s against one sandbox (--max-clients %d, --idle-timeout %d)\n"
      "resident memory: %ld KiB after the warm-up of %d s, %ld to %ld KiB after it, %ld KiB at the "
      "end (%+ld KiB)\n"
      "clients: %ld in all, %ld served (%ld full runs of %ld frames in all, %ld abrupt closes, %ld "
      "idle clients timed out), %ld refused, %ld neither\n"
      "the engine's lines: %ld refusals, %ld idle clients closed, %ld others; it exited with %d\n",
      settings.clients, settings.seconds, settings.maxClients, settings.idleTimeout, baseline,
      warmUp, lowest, highest, atEnd, atEnd - baseline, total, counts.served.load(),
      counts.fullRuns.load(), counts.frames.load(), counts.abruptCloses.load(),
      counts.idleTimedOut.load(), counts.refused.load(), counts.failed.load(),
      lines.refusals.load(), lines.idleClosings.load(), lines.others.load(),
      WIFEXITED(status) ? WEXITSTATUS(status) : -1);
  for (const std::string& line : lines.someOthers) std::printf("  engine: %s\n", line.c_str());
  for (const std::string& failure : counts.failures)
    std::printf("  neither: %s\n", failure.c_str());
  const bool linesAgree = lines.refusals.load() == counts.refused.load() &&
                          lines.idleClosings.load() == counts.idleTimedOut.load();
  if (!linesAgree) std::printf("the engine's lines and the clients disagree\n");
  return counts.failed == 0 && linesAgree ? 0 : 1;
}

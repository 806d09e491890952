// The frame-loop benchmark: this library's advance-and-dispatch loop measured side by side with the
// limit (a raw socket reading with large reads into a reused buffer) and a gRPC peer, all against
// one engine that answers with frames encoded in advance. Prints one table, then the paced table
// (the step's latency with the engine taking a render time per frame, recording off and on) and the
// table of CPU per recorded byte.
//
//   vantrel_bench [--smoke] [--repetitions N] [--milliseconds M] [--pairs N] [--steps N]
//                 [--only ROW ...]
//
// Every loop row runs the sides in turn, in a rotating order, for the same number of frames, and
// repeats that; each ratio is taken within one repetition and the table shows the median and the
// range of those ratios. Each side runs in a client process of its own, this program started again
// ("--child"), so that no side shares an allocator or a runtime with another; the first-frame and
// memory rows start a fresh one for every figure.
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "BenchEngine.h"
#include "Clients.h"
#include "Processes.h"
#include "Workloads.h"

using namespace Vantrel::Bench;

namespace {

using Clock = std::chrono::steady_clock;

struct Settings {
  bool smoke = false;
  int repetitions = 15;
  double repetitionSeconds = 0.06;  // the limit's share of one repetition
  int freshProcesses = 5;           // per side, for the first-frame row
  int memoryFrames = 20;
  // The paced rows: pairs of runs (recording off, then on, or the other way round), each of this
  // many steps.
  int pacedPairs = 5;
  int pacedSteps = 100;
  // The live rows: how long the clients with a viewer run on after their timed runs, for what
  // the viewer received and the memory figures.
  double liveFiguresSeconds = 2.0;
  // When not empty, only these rows: workload names, "recording", "live", "first", "memory",
  // "paced" and "cpu".
  std::vector<std::string> only;
  bool wants(const std::string& row) const {
    return only.empty() || std::find(only.begin(), only.end(), row) != only.end();
  }
};

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

double median(std::vector<double> values) {
  if (values.empty()) return 0.0;
  std::sort(values.begin(), values.end());
  const size_t middle = values.size() / 2;
  return values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

struct Range {
  double median = 0, low = 0, high = 0;
};

Range rangeOf(const std::vector<double>& values) {
  Range range;
  if (values.empty()) return range;
  range.median = median(values);
  range.low = *std::min_element(values.begin(), values.end());
  range.high = *std::max_element(values.begin(), values.end());
  return range;
}

[[noreturn]] void giveUp(const std::string& why) {
  std::cerr << "vantrel_bench: " << why << std::endl;
  std::exit(1);
}

std::vector<Side> availableSides() {
  std::vector<Side> sides;
  for (Side side : {Side::Limit, Side::Library, Side::Grpc}) {
    if (sideAvailable(side)) sides.push_back(side);
  }
  return sides;
}

std::vector<Side> rotated(std::vector<Side> sides, size_t by) {
  std::rotate(sides.begin(), sides.begin() + static_cast<std::ptrdiff_t>(by % sides.size()),
              sides.end());
  return sides;
}

size_t payloadSize(const std::string& workload) {
  Vantrel::SDK::EngineToClientMessage message;
  if (!buildWorkload(workload, message)) giveUp("unknown workload " + workload);
  return message.ByteSizeLong();
}

// ---- Measurements ------------------------------------------------------------------------------

// Per-frame seconds of each side, one value per repetition, the sides' values of one repetition
// taken back to back.
using LoopTimes = std::map<Side, std::vector<double>>;

double timeFrames(FrameClient& client, int count, Side side) {
  const Clock::time_point start = Clock::now();
  if (!client.runFrames(count)) giveUp(std::string(sideName(side)) + " client failed");
  return secondsSince(start);
}

// A process of its own for each side, so that no side shares an allocator, a cache of threads or
// a gRPC runtime with another.
std::vector<std::string> clientArguments(const std::string& role, Side side,
                                         const std::string& workload, const Endpoint& endpoint,
                                         int frames) {
  return {"--child",
          role,
          sideName(side),
          workload,
          std::to_string(endpoint.tcpPort),
          std::to_string(endpoint.grpcPort),
          std::to_string(frames)};
}

double timeFrames(ClientProcess& client, int count, Side side) {
  double seconds = 0;
  if (!client.runFrames(count, seconds)) giveUp(std::string(sideName(side)) + " client failed");
  return seconds;
}

using ClientProcesses = std::map<Side, std::unique_ptr<ClientProcess>>;

// `afterwards`, if given, is handed the clients once every repetition has run.
LoopTimes measureLoop(const Endpoint& endpoint, const std::string& workload,
                      const Settings& settings, const std::vector<Side>& sides = availableSides(),
                      const std::function<void(ClientProcesses&)>& afterwards = nullptr) {
  ClientProcesses clients;
  for (Side side : sides) {
    clients[side].reset(new ClientProcess);
    if (!clients[side]->start(clientArguments("serve", side, workload, endpoint, 0))) {
      giveUp(std::string("cannot start the ") + sideName(side) + " client");
    }
    // Brings every buffer and allocator to its steady state before anything is timed.
    const double warmUpSeconds = settings.smoke ? 0.0 : 0.03;
    double spent = timeFrames(*clients[side], settings.smoke ? 1 : 3, side);
    while (spent < warmUpSeconds) spent += timeFrames(*clients[side], 1, side);
  }
  int frames = 1;
  if (!settings.smoke) {
    // Calibrate on the limit: enough frames that it spends the repetition's time.
    int probe = 1;
    double probeSeconds = 0;
    while ((probeSeconds = timeFrames(*clients[Side::Limit], probe, Side::Limit)) < 0.02) {
      probe *= 2;
    }
    const double perFrame = probeSeconds / probe;
    frames = std::max(3, std::min(200000, static_cast<int>(settings.repetitionSeconds / perFrame)));
  }
  LoopTimes times;
  const int repetitions = settings.smoke ? 1 : settings.repetitions;
  for (int repetition = 0; repetition < repetitions; ++repetition) {
    for (Side side : rotated(sides, static_cast<size_t>(repetition))) {
      times[side].push_back(timeFrames(*clients[side], frames, side) / frames);
    }
  }
  if (afterwards) afterwards(clients);
  return times;
}

// The output of one fresh client process: the numbers it printed, in order.
std::vector<double> runFreshClient(const std::string& role, Side side, const std::string& workload,
                                   const Endpoint& endpoint, int frames) {
  std::string output;
  if (!runSelf(clientArguments(role, side, workload, endpoint, frames), output))
    giveUp(std::string("fresh ") + sideName(side) + " client failed");
  std::vector<double> values;
  std::istringstream words(output);
  for (double value; words >> value;) values.push_back(value);
  return values;
}

// The peak resident size of this process's own address space, in KiB. Not getrusage's ru_maxrss:
// Linux carries the high-water mark of the image that called execve into it, and a fresh client is
// started from the benchmark's own, much larger, process.
long peakResidentKibibytes() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmHWM:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  rusage usage;
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

double cpuSeconds(clockid_t clock) {
  timespec now{};
  clock_gettime(clock, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// What one step cost the thread that took it; see the paced role below.
struct StepCost {
  double seconds = 0;     // wall clock
  double cpuSeconds = 0;  // the thread's own CPU time
  long minorFaults = 0;
  long majorFaults = 0;
  long waits = 0;        // voluntary context switches: each time the thread blocked
  long preemptions = 0;  // involuntary ones: another thread took its processor
  static constexpr int kNumbers = 6;
};

StepCost threadCostNow() {
  rusage usage{};
  getrusage(RUSAGE_THREAD, &usage);
  StepCost now;
  now.seconds = std::chrono::duration<double>(Clock::now().time_since_epoch()).count();
  now.cpuSeconds = cpuSeconds(CLOCK_THREAD_CPUTIME_ID);
  now.minorFaults = usage.ru_minflt;
  now.majorFaults = usage.ru_majflt;
  now.waits = usage.ru_nvcsw;
  now.preemptions = usage.ru_nivcsw;
  return now;
}

// Steps, each measured on its own, from the next-frame request sent to the last callback returned.
bool runSteps(FrameClient& client, int count, std::vector<StepCost>& costs) {
  costs.clear();
  for (int i = 0; i < count; ++i) {
    const StepCost before = threadCostNow();
    if (!client.step()) return false;
    const StepCost after = threadCostNow();
    costs.push_back({after.seconds - before.seconds, after.cpuSeconds - before.cpuSeconds,
                     after.minorFaults - before.minorFaults, after.majorFaults - before.majorFaults,
                     after.waits - before.waits, after.preemptions - before.preemptions});
  }
  return true;
}

// The plain write() loop that the recording's CPU is held against: `frames` writes of `bytes`
// each, from one buffer, into a fresh file at `path`; the process's CPU seconds they took.
bool timeWriteLoop(const std::string& path, const std::string& bytes, int frames, double& seconds) {
  const int descriptor = ::open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0644);
  if (descriptor < 0) {
    std::cerr << "write loop: cannot create " << path << ": " << std::strerror(errno) << std::endl;
    return false;
  }
  const double start = cpuSeconds(CLOCK_PROCESS_CPUTIME_ID);
  bool written = true;
  for (int frame = 0; frame < frames && written; ++frame) {
    for (size_t done = 0; done < bytes.size();) {
      const ssize_t count = ::write(descriptor, bytes.data() + done, bytes.size() - done);
      if (count < 0 && errno == EINTR) continue;
      if (count <= 0) {
        std::cerr << "write loop: cannot write " << path << ": " << std::strerror(errno)
                  << std::endl;
        written = false;
        break;
      }
      done += static_cast<size_t>(count);
    }
  }
  seconds = cpuSeconds(CLOCK_PROCESS_CPUTIME_ID) - start;
  ::close(descriptor);
  ::unlink(path.c_str());
  return written;
}

bool sideNamed(const std::string& name, Side& side) {
  for (Side known : {Side::Limit, Side::Library, Side::Grpc, Side::Recording, Side::RecordingOnDisk,
                     Side::LiveView, Side::LiveViewStalledViewer, Side::LiveViewWatched}) {
    if (name == sideName(known)) {
      side = known;
      return true;
    }
  }
  return false;
}

// The roles of a client process. Each reads requests, one count per line of its input, and
// answers each with one line of numbers:
//   serve   runs the frames asked for; the seconds they took. A client with the live view's viewer
//           also takes "figures SECONDS": runs frames that long and answers with its LiveFigures.
//   paced   (FRAMES: the engine's render time in µs) runs the steps asked for, a fresh recording
//           for each request on a recording side, after two untimed steps; per step its seconds,
//           the thread's CPU seconds, minor and major page faults and voluntary context switches.
//   cpu     runs the frames asked for, a fresh recording for each request on a recording side;
//           the process's CPU seconds (its recording's writer included) until all are written.
//   floor   (no connection) writes the workload's bytes that many times with write() into a
//           fresh file where the side records; the process's CPU seconds.
// And two that run once: "first", the first frame of a new process and connection, then the mean
// of the FRAMES after it; "memory", the peak resident size before the first frame and after
// FRAMES.
int runChild(int argc, char** argv) {
  if (argc != 8)
    giveUp(
        "usage: --child serve|paced|cpu|floor|first|memory SIDE WORKLOAD TCP-PORT GRPC-PORT "
        "FRAMES");
  const std::string role = argv[2];
  Side side = Side::Limit;
  if (!sideNamed(argv[3], side)) giveUp(std::string("unknown side ") + argv[3]);
  const std::string workload = argv[4];
  Endpoint endpoint;
  endpoint.tcpPort = static_cast<int>(std::strtol(argv[5], nullptr, 10));
  endpoint.grpcPort = static_cast<int>(std::strtol(argv[6], nullptr, 10));
  const long number = std::strtol(argv[7], nullptr, 10);
  const int frames = std::max(1, static_cast<int>(number));
  std::cout.precision(17);

  if (role == "floor") {
    Vantrel::SDK::EngineToClientMessage message;
    if (!buildWorkload(workload, message)) giveUp("unknown workload " + workload);
    const std::string bytes = message.SerializeAsString();
    const std::string path = recordingPath(side) + ".write-loop";
    std::cout << "ready" << std::endl;
    for (int requested; std::cin >> requested;) {
      double seconds = 0;
      if (!timeWriteLoop(path, bytes, requested, seconds)) return 1;
      std::cout << seconds << std::endl;
    }
    return 0;
  }

  const long renderMicroseconds = role == "paced" ? std::max(0L, number) : 0;
  std::unique_ptr<FrameClient> client = connectClient(side, endpoint, workload, renderMicroseconds);
  if (client == nullptr) return 1;
  if (role == "serve") {
    std::cout << "ready" << std::endl;
    for (std::string line; std::getline(std::cin, line);) {
      if (line.rfind("figures ", 0) == 0) {
        LiveFigures figures;
        if (!client->liveFigures(std::strtod(line.c_str() + 8, nullptr), figures)) return 1;
        for (const double number : figures.numbers()) std::cout << number << ' ';
        std::cout << std::endl;
        continue;
      }
      if (!client->prepareRun()) return 1;
      const int requested = static_cast<int>(std::strtol(line.c_str(), nullptr, 10));
      std::cout << timeFrames(*client, std::max(1, requested), side) << std::endl;
    }
    return 0;
  }
  if (role == "paced") {
    std::vector<StepCost> costs;
    // Every buffer and allocator at its steady state before anything is measured.
    if (!client->prepareRun() || !runSteps(*client, 3, costs) || !client->endRun()) return 1;
    std::cout << "ready" << std::endl;
    for (int requested; std::cin >> requested;) {
      // The steps just after a recording starts are left out: what a session pays once.
      if (!client->prepareRun() || !runSteps(*client, 2, costs) ||
          !runSteps(*client, requested, costs) || !client->endRun())
        return 1;
      for (const StepCost& cost : costs) {
        std::cout << cost.seconds << ' ' << cost.cpuSeconds << ' ' << cost.minorFaults << ' '
                  << cost.majorFaults << ' ' << cost.waits << ' ' << cost.preemptions << ' ';
      }
      std::cout << std::endl;
    }
    return 0;
  }
  if (role == "cpu") {
    if (!client->prepareRun() || !client->runFrames(2) || !client->endRun()) return 1;
    std::cout << "ready" << std::endl;
    for (int requested; std::cin >> requested;) {
      if (!client->prepareRun()) return 1;
      const double start = cpuSeconds(CLOCK_PROCESS_CPUTIME_ID);
      if (!client->runFrames(requested)) return 1;
      const double seconds = cpuSeconds(CLOCK_PROCESS_CPUTIME_ID) - start;
      if (!client->endRun()) return 1;
      std::cout << seconds << std::endl;
    }
    return 0;
  }
  if (role == "first") {
    const double first = timeFrames(*client, 1, side);
    const double later = timeFrames(*client, frames, side) / frames;
    std::cout << first << ' ' << later << std::endl;
    return 0;
  }
  if (role == "memory") {
    const long base = peakResidentKibibytes();
    timeFrames(*client, frames, side);
    std::cout << base << ' ' << peakResidentKibibytes() << std::endl;
    return 0;
  }
  giveUp("unknown child role " + role);
}

// ---- The table -------------------------------------------------------------------------------

std::string format(const char* pattern, double value) {
  char text[64];
  // Fits: the patterns print a rate or a time with a few digits.
  static_cast<void>(std::snprintf(text, sizeof text, pattern, value));
  return text;
}

std::string timeText(double seconds) {
  if (seconds < 1e-3) return format("%.1f µs", seconds * 1e6);
  if (seconds < 1.0) return format("%.2f ms", seconds * 1e3);
  return format("%.2f s", seconds);
}

std::string sizeText(size_t bytes) {
  if (bytes < 1024) return std::to_string(bytes) + " B";
  if (bytes < (size_t{1} << 20)) return format("%.0f KiB", bytes / 1024.0);
  return format("%.1f MiB", bytes / 1048576.0);
}

// Time per frame, and the rate: frames per second for small frames, bytes per second for the rest.
std::string speedText(double seconds, size_t bytes) {
  if (seconds <= 0) return "—";
  if (bytes < size_t{64} * 1024)
    return timeText(seconds) + " · " + format("%.1fk fr/s", 1e-3 / seconds);
  return timeText(seconds) + " · " + format("%.2f GB/s", bytes / seconds / 1e9);
}

std::string rangeText(const Range& range) {
  if (range.median <= 0) return "—";
  return format("%.2f", range.median) + " (" + format("%.2f", range.low) + "–" +
         format("%.2f", range.high) + ")";
}

// Per repetition: how fast `side` went compared with `reference`, as reference time / side time.
std::vector<double> speedRatios(const std::vector<double>& reference,
                                const std::vector<double>& side) {
  std::vector<double> ratios;
  for (size_t i = 0; i < reference.size() && i < side.size(); ++i) {
    if (side[i] > 0) ratios.push_back(reference[i] / side[i]);
  }
  return ratios;
}

struct Row {
  std::string workload, frame, limit, library, grpc, libraryRatio, grpcRatio, libraryOverGrpc,
      target;
};

class Table {
 public:
  void add(const Row& row) { m_Rows.push_back(row); }
  bool empty() const { return m_Rows.empty(); }
  void print(std::ostream& out) const {
    out << "| # | workload | frame | limit | library | gRPC | library ÷ limit | gRPC ÷ limit | "
           "library ÷ gRPC | target |\n";
    out << "|---|---|---|---|---|---|---|---|---|---|\n";
    int number = 1;
    for (const Row& row : m_Rows) {
      out << "| " << number++ << " | " << row.workload << " | " << row.frame << " | " << row.limit
          << " | " << row.library << " | " << row.grpc << " | " << row.libraryRatio << " | "
          << row.grpcRatio << " | " << row.libraryOverGrpc << " | " << row.target << " |\n";
    }
  }
  bool anyMissed() const {
    for (const Row& row : m_Rows) {
      if (row.target.find("missed") != std::string::npos) return true;
    }
    return false;
  }

 private:
  std::vector<Row> m_Rows;
};

std::string verdict(bool met) { return met ? "met" : "**missed**"; }

// `leastRatio`: the library's target as a share of the limit's speed.
Row loopRow(const std::string& label, const std::string& workload, const LoopTimes& times,
            double leastRatio, bool smoke) {
  const size_t bytes = payloadSize(workload);
  const auto timesOf = [&times](Side side) {
    const auto found = times.find(side);
    return found == times.end() ? std::vector<double>() : found->second;
  };
  const std::vector<double> limit = timesOf(Side::Limit);
  const std::vector<double> library = timesOf(Side::Library);
  const std::vector<double> grpc = timesOf(Side::Grpc);
  Row row;
  row.workload = label;
  row.frame = sizeText(bytes);
  row.limit = speedText(median(limit), bytes);
  row.library = speedText(median(library), bytes);
  row.grpc = grpc.empty() ? "not built" : speedText(median(grpc), bytes);
  const Range libraryRatio = rangeOf(speedRatios(limit, library));
  const Range libraryOverGrpc = rangeOf(speedRatios(grpc, library));
  row.libraryRatio = rangeText(libraryRatio);
  row.grpcRatio = rangeText(rangeOf(speedRatios(limit, grpc)));
  row.libraryOverGrpc = rangeText(libraryOverGrpc);
  if (!smoke) {
    row.target =
        format("≥ %.2f of the limit: ", leastRatio) + verdict(libraryRatio.median >= leastRatio);
    if (!grpc.empty()) row.target += "; faster than gRPC: " + verdict(libraryOverGrpc.median > 1.0);
  }
  return row;
}

// A loop with the session recorded (every frame queued for the recording's writer, and the run
// timed until the writer has written them all) against the same loop without: the recording's own
// cost, to a file in memory and to one on the disk, side by side.
Row recordingRow(const Endpoint& endpoint, const Settings& settings, const std::string& workload,
                 const char* title) {
  const size_t bytes = payloadSize(workload);
  LoopTimes times =
      measureLoop(endpoint, workload, settings,
                  {Side::Limit, Side::Library, Side::Recording, Side::RecordingOnDisk});
  const Range inMemory = rangeOf(speedRatios(times[Side::Library], times[Side::Recording]));
  const Range onDisk = rangeOf(speedRatios(times[Side::Library], times[Side::RecordingOnDisk]));
  Row row;
  row.workload = std::string(title) + ", recording on ÷ off (library column: recording to tmpfs)";
  row.frame = sizeText(bytes);
  row.limit = speedText(median(times[Side::Limit]), bytes);
  row.library = speedText(median(times[Side::Recording]), bytes);
  row.grpc = "—";
  row.libraryRatio = rangeText(rangeOf(speedRatios(times[Side::Limit], times[Side::Recording])));
  row.grpcRatio = "—";
  row.libraryOverGrpc = "on ÷ off: tmpfs " + rangeText(inMemory) + ", disk " + rangeText(onDisk);
  if (!settings.smoke) {
    row.target = "on ÷ off ≥ 0.90: tmpfs " + verdict(inMemory.median >= 0.90) + ", disk " +
                 verdict(onDisk.median >= 0.90);
  }
  return row;
}

// What the viewers of a live row saw (LiveFigures), printed in a table of their own.
struct LiveViewerRow {
  std::string workload;
  LiveFigures stalled, watched;
};

// A loop with the live view on against the same loop without: with no viewer, with one viewer
// subscribed to every channel that has stopped reading, and with one that reads everything it is
// sent at the default cap. Then the two clients with a viewer run on for a while, for the frames
// per second the watching viewer received and the memory of the one that stopped reading.
Row liveViewRow(const Endpoint& endpoint, const Settings& settings, const std::string& workload,
                const char* title, std::vector<LiveViewerRow>& viewerRows) {
  const size_t bytes = payloadSize(workload);
  LiveViewerRow viewers;
  viewers.workload = title;
  const auto figuresOf = [&](ClientProcesses& clients, Side side, LiveFigures& figures) {
    std::vector<double> numbers;
    if (!clients[side]->ask(
            "figures " + std::to_string(settings.smoke ? 0.2 : settings.liveFiguresSeconds),
            numbers) ||
        !LiveFigures::fromNumbers(numbers, figures))
      giveUp(std::string("the ") + sideName(side) + " client gave no figures");
  };
  LoopTimes times = measureLoop(endpoint, workload, settings,
                                {Side::Limit, Side::Library, Side::LiveView,
                                 Side::LiveViewStalledViewer, Side::LiveViewWatched},
                                [&](ClientProcesses& clients) {
                                  figuresOf(clients, Side::LiveViewStalledViewer, viewers.stalled);
                                  figuresOf(clients, Side::LiveViewWatched, viewers.watched);
                                });
  viewerRows.push_back(viewers);
  const std::vector<double>& off = times[Side::Library];
  const Range alone = rangeOf(speedRatios(off, times[Side::LiveView]));
  const Range stalled = rangeOf(speedRatios(off, times[Side::LiveViewStalledViewer]));
  const Range watched = rangeOf(speedRatios(off, times[Side::LiveViewWatched]));
  Row row;
  row.workload = std::string(title) + ", live view on ÷ off (library column: no viewer)";
  row.frame = sizeText(bytes);
  row.limit = speedText(median(times[Side::Limit]), bytes);
  row.library = speedText(median(times[Side::LiveView]), bytes);
  row.grpc = "—";
  row.libraryRatio = rangeText(rangeOf(speedRatios(times[Side::Limit], times[Side::LiveView])));
  row.grpcRatio = "—";
  row.libraryOverGrpc = "on ÷ off: no viewer " + rangeText(alone) + ", stopped reading " +
                        rangeText(stalled) + ", watching " + rangeText(watched);
  if (!settings.smoke) {
    row.target = "no viewer ≥ 0.97 " + verdict(alone.median >= 0.97) + ", stopped reading ≥ 0.95 " +
                 verdict(stalled.median >= 0.95) + ", watching ≥ 0.85 " +
                 verdict(watched.median >= 0.85);
  }
  return row;
}

std::string mebibytesText(double kibibytes) { return format("%.1f", kibibytes / 1024.0); }

void printLiveViewerTable(std::ostream& out, const std::vector<LiveViewerRow>& rows) {
  out << "| # | workload | watching viewer received, frames/s: each camera (slowest); slowest "
         "channel | loop meanwhile, frames/s | stopped viewer: client's resident memory, MiB, "
         "after "
         "its first run → after the timed runs → after the stretch | frames of the stretch | "
         "stopped viewer still served |\n";
  out << "|---|---|---|---|---|---|---|\n";
  int number = 1;
  for (const LiveViewerRow& row : rows) {
    const LiveFigures& watched = row.watched;
    const LiveFigures& stalled = row.stalled;
    const std::string camera = watched.cameraFramesPerSecond > 0
                                   ? format("%.1f", watched.cameraFramesPerSecond)
                                   : std::string("no camera");
    out << "| " << number++ << " | " << row.workload << " | " << camera << "; "
        << format("%.1f", watched.slowestFramesPerSecond) << " of "
        << format("%.0f", watched.channels) << " channels | "
        << format("%.0f", watched.loopFramesPerSecond) << " | "
        << mebibytesText(stalled.firstResidentKibibytes) << " → "
        << mebibytesText(stalled.beforeResidentKibibytes) << " → "
        << mebibytesText(stalled.lastResidentKibibytes) << " | "
        << format("%.0f", stalled.stretchFrames) << " | "
        << (stalled.viewerConnected > 0 ? "yes" : "**no**") << " |\n";
  }
}

Row firstFrameRow(const Endpoint& endpoint, const Settings& settings) {
  const std::string workload = "camera";
  const std::vector<Side> sides = availableSides();
  const int processes = settings.smoke ? 1 : settings.freshProcesses;
  std::map<Side, std::vector<double>> first, later;
  for (int run = 0; run < processes; ++run) {
    for (Side side : rotated(sides, static_cast<size_t>(run))) {
      const std::vector<double> values =
          runFreshClient("first", side, workload, endpoint, settings.smoke ? 1 : 5);
      if (values.size() != 2) giveUp("a fresh client printed no timing");
      first[side].push_back(values[0]);
      later[side].push_back(values[1]);
    }
  }
  const auto cell = [&](Side side) -> std::string {
    if (first[side].empty()) return "not built";
    return timeText(median(first[side])) + " (" +
           format("%.1f×", median(first[side]) / median(later[side])) + " its later frames)";
  };
  Row row;
  row.workload = "first camera frame of a fresh process";
  row.frame = sizeText(payloadSize(workload));
  row.limit = cell(Side::Limit);
  row.library = cell(Side::Library);
  row.grpc = cell(Side::Grpc);
  const Range libraryRatio = rangeOf(speedRatios(first[Side::Limit], first[Side::Library]));
  row.libraryRatio = rangeText(libraryRatio);
  row.grpcRatio = rangeText(rangeOf(speedRatios(first[Side::Limit], first[Side::Grpc])));
  row.libraryOverGrpc = rangeText(rangeOf(speedRatios(first[Side::Grpc], first[Side::Library])));
  if (!settings.smoke) {
    row.target =
        "≤ 1.2× the limit's first frame (ratio ≥ 0.83): " + verdict(libraryRatio.median >= 1 / 1.2);
  }
  return row;
}

Row memoryRow(const std::string& label, const std::string& workload, const Endpoint& endpoint,
              const Settings& settings, bool targeted) {
  const size_t bytes = payloadSize(workload);
  const int frames = settings.smoke ? 2 : settings.memoryFrames;
  std::map<Side, double> aboveBase;
  for (Side side : availableSides()) {
    const std::vector<double> values = runFreshClient("memory", side, workload, endpoint, frames);
    if (values.size() != 2) giveUp("a fresh client printed no memory figures");
    aboveBase[side] = (values[1] - values[0]) * 1024.0;  // both in KiB
  }
  const auto cell = [&](Side side) -> std::string {
    const auto found = aboveBase.find(side);
    if (found == aboveBase.end()) return "not built";
    return "+" + sizeText(static_cast<size_t>(std::max(0.0, found->second))) + " (" +
           format("%.1f frames", found->second / bytes) + ")";
  };
  Row row;
  row.workload = "peak memory above base: " + label;
  row.frame = sizeText(bytes);
  row.limit = cell(Side::Limit);
  row.library = cell(Side::Library);
  row.grpc = cell(Side::Grpc);
  row.libraryRatio = row.grpcRatio = row.libraryOverGrpc = "—";
  if (targeted && !settings.smoke) {
    row.target = "library ≤ 1.5 frames: " + verdict(aboveBase[Side::Library] <= 1.5 * bytes);
  }
  return row;
}

// ---- The paced rows ----------------------------------------------------------------------------

// The steps of one side, all of its runs together.
struct PacedSamples {
  std::vector<double> beyondRender, cpuSeconds, minorFaults, majorFaults, waits, preemptions;
};

// The nearest-rank percentile, `share` of 1.
double percentile(std::vector<double> values, double share) {
  if (values.empty()) return 0.0;
  std::sort(values.begin(), values.end());
  const size_t rank = static_cast<size_t>(std::ceil(share * static_cast<double>(values.size())));
  return values[std::min(values.size(), std::max<size_t>(rank, 1)) - 1];
}

double mean(const std::vector<double>& values) {
  double sum = 0;
  for (const double value : values) sum += value;
  return values.empty() ? 0.0 : sum / static_cast<double>(values.size());
}

void runPaced(ClientProcess& client, int steps, double renderSeconds, PacedSamples& samples) {
  std::vector<double> numbers;
  if (!client.request(steps, numbers) ||
      numbers.size() != static_cast<size_t>(steps) * StepCost::kNumbers)
    giveUp("a paced client failed");
  for (size_t i = 0; i < numbers.size(); i += StepCost::kNumbers) {
    samples.beyondRender.push_back(numbers[i] - renderSeconds);
    samples.cpuSeconds.push_back(numbers[i + 1]);
    samples.minorFaults.push_back(numbers[i + 2]);
    samples.majorFaults.push_back(numbers[i + 3]);
    samples.waits.push_back(numbers[i + 4]);
    samples.preemptions.push_back(numbers[i + 5]);
  }
}

std::unique_ptr<ClientProcess> startPacedClient(Side side, const std::string& workload,
                                                const Endpoint& endpoint, long renderMicroseconds) {
  std::unique_ptr<ClientProcess> client(new ClientProcess);
  if (!client->start(clientArguments("paced", side, workload, endpoint, renderMicroseconds)))
    giveUp(std::string("cannot start the paced ") + sideName(side) + " client");
  return client;
}

// What is compared with the library's loop as it is (recording off) at a real pace.
struct PacedVariant {
  Side side;
  const char* label;
};
const PacedVariant kPacedVariants[] = {
    {Side::Recording, "recording to tmpfs"},
    {Side::RecordingOnDisk, "recording to the disk"},
    {Side::LiveViewWatched, "live view on, one viewer subscribed to every channel"},
};

struct PacedRow {
  std::string workload, render, variant, p50, p50Ratio, p99, p99Ratio, cpu, faults, waits,
      preemptions, target;
};

std::string millisecondsText(double seconds) { return format("%.2f", seconds * 1e3); }

std::string offToOn(const std::string& off, const std::string& on) { return off + " → " + on; }

PacedRow pacedRow(const std::string& label, double renderSeconds, const PacedVariant& variant,
                  const PacedSamples& off, const PacedSamples& on, bool targeted) {
  PacedRow row;
  row.workload = label;
  row.render = format("%.0f ms", renderSeconds * 1e3);
  row.variant = variant.label;
  const double offP50 = percentile(off.beyondRender, 0.50);
  const double onP50 = percentile(on.beyondRender, 0.50);
  const double offP99 = percentile(off.beyondRender, 0.99);
  const double onP99 = percentile(on.beyondRender, 0.99);
  const double p50Ratio = offP50 > 0 ? onP50 / offP50 : 0.0;
  const double p99Ratio = offP99 > 0 ? onP99 / offP99 : 0.0;
  row.p50 = offToOn(millisecondsText(offP50), millisecondsText(onP50));
  row.p99 = offToOn(millisecondsText(offP99), millisecondsText(onP99));
  row.p50Ratio = format("%.2f", p50Ratio);
  row.p99Ratio = format("%.2f", p99Ratio);
  row.cpu =
      offToOn(millisecondsText(median(off.cpuSeconds)), millisecondsText(median(on.cpuSeconds)));
  row.faults = offToOn(format("%.1f", mean(off.minorFaults) + mean(off.majorFaults)),
                       format("%.1f", mean(on.minorFaults) + mean(on.majorFaults)));
  row.waits = offToOn(format("%.1f", mean(off.waits)), format("%.1f", mean(on.waits)));
  row.preemptions =
      offToOn(format("%.1f", mean(off.preemptions)), format("%.1f", mean(on.preemptions)));
  if (targeted) {
    row.target =
        "p50 ≤ 1.10: " + verdict(p50Ratio <= 1.10) + "; p99 ≤ 1.5: " + verdict(p99Ratio <= 1.5);
  }
  return row;
}

// The library's loop with the engine rendering each frame for `renderSeconds`, recording off
// against each variant on: each variant in pairs of runs with the same off client, the order
// within a pair alternating, so that the off runs it is held against are taken beside its own.
std::vector<PacedRow> pacedRows(const Endpoint& endpoint, const Settings& settings,
                                const std::string& label, const std::string& workload,
                                double renderSeconds, bool targeted) {
  const long renderMicroseconds = std::lround(renderSeconds * 1e6);
  const int pairs = settings.smoke ? 1 : settings.pacedPairs;
  const int steps = settings.smoke ? 2 : settings.pacedSteps;
  std::unique_ptr<ClientProcess> off =
      startPacedClient(Side::Library, workload, endpoint, renderMicroseconds);
  std::vector<PacedRow> rows;
  for (const PacedVariant& variant : kPacedVariants) {
    std::unique_ptr<ClientProcess> on =
        startPacedClient(variant.side, workload, endpoint, renderMicroseconds);
    PacedSamples offSamples, onSamples;
    for (int pair = 0; pair < pairs; ++pair) {
      if (pair % 2 == 0) runPaced(*off, steps, renderSeconds, offSamples);
      runPaced(*on, steps, renderSeconds, onSamples);
      if (pair % 2 == 1) runPaced(*off, steps, renderSeconds, offSamples);
    }
    rows.push_back(pacedRow(label, renderSeconds, variant, offSamples, onSamples,
                            targeted && !settings.smoke));
  }
  return rows;
}

void printPacedTable(std::ostream& out, const std::vector<PacedRow>& rows) {
  out << "| # | workload | render | on | beyond render p50, ms: off → on | on ÷ off | p99, ms: "
         "off → on | on ÷ off | client thread CPU per step, ms: off → on | page faults per "
         "step | blocking waits per step | preemptions per step | target |\n";
  out << "|---|---|---|---|---|---|---|---|---|---|---|---|---|\n";
  int number = 1;
  for (const PacedRow& row : rows) {
    out << "| " << number++ << " | " << row.workload << " | " << row.render << " | " << row.variant
        << " | " << row.p50 << " | " << row.p50Ratio << " | " << row.p99 << " | " << row.p99Ratio
        << " | " << row.cpu << " | " << row.faults << " | " << row.waits << " | " << row.preemptions
        << " | " << row.target << " |\n";
  }
}

// ---- CPU per recorded byte
// -----------------------------------------------------------------------

struct CpuRow {
  std::string workload, fileSystem, recorded, recordingCost, floorCost, ratio, target;
};

// At full speed: the client process's CPU time with the recording on less that with it off, per
// GB recorded, against a plain write() loop putting the same bytes into the same file system,
// all three in the same repetition, in a rotating order.
CpuRow cpuRow(const Endpoint& endpoint, const Settings& settings, const std::string& label,
              const std::string& workload, Side recordingSide, const char* fileSystem) {
  const size_t bytes = payloadSize(workload);
  // Some 256 MiB a repetition: CPU times of a tenth of a second and more, and not so much that the
  // disk's rows fill the page cache with what is still to be written back.
  const int frames =
      settings.smoke ? 1 : static_cast<int>(std::max<size_t>(2, (size_t{256} << 20) / bytes));
  // Off, on, and the write loop into where the recording goes.
  ClientProcess clients[3];
  const std::vector<std::string> arguments[3] = {
      clientArguments("cpu", Side::Library, workload, endpoint, 0),
      clientArguments("cpu", recordingSide, workload, endpoint, 0),
      clientArguments("floor", recordingSide, workload, endpoint, 0)};
  for (int i = 0; i < 3; ++i) {
    if (!clients[i].start(arguments[i])) giveUp("cannot start a client of the CPU row");
  }
  std::vector<double> seconds[3];
  const int repetitions = settings.smoke ? 1 : settings.repetitions;
  for (int repetition = 0; repetition < repetitions; ++repetition) {
    for (int i = 0; i < 3; ++i) {
      const int client = (i + repetition) % 3;
      std::vector<double> numbers;
      if (!clients[client].request(frames, numbers) || numbers.size() != 1)
        giveUp("a client of the CPU row failed");
      seconds[client].push_back(numbers[0]);
    }
  }
  const double gigabytes = static_cast<double>(bytes) * frames / 1e9;
  std::vector<double> recording, floor, ratios;
  for (int i = 0; i < repetitions; ++i) {
    const double added = seconds[1][i] - seconds[0][i];
    recording.push_back(added / gigabytes);
    floor.push_back(seconds[2][i] / gigabytes);
    if (seconds[2][i] > 0) ratios.push_back(added / seconds[2][i]);
  }
  CpuRow row;
  row.workload = label;
  row.fileSystem = fileSystem;
  row.recorded = sizeText(bytes * static_cast<size_t>(frames));
  row.recordingCost = format("%.3f s", median(recording));
  row.floorCost = format("%.3f s", median(floor));
  const Range ratio = rangeOf(ratios);
  row.ratio = format("%.2f", ratio.median) + " (" + format("%.2f", ratio.low) + "–" +
              format("%.2f", ratio.high) + ")";
  if (!settings.smoke) row.target = "≤ 1.15 of the write loop: " + verdict(ratio.median <= 1.15);
  return row;
}

void printCpuTable(std::ostream& out, const std::vector<CpuRow>& rows) {
  out << "| # | workload | file system | recorded per repetition | recording's CPU per GB (on "
         "less off) | write loop's CPU per GB | recording ÷ write loop | target |\n";
  out << "|---|---|---|---|---|---|---|---|\n";
  int number = 1;
  for (const CpuRow& row : rows) {
    out << "| " << number++ << " | " << row.workload << " | " << row.fileSystem << " | "
        << row.recorded << " | " << row.recordingCost << " | " << row.floorCost << " | "
        << row.ratio << " | " << row.target << " |\n";
  }
}

std::string machineDescription() {
  std::ifstream cpuinfo("/proc/cpuinfo");
  std::string line, model = "unknown processor";
  while (std::getline(cpuinfo, line)) {
    if (line.rfind("model name", 0) == 0) {
      model = line.substr(line.find(':') + 2);
      break;
    }
  }
  return model + ", " + std::to_string(sysconf(_SC_NPROCESSORS_ONLN)) + " online CPUs";
}

// The one-minute load average: other work on the machine shows in every time of the table.
std::string loadAverage() {
  std::ifstream loadavg("/proc/loadavg");
  std::string oneMinute;
  loadavg >> oneMinute;
  return oneMinute.empty() ? "unknown" : oneMinute;
}

std::string today() {
  char text[32];
  const std::time_t now = std::time(nullptr);
  // Nothing (0) when the text does not fit, which a year of more than four digits would do.
  return std::string(text,
                     std::strftime(text, sizeof text, "%Y-%m-%d %H:%M UTC", std::gmtime(&now)));
}

int runDriver(const Settings& settings) {
  const std::string loadBefore = loadAverage();
  Endpoint endpoint;
  EngineProcess engine;
  if (!engine.start(endpoint.tcpPort, endpoint.grpcPort)) return 1;

  struct LoopWorkload {
    std::string label, workload;
    double leastRatio;  // of the limit's speed
  };
  std::vector<LoopWorkload> loops = {
      {"small frames (GPS, telemetry, 3 objects)", "small", 0.95},
      {"one camera, 1920×1080 RGBA", "camera", 0.95},
      {"mix: 2 cameras, 1 MiB lidar, GPS, telemetry, objects", "mix", 0.95},
  };
  const size_t kibibyte = 1024, mebibyte = kibibyte * 1024;
  for (size_t bytes :
       {kibibyte, 4 * kibibyte, 16 * kibibyte, 64 * kibibyte, 256 * kibibyte, mebibyte,
        4 * mebibyte, 8 * mebibyte, 16 * mebibyte, 32 * mebibyte, 64 * mebibyte}) {
    // Frames of some kilobytes pay the fixed costs of a frame most.
    loops.push_back(
        {"sweep: one camera output", sweepWorkload(bytes), bytes <= 16 * kibibyte ? 0.95 : 0.90});
  }

  Table table;
  std::vector<LiveViewerRow> liveViewerTable;
  for (const LoopWorkload& loop : loops) {
    if (!settings.wants(loop.workload)) continue;
    std::cerr << "measuring " << loop.workload << std::endl;
    const LoopTimes times = measureLoop(endpoint, loop.workload, settings);
    table.add(loopRow(loop.label, loop.workload, times, loop.leastRatio, settings.smoke));
  }
  if (settings.wants("recording")) {
    std::cerr << "measuring the camera loop recording" << std::endl;
    table.add(recordingRow(endpoint, settings, "camera", "one camera loop"));
    table.add(recordingRow(endpoint, settings, "mix", "the mix"));
  }
  if (settings.wants("live")) {
    std::cerr << "measuring the loops with the live view on" << std::endl;
    table.add(liveViewRow(endpoint, settings, "camera", "one camera loop", liveViewerTable));
    table.add(liveViewRow(endpoint, settings, "mix", "the mix", liveViewerTable));
    table.add(liveViewRow(endpoint, settings, "small", "small frames", liveViewerTable));
  }
  if (settings.wants("first")) {
    std::cerr << "measuring the first frame of fresh processes" << std::endl;
    table.add(firstFrameRow(endpoint, settings));
  }
  if (settings.wants("memory")) {
    std::cerr << "measuring peak memory in fresh processes" << std::endl;
    table.add(memoryRow("small frames", "small", endpoint, settings, false));
    table.add(memoryRow("one camera", "camera", endpoint, settings, true));
    table.add(memoryRow("mix", "mix", endpoint, settings, false));
  }
  // At an engine's real pace: 30 and 60 frames a second (a smoke run only the first); the targets
  // hold at 30.
  std::vector<PacedRow> pacedTable;
  if (settings.wants("paced")) {
    std::vector<double> renderTimes = {0.033, 0.016};
    if (settings.smoke) renderTimes.resize(1);
    for (const double renderSeconds : renderTimes) {
      for (const LoopWorkload& loop : {loops[1], loops[2]}) {
        std::cerr << "measuring " << loop.workload << " at a render time of " << renderSeconds * 1e3
                  << " ms" << std::endl;
        for (PacedRow& row : pacedRows(endpoint, settings, loop.label, loop.workload, renderSeconds,
                                       renderSeconds > 0.03))
          pacedTable.push_back(std::move(row));
      }
    }
  }
  std::vector<CpuRow> cpuTable;
  if (settings.wants("cpu")) {
    for (const LoopWorkload& loop : {loops[1], loops[2]}) {
      std::cerr << "measuring the CPU of recording " << loop.workload << std::endl;
      cpuTable.push_back(
          cpuRow(endpoint, settings, loop.label, loop.workload, Side::Recording, "tmpfs"));
      cpuTable.push_back(
          cpuRow(endpoint, settings, loop.label, loop.workload, Side::RecordingOnDisk, "the disk"));
    }
  }

  std::cout << "Frame loop, " << today() << ", " << machineDescription() << ", load average "
            << loadBefore << " before and " << loadAverage() << " after; "
            << (settings.smoke ? "smoke run (one brief pass, timings not meaningful)"
                               : std::to_string(settings.repetitions) + " repetitions per row")
            << "\n\n";
  if (!table.empty()) {
    table.print(std::cout);
    std::cout << "\nEach side's time per frame is its median over the repetitions. Ratios are "
                 "speeds (the other side's time over this side's), the median of the ratios taken "
                 "within each repetition, with their range in brackets. Memory is the peak "
                 "resident size (VmHWM) of a fresh client process after "
              << (settings.smoke ? 2 : settings.memoryFrames)
              << " frames, less its peak before the first frame.\n";
  }
  if (!liveViewerTable.empty()) {
    std::cout << "\nThe live rows' viewers, after their timed runs: the clients with a viewer run "
                 "on for "
              << (settings.smoke ? 0.2 : settings.liveFiguresSeconds) << " s.\n\n";
    printLiveViewerTable(std::cout, liveViewerTable);
    std::cout << "\nThe watching viewer (subscribed to every channel, at the live view's default "
                 "cap of 30 a second) counts the messages of each channel it received in that "
                 "time, one a frame (/tf left out: it carries several transforms a frame). The "
                 "client with the viewer that stopped reading (kept by the live view for the whole "
                 "run) gives its resident memory (VmRSS) after its first run, after the timed runs "
                 "and after the stretch, and the frames of the stretch.\n";
  }
  if (!pacedTable.empty()) {
    std::cout << "\nAt a real pace: the engine answers each next-frame request after its render "
                 "time. Pairs of runs, off and on, the order alternating; pairs: "
              << (settings.smoke ? 1 : settings.pacedPairs)
              << ", steps a run: " << (settings.smoke ? 2 : settings.pacedSteps) << ".\n\n";
    printPacedTable(std::cout, pacedTable);
    std::cout << "\nA step runs from the next-frame request sent to the last callback returned; "
                 "\"beyond render\" is its latency less the render time: what the step costs the "
                 "client. Percentiles are over every step of a side's runs; the ratios are on ÷ "
                 "off of those (targets at 30 Hz: p50 within 1.10, p99 within 1.5). CPU, page "
                 "faults, blocking waits (voluntary context switches) and preemptions "
                 "(involuntary ones) are the client thread's own per step (median CPU, mean "
                 "counts); CPU and faults are little distorted by other load on the machine. "
                 "The two steps after each recording starts are left out.\n";
  }
  if (!cpuTable.empty()) {
    std::cout << "\nCPU per recorded byte, at full speed:\n\n";
    printCpuTable(std::cout, cpuTable);
    std::cout << "\nThe client process's CPU time (its recording's writer included, CRCs "
                 "included) with recording on less the same frames with it off, per GB recorded, "
                 "against a plain write() loop of the same bytes into the same file system (one "
                 "copy into the page cache); each ratio taken within a repetition, the median "
                 "with the range in brackets.\n";
  }
  std::cout.flush();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && std::strcmp(argv[1], "--engine") == 0) return runEngineProcess();
  if (argc >= 2 && std::strcmp(argv[1], "--child") == 0) return runChild(argc, argv);
  Settings settings;
  for (int i = 1; i < argc; ++i) {
    const std::string option = argv[i];
    if (option == "--smoke") {
      settings.smoke = true;
    } else if (option == "--repetitions" && i + 1 < argc) {
      settings.repetitions = std::max(1, static_cast<int>(std::strtol(argv[++i], nullptr, 10)));
    } else if (option == "--only" && i + 1 < argc && argv[i + 1][0] != '-') {
      // Every word up to the next option.
      while (i + 1 < argc && argv[i + 1][0] != '-') settings.only.push_back(argv[++i]);
    } else if (option == "--milliseconds" && i + 1 < argc) {
      settings.repetitionSeconds =
          std::max(1, static_cast<int>(std::strtol(argv[++i], nullptr, 10))) / 1000.0;
    } else if (option == "--pairs" && i + 1 < argc) {
      settings.pacedPairs = std::max(1, static_cast<int>(std::strtol(argv[++i], nullptr, 10)));
    } else if (option == "--steps" && i + 1 < argc) {
      settings.pacedSteps = std::max(1, static_cast<int>(std::strtol(argv[++i], nullptr, 10)));
    } else {
      std::cerr << "usage: vantrel_bench [--smoke] [--repetitions N] [--milliseconds M] "
                   "[--pairs N] [--steps N] [--only ROW...]\n"
                   "  ROW: small, camera, mix, sweep:BYTES, recording, live, first, memory, paced, "
                   "cpu (one or more)"
                << std::endl;
      return 2;
    }
  }
  return runDriver(settings);
}

// The clients measured against one bench engine, each in lockstep: send the next-frame request,
// take in the whole answer, touch every payload page, repeat.
#ifndef VANTREL_BENCH_CLIENTS_H
#define VANTREL_BENCH_CLIENTS_H

#include <memory>
#include <string>
#include <vector>

namespace Vantrel {
namespace Bench {

// Recording: the library's client with the session recorded to memory (/dev/shm, or else the
// working directory); RecordingOnDisk: to a file on the working directory's disk. Measured only in
// the recording rows. LiveView: the library's client with the live view on and no viewer;
// LiveViewStalledViewer: with one viewer subscribed to every channel that has stopped reading;
// LiveViewWatched: with one viewer subscribed to every channel that reads all it gets (the live
// view's default cap). Measured only in the live view rows and the paced table.
enum class Side {
  Limit,
  Library,
  Grpc,
  Recording,
  RecordingOnDisk,
  LiveView,
  LiveViewStalledViewer,
  LiveViewWatched
};
const char* sideName(Side side);

struct Endpoint {
  int tcpPort = 0;
  int grpcPort = 0;  // 0 when the bench was built without gRPC
};

// What a client with the live view on reports beside its timings (FrameClient::liveFigures): over a
// stretch of frames run after its timed runs, the loop's frames per second and what its viewer
// received, in frames per second of a channel (a channel's messages, /tf left out: it carries
// several transforms a frame); and the process's resident memory after its first run, before the
// stretch and after it, with the frames of the stretch.
struct LiveFigures {
  double loopFramesPerSecond = 0;
  double cameraFramesPerSecond = 0;    // the slowest camera channel's; 0 without a camera
  double slowestFramesPerSecond = 0;   // the slowest channel's
  double channels = 0;                 // that the viewer received anything on
  double firstResidentKibibytes = 0;   // VmRSS after the first run
  double beforeResidentKibibytes = 0;  // before the stretch
  double lastResidentKibibytes = 0;    // after it
  double stretchFrames = 0;
  double viewerConnected = 0;  // 1 while the live view still serves the viewer, 0 once it closed it

  // As one line of numbers between the client's process and the bench, and back.
  std::vector<double> numbers() const;
  static bool fromNumbers(const std::vector<double>& numbers, LiveFigures& figures);
};

class FrameClient {
 public:
  virtual ~FrameClient() = default;
  // Runs `count` lockstep frames; false, with a line on standard error, on any failure. A recording
  // client's run ends when the writer has written them all.
  virtual bool runFrames(int count) = 0;
  // One lockstep frame as a caller steps: from the next-frame request sent to the last callback
  // returned, nothing that a run does at its end (a recording client does not wait for its writer).
  virtual bool step() { return runFrames(1); }
  // Before each timed run, untimed: a recording client starts a fresh file, so that the files do
  // not fill the memory they are written to.
  virtual bool prepareRun() { return true; }
  // After a timed run, untimed: a recording client stops (closing and syncing its file) and
  // removes the file, so that nothing of it is left to be written during a later run.
  virtual bool endRun() { return true; }
  // Runs frames for `seconds` and reports the live view's figures; false for a client without a
  // viewer or on a failure.
  virtual bool liveFigures(double seconds, LiveFigures& figures) {
    static_cast<void>(seconds);
    static_cast<void>(figures);
    return false;
  }
};

// Connects a client of `side` for `workload`, ready for its first frame; null (with a line on
// standard error) if it cannot. With a render time, the engine answers each of its next-frame
// requests that many microseconds after it arrived (not on the gRPC peer's stream, which has none).
std::unique_ptr<FrameClient> connectClient(Side side, const Endpoint& endpoint,
                                           const std::string& workload,
                                           long renderMicroseconds = 0);
bool sideAvailable(Side side);

// Where a client of a recording side records, under a name of this process: in memory (/dev/shm,
// or else the working directory) for Side::Recording, on the working directory's disk for
// Side::RecordingOnDisk.
std::string recordingPath(Side side);

}  // namespace Bench
}  // namespace Vantrel

#endif

// The bench engine: answers every next-frame request with a frame encoded once in advance, so that
// a round trip costs the engine one send and the clients are what is measured.
//
// It stands in for a remote engine, whose processor is not the client's. On this machine it shares
// the client's cores, so by default it sends each frame from a memory file with sendfile(): the
// kernel hands the file's pages to the socket without copying them, and the engine's sends take
// little of the processor that the client (and a recording's writer) would otherwise share with a
// copy of every frame. "--engine-sends copy" sends from the frame's bytes with send(), a copy into
// the socket per frame, as before; the bench's rows can be compared under both.
#ifndef VANTREL_BENCH_ENGINE_H
#define VANTREL_BENCH_ENGINE_H

#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace Vantrel {
namespace Bench {

// How the engine's connections send their frames.
enum class EngineSends { Copy, Sendfile };

// "copy" or "sendfile".
const char* engineSendsName(EngineSends sends);
// False for a name that is neither.
bool engineSendsByName(const std::string& name, EngineSends& sends);

// One encoded answer: the whole wire frame (8-byte length, then the encoded message), and the same
// bytes in a memory file (-1 where none could be made: sent by copy then).
struct EncodedFrame {
  std::string bytes;
  int memoryFile = -1;
};

// The encoded answers, each built on first use and kept for the life of the process.
class WorkloadCache {
 public:
  // The frame for `name`; null if unknown. It stays valid and unchanged for the life of the cache.
  const EncodedFrame* frame(const std::string& name);

 private:
  std::mutex m_Mutex;
  std::map<std::string, std::unique_ptr<const EncodedFrame>> m_Frames;
};

// Runs the engine process: a TCP listener (and the gRPC peer's server when built with it) on
// ephemeral loopback ports, announced as "ready <tcp port> <grpc port>" on standard output. It
// serves until its standard input reaches its end, that is until the process that started it
// closes the pipe or dies. Returns the process's exit code.
int runEngineProcess(EngineSends sends);

}  // namespace Bench
}  // namespace Vantrel

#endif

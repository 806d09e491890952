// The demo run with the live view on, for scripts/live-check.sh: frames paced to the simulation
// time, the session recorded, and every camera image that the client's callback received written
// as DIR/<simulation time in ns>.rgba, so that what viewers got can be held against it byte for
// byte. Prints the demo's lines, the live view's address among them ("watch live: ws://...").
// Usage: live_check_client "HOST PORT" FRAMES DIR RECORDING
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>

#include "DemoClient.h"

namespace {

struct Images {
  std::string dir;
  unsigned int last = 0;
};

void writeImage(const Vantrel::Demo::DemoRun& run, void* context) {
  auto& images = *static_cast<Images*>(context);
  const Vantrel::Demo::FrameRecord& frame = run.frames.back();
  if (run.camera.pixels.empty() || run.camera.frame != frame.frame || frame.frame == images.last)
    return;
  images.last = frame.frame;
  // The viewers' stamp: the envelope's time in seconds (a float), in nanoseconds.
  const long long stamp = std::llround(static_cast<double>(frame.time) * 1e9);
  std::ofstream(images.dir + "/" + std::to_string(stamp) + ".rgba", std::ios::binary)
      << run.camera.pixels;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::cerr << "usage: live_check_client \"HOST PORT\" FRAMES DIR RECORDING\n";
    return 2;
  }
  Vantrel::Demo::DemoOptions options;
  options.connection = argv[1];
  options.frames = static_cast<unsigned int>(std::strtoul(argv[2], nullptr, 10));
  options.recordPath = argv[4];
  options.livePort = 0;
  options.realTime = true;
  options.out = &std::cout;
  Vantrel::Demo::DemoClient client(options);
  Images images{argv[3]};
  client.onFrame(writeImage, &images);
  return client.run() == 0 ? 0 : 1;
}

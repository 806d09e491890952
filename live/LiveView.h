// A running session, watched live in a robotics viewer (Foxglove, Lichtblick): the live view taps
// the proxy's frames, translates each envelope into the viewers' messages (the same translation
// as `vantrel-recording view`) and serves them over the Foxglove WebSocket protocol.
//
//   Vantrel::SDK::VantrelSim sim;
//   ... connect ...
//   Vantrel::LiveView live(sim);          // ws://127.0.0.1:8765, written as a notice
//   ... the frame loop ...
//
// Channels: every sensor as `vantrel-recording view` writes it (advertised when its first output
// arrives), /tf, /world/cars, and the raw envelopes (/vantrel/engine_to_client and
// /vantrel/client_to_engine, as a recording holds them). Messages are stamped with the simulation
// time, and viewers are sent time messages with it.
//
// Cost: the tap runs in the frame loop, on the client's thread; nothing is converted or copied for
// a channel that nobody subscribed to, or while the rate cap holds it back; camera and lidar bytes
// go to the viewers by reference (the live view holds the envelope until they are sent). The
// server's thread exists only while the live view is on.
#ifndef VANTREL_LIVE_VIEW_H
#define VANTREL_LIVE_VIEW_H

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "VantrelSim.h"

namespace Vantrel {

struct LiveViewOptions {
  /// The address to listen on; another than the loopback only when named.
  std::string address = "127.0.0.1";
  /// The port; 0 picks a free one (see LiveView::port()).
  uint16_t port = 8765;
  /// At most this many messages a second on each channel; 0 passes every frame.
  double maxMessagesPerSecond = 30;
  /// Viewers at once.
  std::size_t maxViewers = 8;
  /// How long one send to a viewer may take before the viewer is closed: how long a viewer that
  /// stopped reading is kept (holding at most one frame per channel it subscribed to).
  std::chrono::milliseconds viewerSendTimeout{5000};
};

class LiveView {
 public:
  /// Starts serving `sim`'s frames (the tap is added at once, so sensors that appear from now on
  /// are advertised). Check result(): on failure nothing is served and the proxy is untouched.
  /// `sim` must outlive the live view.
  explicit LiveView(SDK::VantrelSim& sim, const LiveViewOptions& options = LiveViewOptions());
  /// Stops (see stop()).
  ~LiveView();
  LiveView(const LiveView&) = delete;
  LiveView& operator=(const LiveView&) = delete;

  /// 0 while serving or after stop(); VANTREL_ERR_BAD_PARAMS for an address that is not an IP
  /// address; VANTREL_ERR_CONNECTION_FAILED when the address and port could not be listened on.
  /// Either failure is also written as a diagnostic (tag "live-view").
  int result() const { return m_Result; }
  /// True from a successful construction until stop().
  bool serving() const;
  /// The port listened on; 0 when not serving.
  uint16_t port() const;
  /// What a viewer opens: ws://ADDRESS:PORT.
  std::string url() const;
  /// Removes the tap, sends viewers a status that the session ended and closes them (waiting at
  /// most a second for them), and ends the server's thread. Idempotent. Not from inside a tap.
  void stop();

 private:
  class Tap;
  SDK::VantrelSim& m_Sim;
  std::unique_ptr<Tap> m_Tap;
  int m_Result = 0;
};

}  // namespace Vantrel

#endif

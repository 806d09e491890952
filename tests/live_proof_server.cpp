// A live server with known content, for the check with the protocol's independent client
// (scripts/live-check.sh): channel /proof/clock carries a google.protobuf.Timestamp whose seconds
// count the messages, stamped with that many seconds, with a time message before each; channel
// /proof/later is advertised once a viewer has subscribed to the clock. Prints the address to open
// and runs until its standard input ends (30 s at most).
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/timestamp.pb.h>

#include <atomic>
#include <chrono>
#include <iostream>
#include <memory>
#include <thread>

#include "LiveServer.h"

using namespace Vantrel::Live;

int main() {
  LiveServerOptions options;
  options.port = 0;
  options.maxMessagesPerSecond = 0;
  LiveServer server(options);
  if (server.start() != StartResult::Started) return 1;
  google::protobuf::FileDescriptorSet set;
  google::protobuf::Timestamp::descriptor()->file()->CopyTo(set.add_file());
  const ChannelInfo clock{"/proof/clock", "google.protobuf.Timestamp", set.SerializeAsString()};
  const uint32_t channel = server.advertise(clock);
  std::cout << "listening on " << server.url() << std::endl;

  std::atomic<bool> inputEnded{false};
  std::thread input([&] {
    std::string line;
    while (std::getline(std::cin, line)) {
    }
    inputEnded = true;
  });
  bool laterAdvertised = false;
  int64_t count = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!inputEnded && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ++count;
    const uint64_t stamp = static_cast<uint64_t>(count) * 1'000'000'000;
    server.time(stamp);
    if (!server.wanted(channel)) continue;
    if (!laterAdvertised) {
      server.advertise({"/proof/later", "google.protobuf.Timestamp", set.SerializeAsString()});
      laterAdvertised = true;
    }
    google::protobuf::Timestamp message;
    message.set_seconds(count);
    auto bytes = std::make_shared<const std::string>(message.SerializeAsString());
    server.publish(channel, stamp, {{bytes->data(), bytes->size()}}, bytes);
  }
  input.detach();
  return 0;
}

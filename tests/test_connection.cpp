// Connecting, announcing versions, sending frames and disconnecting, against the test engine.
#include <gtest/gtest.h>

#include "Capture.h"
#include "TestEngine.h"
#include "VantrelSim.h"
#include "Versions.h"

using namespace Vantrel::SDK;
using namespace Vantrel::Testing;
using namespace Vantrel::TestSupport;
using namespace std::chrono_literals;

namespace {

TEST(Connection, VersionCommandIsSentAndAcknowledged) {
  TestEngine engine;
  // The engine answers the first frame it receives with acknowledgement 0, so the version command
  // gets its answer.
  engine.awaitFrames(1).send(acknowledgement(0));
  VantrelSim sim;
  ASSERT_EQ(sim.connectToEngine(engine.connectionString()), VANTREL_ERR_OK);
  int result = -1;
  const Diagnostics diagnostics =
      diagnosticsOf([&] { result = sim.setVersionCommand(versions("1.3.51", "oem 7")); });
  EXPECT_EQ(result, VANTREL_ERR_OK);
  // One notice for each version string, compared verbatim, doubled space included.
  EXPECT_EQ(diagnostics, (Diagnostics{{kNotice, "version", "sending the version  1.3.51"},
                                      {kNotice, "version", "sending the version  oem 7"}}));
  // The version command must be the first frame the engine receives.
  ASSERT_TRUE(engine.waitForFrames(1, 2s));
  const ClientFrame sent = engine.frames()[0];
  ASSERT_TRUE(sent.decoded);
  EXPECT_EQ(sent.message.command().versioncommand().sdkversion(), "1.3.51");
  EXPECT_EQ(sent.message.command().versioncommand().oemversion(), "oem 7");
  // The raw bytes must be the frame header for the payload's length followed by the payload.
  EXPECT_EQ(sent.raw, frameHeader(sent.payload.size()) + sent.payload);
}

}  // namespace

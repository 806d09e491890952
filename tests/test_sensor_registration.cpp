// Registering Sensor<T> objects: the registration commands on the wire, the acknowledgement, and
// which object receives a sensor's output afterwards.
#include <google/protobuf/descriptor.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "Capture.h"
#include "SensorSession.h"
#include "TestEngine.h"
#include "VantrelSim.h"

using namespace Vantrel::SDK;
using namespace Vantrel::Testing;
using namespace Vantrel::TestSupport;
using namespace std::chrono_literals;

namespace {

// Exactly the twelve output kinds can be registered, each in its one form; a wrong type is refused
// by registerSensor's static_assert on these traits at compile time.
template <typename T>
constexpr bool registeredByCar =
    detail::SensorKind<T>::isCarSensor && !detail::SensorKind<T>::isGlobalSensor;
// The eleven car kinds asserted here are registered with a car id and a sensor id, as
// registerSensor(3, 5, gps) below. Each must be a car sensor and must not also be a global one.
static_assert(registeredByCar<RGBCameraOutput> && registeredByCar<ROIOutput> &&
              registeredByCar<GPSOutput> && registeredByCar<LidarOutput> &&
              registeredByCar<E2COutput> && registeredByCar<LaneDetectorOutput> &&
              registeredByCar<SemanticInstanceLabelingOutput> &&
              registeredByCar<SemanticClassLabelingOutput> &&
              registeredByCar<CarTelemetriesOutput> && registeredByCar<DepthCameraOutput> &&
              registeredByCar<RadarOutput>);
// The dynamic object ground truth is the one global kind. It is registered with a sensor id alone,
// as registerSensor(5, dogt) below.
static_assert(detail::SensorKind<DynamicObjectGroundTruthOutput>::isGlobalSensor &&
              !detail::SensorKind<DynamicObjectGroundTruthOutput>::isCarSensor);
// The wake-up output is neither, so registerSensor refuses it at compile time.
static_assert(!detail::SensorKind<WakeupOutput>::isCarSensor &&
              !detail::SensorKind<WakeupOutput>::isGlobalSensor);
// The SensorOutput envelope that carries every kind is neither as well, so it cannot stand in for
// a kind.
static_assert(!detail::SensorKind<SensorOutput>::isCarSensor &&
              !detail::SensorKind<SensorOutput>::isGlobalSensor);

// Every member of the schema's oneofs that name a sensor kind has its row in the kinds table, with
// the member's own type, case and query report, so that a kind added to the schema without a row
// fails here. Only the wake-up output has no kind: it carries nothing for the client.
struct KindFound {
  // Full protobuf name of the kind's message type; kindOf matches rows on it.
  std::string output;
  // Field number of the kind's member in SensorOutput's SensorType oneof.
  int outputCase;
  // Field number of the kind's member in the QueryType oneof of its scope's query report.
  int reportCase;
  // Chooses the scope: GlobalSensorQueryReport when true, SensorQueryReport when false.
  bool global;
};

// Collects one row per kind, in the order detail::SensorKinds::forEach visits them. Every value
// comes from the kind's own static members, not from hand-written copies.
std::vector<KindFound> kindsOfTheTable() {
  std::vector<KindFound> kinds;
  detail::SensorKinds::forEach([&](auto kind) {
    using Kind = decltype(kind);
    // forEach passes a value only for its type: decltype(kind) names the kind, and its static
    // members fill the row.
    kinds.push_back({Kind::Type::descriptor()->full_name(), static_cast<int>(Kind::outputCase),
                     static_cast<int>(Kind::reportCase), Kind::isGlobalSensor});
    // A kind whose name string differs from its message's short name fails here without stopping
    // the collection, so callers still get every row.
    EXPECT_STREQ(Kind::Type::descriptor()->name().c_str(), Kind::name);
  });
  return kinds;
}

// Linear search that returns the first row with this full name, or nullptr when no row has it. The
// pointer stays valid only while `kinds` is alive and unchanged.
const KindFound* kindOf(const std::vector<KindFound>& kinds, const std::string& output) {
  for (const KindFound& kind : kinds) {
    if (kind.output == output) return &kind;
  }
  return nullptr;
}

TEST(SensorKinds, EverySensorOutputMemberHasItsRow) {
  const std::vector<KindFound> kinds = kindsOfTheTable();
  // FindOneofByName returns null when the schema has no oneof of that name, hence the ASSERT
  // before the loop.
  const google::protobuf::OneofDescriptor* members =
      SensorOutput::descriptor()->FindOneofByName("SensorType");
  ASSERT_NE(nullptr, members);
  size_t rows = 0;
  for (int i = 0; i < members->field_count(); ++i) {
    const google::protobuf::FieldDescriptor* member = members->field(i);
    const std::string output = member->message_type()->full_name();
    // The wake-up member is skipped because it has no row.
    if (output == WakeupOutput::descriptor()->full_name()) continue;
    const KindFound* kind = kindOf(kinds, output);
    // ASSERT ends the test at the first member without a row and names that member.
    ASSERT_NE(nullptr, kind) << member->name() << " has no row";
    // The row must carry the member's own field number, not merely its type.
    EXPECT_EQ(member->number(), kind->outputCase) << output;
    ++rows;
  }
  // rows counts the matched members. A row for a type that no member carries makes kinds.size()
  // exceed rows, for example 13 rows against 12 matched members.
  EXPECT_EQ(kinds.size(), rows) << "a row whose output no SensorOutput member carries";
}

TEST(SensorKinds, EveryQueryReportMemberNamesOneKindOfItsScope) {
  const std::vector<KindFound> kinds = kindsOfTheTable();
  struct Scope {
    const google::protobuf::Descriptor* report;
    bool global;
  };
  // Car kinds are checked against SensorQueryReport and global kinds against
  // GlobalSensorQueryReport.
  for (const Scope& scope : {Scope{SensorQueryReport::descriptor(), false},
                             Scope{GlobalSensorQueryReport::descriptor(), true}}) {
    const google::protobuf::OneofDescriptor* members = scope.report->FindOneofByName("QueryType");
    ASSERT_NE(nullptr, members) << scope.report->name();
    size_t kindsOfScope = 0;
    for (const KindFound& kind : kinds) kindsOfScope += kind.global == scope.global ? 1 : 0;
    // The oneof must have as many members as the scope has rows, so neither side holds an extra.
    EXPECT_EQ(static_cast<size_t>(members->field_count()), kindsOfScope) << scope.report->name();
    for (int i = 0; i < members->field_count(); ++i) {
      const int number = members->field(i)->number();
      // Counts the rows of this scope that claim this member's field number. 0 means no kind
      // answers the member, and 2 means two kinds share it. Together with the count check above,
      // this makes members and rows correspond one to one.
      int named = 0;
      for (const KindFound& kind : kinds) {
        named += kind.global == scope.global && kind.reportCase == number ? 1 : 0;
      }
      EXPECT_EQ(1, named) << scope.report->name() << "." << members->field(i)->name();
    }
  }
}

// One case of the byte test: a label for SCOPED_TRACE, the registration call to make and the exact
// bytes it must send.
struct RegistrationBytes {
  const char* name;
  // Receives both recorders so each lambda can pass the one its kind needs; returns
  // registerSensor's result.
  std::function<int(VantrelSim&, Recorder<GPSOutput>&, Recorder<DynamicObjectGroundTruthOutput>&)>
      registration;
  const char* payload;  // the encoded ClientToEngineMessage
};

TEST(SensorRegistration, SendsTheRegistrationCommand) {
  const RegistrationBytes cases[] = {
      {"car 3, sensor 5", [](auto& sim, auto& gps, auto&) { return sim.registerSensor(3, 5, gps); },
       "5a 06 62 04 10 05 52 00"},
      {"car 0, sensor 5: the car id is not sent",
       [](auto& sim, auto& gps, auto&) { return sim.registerSensor(0, 5, gps); },
       "5a 06 62 04 10 05 52 00"},
      {"sensor 0: no id field at all",
       [](auto& sim, auto& gps, auto&) { return sim.registerSensor(3, 0, gps); },
       "5a 04 62 02 52 00"},
      {"global sensor 5", [](auto& sim, auto&, auto& dogt) { return sim.registerSensor(5, dogt); },
       "5a 06 7a 04 08 05 52 00"},
      {"global sensor 0", [](auto& sim, auto&, auto& dogt) { return sim.registerSensor(0, dogt); },
       "5a 04 7a 02 52 00"},
  };
  for (const RegistrationBytes& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh session per case, so frames() holds only this case's command.
    SensorSession session;
    CallLog log;
    Recorder<GPSOutput> gps("gps", log);
    Recorder<DynamicObjectGroundTruthOutput> dogt("dogt", log);
    EXPECT_EQ(c.registration(session.sim, gps, dogt), VANTREL_ERR_OK);
    EXPECT_EQ(session.sim.lastError(), VANTREL_ERR_OK);
    const std::vector<ClientFrame> sent = session.engine.frames();
    // Registration sends exactly one frame; a second frame would be an extra command.
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(hexOf(sent[0].payload), c.payload);
    // The raw bytes must be the header for the payload's length followed by the payload itself,
    // with nothing after it.
    EXPECT_EQ(sent[0].raw, frameHeader(sent[0].payload.size()) + sent[0].payload);
  }
}

// Runs the simulation, delivers one frame with `outputs` and returns the diagnostics meanwhile.
Diagnostics deliverOneFrame(SensorSession& session, const std::vector<SensorOutput>& outputs) {
  // The run is started first because advancing while not running is refused. The expectations here
  // are non-fatal, so a failure still returns what dispatch reported.
  EXPECT_EQ(session.sim.start(Blocking), VANTREL_ERR_OK);
  EXPECT_EQ(session.advanceWith(sensorData(1, outputs)), VANTREL_ERR_OK);
  // Diagnostics are captured around dispatchMessages alone, the call that reaches the registered
  // objects.
  return diagnosticsOf([&] { EXPECT_EQ(session.sim.dispatchMessages(), VANTREL_ERR_OK); });
}

// Builds the warnings dispatch gives for outputs that reach no registered object, from the
// expected text.
Diagnostics missingCallbacks(const std::string& lines) {
  return diagnosticsFromLines(kWarning, "dispatch", lines);
}

TEST(SensorRegistration, TheLaterObjectForAKindAndIdReplacesTheEarlier) {
  SensorSession session;
  CallLog log;
  Recorder<GPSOutput> first("first", log);
  Recorder<GPSOutput> second("second", log);
  ASSERT_EQ(session.sim.registerSensor(3, 5, first), VANTREL_ERR_OK);
  // The car id differs (3, then 0) but the kind and sensor id match, so this registration takes
  // over sensor 5.
  ASSERT_EQ(session.sim.registerSensor(0, 5, second), VANTREL_ERR_OK);
  EXPECT_EQ(deliverOneFrame(session, {sensorOutput(SensorOutput::kGpsOutput, 5)}), Diagnostics{});
  // One entry, naming the second recorder, sensor 5 and frame 1 from deliverOneFrame; the first
  // recorder gets nothing.
  EXPECT_EQ(callsIn(log), (std::vector<std::string>{"second 5 @1"}));
}

TEST(SensorRegistration, OneIdInTwoKindsReachesEachKindsObject) {
  SensorSession session;
  CallLog log;
  Recorder<GPSOutput> gps("gps", log);
  Recorder<LidarOutput> lidar("lidar", log);
  Recorder<DynamicObjectGroundTruthOutput> dogt("dogt", log);
  ASSERT_EQ(session.sim.registerSensor(1, 5, gps), VANTREL_ERR_OK);
  // Sensor id 5 is used by three kinds at once, and each registration keeps its own kind's entry.
  ASSERT_EQ(session.sim.registerSensor(2, 5, lidar), VANTREL_ERR_OK);
  ASSERT_EQ(session.sim.registerSensor(5, dogt), VANTREL_ERR_OK);
  EXPECT_EQ(
      deliverOneFrame(session, {sensorOutput(SensorOutput::kLidarOutput, 5),
                                sensorOutput(SensorOutput::kDynamicObjectGroundTruthOutput, 5),
                                sensorOutput(SensorOutput::kGpsOutput, 5)}),
      Diagnostics{});
  // Calls follow the order of the outputs in the frame (lidar, ground truth, GPS), not the order
  // of registration.
  EXPECT_EQ(callsIn(log), (std::vector<std::string>{"lidar 5 @1", "dogt 5 @1", "gps 5 @1"}));
}

TEST(SensorRegistration, ARefusalReturnsTheEnginesCodeAndRecordsNothing) {
  SensorSession session;
  CallLog log;
  Recorder<GPSOutput> earlier("earlier", log);
  Recorder<GPSOutput> refused("refused", log);
  ASSERT_EQ(session.sim.registerSensor(1, 5, earlier), VANTREL_ERR_OK);

  // Later commands are acknowledged with this code, as the two refusals below show.
  session.acknowledgeWith(VANTREL_ERR_UNEXPECTED);
  // The refused call returns the engine's code and sets lastError to it.
  EXPECT_EQ(session.sim.registerSensor(1, 5, refused), VANTREL_ERR_UNEXPECTED);
  EXPECT_EQ(session.sim.lastError(), VANTREL_ERR_UNEXPECTED);
  // A refused new id adds no entry either, as the missing-callback warning for ID 6 below shows.
  EXPECT_EQ(session.sim.registerSensor(1, 6, refused), VANTREL_ERR_UNEXPECTED);

  // The start inside deliverOneFrame needs an accepted acknowledgement again.
  session.acknowledgeWith(VANTREL_ERR_OK);
  EXPECT_EQ(deliverOneFrame(session, {sensorOutput(SensorOutput::kGpsOutput, 5),
                                      sensorOutput(SensorOutput::kGpsOutput, 6)}),
            missingCallbacks("Received GPS output for GPS ID:6 without a Callback\n"));
  // A successful call afterwards sets lastError back to OK.
  EXPECT_EQ(session.sim.lastError(), VANTREL_ERR_OK);
  // GPS 5 still reaches the earlier object, so the refused registration replaced nothing.
  EXPECT_EQ(callsIn(log), (std::vector<std::string>{"earlier 5 @1"}));
}

TEST(SensorRegistration, AFailedSendRecordsNothing) {
  TestEngine engine;
  engine.acknowledgeCommands(0);
  VantrelSim sim;
  CallLog log;
  Recorder<GPSOutput> gps("gps", log);
  Recorder<DynamicObjectGroundTruthOutput> dogt("dogt", log);
  // Before any connection, both registration forms return VANTREL_ERR_CONNECTION_FAILED.
  EXPECT_EQ(sim.registerSensor(1, 5, gps), VANTREL_ERR_CONNECTION_FAILED);
  EXPECT_EQ(sim.registerSensor(5, dogt), VANTREL_ERR_CONNECTION_FAILED);

  ASSERT_EQ(sim.connectToEngine(engine.connectionString()), VANTREL_ERR_OK);
  ASSERT_EQ(sim.start(Blocking), VANTREL_ERR_OK);
  // Only a NextFrame command draws a reply here: one frame carrying GPS 5 and ground truth 5, the
  // two ids whose registration failed.
  engine.respondWith([](const ClientToEngineMessage& message) {
    std::vector<EngineToClientMessage> replies;
    if (message.command().simulationcommand().has_nextframe()) {
      replies.push_back(
          sensorData(1, {sensorOutput(SensorOutput::kGpsOutput, 5),
                         sensorOutput(SensorOutput::kDynamicObjectGroundTruthOutput, 5)}));
    }
    return replies;
  });
  ASSERT_EQ(sim.advanceFramesAndBlockForMessages(30.0f), VANTREL_ERR_OK);
  // Both outputs are reported as having no callback, so neither failed registration left an entry
  // to be found after connecting.
  EXPECT_EQ(diagnosticsOf([&] { sim.dispatchMessages(); }),
            missingCallbacks("Received GPS output for GPS ID:5 without a Callback\n"
                             "Received Dynamic Object GT output DOGT ID:5 without a Callback\n"));
  // No recorder was called at all.
  EXPECT_TRUE(log.empty());
}

// While the simulation runs, sensor data can wake the acknowledgement wait before the answer comes:
// the registration fails and the object is not recorded, even though the engine accepts it.
TEST(SensorRegistration, TheWaitReadsPastSensorDataToItsAcknowledgement) {
  TestEngine engine;
  // Client frame 1 is the start command, accepted at once.
  engine.awaitFrames(1).send(acknowledgement(0));
  // Client frame 2 is the registration. Sensor data for GPS 5 arrives alone and the
  // acknowledgement only 200 ms later, so the acknowledgement wait meets the data first.
  engine.awaitFrames(2)
      .send(sensorData(7, {sensorOutput(SensorOutput::kGpsOutput, 5)}))
      .pause(200ms)
      .send(acknowledgement(0));
  VantrelSim sim;
  ASSERT_EQ(sim.connectToEngine(engine.connectionString()), VANTREL_ERR_OK);
  ASSERT_EQ(sim.start(Blocking), VANTREL_ERR_OK);
  CallLog log;
  Recorder<GPSOutput> gps("gps", log);
  // Starts non-OK so the check below shows that the call wrote its result.
  int result = 1;
  // The registration draws no diagnostics and, as checked next, returns OK.
  EXPECT_EQ(diagnosticsOf([&] { result = sim.registerSensor(1, 5, gps); }), Diagnostics{});
  EXPECT_EQ(result, VANTREL_ERR_OK);
  // Dispatching afterwards delivers the GPS data that was read during the wait. So that data was
  // kept, and the object registered by that call receives it.
  EXPECT_EQ(diagnosticsOf([&] { sim.dispatchMessages(); }), Diagnostics{});
  EXPECT_FALSE(log.empty());
}

}  // namespace

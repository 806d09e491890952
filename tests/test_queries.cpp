// The ten queries about the scene against the test engine, as one table of cases: what each sends,
// what it copies out, how it meets a reply of another kind, a refusal, a failed send and a wait
// that ends without a reply.
#include <gtest/gtest.h>

#include <climits>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Capture.h"
#include "TestEngine.h"
#include "VantrelSim.h"

using namespace Vantrel::SDK;
using namespace Vantrel::Testing;
using namespace Vantrel::TestSupport;
using namespace std::chrono_literals;

namespace {

// ---- The scene that the test engine reports -----------------------------------------------------

CarQueryReport car(const std::string& name, const std::string& brand, uint32_t roiObjectId) {
  // Every car gets the same velocity x of 12.5, so the cars built here differ only in name, brand
  // and roiObjectId.
  CarQueryReport entry;
  entry.set_name(name);
  entry.set_brand(brand);
  entry.set_roiobjectid(roiObjectId);
  entry.mutable_velocity()->set_x(12.5f);
  return entry;
}

// The road id is built from the name, so movingObject("walker", 21) reports road "road walker".
MovingObjectQueryReport movingObject(const std::string& name, uint32_t roiObjectId) {
  MovingObjectQueryReport entry;
  entry.set_name(name);
  entry.set_roiobjectid(roiObjectId);
  entry.mutable_locationparams()->set_roadid("road " + name);
  return entry;
}

SensorQueryReport sensor(const std::string& name, uint32_t sensorId, uint32_t fps) {
  SensorQueryReport entry;
  entry.set_name(name);
  entry.set_sensorid(sensorId);
  entry.set_fps(fps);
  return entry;
}

GlobalSensorQueryReport globalSensor(const std::string& name, uint32_t sensorId) {
  GlobalSensorQueryReport entry;
  entry.set_name(name);
  entry.set_sensorid(sensorId);
  return entry;
}

// getCarInfo(1) expects cars()[1], the "truck" entry with roiObjectId 9, and getNumberOfCars
// expects the count 2.
std::vector<CarQueryReport> cars() { return {car("ego", "Vantrel", 7), car("truck", "Hauler", 9)}; }
std::vector<MovingObjectQueryReport> movingObjects() {
  return {movingObject("walker", 21), movingObject("cyclist", 22)};
}
// Three entries: getNumberSensors expects "3", and getSensorInfo(2) expects the "gps" entry with
// sensorId 5 and fps 1.
std::vector<SensorQueryReport> carSensors() {
  return {sensor("front camera", 1, 30), sensor("roof lidar", 2, 10), sensor("gps", 5, 1)};
}
std::vector<GlobalSensorQueryReport> globalSensors() {
  return {globalSensor("ground truth", 40), globalSensor("ground truth 2", 41)};
}

// fill always runs on the message's mutable query report, so the report is present even when fill
// sets nothing; the last reply in everyKindOfReply relies on this to give a report whose kind is
// unset.
EngineToClientMessage queryReply(const std::function<void(QueryReport&)>& fill) {
  EngineToClientMessage message;
  fill(*message.mutable_queryreport());
  return message;
}

// The version "4.2.0" is the text getEngineVersion's row expects after one and two calls.
EngineToClientMessage engineVersionReply() {
  return queryReply([](QueryReport& r) { r.mutable_engineversionreport()->set_version("4.2.0"); });
}
EngineToClientMessage terrainReply() {
  return queryReply(
      [](QueryReport& r) { r.mutable_terrainqueryreport()->set_terraintype("Alps"); });
}
// Passing an empty vector still gives a reply of the cars kind; expectIndexRule uses that for its
// no-entries checks.
EngineToClientMessage carsReply(const std::vector<CarQueryReport>& entries) {
  return queryReply([&](QueryReport& r) {
    for (const auto& entry : entries) *r.mutable_carsqueryreport()->add_carqueryreport() = entry;
    r.mutable_carsqueryreport();  // the kind is set even with no entries
  });
}
// Nothing here sets the kind apart from the loop, so this reply has the moving objects kind only
// because movingObjects() is never empty.
EngineToClientMessage movingObjectsReply() {
  return queryReply([](QueryReport& r) {
    for (const auto& entry : movingObjects()) {
      *r.mutable_movingobjectsqueryreport()->add_movingobjectqueryreport() = entry;
    }
  });
}
EngineToClientMessage sensorsReply(const std::vector<SensorQueryReport>& entries) {
  return queryReply([&](QueryReport& r) {
    for (const auto& entry : entries) {
      *r.mutable_sensorsqueryreport()->add_sensorsqueryreport() = entry;
    }
    // As in carsReply, this sets the sensors kind when entries is empty; sensorsReply({}) in
    // expectIndexRule depends on it.
    r.mutable_sensorsqueryreport();
  });
}
EngineToClientMessage globalSensorsReply() {
  return queryReply([](QueryReport& r) {
    for (const auto& entry : globalSensors()) {
      *r.mutable_globalsensorsqueryreport()->add_globalsensorqueryreport() = entry;
    }
  });
}

// A reply of every kind, and one that names no kind at all.
std::vector<EngineToClientMessage> everyKindOfReply() {
  // Seven replies: one of each of the six kinds that rows expect, plus one with no kind.
  // DropsAReplyOfAnotherKind skips the one matching its row, so each row meets six other replies.
  return {engineVersionReply(),
          terrainReply(),
          carsReply(cars()),
          movingObjectsReply(),
          sensorsReply(carSensors()),
          globalSensorsReply(),
          queryReply([](QueryReport&) {})};
}

// Answers every query with `reply` and acknowledges the commands that expect it.
TestEngine::Responder answeringQueriesWith(const EngineToClientMessage& reply) {
  // reply is captured by value, so the responder keeps its own copy after the argument is gone.
  // Queries get that reply, commands that expect acknowledgement get acknowledgement(0), and any
  // other message gets an empty list.
  return [reply](const ClientToEngineMessage& message) {
    std::vector<EngineToClientMessage> replies;
    if (message.has_query()) {
      replies.push_back(reply);
    } else if (expectsAcknowledgement(message)) {
      replies.push_back(acknowledgement(0));
    }
    return replies;
  };
}

// ---- Out-parameters, written out for comparison
// --------------------------------------------------

std::string describe(const std::string& text) { return "\"" + text + "\""; }
// A count prints as bare digits, so kStaleCount reads "77" and a count of two cars reads "2".
std::string describe(unsigned int count) { return std::to_string(count); }
std::string describe(const google::protobuf::Message& entry) {
  // ShortDebugString prints only the fields that are set, so a stale entry's extra field shows up
  // in the text and an exact string match catches it.
  return "{" + entry.ShortDebugString() + "}";
}
template <typename Entry>
std::string describe(const std::vector<Entry>& entries) {
  // Entries are joined with no separator: two cars give "[{...}{...}]" and an empty vector gives
  // "[]".
  std::string text = "[";
  for (const Entry& entry : entries) text += describe(entry);
  return text + "]";
}

// What an out-parameter holds before the query: every stale entry carries a field that no reported
// entry has, so that an exact copy shows that the previous content was discarded.
const std::string kStaleText = "stale text";
// 77 differs from both counts the engine reports (2 cars, 3 sensors), so an untouched
// out-parameter can be told apart from a written one.
constexpr unsigned int kStaleCount = 77;
CarQueryReport staleCar() {
  CarQueryReport entry = car("stale car", "stale brand", 99);
  // No car() entry sets acceleration. For getCarInfo the expected text after one call is
  // describe(cars()[1]), so this z of -1 must be gone.
  entry.mutable_acceleration()->set_z(-1.0f);
  return entry;
}
MovingObjectQueryReport staleMovingObject() {
  MovingObjectQueryReport entry = movingObject("stale object", 98);
  // The waypoint is the field that no movingObject() entry has.
  entry.mutable_path()->add_waypoints()->set_x(3.0f);
  return entry;
}
SensorQueryReport staleSensor() {
  SensorQueryReport entry = sensor("stale sensor", 97, 60);
  // An empty lidar report is still a set field and prints in ShortDebugString, which marks this
  // entry as stale.
  entry.mutable_lidarreport();
  return entry;
}
GlobalSensorQueryReport staleGlobalSensor() {
  GlobalSensorQueryReport entry = globalSensor("stale global sensor", 96);
  // globalSensor() never sets fps, so fps 15 appears only on the stale entry.
  entry.set_fps(15);
  return entry;
}

// A vector that held `stale` and then had `entries` appended `times` times.
template <typename Entry>
std::string staleThen(const Entry& stale, const std::vector<Entry>& entries, int times) {
  // The stale entry stays first and copies are appended after it. For getCarsInfo, two calls give
  // 1 + 2 × 2 = 5 entries, and times = 0 gives only the stale entry, as expected after a reply of
  // another kind.
  std::vector<Entry> expected{stale};
  for (int i = 0; i < times; ++i) expected.insert(expected.end(), entries.begin(), entries.end());
  return describe(expected);
}

// ---- The table ----------------------------------------------------------------------------------

// One query called again and again through one out-parameter, which starts out stale.
class Probe {
 public:
  // Each test needs a fresh query with its out-parameter, and the table rows hold different
  // out-parameter types; Probe hides the type behind call and a printable outParameter.
  virtual ~Probe() = default;
  virtual int call(VantrelSim& sim) = 0;
  virtual std::string outParameter() const = 0;
};

template <typename Out>
class ProbeOf : public Probe {
 public:
  using Call = std::function<int(VantrelSim&, Out&)>;
  // The out-parameter lives in the probe and each call passes that same object. A second call
  // therefore sees what the first one wrote, which is what afterTwoCalls checks.
  ProbeOf(Out stale, Call call) : m_Out(std::move(stale)), m_Call(std::move(call)) {}
  int call(VantrelSim& sim) override { return m_Call(sim, m_Out); }
  std::string outParameter() const override { return describe(m_Out); }

 private:
  Out m_Out;
  Call m_Call;
};

template <typename Out>
std::function<std::unique_ptr<Probe>()> probe(const Out& stale, typename ProbeOf<Out>::Call call) {
  // stale and call are captured by value, so each makeProbe() builds an independent probe starting
  // from a fresh stale copy. Tests that make two probes, such as newerQuery and nextQuery, do not
  // share an out-parameter.
  return [stale, call] { return std::make_unique<ProbeOf<Out>>(stale, call); };
}

struct QueryCase {
  std::string name;
  std::function<std::unique_ptr<Probe>()> makeProbe;
  std::string requestFrameHex;  // the whole wire frame the query sends
  EngineToClientMessage reply;  // of the kind the query expects
  std::string afterOneCall;     // the out-parameter after one answered call
  // For counts, strings and single entries this equals afterOneCall; for the vector queries it
  // holds one more copy of the reported entries.
  std::string afterTwoCalls;
  Diagnostics sendDiagnostics;       // written when the send fails
  // An empty list here, as for getNumberOfCars and getCarInfo, means the query writes no
  // diagnostic for a reply of another kind.
  Diagnostics otherKindDiagnostics;  // written for a reply of another kind
  // This differs by row: getTerrain expects VANTREL_ERR_NOT_IMPLEMENTED, getCarsInfo
  // VANTREL_ERR_OK and getCarInfo VANTREL_ERR_UNEXPECTED.
  int otherKindResult;
  std::string afterOtherKind;  // the out-parameter after a reply of another kind
};

// gtest prints a parameter through this, so failure messages name the row.
std::ostream& operator<<(std::ostream& out, const QueryCase& row) { return out << row.name; }

// Every request is an empty message inside the Query: a 4-byte payload after the 8-byte length.
std::string requestFrame(const std::string& queryFieldTag) {
  // Rows share tags. getNumberOfCars, getCarInfo and getCarsInfo all expect tag "62", and the
  // three sensor queries expect "52", so their requests are byte-for-byte the same and they differ
  // only in what they take from the reply.
  return "04 00 00 00 00 00 00 00 52 02 " + queryFieldTag + " 00";
}

std::vector<QueryCase> queryCases() {
  // Each expected diagnostic from a query is a single error from the "query" source.
  const auto query = [](const char* text) { return Diagnostics{{kError, "query", text}}; };
  const Diagnostics otherThanSensors = query("asked for sensors, received other message");
  // getMovingObjectInfo's row also expects otherThanCars as its text for a reply of another kind.
  const Diagnostics otherThanCars = query("asked for cars, received other message");
  // Rows differ on a reply of another kind. getNumberSensors expects "0" rather than the stale
  // "77", so that count is overwritten before the kind is checked. getNumberOfCars keeps "77".
  return {
      {"getEngineVersion",
       probe<std::string>(
           kStaleText, [](VantrelSim& sim, std::string& out) { return sim.getEngineVersion(out); }),
       requestFrame("5a"), engineVersionReply(), "\"4.2.0\"", "\"4.2.0\"",
       query("failed to send engine version message"),
       query("asked for engine version, received other message"), VANTREL_ERR_UNEXPECTED,
       describe(kStaleText)},
      {"getTerrain",
       probe<std::string>(kStaleText,
                          [](VantrelSim& sim, std::string& out) { return sim.getTerrain(out); }),
       requestFrame("6a"), terrainReply(), "\"Alps\"", "\"Alps\"",
       query("failed to send get terrain message"),
       query("asked for terrain, received other message"), VANTREL_ERR_NOT_IMPLEMENTED,
       describe(kStaleText)},
      {"getNumberOfCars",
       probe<unsigned int>(kStaleCount, [](VantrelSim& sim,
                                           unsigned int& out) { return sim.getNumberOfCars(out); }),
       requestFrame("62"),
       carsReply(cars()),
       "2",
       "2",
       query("failed to send getNumberOfCars message"),
       {},
       VANTREL_ERR_UNEXPECTED,
       describe(kStaleCount)},
      {"getCarInfo",
       probe<CarQueryReport>(
           staleCar(), [](VantrelSim& sim, CarQueryReport& out) { return sim.getCarInfo(1, out); }),
       requestFrame("62"),
       carsReply(cars()),
       describe(cars()[1]),
       describe(cars()[1]),
       {},
       {},
       VANTREL_ERR_UNEXPECTED,
       describe(staleCar())},
      {"getCarsInfo",
       probe<std::vector<CarQueryReport>>(
           {staleCar()},
           [](VantrelSim& sim, std::vector<CarQueryReport>& out) { return sim.getCarsInfo(out); }),
       requestFrame("62"),
       carsReply(cars()),
       staleThen(staleCar(), cars(), 1),
       staleThen(staleCar(), cars(), 2),
       {},
       otherThanCars,
       VANTREL_ERR_OK,
       staleThen(staleCar(), cars(), 0)},
      {"getMovingObjectInfo",
       probe<std::vector<MovingObjectQueryReport>>(
           {staleMovingObject()},
           [](VantrelSim& sim, std::vector<MovingObjectQueryReport>& out) {
             return sim.getMovingObjectInfo(out);
           }),
       requestFrame("72"),
       movingObjectsReply(),
       staleThen(staleMovingObject(), movingObjects(), 1),
       staleThen(staleMovingObject(), movingObjects(), 2),
       {},
       otherThanCars,
       VANTREL_ERR_OK,
       staleThen(staleMovingObject(), movingObjects(), 0)},
      {"getNumberSensors",
       probe<unsigned int>(
           kStaleCount,
           [](VantrelSim& sim, unsigned int& out) { return sim.getNumberSensors(out); }),
       requestFrame("52"),
       sensorsReply(carSensors()),
       "3",
       "3",
       {},
       otherThanSensors,
       VANTREL_ERR_OK,
       "0"},
      {"getSensorInfo",
       probe<SensorQueryReport>(
           staleSensor(),
           [](VantrelSim& sim, SensorQueryReport& out) { return sim.getSensorInfo(2, out); }),
       requestFrame("52"),
       sensorsReply(carSensors()),
       describe(carSensors()[2]),
       describe(carSensors()[2]),
       {},
       otherThanSensors,
       VANTREL_ERR_UNEXPECTED,
       describe(staleSensor())},
      {"getGlobalSensors",
       probe<std::vector<GlobalSensorQueryReport>>(
           {staleGlobalSensor()},
           [](VantrelSim& sim, std::vector<GlobalSensorQueryReport>& out) {
             return sim.getGlobalSensors(out);
           }),
       requestFrame("7a"),
       globalSensorsReply(),
       staleThen(staleGlobalSensor(), globalSensors(), 1),
       staleThen(staleGlobalSensor(), globalSensors(), 2),
       {},
       query("asked for global sensors, received other message"),
       VANTREL_ERR_NOT_IMPLEMENTED,
       staleThen(staleGlobalSensor(), globalSensors(), 0)},
      {"getSensorsInfo",
       probe<std::vector<SensorQueryReport>>(
           {staleSensor()},
           [](VantrelSim& sim, std::vector<SensorQueryReport>& out) {
             return sim.getSensorsInfo(out);
           }),
       requestFrame("52"),
       sensorsReply(carSensors()),
       staleThen(staleSensor(), carSensors(), 1),
       staleThen(staleSensor(), carSensors(), 2),
       {},
       otherThanSensors,
       VANTREL_ERR_NOT_IMPLEMENTED,
       staleThen(staleSensor(), carSensors(), 0)},
  };
}

// The reply with no kind yields the not-set case, which never equals the case of any row's reply.
QueryReport::QueryTypeCase kindOf(const EngineToClientMessage& reply) {
  return reply.queryreport().QueryType_case();
}

class Queries : public ::testing::TestWithParam<QueryCase> {
 protected:
  // Each test gets its own engine and a proxy already connected to it. A failed connect stops the
  // test before any query runs.
  void SetUp() override { ASSERT_EQ(m_Sim.connectToEngine(m_Engine.connectionString()), 0); }

  TestEngine m_Engine;
  VantrelSim m_Sim;
};

TEST_P(Queries, SendsItsRequestAndCopiesTheAnswerOut) {
  const QueryCase& row = GetParam();
  // A loading state in a read of its own comes first: the wait goes on until the reply.
  m_Engine.awaitFrames(1)
      .send(loadingState(LoadingStateReport::Sensors))
      .pause(30ms)
      .send(row.reply)
      .awaitFrames(2)
      .send(row.reply);
  // The two calls go through one probe, so the second sees the first's output.
  const auto query = row.makeProbe();
  const Diagnostics diagnostics = diagnosticsOf([&] {
    EXPECT_EQ(query->call(m_Sim), VANTREL_ERR_OK);
    EXPECT_EQ(query->outParameter(), row.afterOneCall);
    EXPECT_EQ(query->call(m_Sim), VANTREL_ERR_OK);
    EXPECT_EQ(query->outParameter(), row.afterTwoCalls);
  });
  // The loading-state message before the first reply must not produce any diagnostic.
  EXPECT_EQ(diagnostics, Diagnostics{});
  const std::vector<ClientFrame> sent = m_Engine.frames();
  // Each call sends exactly one request and nothing else reaches the engine.
  ASSERT_EQ(sent.size(), 2u);
  // Both requests must match the row's full frame, length prefix included.
  for (const ClientFrame& request : sent) EXPECT_EQ(hexOf(request.raw), row.requestFrameHex);
}

TEST_P(Queries, DropsAReplyOfAnotherKind) {
  const QueryCase& row = GetParam();
  for (const EngineToClientMessage& other : everyKindOfReply()) {
    if (kindOf(other) == kindOf(row.reply)) continue;
    SCOPED_TRACE("reply " + other.ShortDebugString());
    // The responder is replaced on each pass, so each pass answers only with that pass's other
    // reply.
    m_Engine.respondWith(answeringQueriesWith(other));
    // A fresh probe per pass restores the stale out-parameter, so afterOtherKind is checked
    // against one call each time.
    const auto query = row.makeProbe();
    int result = 1;
    EXPECT_EQ(diagnosticsOf([&] { result = query->call(m_Sim); }), row.otherKindDiagnostics);
    EXPECT_EQ(result, row.otherKindResult);
    EXPECT_EQ(query->outParameter(), row.afterOtherKind);
  }
}

TEST_P(Queries, IsRefusedWhileTheSimulationRuns) {
  const QueryCase& row = GetParam();
  // The start command needs an acknowledgement, or start would not return VANTREL_ERR_OK.
  m_Engine.acknowledgeCommands(0);
  ASSERT_EQ(m_Sim.start(NonBlocking), VANTREL_ERR_OK);
  const auto query = row.makeProbe();
  const std::string stale = query->outParameter();
  int result = 1;
  Diagnostics refused{{kError, "query", "Can't call query commands after simulation has started"}};
  // For rows with send diagnostics (getEngineVersion, getTerrain, getNumberOfCars), the refusal is
  // followed by the send-failure text; the other rows expect the refusal alone.
  refused.insert(refused.end(), row.sendDiagnostics.begin(), row.sendDiagnostics.end());
  EXPECT_EQ(diagnosticsOf([&] { result = query->call(m_Sim); }), refused);
  EXPECT_EQ(result, VANTREL_ERR_UNEXPECTED);
  EXPECT_EQ(query->outParameter(), stale);
  // The next frame the engine sees is the stop: the query never went out.
  ASSERT_EQ(m_Sim.stop(0, "done"), VANTREL_ERR_OK);
  // Frame 0 is the start command, so frame 1 must be the stop.
  ASSERT_TRUE(m_Engine.waitForFrames(2, 2s));
  EXPECT_TRUE(m_Engine.frames()[1].message.command().simulationcommand().has_stopsimulation());
}

TEST_P(Queries, FailsToSendOnAnUnconnectedProxy) {
  const QueryCase& row = GetParam();
  // This proxy never connects, so each row's result is VANTREL_ERR_CONNECTION_FAILED and its
  // diagnostics are exactly sendDiagnostics, empty for seven rows.
  VantrelSim unconnected;
  const auto query = row.makeProbe();
  const std::string stale = query->outParameter();
  int result = 1;
  EXPECT_EQ(diagnosticsOf([&] { result = query->call(unconnected); }), row.sendDiagnostics);
  EXPECT_EQ(result, VANTREL_ERR_CONNECTION_FAILED);
  EXPECT_EQ(query->outParameter(), stale);
}

TEST_P(Queries, TakesTheNewerOfTwoRepliesAndTheNextQueryDropsTheOlder) {
  const QueryCase& row = GetParam();
  const std::vector<QueryCase> table = queryCases();
  const QueryCase* older = nullptr;
  for (const QueryCase& candidate : table) {
    // The last table row of a different kind wins. For every row of another kind that is
    // getSensorsInfo; for the three sensor rows it is getGlobalSensors.
    if (kindOf(candidate.reply) != kindOf(row.reply)) older = &candidate;
  }
  ASSERT_NE(older, nullptr);
  SCOPED_TRACE("older reply for " + older->name);
  // Both replies arrive together after the first request, older first; the call must still yield
  // the row's own afterOneCall.
  m_Engine.awaitFrames(1).sendTogether({older->reply, row.reply});
  const auto newerQuery = row.makeProbe();
  EXPECT_EQ(newerQuery->call(m_Sim), VANTREL_ERR_OK);
  EXPECT_EQ(newerQuery->outParameter(), row.afterOneCall);
  // The older reply came before the next query was sent: that query waits for its own.
  m_Engine.awaitFrames(2).send(loadingState(LoadingStateReport::Done)).send(row.reply);
  const auto nextQuery = row.makeProbe();
  int result = 1;
  // The warning counts the single leftover reply from the previous exchange.
  EXPECT_EQ(diagnosticsOf([&] { result = nextQuery->call(m_Sim); }),
            (Diagnostics{
                {kWarning, "query", "dropped query replies queued before the query was sent: 1"}}));
  EXPECT_EQ(result, VANTREL_ERR_OK);
  EXPECT_EQ(nextQuery->outParameter(), row.afterOneCall);
}

TEST_P(Queries, EndOfSimulationDuringTheWaitEndsIt) {
  const QueryCase& row = GetParam();
  // An end-of-simulation message answers the query in place of a report.
  m_Engine.respondWith(answeringQueriesWith(endOfSimulation("scene unloaded")));
  const auto query = row.makeProbe();
  const std::string stale = query->outParameter();
  int result = 1;
  EXPECT_EQ(diagnosticsOf([&] { result = query->call(m_Sim); }),
            (Diagnostics{{kNotice, "receive", "Simulation Ended, Reason: scene unloaded"}}));
  // The wait ends with VANTREL_ERR_DISCONNECTED and a notice from "receive", and the out-parameter
  // stays stale.
  EXPECT_EQ(result, VANTREL_ERR_DISCONNECTED);
  EXPECT_EQ(query->outParameter(), stale);
}

TEST_P(Queries, ConnectionClosedDuringTheWaitEndsIt) {
  const QueryCase& row = GetParam();
  // The engine closes after reading the request, so the query is sent and the wait is what fails.
  m_Engine.awaitFrames(1).closeConnection();
  const auto query = row.makeProbe();
  const std::string stale = query->outParameter();
  int result = 1;
  EXPECT_EQ(diagnosticsOf([&] { result = query->call(m_Sim); }),
            (Diagnostics{{kError, "framing", "Connection closed by peer"}}));
  EXPECT_EQ(result, VANTREL_ERR_CONNECTION_FAILED);
  EXPECT_EQ(query->outParameter(), stale);
}

INSTANTIATE_TEST_SUITE_P(EveryQuery, Queries, ::testing::ValuesIn(queryCases()),
                         [](const ::testing::TestParamInfo<QueryCase>& info) {
                           // Test names end in the row name, such as .../getTerrain; all row names
                           // are plain identifiers, which gtest accepts.
                           return info.param.name;
                         });

// ---- The index rule of getCarInfo and getSensorInfo ---------------------------------------------

template <typename Entry>
void expectIndexRule(int (VantrelSim::*query)(unsigned int, Entry&),
                     const std::vector<Entry>& entries,
                     EngineToClientMessage (*replyWith)(const std::vector<Entry>&),
                     const Entry& stale) {
  // A separate engine and proxy are used because this runs from a plain TEST, not the fixture.
  TestEngine engine;
  VantrelSim sim;
  ASSERT_EQ(sim.connectToEngine(engine.connectionString()), 0);
  engine.respondWith(answeringQueriesWith(replyWith(entries)));
  size_t calls = 0;
  for (unsigned int index = 0; index < entries.size(); ++index) {
    Entry out = stale;
    EXPECT_EQ((sim.*query)(index, out), VANTREL_ERR_OK) << "index " << index;
    EXPECT_EQ(describe(out), describe(entries[index]));
    // Each call is an exchange of its own.
    EXPECT_EQ(engine.frameCount(), ++calls);
  }
  const unsigned int count = static_cast<unsigned int>(entries.size());
  // Past-end indices are refused without any diagnostic and leave out unchanged. For cars these
  // are 2, 3 and UINT_MAX.
  for (unsigned int index : {count, count + 1, UINT_MAX}) {
    Entry out = stale;
    int result = 1;
    EXPECT_EQ(diagnosticsOf([&] { result = (sim.*query)(index, out); }), Diagnostics{});
    EXPECT_EQ(result, VANTREL_ERR_BAD_PARAMS) << "index " << index;
    EXPECT_EQ(describe(out), describe(stale));
  }
  // With an empty list of entries, even index 0 is past the end. carsReply and sensorsReply still
  // set the reply kind, so the refusal comes from the index check and not from a kind mismatch.
  engine.respondWith(answeringQueriesWith(replyWith({})));
  for (unsigned int index : {0u, 1u}) {
    Entry out = stale;
    EXPECT_EQ((sim.*query)(index, out), VANTREL_ERR_BAD_PARAMS) << "no entries, index " << index;
    EXPECT_EQ(describe(out), describe(stale));
  }
}

TEST(QueryIndex, CarInfoCopiesTheCarAtThatPositionAndRefusesPositionsPastTheEnd) {
  // Indices 0 and 1 return the two cars; index 2 and above are refused.
  expectIndexRule(&VantrelSim::getCarInfo, cars(), carsReply, staleCar());
}

TEST(QueryIndex, SensorInfoCopiesTheSensorAtThatPositionAndRefusesPositionsPastTheEnd) {
  // Indices 0 to 2 return the three sensors; index 3 and above are refused.
  expectIndexRule(&VantrelSim::getSensorInfo, carSensors(), sensorsReply, staleSensor());
}

}  // namespace

// The simulation proxy: the one object through which a client drives one engine over one TCP
// connection. Every operation returns a VantrelErr (0 on success, negative on failure); network and
// protocol failures are result codes, never exceptions, and the proxy stays usable after each.
// The proxy starts no thread (but the recording's writer, only while a recording runs): it reads
// from the engine only inside its blocking operations.
#ifndef VANTREL_SIM_H
#define VANTREL_SIM_H

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "ClientToEngineMessage.pb.h"
#include "EngineToClientMessage.pb.h"
#include "ErrorCodes.pb.h"
#include "LoadingState.h"
#include "Sensor.h"
#include "VantrelDefaults.h"
#include "VantrelExport.h"
#include "VantrelSensorKinds.h"
#include "VantrelSocket.h"
#include "VantrelTap.h"

namespace Vantrel {
namespace SDK {

/// The proxy's bounds: the connection's (VantrelSocketLimits) and that of its lists.
struct VantrelLimits : VantrelSocketLimits {
  /// Received messages that each of the proxy's lists holds while the client does not take them
  /// (sensor data until dispatchMessages(), loading states, acknowledgements, query replies); past
  /// it the oldest entry is dropped with a diagnostic.
  size_t maxQueuedMessages = 256;
};

/// How the engine is asked to run the simulation; any value but 0 counts as Blocking. The fixed
/// underlying type makes every int a valid runMethod, so such values are well defined.
enum runMethod : int { NonBlocking = 0, Blocking = 1 };

namespace detail {
class EnvelopePool;
class LargeFieldSplitter;
class PayloadPool;
class ReceivedEnvelope;
class SessionRecording;
// The proxy's map of registered objects for the output type T.
struct RegisteredSensors;
// The sensor parameter messages that setSensorParam accepts.
template <typename T>
struct SensorParameters {
  static constexpr bool isCarSensor = false;
  static constexpr bool isGlobalSensor = false;
};
}  // namespace detail

/// The simulation proxy: one client's connection to one engine.
///
/// Every operation returns a VantrelErr as an int: 0 (VANTREL_ERR_OK) on success, a negative code
/// on failure. The codes the library produces itself:
///  - VANTREL_ERR_NOT_IMPLEMENTED (-101): the operation, or the value asked for, is not supported
///    (three queries also answer a reply of another kind with it, as documented below);
///  - VANTREL_ERR_UNEXPECTED (-102): the call does not fit the state (a query while the simulation
///    runs, a frame step while it does not), or the engine's answer is not the one expected;
///  - VANTREL_ERR_BAD_PARAMS (-103): a null pointer, an index out of range or other bad input;
///  - VANTREL_ERR_CONNECTION_FAILED (-1000): no connection, a socket failure, or the engine closed
///    the connection;
///  - VANTREL_ERR_DISCONNECTED (-1002): the engine ended the simulation;
///  - VANTREL_ERR_CONNECTION_TIMEOUT (-1003): nothing arrived in time;
///  - VANTREL_ERR_SEND_CMD_FAILED (-3000): the message does not encode into one frame the client
///    sends.
/// Every other code is the engine's, returned as its acknowledgement carried it. The name of any
/// code, the library's or the engine's, is `VantrelErr_Name(static_cast<VantrelErr>(code))`
/// (ErrorCodes.pb.h); it is empty for a number the schema does not know. Operations that
/// wait read from the engine only during that wait, on the caller's thread: a proxy must not be
/// used from two threads at once, but proxies are independent of each other.
///
/// Received messages are filed into four lists (query replies, sensor data, acknowledgements,
/// loading states). Each consumer takes the newest entry first; nothing empties a list as a whole.
class VANTREL_API VantrelSim {
 public:
  /// An unconnected proxy; no network activity.
  VantrelSim();
  /// Stops a running simulation with reason 0 and the text "Disconnect requested", closes the
  /// connection and deletes the registered LoadingState.
  virtual ~VantrelSim();
  /// Not copyable or movable: the socket's callback is bound to this object's address.
  VantrelSim(const VantrelSim&) = delete;
  VantrelSim& operator=(const VantrelSim&) = delete;

  /// @name Connection and versions
  /// @{

  /// Connects to VANTREL_DEFAULT_ENGINE_CONNECTION: host 127.0.0.1, port 8052. Sends nothing.
  /// @return 0, or VANTREL_ERR_CONNECTION_FAILED when the host cannot be resolved or reached.
  int connectToEngine();
  /// Connects to `connection`, written as host, one blank, port: the host ends at the first blank
  /// and the port (a number or a service name) is everything after it. An open connection is
  /// closed first. Sends nothing.
  /// @return 0, or VANTREL_ERR_CONNECTION_FAILED (a string without a blank also writes "invalid
  /// connection string", without a line end, to standard error).
  int connectToEngine(const std::string& connection);
  /// Bounds on connecting, sending, frames and queues (VantrelLimits: by default 30 s to connect,
  /// 60 s to send a frame whole, frames of at most 1 GiB, 256 entries per list).
  void setLimits(const VantrelLimits& limits) {
    m_Limits = limits;
    m_Socket.setLimits(limits);
  }
  /// Makes every wait of the proxy proceed in slices of at most 0.1 s and call `interrupted`
  /// between them; when it returns true the operation ends with VANTREL_ERR_CONNECTION_TIMEOUT and
  /// the proxy stays usable. A null function (the default) waits in one piece.
  void setInterruptCheck(std::function<bool()> interrupted) {
    m_Socket.setInterruptCheck(std::move(interrupted));
  }
  const VantrelLimits& limits() const { return m_Limits; }
  /// Stops a running simulation (see stop(), reason 0, "Disconnect requested"), then closes the
  /// connection. A proxy that never connected returns 0.
  /// @return 0, or the failure of that stop, in which case the connection stays open.
  int disconnectFromEngine();
  /// Writes both version texts to standard error, sends them in a VersionCommand and waits up to
  /// 60 s for the engine's acknowledgement.
  /// @param version created with new; the proxy takes it over and frees it before returning.
  /// @return the acknowledgement's code; VANTREL_ERR_BAD_PARAMS for a null pointer (nothing is
  /// sent); or a failure of the send or of the wait (see waitForErrorMessage()).
  int setVersionCommand(VersionCommand* version);
  /// The library's version, "1.3.51".
  std::string getSDKVersion();
  /// Not implemented: empties `version`. @return VANTREL_ERR_NOT_IMPLEMENTED.
  int geStudioVersion(std::string& version);
  /// The proxy's id: always the empty string.
  std::string getId();
  /// The code of the last acknowledgement taken from the engine (0 before the first).
  int lastError();
  /// If `message` is an acknowledgement, records its code as lastError() and returns it;
  /// otherwise returns 0 and changes nothing.
  int checkMessageError(EngineToClientMessage& message);
  /// @}

  /// @name Recording the session
  /// A recording is an MCAP file: every frame received from the engine and every frame sent to
  /// it from then on, each exactly as it crossed the wire, with its receive or send time, the frame
  /// number (the envelope's, or for a command the last one received) and the simulation time of
  /// the engine's envelopes, and the library version, the connection and the start time. The
  /// messages' schema is embedded, so any MCAP reader decodes them; vantrel-replay-engine serves
  /// the file back to a client.
  ///
  /// The writing is done off the caller's thread: startRecording starts a writer thread, which
  /// stopRecording (or the proxy's destructor) joins; it is the only thread the library starts,
  /// and it exists only while a recording runs. The operations that receive or send queue each
  /// frame (large payloads by reference, their storage kept from reuse until written) and return;
  /// at most 8 frames wait, and a client that receives faster than the file takes them waits for
  /// room. Large frames (64 KiB and more) are written in chunks of their own, small ones share
  /// chunks of up to 1 MiB or 1 s. A client that dies leaves a file that replays up to its last
  /// whole chunk: it loses the frames still queued and at most about a second of small messages.
  /// @{

  /// Starts recording to `path` (a new file, renamed over one that is there, so that a replay that
  /// has the old one open keeps it). Start it after connectToEngine() so that the file names the
  /// connection.
  /// @return 0; VANTREL_ERR_UNEXPECTED while a recording is on (it goes on unchanged);
  /// VANTREL_ERR_BAD_PARAMS when the file cannot be created or written (with a diagnostic that
  /// names the file and the reason).
  int startRecording(const std::string& path);
  /// Ends the recording: writes the file's summary and closes it. A write that fails during the
  /// session does not fail the operation that received or sent: the recording stops there, with
  /// a diagnostic, and this call then reports it.
  /// @return 0 for a complete file; VANTREL_ERR_LOG_FAILED when the file could not be written
  /// (what was written before the failure stays readable); VANTREL_ERR_UNEXPECTED when no
  /// recording was started.
  int stopRecording();
  /// Waits until every frame handed to the recording so far is written to the file (not synced to
  /// the disk: stopRecording does that).
  /// @return 0; VANTREL_ERR_LOG_FAILED when a write failed (the recording then stops, with a
  /// diagnostic, and stopRecording returns VANTREL_ERR_LOG_FAILED as well);
  /// VANTREL_ERR_UNEXPECTED when no recording is on.
  int flushRecording();
  /// Whether a recording is being written.
  bool isRecording() const;
  /// Adds `tap` (VantrelTap.h) to what hears of every frame received and sent, after the taps
  /// already there; the recording is one while it runs. The proxy keeps its address only: remove it
  /// before it goes. Not from inside a tap's event. Adding a tap twice adds it once.
  void addTap(FrameTap& tap);
  /// Removes `tap`; nothing when it is not there. Not from inside a tap's event.
  void removeTap(FrameTap& tap);
  /// @}

  /// @name Simulation control and the frame loop
  /// @{

  /// Sends StartSimulation (isBlocking is true for every `method` but 0) and waits up to 60 s for
  /// the acknowledgement; with code 0 the simulation runs (isRunning() is true).
  /// @return the acknowledgement's code, or a failure of the send or of the wait.
  int start(runMethod method);
  /// If the simulation runs, sends StopSimulation with `reasonId` (as its unsigned 32-bit value)
  /// and `reasonText`, waits for nothing and marks the simulation stopped.
  /// @return 0 (also when it does not run: nothing is sent), or the send's failure, in which case
  /// the simulation still counts as running.
  int stop(int reasonId, const std::string& reasonText);
  /// `running` receives whether the simulation runs. @return 0.
  int isRunning(bool& running);
  /// Takes in the scene-loading progress. Once the loading is over it returns at once. Otherwise,
  /// if no loading state is queued, it waits once, up to 180 s, for the next read; then it hands
  /// every queued state, newest first, to the registered LoadingState. The state Done ends the
  /// loading. Call it until `loading` comes back false.
  /// @return 0 (`loading` written), or the wait's failure (`loading` not written), e.g.
  /// VANTREL_ERR_CONNECTION_TIMEOUT at once on an unconnected proxy.
  int isLoadingScene(bool& loading);
  /// Registers the object that receives the loading states (create it with new). The proxy's
  /// destructor deletes the object registered last; an object replaced by a later registration is
  /// not deleted by the proxy and belongs to the client again.
  void registerLoadingStateCallback(LoadingState& callback);
  /// Sends the configuration (time stepping, teleporting, rendering) and waits up to 60 s for the
  /// acknowledgement. The engine judges the values.
  /// @param configuration created with new; the proxy takes it over and frees it before returning.
  /// @return the acknowledgement's code; VANTREL_ERR_BAD_PARAMS for a null pointer; or a failure
  /// of the send or of the wait.
  int setConfiguration(ConfigurationCommand* configuration);
  /// Sends one log line to the engine: `text` up to its first NUL, `level` as its unsigned 32-bit
  /// value. Sent in every state; waits for nothing. @return the send's result.
  int log(int level, const std::string& text);
  /// Sends NextFrame and reads until sensor data filed after it arrive, up to `timeout` seconds in
  /// all; other traffic does not end the wait. The frame's sensor data stay queued for
  /// dispatchMessages(), behind any frames not dispatched yet.
  /// @return 0 when the frame's sensor data are queued; the code of an acknowledgement with a
  /// failure code that arrived instead (the engine refused the frame; it becomes lastError());
  /// VANTREL_ERR_UNEXPECTED when the simulation does not run (nothing sent);
  /// VANTREL_ERR_CONNECTION_TIMEOUT once the time is used up;
  /// VANTREL_ERR_DISCONNECTED when the engine ended the simulation; or a failure of the send or of
  /// a read.
  int advanceFramesAndBlockForMessages(float timeout);
  /// `frame` receives the frame number of the last engine message received. @return 0.
  int getCurrFrame(unsigned int& frame) const;
  /// `time` receives the simulation time (seconds) of the last engine message received. @return 0.
  int getCurrSimulationTime(float& time) const;
  /// @}

  /// @name Queries about the scene, before the simulation runs
  /// Each sends one query and waits up to 60 s in all for a reply, taking the newest queued one.
  /// Other traffic arriving meanwhile is filed and does not end the wait. While the simulation
  /// runs every query is refused with VANTREL_ERR_UNEXPECTED; unconnected, it fails with
  /// VANTREL_ERR_CONNECTION_FAILED; without a reply in time, VANTREL_ERR_CONNECTION_TIMEOUT. The
  /// out-parameter is written only on success; vectors are appended to, strings replaced. A reply
  /// of another kind is dropped with a one-line diagnostic and a result that depends on the query
  /// (see each).
  /// @{

  /// The engine's version text. Reply of another kind: VANTREL_ERR_UNEXPECTED.
  int getEngineVersion(std::string& version);
  /// The terrain's type. Reply of another kind: VANTREL_ERR_NOT_IMPLEMENTED.
  int getTerrain(std::string& terrain);
  /// The number of cars. Reply of another kind: VANTREL_ERR_UNEXPECTED.
  int getNumberOfCars(unsigned int& count);
  /// A copy of the car at position `index` (0-based) of the reply; VANTREL_ERR_BAD_PARAMS when
  /// `index` is out of range. Each call asks the engine anew. Reply of another kind:
  /// VANTREL_ERR_UNEXPECTED.
  int getCarInfo(unsigned int index, CarQueryReport& car);
  /// Appends every car. Reply of another kind: 0, `cars` unchanged.
  int getCarsInfo(std::vector<CarQueryReport>& cars);
  /// Appends every moving object. Reply of another kind: 0, `objects` unchanged.
  int getMovingObjectInfo(std::vector<MovingObjectQueryReport>& objects);
  /// The number of sensors on car 0. Reply of another kind: 0 with `count` set to 0.
  int getNumberSensors(unsigned int& count);
  /// A copy of the sensor at position `index` (0-based) of car 0's list; VANTREL_ERR_BAD_PARAMS
  /// when out of range. Reply of another kind: VANTREL_ERR_UNEXPECTED.
  int getSensorInfo(unsigned int index, SensorQueryReport& sensor);
  /// Appends every global sensor. Reply of another kind: VANTREL_ERR_NOT_IMPLEMENTED.
  int getGlobalSensors(std::vector<GlobalSensorQueryReport>& sensors);
  /// Appends every sensor of car 0. Reply of another kind: VANTREL_ERR_NOT_IMPLEMENTED.
  int getSensorsInfo(std::vector<SensorQueryReport>& sensors);
  /// @}

  /// @name Car commands, while the simulation runs
  /// Each sends one CarCommand and waits for nothing. While the simulation does not run, each
  /// writes "Simulation not running" and returns 0 without sending: tell the two apart with
  /// isRunning(). A send failure is VANTREL_ERR_CONNECTION_FAILED.
  /// @{

  /// Sends the client's command unchanged. For a `drive` command it first warns (on standard
  /// error, without a line end) about steering outside [-1, 1] and gas or brake outside [0, 1],
  /// and refuses any acceleration other than 0 with VANTREL_ERR_NOT_IMPLEMENTED.
  /// @param command created with new. The proxy takes it over (and frees it before returning) only
  /// when it sends it; when it refuses, the object is left untouched and stays the client's. A
  /// null pointer while running: VANTREL_ERR_BAD_PARAMS.
  int carControlCmd(CarCommand* command);
  /// Sets car `carId`'s gas pedal to `value` (sent as given, unchecked).
  int sendCarControlGasCmd(unsigned int carId, float value);
  /// Sets car `carId`'s steering to `value` (sent as given, unchecked).
  int sendCarControlSteeringCmd(unsigned int carId, float value);
  /// Sets car `carId`'s brake pedal to `value` (sent as given, unchecked).
  int sendCarControlBrakesCmd(unsigned int carId, float value);
  /// Asks car `carId` for an acceleration of `value` (sent as given, unchecked).
  int sendCarControlAccelerationCmd(unsigned int carId, float value);
  /// Hands car `carId` over to the engine's AI driving.
  int sendAiDriveCarCmd(unsigned int carId);
  /// Sends `command` unchanged, unchecked.
  /// @param command created with new; the proxy takes it over in every case (freed unsent while
  /// the simulation does not run). A null pointer while running: VANTREL_ERR_BAD_PARAMS.
  int innerSendCarCommand(CarCommand* command);
  /// @}

  /// @name Sensors
  /// @{

  /// Registers `sensor` for the outputs of sensor `sensorId` of the kind T: sends a RegisterSensor
  /// command (the car id is not sent) and waits up to 60 s for the acknowledgement. Only the
  /// output types of a car's sensors compile (RGBCameraOutput, ROIOutput, GPSOutput, LidarOutput,
  /// E2COutput, LaneDetectorOutput, SemanticInstanceLabelingOutput, SemanticClassLabelingOutput,
  /// CarTelemetriesOutput, DepthCameraOutput, RadarOutput).
  /// @param sensor the client's object; the proxy keeps its address only, so it must stay alive
  /// as long as the proxy may deliver to it. A later registration of the same kind and id
  /// replaces it.
  /// @return 0 once acknowledged and recorded; otherwise the engine's code or a failure of the
  /// send or of the wait, and nothing is recorded.
  template <typename T>
  VantrelErr registerSensor(unsigned int carId, unsigned int sensorId, Sensor<T>& sensor);
  /// The same for the global dynamic-object ground-truth sensor (T is
  /// DynamicObjectGroundTruthOutput), registered by sensor id alone.
  template <typename T>
  VantrelErr registerSensor(unsigned int sensorId, Sensor<T>& sensor);
  /// Sends the registration of sensor `sensorId` and waits for nothing. @return the send's result.
  int sendRegisterSensor(unsigned int carId, unsigned int sensorId);
  /// Sends the registration of global sensor `sensorId` and waits for nothing.
  int sendRegisterGlobalSensor(unsigned int sensorId);
  /// Delivers the queued sensor data while the simulation runs: newest entry first, the outputs of
  /// one entry in their order, each to the object registered under its id in its kind's map (a
  /// one-line diagnostic for an output without one). The arguments of a callback stay valid for
  /// the call. Stops after the entry during which the simulation stopped. An exception thrown by
  /// a callback reaches the caller, and the entry stays queued to be delivered again whole.
  /// @return 0.
  VantrelErr dispatchMessages();
  /// During onSensorOutput: shared ownership of the envelope being delivered, so that its outputs
  /// and payload bytes stay valid, unchanged, for as long as the caller holds it, beyond the
  /// callback and later frames, and even after the proxy is gone. Outside a callback: null. The
  /// envelope's storage, its large payloads' included, is reused for later frames only once the
  /// last holder lets go.
  std::shared_ptr<const EngineToClientMessage> retainDispatchedEnvelope() const;
  /// For a binding that hands each envelope to another language without its payloads: from the
  /// next frame on, the sensor data that arrive from the engine are also kept as they were encoded,
  /// less the payloads that were received apart, for as long as they are queued and dispatched.
  /// Off until set; when on, it costs a copy of each frame's other bytes.
  void keepEncodedSensorData(bool keep) { m_KeepEncodedSensorData = keep; }
  /// During onSensorOutput: the envelope being delivered, encoded with every payload field (the
  /// bytes of camera, depth, semantic and lidar outputs) empty, so that decoding it gives the
  /// envelope less its payloads; valid until the callback returns. Outside a callback: empty. They
  /// are the bytes that the engine sent where they were kept (keepEncodedSensorData) and hold no
  /// payload; otherwise, at the first call for the entry, a copy of the envelope (payloads and all)
  /// is encoded without its payloads.
  const std::string& dispatchedEnvelopeWithoutPayloads();
  /// Payloads (the bytes of camera, depth, semantic and lidar outputs) of at least `bytes` bytes
  /// are received straight from the socket into the storage that the callbacks see, which is
  /// reused from frame to frame; smaller ones are decoded with the rest of their frame. Takes
  /// effect from the next frame on; 8 KiB until set. Nothing observable depends on it but speed
  /// and memory: the messages delivered are the same.
  /// @return 0, or VANTREL_ERR_BAD_PARAMS for 0 (nothing changes).
  int setDirectPayloadThreshold(size_t bytes);
  /// Changes `record` and `fps` of an RGB camera (RGBCameraModifiable) or a lidar
  /// (LidarModifiable) before the simulation runs, and waits up to 60 s for the acknowledgement.
  /// @param parameters created with new; the proxy takes it over, except when it refuses because
  /// the simulation runs (VANTREL_ERR_UNEXPECTED, nothing sent). A null pointer sends a change
  /// with no parameters.
  /// @return the acknowledgement's code, or a failure of the send or of the wait.
  template <typename T>
  VantrelErr setSensorParam(unsigned int carId, unsigned int sensorId, T* parameters);
  /// The same for the global dynamic-object ground-truth sensor (DOGTModifiable).
  template <typename T>
  VantrelErr setSensorParam(unsigned int sensorId, T* parameters);
  /// @}

  /// @name Message exchange, on which every operation above is built
  /// @{

  /// Encodes `message` into one wire frame of at most 2048 bytes and sends it; waits for nothing.
  /// @return 0; VANTREL_ERR_UNEXPECTED for a query while the simulation runs (nothing sent);
  /// VANTREL_ERR_SEND_CMD_FAILED when it encodes to more than 2040 bytes; or the send's failure,
  /// VANTREL_ERR_CONNECTION_FAILED.
  int sendMessage(ClientToEngineMessage& message);
  /// The receive handler, called once per received wire frame: decodes the message, records its
  /// frame number and time, and files it into its list. `status` receives 0,
  /// VANTREL_ERR_UNEXPECTED for bytes that do not decode, or VANTREL_ERR_DISCONNECTED for the
  /// engine's end of simulation (which also clears the running and loading flags).
  void receiveMessageCB(unsigned char* data, long size, VantrelErr& status);
  /// Reads at least once and until an acknowledgement is queued, `timeout` seconds in all, then
  /// takes the newest queued acknowledgement and records its code as lastError(). The library's
  /// own commands first drop (with a diagnostic) acknowledgements queued before they were sent, so
  /// that only an answer to the command itself is taken.
  /// @return its code; VANTREL_ERR_CONNECTION_TIMEOUT once the time is used up;
  /// VANTREL_ERR_CONNECTION_FAILED or the status of the read's last frame when a read fails.
  int waitForErrorMessage(float timeout);
  /// Waits until a query reply is queued, `timeout` seconds in all, however many reads it takes.
  /// The reply stays queued for the caller.
  /// @return 0; VANTREL_ERR_CONNECTION_TIMEOUT once the time is used up; or the wait's failure.
  int waitForQueryMessage(float timeout);
  /// @}

 private:
  friend struct detail::RegisteredSensors;

  static constexpr float kAcknowledgementTimeout = 60.0f;
  static constexpr float kQueryTimeout = 60.0f;
  static constexpr float kLoadingTimeout = 180.0f;

  // The round trip shared by the ten queries; `row` is their entry in the query table, which with
  // this function's body lives in Queries.cpp (the only place that calls it).
  template <typename Row>
  int runQuery(const Row& row, typename Row::Answer answer);
  // A sent command's result: the send's failure, or else the engine's acknowledgement.
  int awaitAcknowledgement(int sendResult);
  /// Reads until `arrived` holds, `timeout` seconds in all.
  int waitUntil(float timeout, const std::function<bool()>& arrived);
  template <typename Entry>
  void fileInto(std::vector<Entry>& list, Entry entry);
  int sendCommand(Command* command);
  // Sends one encoded frame (its header and `payloadSize` bytes) and hands it to the recording.
  int sendFrame(unsigned char* frame, size_t payloadSize);
  int sendModifySensor(unsigned int sensorId, ModifySensor* modify);
  int sendModifyGlobalSensor(unsigned int sensorId, ModifySensor* modify);
  static ModifySensor* modifySensorWith(RGBCameraModifiable* parameters);
  static ModifySensor* modifySensorWith(LidarModifiable* parameters);
  static ModifySensor* modifySensorWith(DOGTModifiable* parameters);
  bool refuseSensorChangeWhileRunning();
  void deliverEntry(const EngineToClientMessage& entry);
  void receiveFrame(unsigned char* data, long size, VantrelErr& status);
  // Hands a received frame to every tap; `received` null when it did not decode.
  void tapReceived(const std::shared_ptr<detail::ReceivedEnvelope>& received,
                   const FramePiece* pieces, size_t pieceCount);
  void fileMessage(std::shared_ptr<detail::ReceivedEnvelope> received, VantrelErr& status);

  std::string m_Id;
  LoadingState* m_LoadingStateCallback;
  // Shared with the envelopes handed out by retainDispatchedEnvelope, which give their payloads
  // back to it if it still exists when they go.
  std::shared_ptr<detail::PayloadPool> m_PayloadPool;
  // The envelopes that frames are decoded into, reused once nobody holds them.
  std::shared_ptr<detail::EnvelopePool> m_Envelopes;
  std::unique_ptr<detail::LargeFieldSplitter> m_Splitter;
  // Always there; it writes only between startRecording and stopRecording.
  std::unique_ptr<detail::SessionRecording> m_Recording;
  // What hears of every frame (VantrelTap.h), the recording among them while it runs.
  std::vector<FrameTap*> m_Taps;
  std::vector<FramePiece> m_TapPieces;  // the received frame's pieces, reused
  // The entry being dispatched, for retainDispatchedEnvelope and dispatchedEnvelopeWithoutPayloads.
  std::shared_ptr<detail::ReceivedEnvelope> m_DispatchedEntry;
  VantrelSocket m_Socket;
  VantrelLimits m_Limits;
  std::vector<EngineToClientMessage> m_QueryList;
  std::vector<std::shared_ptr<detail::ReceivedEnvelope>> m_SensorDataList;
  // The engine's acknowledgements: its ErrorMessage reports, each the answer to one command.
  std::vector<EngineToClientMessage> m_ErrorList;
  std::vector<LoadingStateReport> m_LoadingStateList;
  // One map from sensor id to the client's object per sensor kind (VantrelSensorKinds.h).
  detail::SensorKinds::Maps m_Sensors;
  std::map<unsigned int, Sensor<E2COutput>*> m_E2CSensors;
  std::map<unsigned int, Sensor<LaneDetectorOutput>*> m_LaneDetectorSensors;
  std::map<unsigned int, Sensor<LidarOutput>*> m_LidarSensors;
  std::map<unsigned int, Sensor<RGBCameraOutput>*> m_RGBCameraSensors;
  std::map<unsigned int, Sensor<ROIOutput>*> m_ROISensors;
  std::map<unsigned int, Sensor<RadarOutput>*> m_RadarSensors;
  std::map<unsigned int, Sensor<CarTelemetriesOutput>*> m_CarTelemetriesSensors;
  std::map<unsigned int, Sensor<SemanticInstanceLabelingOutput>*> m_SemanticInstanceLabelingSensors;
  std::map<unsigned int, Sensor<SemanticClassLabelingOutput>*> m_SemanticClassLabelingSensors;
  std::map<unsigned int, Sensor<DepthCameraOutput>*> m_DepthCameraSensors;
  std::map<unsigned int, Sensor<DynamicObjectGroundTruthOutput>*> m_DynamicObjectGroundTruthSensors;
  float m_CurrSimulationTime;
  unsigned int m_CurrFrame;
  VantrelErr m_LastError;
  bool m_IsLoadingScene;
  bool m_IsRunning;
  bool m_KeepEncodedSensorData = false;
};

namespace detail {
struct RegisteredSensors {
  template <typename T>
  static std::map<unsigned int, Sensor<T>*>& of(VantrelSim& sim) {
    return std::get<std::map<unsigned int, Sensor<T>*>>(sim.m_Sensors);
  }
};

template <>
struct SensorParameters<RGBCameraModifiable> {
  static constexpr bool isCarSensor = true;
  static constexpr bool isGlobalSensor = false;
};
template <>
struct SensorParameters<LidarModifiable> {
  static constexpr bool isCarSensor = true;
  static constexpr bool isGlobalSensor = false;
};
template <>
struct SensorParameters<DOGTModifiable> {
  static constexpr bool isCarSensor = false;
  static constexpr bool isGlobalSensor = true;
};
}  // namespace detail

template <typename T>
VantrelErr VantrelSim::registerSensor(unsigned int carId, unsigned int sensorId,
                                      Sensor<T>& sensor) {
  static_assert(detail::SensorKind<T>::isCarSensor,
                "registerSensor(carId, sensorId, sensor) takes the output type of a car's sensor");
  const int result = awaitAcknowledgement(sendRegisterSensor(carId, sensorId));
  if (result == VANTREL_ERR_OK) detail::RegisteredSensors::of<T>(*this)[sensorId] = &sensor;
  return static_cast<VantrelErr>(result);
}

template <typename T>
VantrelErr VantrelSim::registerSensor(unsigned int sensorId, Sensor<T>& sensor) {
  static_assert(detail::SensorKind<T>::isGlobalSensor,
                "registerSensor(sensorId, sensor) takes DynamicObjectGroundTruthOutput");
  const int result = awaitAcknowledgement(sendRegisterGlobalSensor(sensorId));
  if (result == VANTREL_ERR_OK) detail::RegisteredSensors::of<T>(*this)[sensorId] = &sensor;
  return static_cast<VantrelErr>(result);
}

template <typename T>
VantrelErr VantrelSim::setSensorParam(unsigned int /*carId*/, unsigned int sensorId,
                                      T* parameters) {
  static_assert(
      detail::SensorParameters<T>::isCarSensor,
      "setSensorParam(carId, sensorId, ...) takes RGBCameraModifiable or LidarModifiable");
  if (refuseSensorChangeWhileRunning()) return VANTREL_ERR_UNEXPECTED;
  return static_cast<VantrelErr>(sendModifySensor(sensorId, modifySensorWith(parameters)));
}

template <typename T>
VantrelErr VantrelSim::setSensorParam(unsigned int sensorId, T* parameters) {
  static_assert(detail::SensorParameters<T>::isGlobalSensor,
                "setSensorParam(sensorId, ...) takes DOGTModifiable");
  if (refuseSensorChangeWhileRunning()) return VANTREL_ERR_UNEXPECTED;
  return static_cast<VantrelErr>(sendModifyGlobalSensor(sensorId, modifySensorWith(parameters)));
}

}  // namespace SDK
}  // namespace Vantrel

#endif

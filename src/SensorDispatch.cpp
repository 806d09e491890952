// Delivery of the queued sensor data to the client's Sensor<T> objects, looked up by sensor id in
// the map of the output's kind.
#include <algorithm>
#include <cstddef>
#include <iterator>
#include <memory>
#include <string>
#include <utility>

#include "Diagnostics.h"
#include "EnvelopePool.h"
#include "PayloadFields.h"
#include "VantrelSim.h"

namespace Vantrel {
namespace SDK {

namespace {

// Hands `output` to the object registered under its id in the map of kind T; false when there is
// none.
template <typename T>
bool deliverToRegistered(VantrelSim& sim, const EngineToClientMessage& entry,
                         const SensorOutput& output) {
  const std::map<unsigned int, Sensor<T>*>& sensors = detail::RegisteredSensors::of<T>(sim);
  const auto registered = sensors.find(output.outputsensorid());
  if (registered == sensors.end()) return false;
  registered->second->onSensorOutput(entry, output, detail::SensorKind<T>::typedOutput(output));
  return true;
}

struct DispatchRow {
  SensorOutput::SensorTypeCase sensorType;
  // Null for a case that is passed over in silence.
  bool (*deliver)(VantrelSim& sim, const EngineToClientMessage& entry, const SensorOutput& output);
  // Written when no object is registered under the output's id, with the id as its detail when it
  // names one.
  const Diagnostics::Diagnostic* missingCallback;
  bool missingCallbackNamesId;
};

#define VANTREL_DISPATCH_ROW(Output, member, Case, Scope, Report, missing, namesId, label) \
  {SensorOutput::k##Case, deliverToRegistered<Output>,                                     \
   &Diagnostics::MissingCallback<Output>::diagnostic, namesId},
const DispatchRow kDispatchTable[] = {
    VANTREL_SENSOR_KINDS(VANTREL_DISPATCH_ROW)
    // The engine's wake-up output carries nothing for the client.
    {SensorOutput::kWakeupOutput, nullptr, nullptr, false},
};
#undef VANTREL_DISPATCH_ROW

const DispatchRow* dispatchRowFor(SensorOutput::SensorTypeCase sensorType) {
  const auto row =
      std::find_if(std::begin(kDispatchTable), std::end(kDispatchTable),
                   [sensorType](const DispatchRow& r) { return r.sensorType == sensorType; });
  return row == std::end(kDispatchTable) ? nullptr : row;
}

void writeMissingCallbackLine(const DispatchRow& row, unsigned int sensorId) {
  Diagnostics::write(*row.missingCallback,
                     row.missingCallbackNamesId ? std::to_string(sensorId) : std::string());
}

void deliverOutput(VantrelSim& sim, const EngineToClientMessage& entry,
                   const SensorOutput& output) {
  const DispatchRow* row = dispatchRowFor(output.SensorType_case());
  if (row == nullptr) {
    Diagnostics::write(Diagnostics::kUnknownSensorOutput);
    return;
  }
  if (row->deliver == nullptr) return;
  if (!row->deliver(sim, entry, output)) writeMissingCallbackLine(*row, output.outputsensorid());
}

}  // namespace

// The newest entry is taken out of the list and walked where it lies. Out of the list it stays
// valid and unchanged for all of its callbacks, whatever they append to the list meanwhile. If a
// callback throws, the entry goes back to its place, before any entry appended while it was walked,
// so that the next call delivers it again whole.
VantrelErr VantrelSim::dispatchMessages() {
  while (m_IsRunning && !m_SensorDataList.empty()) {
    const size_t place = m_SensorDataList.size() - 1;
    std::shared_ptr<detail::ReceivedEnvelope> entry = std::move(m_SensorDataList.back());
    m_SensorDataList.pop_back();
    // A callback that calls dispatchMessages in turn retains what it dispatches; this one's after.
    std::shared_ptr<detail::ReceivedEnvelope> outer = std::move(m_DispatchedEntry);
    m_DispatchedEntry = entry;
    try {
      deliverEntry(entry->envelope());
    } catch (...) {
      m_DispatchedEntry = std::move(outer);
      // A callback that called dispatchMessages in turn may have taken older entries as well.
      const size_t back = std::min(place, m_SensorDataList.size());
      m_SensorDataList.insert(m_SensorDataList.begin() + static_cast<std::ptrdiff_t>(back),
                              std::move(entry));
      throw;
    }
    m_DispatchedEntry = std::move(outer);
  }
  return VANTREL_ERR_OK;
}

std::shared_ptr<const EngineToClientMessage> VantrelSim::retainDispatchedEnvelope() const {
  if (!m_DispatchedEntry) return nullptr;
  return std::shared_ptr<const EngineToClientMessage>(m_DispatchedEntry,
                                                      &m_DispatchedEntry->envelope());
}

const std::string& VantrelSim::dispatchedEnvelopeWithoutPayloads() {
  static const std::string kNone;
  if (!m_DispatchedEntry) return kNone;
  std::string& encoded = m_DispatchedEntry->encodedWithoutPayloads;
  // Never empty once known: a sensor-data entry encodes at least its report's tag and length.
  if (encoded.empty()) {
    EngineToClientMessage copy = m_DispatchedEntry->envelope();
    detail::forEachPayload(copy, [](std::string& payload) { payload.clear(); });
    copy.SerializeToString(&encoded);
  }
  return encoded;
}

void VantrelSim::deliverEntry(const EngineToClientMessage& entry) {
  for (const SensorOutput& output : entry.registerreport().sensorsoutput()) {
    deliverOutput(*this, entry, output);
  }
}

}  // namespace SDK
}  // namespace Vantrel

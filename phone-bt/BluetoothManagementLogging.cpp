/*
 * Builds JSON records of Bluetooth pairings and connections and hands them to the log manager;
 * without one, records are dropped. Pairing results are recorded at once, while connect attempts
 * are counted by logConnect, which writes a summary when the count reaches a threshold or a
 * connection succeeds. The counters, the threshold and the SDP base are shared by logConnect,
 * countDisconnect and restartStatistics.
 */
#include "phone-bt/BluetoothManagementLogging.h"

#include <chrono>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "interapp/MediaTelemetry.h"
#include "phone-bt/SDPScanner.h"

namespace velmora::quillwren {
namespace {
constexpr const char* kPairingEvent = "pairing";
constexpr const char* kConnectEvent = "connect";
}  // namespace

BluetoothManagementLogging::BluetoothManagementLogging(std::shared_ptr<IMediaTelemetry> logManager,
                                                       std::shared_ptr<const SDPScanner> scanner)
    : m_logManager(std::move(logManager)), m_scanner(std::move(scanner)) {}

nlohmann::json BluetoothManagementLogging::makeBluetoothRecord(const std::string& event, const std::string& mac,
                                                               const std::string& name, const std::string& info,
                                                               const std::string& error) {
  auto now = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch());
  nlohmann::json record = {{"timestamp", static_cast<uint64_t>(now.count())},
                           {"type", "bluetooth"},
                           {"pairing_variant", ""},
                           {"pairing_failed_reason", ""},
                           {"event", event}};
  // The name goes in only together with a MAC; an empty name beside a MAC is still written, as an
  // empty text.
  if (!mac.empty()) {
    record["mac"] = mac;
    record["device_name"] = name;
  }
  if (!info.empty()) record["info"] = info;
  if (!error.empty()) record["error"] = error;
  return record;
}

void BluetoothManagementLogging::addRecord(const std::string& event, const std::string& mac, const std::string& name,
                                           const std::string& info, const std::string& error) {
  addRecord(makeBluetoothRecord(event, mac, name, info, error));
}

void BluetoothManagementLogging::addRecord(const nlohmann::json& record) {
  if (m_logManager) m_logManager->AddPitstopLog(record, true);
}

void BluetoothManagementLogging::logPairingFinish(const std::string& mac, const std::string& name,
                                                  const std::string& error) {
  addRecord(kPairingEvent, mac, name, "finish", error);
}

void BluetoothManagementLogging::logPairingRemoved(const std::string& mac, const std::string& name,
                                                   bool connectionFailed) {
  addRecord(kPairingEvent, mac, name, "removed", connectionFailed ? "connection failed" : "");
}

void BluetoothManagementLogging::logConnect(const std::string& mac, const std::string& name, bool connected,
                                            int rssi) {
  ++m_attempts;
  // A failure below the threshold is only counted, while a success gets through at any count: at
  // the first threshold of 25 the summary comes with the 25th failure or an earlier success.
  if (m_attempts < m_summaryThreshold && !connected) return;
  int found = servicesFound();
  // Only the growth of the service count since the base is reported: 12 found with a base of 9
  // gives 3.
  addRecord(kConnectEvent, mac, name, "automatic",
            fmt::format("{} reconnects, {} SDP reports, {} disconnects", m_attempts, found - m_sdpReportsBase,
                        m_disconnects));
  m_attempts = 0;
  m_disconnects = 0;
  m_sdpReportsBase = found;
  // Doubling stops before the cap is passed: 25, 50 and so on up to 6400, where it stays because
  // 12800 exceeds 7200.
  if (m_summaryThreshold * 2 <= kSummaryThresholdCap) m_summaryThreshold *= 2;
  if (connected) addRecord(kConnectEvent, mac, name, "connected", fmt::format("RSSI {}", rssi));
}

void BluetoothManagementLogging::restartStatistics() {
  m_summaryThreshold = kFirstSummaryThreshold;
  // Taking the present count as the base, not zero, keeps services found earlier out of the next
  // summary.
  m_sdpReportsBase = servicesFound();
  m_attempts = 0;
  m_disconnects = 0;
}

int BluetoothManagementLogging::servicesFound() const { return m_scanner ? m_scanner->m_servicesFound.load() : 0; }

}  // namespace velmora::quillwren

#pragma once
// Pitstop records of pairings and connections, and the connection statistics that the
// "automatic" connect records summarise. Event-loop thread only.

#include <memory>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace velmora::quillwren {

class IMediaTelemetry;
class SDPScanner;

class BluetoothManagementLogging {
 public:
  static constexpr int kFirstSummaryThreshold = 25;
  static constexpr int kSummaryThresholdCap = 7200;  // the threshold doubles while it stays at most this

  // scanner supplies the count of services found (may be empty: the count is then 0).
  BluetoothManagementLogging(std::shared_ptr<IMediaTelemetry> logManager, std::shared_ptr<const SDPScanner> scanner);

  // {"timestamp", "type": "bluetooth", "pairing_variant": "", "pairing_failed_reason": "",
  // "event", and "mac"/"device_name", "info", "error" when not empty}.
  static nlohmann::json makeBluetoothRecord(const std::string& event, const std::string& mac,
                                            const std::string& name, const std::string& info,
                                            const std::string& error);
  void addRecord(const std::string& event, const std::string& mac, const std::string& name,
                 const std::string& info, const std::string& error);
  // Hands an already built record to the log manager (persisted).
  void addRecord(const nlohmann::json& record);

  void logPairingFinish(const std::string& mac, const std::string& name, const std::string& error);
  void logPairingRemoved(const std::string& mac, const std::string& name, bool connectionFailed);
  // Counts one attempt; writes the summary at the threshold or on a connection, and then
  // the "connected" record.
  void logConnect(const std::string& mac, const std::string& name, bool connected, int rssi);

  // A transport error while no phone-app session was up.
  void countDisconnect() { ++m_disconnects; }
  // A new connection: the statistics start again.
  void restartStatistics();

  int summaryThreshold() const { return m_summaryThreshold; }

 private:
  int servicesFound() const;

  std::shared_ptr<IMediaTelemetry> m_logManager;
  std::shared_ptr<const SDPScanner> m_scanner;
  int m_sdpReportsBase = 0;
  int m_disconnects = 0;
  int m_attempts = 0;
  int m_summaryThreshold = kFirstSummaryThreshold;
};

}  // namespace velmora::quillwren

#pragma once
// The Bluetooth side of the phone link. Owns the BlueZ connection, the pairing agent, the
// iAP2 profile, the SDP scanner and the paired-phone records; decides which paired phone is
// active and moves on to the next one every 12 s while no phone-app session comes up,
// follows pairings until BlueZ reports the phone paired, restarts discovery after transport
// errors and answers the user interface's Bluetooth actions.
//
// Runs on the event-loop thread: events, timers and posted tasks. The D-Bus and HCI calls
// made from here are synchronous.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "common/Cancellable.h"
#include "common/IEventBroker.h"
#include "common/OneShotTimers.h"
#include "phone-bt/BluetoothManagementSettings.h"
#include "phone-bt/ISdpStatus.h"

namespace velmora::quillwren {

class BluetoothManagementLogging;
class GlibDbus;
class IMediaTelemetry;
class ISystemClock;
class Iap2Profile;
class PairingAgent;
class SDPScanner;
namespace events {
struct TransportConnectionError;
}

class BluetoothManagement final : public IEventObserver, public ISdpStatus, public Cancellable {
 public:
  static constexpr int kDeviceConnectMs = 12000;
  static constexpr int kProbeMoveOnMs = 2000;
  static constexpr int kDiscoveryDelayMs = 2000;
  static constexpr int kPairingCheckMs = 500;
  static constexpr int kPairingChecks = 60;  // after the first: 61 checks, 30.5 s
  static constexpr int kRepairTimeoutMs = 30000;
  static constexpr int kConnectingMs = 10000;
  static constexpr int kIncomingMs = 10000;
  static constexpr int kProbeRequestDelayMs = 2000;
  static constexpr int kServiceDelayConnectedMs = 5000;
  static constexpr int kServiceDelayMs = 15000;
  static constexpr std::chrono::milliseconds kProbeWindow{4000};

  // The daemon's loop timers, real clock, loop posting and a fresh system-bus connection by
  // default; tests hand-drive the timers and posted tasks.
  struct Seams {
    std::shared_ptr<IOneShotTimers> timers;
    std::shared_ptr<ISystemClock> clock;
    std::function<void(std::function<void()>)> post;
    std::shared_ptr<GlibDbus> dbus;
  };

  // adoptNewMacs false: a fixed phone is configured and the active phone never changes.
  BluetoothManagement(std::shared_ptr<IEventBroker> broker, std::shared_ptr<IMediaTelemetry> logManager,
                      std::shared_ptr<storage::Settings> settings, bool adoptNewMacs, Seams seams = {});
  ~BluetoothManagement() override;
  BluetoothManagement(const BluetoothManagement&) = delete;
  BluetoothManagement& operator=(const BluetoothManagement&) = delete;

  void onEvent(const Event* event) override;
  // Whether a service discovery is under way (RFCOMM transports wait for it); any thread.
  bool requestInProgress() const override;

  void handleMacChanged(const std::string& mac, BluetoothManagementSettings::UpdateSettingType type);
  void checkDevicePairedAndNotify(const std::string& mac, bool notify);
  void connectToDevice(const std::string& mac);
  void startDeviceConnectTimer(int ms, bool force);
  void startServiceDiscovery();
  void stopServiceDiscovery(bool immediately);

  // The agent the iAP2 RFCOMM transport disconnects its phone through.
  const std::shared_ptr<PairingAgent>& agent() const { return m_agent; }
  const std::shared_ptr<SDPScanner>& scanner() const { return m_sdpScanner; }
  BluetoothManagementSettings& records() { return m_settings; }
  const std::string& activeMac() const { return m_activeMac; }
  int activePhoneType() const { return m_activePhoneType; }

 private:
  using TimerSlot = std::unique_ptr<IOneShotTimers::Handle>;

  void arm(TimerSlot& slot, int ms, std::function<void()> work);
  void postGuarded(std::function<void()> work);
  void onDeviceConnectTimeout();
  void onRemoteConnectionStatus(const std::string& mac, bool connected, bool relaunch);
  void onTransportError(const events::TransportConnectionError& error);
  void onFrontendAction(const std::string& json);
  void onDevicePin(const std::string& address);
  void onServiceInfo(const std::string& uuid, int channel, int rssi);
  void onIncomingConnection(const std::string& mac, int phoneType);
  void onConnectionProbe(bool success);
  void onDateTimeUpdated(int64_t previousTimeMs);
  // A pairing ended: event, record and the flags.
  void finishPairing(bool success, const std::string& mac, const std::string& error);
  void requestProbe();

  std::shared_ptr<IEventBroker> m_broker;
  std::shared_ptr<IOneShotTimers> m_timers;
  std::shared_ptr<ISystemClock> m_clock;
  std::function<void(std::function<void()>)> m_post;
  std::shared_ptr<SDPScanner> m_sdpScanner;
  std::shared_ptr<Iap2Profile> m_profile;
  std::shared_ptr<BluetoothManagementLogging> m_logging;
  BluetoothManagementSettings m_settings;
  std::shared_ptr<GlibDbus> m_dbus;
  std::shared_ptr<PairingAgent> m_agent;

  TimerSlot m_deviceConnectTimer;
  TimerSlot m_pairingTimer;
  TimerSlot m_serviceTimer;
  TimerSlot m_deviceConnectingTimer;
  TimerSlot m_incomingTimer;
  TimerSlot m_discoveryDelayTimer;

  std::string m_localMac;
  uint64_t m_localAddress = 0;
  std::string m_localName;
  std::string m_activeMac;
  int m_activePhoneType = PHONE_TYPE_UNKNOWN;
  std::string m_serviceUuid;
  int m_channel = 0;
  int m_rssi = 0;
  int m_pairingChecksLeft = 0;
  const bool m_adoptNewMacs;
  std::atomic<bool> m_remoteConnected{false};
  bool m_willRelaunch = false;
  int m_transportErrors = 0;
  // On the monotonic clock: the wall clock is set from the phone.
  std::optional<std::chrono::steady_clock::time_point> m_probeRequestTime;
};

}  // namespace velmora::quillwren

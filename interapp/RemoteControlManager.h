#pragma once
// The hub of the phone link. It owns the one WAMP session with the phone app, chooses the
// transport factory that carries it (TCP to a configured host, RFCOMM for Android phones,
// iAP2 over RFCOMM for iPhones) and the session class that runs over it, and replaces the
// session (a reset) when the phone's identity or link changes, when a session does not come
// up within 15 s, and after certain transport failures. It forwards calls that components
// publish to the phone and turns the phone's traffic into broker events: topic updates,
// call results and errors, connection status, login and logout, permission, signal
// strength and the phone's clock.
//
// Loop thread only. A reset that follows one of the session's own reports always goes
// through a timer, so a session is never destroyed inside its own callback.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <system_error>

#include "common/Cancellable.h"
#include "common/DropCounter.h"
#include "common/IEventBroker.h"
#include "interapp/IIphoneLink.h"
#include "interapp/IWampSession.h"
#include "interapp/MediaTelemetry.h"
#include "common/OneShotTimers.h"
#include "interapp/RemoteConfig.h"
#include "common/SystemClock.h"
#include "phone-bt/ISdpStatus.h"

namespace velmora::quillwren {

namespace storage {
class StorageClient;
}
class ImageCacheManager;

// What a reset asks of the transport factory.
struct TransportChoice {
  std::string host;      // --phone-host; empty: no TCP phone
  uint16_t port = 0;     // TCP port, or the RFCOMM channel of a Bluetooth phone
  std::string mac;       // the Bluetooth phone's address; empty: none
  bool iphone = false;
  bool probe = false;    // an iPhone link in probe mode
  int fd = -1;           // a socket BlueZ handed over for an incoming iPhone link; -1 none
};

using TransportFactoryMaker = std::function<std::shared_ptr<ITransportFactory>(const TransportChoice&)>;

class RemoteControlManager final : public IEventObserver, public wamp::IWampSessionDelegate, public Cancellable {
 public:
  static constexpr int kSessionTimeoutMs = 15000;
  static constexpr const char* kIphoneServiceUuid = "16884791-BBDB-DFAC-EFED-EBBEFADCEFCC";
  static constexpr const char* kAndroidServiceUuid = "E3CCCCCD-33B7-457D-A03C-AA1C54BF617F";
  static constexpr const char* kPermissionKey = "can_use_quillwren";

  // The collaborators. Empty members: iphoneLink (no iPhone link in this daemon),
  // imageCacheManager (no image cache), bluetoothManagement (a phone host is configured).
  // Empty logManager and remoteConfigManager get the do-nothing services; the last three
  // are seams with the real clock, the loop's timers and createTransportFactory as defaults.
  struct Services {
    std::shared_ptr<IEventBroker> broker;
    std::shared_ptr<IIphoneLink> iphoneLink;
    std::shared_ptr<ImageCacheManager> imageCacheManager;
    std::shared_ptr<const ISdpStatus> bluetoothManagement;
    std::shared_ptr<IMediaTelemetry> logManager;
    std::shared_ptr<storage::StorageClient> settings;
    std::shared_ptr<IRemoteConfig> remoteConfigManager;
    std::shared_ptr<ISystemClock> clock;
    std::shared_ptr<IOneShotTimers> timers;
    TransportFactoryMaker transportFactoryMaker;
    // The device's serial number when it is known at construction: the first session
    // identifies the device with it, and the first VERSION_STATUS (which reports the same)
    // resets nothing. Empty: "SERIAL" until that report, which then resets.
    std::string serial;
  };

  // Posts the first reset to the loop: the first session is made after construction.
  RemoteControlManager(Services services, std::string phoneHost, uint16_t phonePort, std::string btMac);
  ~RemoteControlManager() override;

  // The factory for a choice, possibly empty:
  //   no address, no host                -> none
  //   no address                         -> TCP (host, port), reconnecting
  //   iPhone in probe mode               -> iAP2 probe, not reconnecting
  //   iPhone with a handed-over socket   -> iAP2 adopting it, not reconnecting
  //   iPhone otherwise                   -> iAP2, reconnecting
  //   any other phone                    -> RFCOMM (address, channel), reconnecting
  // Without an iPhone link there is no iPhone factory (logged).
  static std::shared_ptr<ITransportFactory> createTransportFactory(const TransportChoice& choice,
                                                                   IIphoneLink* iphoneLink,
                                                                   std::shared_ptr<const ISdpStatus> bluetooth);

  void onEvent(const Event* event) override;

  // Reports of the current session.
  void onWampEvent(const std::string& topic, const std::string& payload) override;
  void onWampResult(uint32_t requestId, ComponentId caller, const wamp::WampPayload& payload) override;
  void onWampError(uint32_t requestId, ComponentId caller, const std::string& error) override;
  void onTransportConnected() override;
  void onTransportDisconnected() override;
  void onTransportErrorOccured(const std::error_code& error, ITransportDelegate::SocketErrorAction action) override;
  void onWampSessionEstablished(const std::string& dateTime) override;
  void onWampSessionDisconnected() override;

  // Drops the current session and makes the next one.
  void resetWampSession();
  // The own permissions call; at every WELCOME and every login.
  void requestPermissionStatus();

  // For tests and diagnostics.
  wamp::IWampSession* session() const { return m_wamp.get(); }
  uint32_t wampState() const { return m_wampState; }
  int32_t phoneType() const { return m_phoneType; }
  const std::string& btMac() const { return m_btMac; }
  uint16_t channel() const { return m_channel; }
  bool loggedIn() const { return m_loggedIn; }
  const std::string& serial() const { return m_serial; }

 private:
  // m_wampState bits
  static constexpr uint32_t kTransportConnected = 1;
  static constexpr uint32_t kSessionEstablished = 2;
  static constexpr uint32_t kZombieSession = 4;

  void onCall(const Event* event);
  void onServiceInfo(const events::BluetoothServiceInfo& info);
  void onIncomingConnection(const events::BluetoothIncomingConnection& incoming);
  // Arms m_resetWampTimer with 0 ms; logLine (may be null) is logged before the reset. A reset
  // that runs before the timer fires takes its place, so the timer is then cancelled.
  void scheduleReset(const char* logLine);
  void armSessionTimeout(const char* logLine);
  std::unique_ptr<wamp::IWampSession> createSession(std::shared_ptr<ITransportFactory> factory, bool iphoneWrapper,
                                                    bool logOtherMedia);
  void setClockFromPhone(const std::string& dateTime);
  void onPermissionAnswer(const wamp::WampPayload& payload);
  // The handed-over iPhone socket when nobody adopted it.
  void closeUnusedIap2Fd();

  std::shared_ptr<IEventBroker> m_broker;
  std::shared_ptr<IIphoneLink> m_iap2Manager;
  std::shared_ptr<ImageCacheManager> m_imageCacheManager;
  std::shared_ptr<const ISdpStatus> m_bluetoothManagement;
  std::shared_ptr<IMediaTelemetry> m_logManager;
  std::shared_ptr<storage::StorageClient> m_settings;
  std::shared_ptr<IRemoteConfig> m_remoteConfigManager;
  std::shared_ptr<ISystemClock> m_clock;
  std::shared_ptr<IOneShotTimers> m_timers;
  TransportFactoryMaker m_transportFactoryMaker;
  std::string m_phoneHost;
  uint16_t m_channel;
  std::string m_btMac;
  int32_t m_phoneType = PHONE_TYPE_UNKNOWN;
  bool m_probeMode = false;
  int32_t m_iap2Fd = -1;
  // The iPhone whose own connection (handed over by BlueZ) the link uses, until Bluetooth
  // management takes a phone up as its current one or a reset makes a link of another kind.
  std::string m_handedOverMac;
  std::shared_ptr<ITransportFactory> m_transportFactory;
  std::unique_ptr<IOneShotTimers::Handle> m_resetWampTimer;
  bool m_scheduledResetPending = false;  // m_resetWampTimer holds a plain scheduleReset
  std::unique_ptr<IOneShotTimers::Handle> m_sessionTimeoutTimer;
  std::unique_ptr<wamp::IWampSession> m_wamp;
  std::string m_serial = "SERIAL";
  ITransportDelegate::SocketErrorAction m_wampAction = ITransportDelegate::kDefault;
  uint32_t m_permissionRequestId = 0;
  uint32_t m_wampState = 0;
  bool m_restrictedMode = false;
  bool m_loggedIn = false;
  // A phone may toggle its login as fast as it sends: these lines are logged at doublings.
  DropCounter m_logins;
  DropCounter m_logouts;
  bool m_useVolumeQuillwrenNamespace = false;
  uint32_t m_requestCounter = 0;
  int m_reportDepth = 0;  // session reports (and resets) in progress on the stack
};

}  // namespace velmora::quillwren

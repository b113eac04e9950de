#pragma once
// The accessory side of the iPhone connection: one iAP2 link at a time over the bytes the
// RFCOMM transport carries, identification, MFi authentication, the External Accessory
// sessions that carry WAMP, and the now-playing state of other apps (iAP2MediaToWamp).
//
// Event-loop thread only. The link runs from a 1 ms timer over a queue of run-loop arguments
// (received packets, or none for "something to do"); the run loop is destroyed only from a
// deferred timer, never inside one of its own callbacks.

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "common/Cancellable.h"
#include "common/IEventBroker.h"
#include "common/OneShotTimers.h"
#include "common/SystemClock.h"
#include "iap2_link/iAP2Link/iAP2Link.h"
#include "phone-iap2/iAP2MediaToWamp.h"
#include "phone-iap2/iAP2Utilities.h"

namespace velmora::quillwren {

class IMediaTelemetry;
class IRemoteConfig;
class MFiWrapperLibrary;
class QuietTimer;
class Timer;
namespace storage {
class Settings;
}

class iAP2Manager : public IEventObserver, public Cancellable {
 public:
  enum AttachState : int32_t { kAttached = 0, kDetachStage1 = 1, kDetachStage1ThenAttach = 2, kDetached = 3 };
  // The transport's fatal-error action for a broken link (SocketErrorAction).
  static constexpr int kLinkFailure = 5;

  static constexpr uint8_t kControlSession = 1;
  static constexpr uint8_t kFileTransferSession = 2;
  static constexpr uint8_t kEASession = 3;
  static constexpr uint8_t kWampProtocolId = 3;
  static constexpr size_t kEAChunkSize = 64000;
  static constexpr const char* kIphoneServiceUuid = "16884791-BBDB-DFAC-EFED-EBBEFADCEFCC";

  using SessionListener = std::function<void(bool up, uint16_t sessionId)>;
  using ReceiveHandler = std::function<void(const std::vector<uint8_t>& bytes)>;

  struct EAProtocol {
    std::string name;
    std::string bundleId;
    std::string secondBundleId;
    uint16_t sessionId = 0;
    bool open = false;
    std::map<uint32_t, SessionListener> listeners;  // called in id order
    ReceiveHandler receiveHandler;
    // Armed by a watched launch of one of its apps; cancelled when its session opens.
    std::unique_ptr<IOneShotTimers::Handle> launchWatch;
  };

  // Cover art as the phone sends it is a few hundred kilobytes at most.
  static constexpr size_t kMaxArtworkBytes = 1024 * 1024;

  static constexpr int kLaunchWatchMs = 4000;
  static constexpr int kFallbackLaunchMs = 4000;
  static constexpr int kNowPlayingStartMs = 5000;
  // The HID report's keys (the descriptor's bits 0-2; 3-7 are padding).
  static constexpr uint8_t kHidPlayPause = 0x01;
  static constexpr uint8_t kHidNext = 0x02;
  static constexpr uint8_t kHidPrevious = 0x04;

  // Empty members get the real coprocessor, clock and the loop's timers (the features'
  // launch and now-playing timers; the link keeps its own).
  struct Seams {
    std::shared_ptr<MFiWrapperLibrary> mfi;
    std::shared_ptr<ISystemClock> clock;
    std::shared_ptr<IOneShotTimers> timers;
  };

  iAP2Manager(std::shared_ptr<IEventBroker> broker, std::shared_ptr<storage::Settings> settings,
              std::shared_ptr<IMediaTelemetry> logManager, std::shared_ptr<IRemoteConfig> remoteConfig,
              Seams seams = {});
  ~iAP2Manager() override;

  // The transport's side.
  void attached(bool probeOnly);
  void detached();
  void processReceivedData(const uint8_t* data, size_t length);
  void setSendPhysical(std::function<void(std::vector<uint8_t>)> send) { m_sendPhysical = std::move(send); }
  void setFatalErrorCallback(std::function<void(int action)> callback) { m_fatalError = std::move(callback); }

  // External Accessory sessions.
  uint32_t addEASessionListener(SessionListener listener);
  void removeEASessionListener(uint32_t id);
  void setEAReceiveHandler(ReceiveHandler handler);
  // target: a protocol id of the table, else a link session id (1 control, 2 file transfer).
  void sendEAData(const std::vector<uint8_t>& bytes, uint8_t target);
  void stopEASession(uint8_t protocolId);
  void sendEASessionStatus(uint8_t protocolId, bool open);
  const std::map<uint8_t, EAProtocol>& eaProtocols() const { return m_eaProtocols; }

  void handleControlMessage(const uint8_t* data, size_t length);
  void onEvent(const Event* event) override;

  iAP2MediaToWamp& media() { return m_media; }
  AttachState state() const { return m_state; }
  bool linkConnected() const { return m_connected; }
  bool identified() const { return m_identified; }
  bool authenticated() const { return m_authenticated; }
  // Calls of launchApps (identification accepted, authentication succeeded, reconnects).
  uint32_t appLaunchRequests() const { return m_appLaunchRequests; }

  // Phone features: app launch, now playing, calls, HID and artwork.
  void launchApps();
  // Sent only while identified and authenticated; watch: IAP2_APP_LAUNCH_FAILED when the
  // app's session has not opened kLaunchWatchMs later.
  void requestAppLaunch(const std::string& bundleId, bool watch);
  // Launches now and, kFallbackLaunchMs later unless the session listener cancels it, the
  // other one of the phone app's two bundles, watched.
  void requestVelmoraFallbackAppLaunch(const std::string& bundleId, bool watch);
  std::string getTargetAppBundleId() const;
  int currentTargetAppBundleIdx() const { return m_currentTargetAppBundleIdx; }
  void storeCurrentAppBundleIdx(bool up, uint16_t sessionId);
  void startNowPlayingUpdates();
  void handleNowPlayingUpdate(const iAP2Message& message);
  void handleCallStateUpdate(const iAP2Message& message);
  void handleFileTransfer(const uint8_t* data, size_t length);
  // The key state the iPhone wrapper sets and clears around each report.
  uint8_t& hidReportState() { return m_hidReport; }
  void sendAccessoryHIDReport(uint8_t report);
  // Transfer id -> bytes received so far (the artwork of now-playing updates); the latest
  // announced transfer only.
  const std::map<uint8_t, std::vector<uint8_t>>& fileTransfers() const { return m_fileTransfers; }
  bool nowPlayingRequested() const { return m_nowPlayingRequested; }

  // The link's callbacks and the process-wide hooks (plain functions: the link is C-shaped).
  static void sendPacketCB(iAP2Link_st* link, iAP2Packet_st* packet);
  static void connectedCB(iAP2Link_st* link, bool connected);
  static void sendDetectCB(iAP2Link_st* link, bool bad);
  static void dataReadyCB(iAP2Link_st* link, const uint8_t* data, uint32_t length, uint8_t session);
  static void setRunLoopArg(iAP2LinkRunLoop_st* runLoop, void* argument);
  static void fsmErrorCB(iAP2FSM_st* fsm, void* argument);

 private:
  void onRunLoopTimer();
  void detachStage2();
  void destroyRunLoop();
  void onPacketParsed(iAP2Packet_st* packet);
  void receiveEAData(const uint8_t* data, size_t length);
  void sendEAChunk(const uint8_t* data, size_t length, uint8_t target);
  void sendControl(const iAP2Message& message);
  void sendNamed(uint16_t id, std::vector<iAP2Param> params = {});

  void sendIdentification();
  void onIdentificationAccepted();
  void onCertificateRequest(const iAP2Message& message);
  void onChallenge(const iAP2Message& message);
  void onEAStart(const iAP2Message& message);
  void onEAStop(const iAP2Message& message);
  void dispatchControl(const iAP2Message& message);
  void onFrontendAction(const std::string& json);
  void onCommunicationsUpdate(const iAP2Message& message);
  bool wampSessionOpen() const;
  void logPairing(const std::string& error);
  void onServiceInfo(const events::BluetoothServiceInfo& info);

  std::shared_ptr<IEventBroker> m_broker;
  std::shared_ptr<storage::Settings> m_settings;
  std::shared_ptr<IMediaTelemetry> m_logManager;
  std::shared_ptr<IRemoteConfig> m_remoteConfig;
  std::shared_ptr<MFiWrapperLibrary> m_mfi;

  std::function<void(std::vector<uint8_t>)> m_sendPhysical;
  std::function<void(int)> m_fatalError;

  AttachState m_state = kDetached;
  bool m_connected = false;
  bool m_identified = false;
  bool m_authenticated = false;
  bool m_probeOnly = false;
  // Per link: now-playing updates were asked for; the link's failure was reported; the
  // coprocessor failures recorded (one telemetry record per kind).
  bool m_nowPlayingRequested = false;
  bool m_linkFailureReported = false;
  std::set<std::string> m_pairingFailures;

  std::vector<uint8_t> m_runLoopBlock;
  iAP2LinkRunLoop_st* m_runLoop = nullptr;
  iAP2PacketReceiver_st m_receiver{};
  std::deque<iAP2Packet_st*> m_pendingArgs;  // nullptr: run once without a packet

  std::unique_ptr<QuietTimer> m_runTimer;
  std::unique_ptr<Timer> m_detachTimer;
  std::unique_ptr<Timer> m_probeTimer;
  std::shared_ptr<IOneShotTimers> m_timers;
  std::unique_ptr<IOneShotTimers::Handle> m_fallbackTimer;
  std::unique_ptr<IOneShotTimers::Handle> m_nowPlayingTimer;

  // Identification values.
  std::string m_deviceName;
  uint64_t m_localAddress = 0;
  std::string m_serialNumber;
  std::string m_osVersion;
  std::string m_appVersion;  // kept, not sent
  std::string m_modelNumber;

  // The phone.
  std::string m_phoneMac;
  int32_t m_rssi = 0;
  int m_currentTargetAppBundleIdx = 0;
  bool m_nonVelmoraPlaybackIos = false;
  bool m_handleIncomingPhoneCalls = false;
  int64_t m_appLaunchRssiLimit = -1000;
  uint32_t m_appLaunchRequests = 0;

  std::map<uint8_t, EAProtocol> m_eaProtocols;
  uint32_t m_nextListenerId = 1;
  uint8_t m_hidReport = 0;
  std::map<uint8_t, std::vector<uint8_t>> m_fileTransfers;
  std::map<uint8_t, uint64_t> m_fileTransferSizes;  // announced by each transfer's setup
  iAP2MediaToWamp m_media;
};

}  // namespace velmora::quillwren

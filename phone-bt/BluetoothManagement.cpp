/*
 * Turns broker events, user-interface actions and timer expiries into a choice of active phone and
 * of when to run service discovery for it. m_activeMac changes only in handleMacChanged, which can
 * go on to startServiceDiscovery; that arms the connect timer, whose timeout picks a phone again.
 * A connected session stops this cycle, and its loss starts it again unless a relaunch is
 * announced. The pairing, connecting and incoming flags live in the SDP scanner and hold back
 * timeouts, further connects or a forced disconnect. Delayed work goes through arm and
 * postGuarded, which drop it once the object is cancelled.
 */
#include "phone-bt/BluetoothManagement.h"

#include <bluetooth/bluetooth.h>
#include <glib.h>

#include <nlohmann/json.hpp>

#include "common/Log.h"
#include "common/MainEventLoop.h"
#include "frontend/FrontEndEvent.h"
#include "glib/GlibDbus.h"
#include "interapp/MediaTelemetry.h"
#include "common/SystemClock.h"
#include "phone-bt/BluetoothHci.h"
#include "phone-bt/BluetoothManagementLogging.h"
#include "phone-bt/Iap2Profile.h"
#include "phone-bt/PairingAgent.h"
#include "phone-bt/SDPScanner.h"
#include "phone-bt/SdpClient.h"
#include "storage/Settings.h"

namespace velmora::quillwren {
namespace {

using Update = BluetoothManagementSettings::UpdateSettingType;

constexpr int kInvalidExchange = 52;  // EBADE: the iPhone refused the link's exchange
constexpr int kConnectionReset = 104;  // ECONNRESET
constexpr uint64_t kMs2015 = 1420070400000ULL;  // 2015-01-01T00:00:00Z
// A previous time within a year after 2015-01-01: the clock had never been set.
constexpr uint64_t kUnsetClockSpanMs = 525599999ULL;

constexpr const char* kPairingEvent = "pairing";
constexpr const char* kTimeoutError = "timeout";

// The MAC of a user-interface action: the attribute "mac" when it is text, else empty.
std::string macAttribute(const nlohmann::json& attributes, const char* action) {
  auto it = attributes.find("mac");
  if (it == attributes.end() || !it->is_string()) {
    LOGI("Ignoring bluetooth %s action without a text \"mac\"", action);
    return "";
  }
  std::string mac = it->get<std::string>();
  // It becomes part of a D-Bus object path and of settings keys.
  if (!isMacAddressText(mac)) {
    // The text can be of any length, so the log shows at most 200 characters of it.
    LOGW("Ignoring bluetooth %s action with an invalid MAC \"%.200s\"", action, mac.c_str());
    return "";
  }
  return mac;
}

}  // namespace

// The declaration order in the header matters: m_logging is built from m_sdpScanner, m_settings
// from m_logging and m_agent from m_dbus, so each must be declared after what it uses. broker is
// copied into m_broker, not moved, because later initializers still need it.
BluetoothManagement::BluetoothManagement(std::shared_ptr<IEventBroker> broker,
                                         std::shared_ptr<IMediaTelemetry> logManager,
                                         std::shared_ptr<storage::Settings> settings, bool adoptNewMacs, Seams seams)
    : IEventObserver(ComponentId::BT_MANAGEMENT),
      m_broker(broker),
      m_timers(seams.timers ? std::move(seams.timers) : std::make_shared<LoopOneShotTimers>()),
      m_clock(seams.clock ? std::move(seams.clock) : std::make_shared<RealSystemClock>()),
      m_post(seams.post ? std::move(seams.post)
                        : [](std::function<void()> work) { MainEventLoop::instance().post(std::move(work)); }),
      m_sdpScanner(std::make_shared<SDPScanner>(broker)),
      m_profile(std::make_shared<Iap2Profile>(broker)),
      m_logging(std::make_shared<BluetoothManagementLogging>(std::move(logManager), m_sdpScanner)),
      m_settings(broker, std::move(settings), m_logging),
      m_dbus(seams.dbus ? std::move(seams.dbus) : std::make_shared<GlibDbus>()),
      m_agent(std::make_shared<PairingAgent>(broker, m_dbus)),
      m_adoptNewMacs(adoptNewMacs) {
  bdaddr_t address{};
  if (hcitool_get_local_address(&address) == 0) {
    // bdaddr_t stores the lowest byte first, so counting down from b[5] makes the number read in
    // the same order as the text: b[5] = 0x12 and b[4] = 0x34 give 0x1234 after two rounds. If the
    // address can't be read, the number stays 0 and the text empty.
    for (int i = 5; i >= 0; --i) m_localAddress = (m_localAddress << 8) | address.b[i];
    // Six hex pairs and five colons make 17 characters, plus the NUL.
    char text[18];
    ba2str(&address, text);
    m_localMac = text;
    LOGD("local BT MAC: %s (%016llx)", m_localMac.c_str(), static_cast<unsigned long long>(m_localAddress));
  }
  hcitool_read_local_name(&m_localName);
  LOGD("local BT name: %s", m_localName.c_str());

  // The adapter starts hidden; the user interface's discoverable action can open it.
  hcitool_set_scan(false);
  m_settings.chooseDefault();
  // findMacToUse is called inside the task, so it sees the records as they are then. NO_UPDATE
  // activates the result without storing it or making it the default.
  postGuarded([this] { handleMacChanged(m_settings.findMacToUse(m_activeMac), Update::NO_UPDATE); });
  m_broker->publishEvent(
      events::BluetoothLocalDeviceInfo(ComponentId::BT_MANAGEMENT, m_localAddress, m_localMac, m_localName));
  m_dbus->registerAgent(GlibDbus::kAgentPath, m_agent);
  LOGI("Advertising iAP2");
  m_dbus->registerProfile(GlibDbus::kIap2ProfileName, GlibDbus::kIap2ProfileUuid, m_profile);
  postGuarded([this] { m_settings.logDeviceList(true); });
}

BluetoothManagement::~BluetoothManagement() {
  // The handles go first, while the scanner, records and D-Bus objects used by their callbacks
  // still exist.
  m_deviceConnectTimer.reset();
  m_pairingTimer.reset();
  m_serviceTimer.reset();
  m_deviceConnectingTimer.reset();
  m_incomingTimer.reset();
  m_discoveryDelayTimer.reset();
}

bool BluetoothManagement::requestInProgress() const { return m_sdpScanner->requestInProgress(); }

// A slot holds one timer, so arming it drops the earlier handle. The lambda carries a copy of the
// Cancellable base and asks it before running work, because work captures a bare this that may be
// gone by then.
void BluetoothManagement::arm(TimerSlot& slot, int ms, std::function<void()> work) {
  slot.reset();
  Cancellable alive(*this);
  slot = m_timers->start(ms, [alive, work = std::move(work)] {
    if (alive.isCancelled()) return;
    work();
  });
}

// A posted task has no handle to drop, so the guard is what keeps it from reaching a destroyed
// object.
void BluetoothManagement::postGuarded(std::function<void()> work) {
  Cancellable alive(*this);
  m_post([alive, work = std::move(work)] {
    if (alive.isCancelled()) return;
    work();
  });
}

// The type decides what happens to the records: NO_UPDATE stores nothing, ADD_DEVICE stores the
// phone, and the two ADD_AND_SET_DEFAULT types also make it the default. The quiet one starts no
// discovery, since it is used when a session is already up. An empty mac means no active phone,
// and with an ADD_AND_SET_DEFAULT type it also removes the current one. If new MACs are not
// adopted, nothing below happens, not even the event.
void BluetoothManagement::handleMacChanged(const std::string& mac, Update type) {
  if (!m_adoptNewMacs) {
    LOGD("Not using new Bluetooth MAC address %s", mac.c_str());
    return;
  }
  if (!mac.empty() && type != Update::NO_UPDATE) {
    char name[kRemoteNameSize] = {};
    // This blocks the event loop while the phone is asked, up to about a second with the real
    // table. On failure the name goes on empty.
    if (hcitool_read_remote_name(mac.c_str(), name) != 0) name[0] = '\0';
    std::optional<std::string> key = m_settings.findDeviceKey(mac);
    bool store = type == Update::ADD_DEVICE || type == Update::ADD_AND_SET_DEFAULT ||
                 type == Update::ADD_AND_SET_DEFAULT_QUIET;
    if (store) {
      m_settings.storeDevice(mac, key);
      // Looked up again because a phone new to the records had no key before storeDevice; with the
      // old result setDefault would be skipped for it.
      key = m_settings.findDeviceKey(mac);
    }
    if (type != Update::ADD_DEVICE && key) m_settings.setDefault(*key);
    m_settings.updateDeviceInfo(mac, name, "");
    if (store) m_settings.logDeviceList(false);
  }
  if (mac.empty() && (type == Update::ADD_AND_SET_DEFAULT || type == Update::ADD_AND_SET_DEFAULT_QUIET)) {
    // Both calls need the old MAC, so they have to come before m_activeMac is overwritten.
    m_settings.removeMac(m_activeMac);
    m_agent->removeDevice(m_activeMac);
  }
  std::string name = mac.empty() ? "" : m_settings.getDeviceName(mac);
  if (mac != m_activeMac) {
    LOGD("Active BT MAC changed from %s to %s, name = %s, flags = %d", m_activeMac.c_str(), mac.c_str(),
         name.c_str(), static_cast<int>(type));
    if (m_settings.isBlocked(mac)) {
      LOGD("Unblocked %s", mac.c_str());
      m_settings.unblock(mac);
      m_settings.logDeviceList(false);
    }
    // The relaunch mark and the phone type belong to the previous phone. m_willRelaunch is cleared
    // nowhere else, so startServiceDiscovery stays blocked until the active MAC changes.
    m_willRelaunch = false;
    m_activeMac = mac;
    m_activePhoneType = PHONE_TYPE_UNKNOWN;
  }
  // This is outside the test for a changed MAC, so a call with the same phone starts discovery
  // again.
  if (!mac.empty() && type != Update::ADD_AND_SET_DEFAULT_QUIET) {
    LOGI("Starting service discovery after MAC (might have) changed, update_setting = %d", static_cast<int>(type));
    if (type == Update::ADD_DEVICE) {
      // A phone just added gets 2 s before its first scan; stopServiceDiscovery within that time
      // cancels the scan.
      arm(m_discoveryDelayTimer, kDiscoveryDelayMs, [this] {
        LOGD("serviceDiscovery after handleMacChanged delay");
        startServiceDiscovery();
      });
    } else {
      startServiceDiscovery();
    }
  }
  // Sent even when the MAC is unchanged, with the state after the update.
  m_broker->publishEvent(events::BluetoothCurrentDeviceEvent(ComponentId::BT_MANAGEMENT, m_activeMac, name));
}

// The scan and the connect timer belong together: without the timer, a phone that does not answer
// would stay active and block the others. The timer is not forced, so repeated discoveries don't
// extend the time a phone gets.
void BluetoothManagement::startServiceDiscovery() {
  if (m_activeMac.empty() || m_willRelaunch) {
    LOGD("startServiceDiscovery blocked: MAC \"%s\" action will relaunch: %d", m_activeMac.c_str(),
         static_cast<int>(m_willRelaunch));
    return;
  }
  LOGD("startServiceDiscovery");
  m_sdpScanner->start(m_activeMac, m_activePhoneType, "");
  startDeviceConnectTimer(kDeviceConnectMs, false);
}

// With immediately false, a scan already running goes on and just the delayed starts are
// cancelled. m_serviceTimer also carries the iPhone probe request, so that is dropped too. A
// caller that wants a new delay on these timers must arm it after this call.
void BluetoothManagement::stopServiceDiscovery(bool immediately) {
  LOGD("stopServiceDiscovery immediately %d", static_cast<int>(immediately));
  if (immediately) m_sdpScanner->stop();
  m_discoveryDelayTimer.reset();
  m_serviceTimer.reset();
}

void BluetoothManagement::startDeviceConnectTimer(int ms, bool force) {
  // A filled slot counts as running, and a fired timer fills its slot until it is reset. An
  // unforced call 5 s into a 12 s wait leaves the timeout where it was; a forced one starts the
  // wait anew.
  if (!force && m_deviceConnectTimer) return;
  LOGD("startDeviceTryConnectTimer: %d", ms);
  m_logging->logConnect(m_activeMac, m_settings.getDeviceName(m_activeMac), false, 0);
  arm(m_deviceConnectTimer, ms, [this] { onDeviceConnectTimeout(); });
}

void BluetoothManagement::onDeviceConnectTimeout() {
  if (m_sdpScanner->m_pairingInProgress || m_sdpScanner->m_deviceConnecting) {
    LOGI("ignoring device connect timeout due to pairing/device connect in progress");
  } else {
    stopServiceDiscovery(true);
    std::string next = m_settings.findMacToUse(m_activeMac);
    // If the choice falls on the same phone, passing through the empty MAC makes the second call a
    // real change. Otherwise m_willRelaunch would stay set and keep discovery blocked.
    if (next == m_activeMac) handleMacChanged("", Update::NO_UPDATE);
    handleMacChanged(next, Update::NO_UPDATE);
  }
  // The slot still holds the timer that has just fired, so the unforced start made through
  // handleMacChanged has no effect. The task empties the slot and opens the next 12 s round, also
  // when pairing or connecting made this timeout pass unused.
  postGuarded([this] {
    m_deviceConnectTimer.reset();
    startDeviceConnectTimer(kDeviceConnectMs, false);
  });
}

void BluetoothManagement::connectToDevice(const std::string& mac) {
  LOGD("connectToDevice %s", mac.c_str());
  if (m_sdpScanner->m_pairingInProgress) {
    LOGD("ignoring connectToDevice because pairing is in progress");
    return;
  }
  if (m_sdpScanner->m_deviceConnecting) {
    LOGD("ignoring connectToDevice because another device is already trying to connect");
    return;
  }
  if (!m_agent->isDevicePaired(mac)) return;
  if (m_settings.isBlocked(mac)) {
    LOGD("Unblocked %s", mac.c_str());
    m_settings.unblock(mac);
    m_settings.logDeviceList(false);
  }
  // While set, the flag turns away further connect requests and makes the connect timeout leave
  // the active phone alone. It falls after 10 s, or sooner when a session comes up.
  m_sdpScanner->m_deviceConnecting = true;
  arm(m_deviceConnectingTimer, kConnectingMs, [this] { m_sdpScanner->m_deviceConnecting = false; });
  // With notify false there is no polling and no pairing result: a phone that is not paired just
  // ends the check.
  checkDevicePairedAndNotify(mac, false);
}

// Clears the two flags that onDevicePin sets. Until then connect requests are ignored and the
// connect timeout does not change the phone.
void BluetoothManagement::finishPairing(bool success, const std::string& mac, const std::string& error) {
  m_broker->publishEvent(events::BluetoothPairingFinished(ComponentId::BT_MANAGEMENT, success));
  m_logging->logPairingFinish(mac, m_settings.getDeviceName(mac), error);
  m_sdpScanner->m_pairingInProgress = false;
  m_profile->m_pairing = false;
}

// The agent gives three answers: no value means there is no pairing to follow, false means not yet
// and true means done. notify separates a new pairing, which is polled and reported, from a
// connect to a phone paired before.
void BluetoothManagement::checkDevicePairedAndNotify(const std::string& mac, bool notify) {
  std::optional<bool> paired = m_agent->isDevicePaired(mac);
  if (!paired) {
    LOGI("No pairing going on, cancelled?");
    if (notify) finishPairing(false, mac, "cancelled");
    return;
  }
  if (!*paired) {
    LOGI("Not paired to %s yet", mac.c_str());
    if (!notify) return;
    // The count is read before it drops: the first check sees 60 and arms another, the 61st sees 0
    // and reports the timeout.
    if (m_pairingChecksLeft-- > 0) {
      arm(m_pairingTimer, kPairingCheckMs, [this, mac] { checkDevicePairedAndNotify(mac, true); });
    } else {
      LOGI("Pairing with %s timed out", mac.c_str());
      finishPairing(false, mac, kTimeoutError);
    }
    return;
  }
  LOGD("Connected and paired to %s (%s pairing)", mac.c_str(), notify ? "new" : "existing");
  if (notify) {
    // BlueZ lets a trusted device use services without asking the agent to authorise each
    // connection.
    m_dbus->setDeviceProperty(GlibDbus::devicePath(mac), "Trusted", g_variant_new_boolean(TRUE));
    finishPairing(true, mac, "");
  }
  m_broker->publishEvent(EventOf<EventId::BT_DEVICE_CONNECTED>(ComponentId::BT_MANAGEMENT, mac));
  // handleMacChanged arms the delayed discovery for ADD_DEVICE itself. A phone that is already
  // active skips that call and gets the same delay below.
  if (!mac.empty() && mac != m_activeMac) {
    handleMacChanged(mac, Update::ADD_DEVICE);
    return;
  }
  LOGI("starting service discovery after checkDevicePairedAndNotify");
  arm(m_discoveryDelayTimer, kDiscoveryDelayMs, [this] {
    LOGD("serviceDiscovery after checkDevicePairedAndNotify delay");
    startServiceDiscovery();
  });
}

void BluetoothManagement::onEvent(const Event* event) {
  switch (event->id) {
    case EventId::REMOTE_CONTROL_CONNECTION_STATUS: {
      const auto& status = *eventCast<EventId::REMOTE_CONTROL_CONNECTION_STATUS>(event);
      onRemoteConnectionStatus(status.mac, status.connected, status.relaunch);
      break;
    }
    case EventId::TRANSPORT_CONNECTION_ERROR:
      onTransportError(*eventCast<EventId::TRANSPORT_CONNECTION_ERROR>(event));
      break;
    case EventId::FRONTEND_ACTION:
      onFrontendAction(eventCast<EventId::FRONTEND_ACTION>(event)->get<0>());
      break;
    case EventId::BT_DEVICE_PIN:
      onDevicePin(eventCast<EventId::BT_DEVICE_PIN>(event)->address);
      break;
    case EventId::BT_SERVICE_INFO: {
      const auto& info = *eventCast<EventId::BT_SERVICE_INFO>(event);
      onServiceInfo(info.uuid, info.channel, info.rssi);
      break;
    }
    case EventId::BT_ADD_SERVICE_UUID: {
      const auto& request = *eventCast<EventId::BT_ADD_SERVICE_UUID>(event);
      LOGD("Adding SDP service scan of %s", request.get<0>().c_str());
      m_sdpScanner->addRequest(request.get<0>(), request.get<1>());
      break;
    }
    case EventId::BT_SCAN_SERVICE_UUID: {
      const std::string& uuid = eventCast<EventId::BT_SCAN_SERVICE_UUID>(event)->get<0>();
      LOGD("Requesting SDP scan of %s", uuid.c_str());
      // Goes straight to the scanner, so the relaunch check and the connect timer of
      // startServiceDiscovery play no part in a scan for one UUID.
      m_sdpScanner->start(m_activeMac, m_activePhoneType, uuid);
      break;
    }
    case EventId::BT_INCOMING_CONNECTION: {
      const auto& incoming = *eventCast<EventId::BT_INCOMING_CONNECTION>(event);
      LOGD("BT_INCOMING_CONNECTION %s phone %d pairing %d", incoming.mac.c_str(), incoming.phoneType,
           static_cast<int>(incoming.pairing));
      onIncomingConnection(incoming.mac, incoming.phoneType);
      break;
    }
    case EventId::IAP2_CONNECTION_PROBE:
      onConnectionProbe(eventCast<EventId::IAP2_CONNECTION_PROBE>(event)->get<0>());
      break;
    case EventId::DEVICE_DATETIME_UPDATED:
      onDateTimeUpdated(eventCast<EventId::DEVICE_DATETIME_UPDATED>(event)->previousTimeMs);
      break;
    default:
      break;
  }
}

// m_remoteConnected keeps the previous state until the last line. A report of no connection
// therefore starts the connect timer only if there was a session before; a repeated one changes
// nothing there.
void BluetoothManagement::onRemoteConnectionStatus(const std::string& mac, bool connected, bool relaunch) {
  LOGD("Remote control connection status: %d MAC: %s", static_cast<int>(connected), mac.c_str());
  m_sdpScanner->m_interappConnected = connected;
  if (connected) {
    // The phone's MAC becomes a settings key: the session reports it, but only a MAC may.
    if (isMacAddressText(mac))
      handleMacChanged(mac, Update::ADD_AND_SET_DEFAULT_QUIET);
    else
      LOGW("Remote control connection of \"%s\": not a MAC address, records unchanged", mac.c_str());
    stopServiceDiscovery(false);
    LOGD("stopDeviceConnectTimer");
    // Left running, this timer would switch to another phone in the middle of the session.
    m_deviceConnectTimer.reset();
    m_logging->logConnect(mac, m_settings.getDeviceName(mac), true, m_rssi);
    m_logging->restartStatistics();
    // A phone that was already paired is not polled, so for a re-pairing this is where success is
    // reported.
    if (m_sdpScanner->m_pairingInProgress) finishPairing(true, mac, "");
    if (m_sdpScanner->m_deviceConnecting) {
      m_deviceConnectingTimer.reset();
      m_sdpScanner->m_deviceConnecting = false;
    }
    if (m_sdpScanner->m_incomingConnection) {
      m_incomingTimer.reset();
      m_sdpScanner->m_incomingConnection = false;
    }
    hcitool_set_scan(false);
    m_transportErrors = 0;
  } else if (m_remoteConnected) {
    if (relaunch) {
      LOGD("Ignoring lost remote control connection due to flags");
      // No connect timer is started and discovery stays blocked, so the phone is left to come back
      // by itself until another MAC becomes active.
      m_willRelaunch = true;
    } else {
      startDeviceConnectTimer(kDeviceConnectMs, false);
    }
  }
  m_remoteConnected = connected;
}

void BluetoothManagement::onTransportError(const events::TransportConnectionError& event) {
  const int code = event.error.value();
  // Read now, because the handling below can remove the record that holds the name.
  std::string name = m_settings.getDeviceName(m_activeMac);
  if (m_remoteConnected)
    m_logging->addRecord("disconnect", m_activeMac, name, "", event.error.message() + " (" + std::to_string(code) + ")");
  else
    m_logging->countDisconnect();

  if (event.phoneType == PHONE_TYPE_IPHONE && code == kInvalidExchange) {
    LOGW("Invalid exchange error, removing pairing with %s", m_activeMac.c_str());
    stopServiceDiscovery(true);
    m_logging->logPairingRemoved(m_activeMac, name, true);
    // The first call removes the active phone from the records and the agent and leaves no phone
    // active. The next one is chosen after that, from records that no longer hold the removed
    // phone.
    handleMacChanged("", Update::ADD_AND_SET_DEFAULT);
    handleMacChanged(m_settings.findMacToUse(m_activeMac), Update::NO_UPDATE);
    return;
  }
  if (event.phoneType == PHONE_TYPE_IPHONE && code == kConnectionReset) {
    LOGI("iOS disconnected, disable SDP and request phone connectivity probe");
    stopServiceDiscovery(true);
    m_settings.removeDefault();
    // Armed after stopServiceDiscovery, which would otherwise cancel it. requestProbe then asks
    // for the probe, and onConnectionProbe handles the answer.
    arm(m_serviceTimer, kProbeRequestDelayMs, [this] { requestProbe(); });
    return;
  }
  // An error without a code has been recorded above, but it neither counts nor restarts discovery.
  if (code == 0) return;

  ++m_transportErrors;
  LOGW("Transport connection error %d count now %d pairing %d incoming %d", code, m_transportErrors,
       static_cast<int>(m_sdpScanner->m_pairingInProgress.load()),
       static_cast<int>(m_sdpScanner->m_incomingConnection.load()));
  // The first error just counts. A second one without a session in between makes the count 2 and
  // closes the phone's connections, unless a pairing or an incoming connection is under way; then
  // the count keeps growing until one passes this test or a session resets it.
  if (m_transportErrors > 1 && !m_sdpScanner->m_pairingInProgress && !m_sdpScanner->m_incomingConnection) {
    LOGW("Too many socket errors, force closing all BT connections to %s", m_activeMac.c_str());
    m_agent->disconnectDevice(m_activeMac);
    m_transportErrors = 0;
  }
  // No answer from the agent counts as not paired. A paired phone gets a pause before the next
  // scan, 5 s if its session was up when the error came and 15 s if not; otherwise discovery
  // starts at once.
  if (m_agent->isDevicePaired(m_activeMac).value_or(false)) {
    if (m_remoteConnected) {
      LOGI("Was connected and paired, delaying next SDP scan to avoid pushing pairing request");
      stopServiceDiscovery(true);
      arm(m_serviceTimer, kServiceDelayConnectedMs, [this] {
        LOGD("starting service discovery on m_serviceTimer (1)");
        startServiceDiscovery();
      });
    } else {
      LOGI("Delaying next SDP scan to allow reconnect attempts");
      arm(m_serviceTimer, kServiceDelayMs, [this] {
        LOGD("starting service discovery on m_serviceTimer (2)");
        startServiceDiscovery();
      });
    }
  } else {
    LOGI("starting service discovery after transport connection error");
    startServiceDiscovery();
  }
}

// Repeats the service last seen by onServiceInfo, with a fresh RSSI and the mode that marks the
// event as a probe. An RSSI that can't be read goes out as INT_MIN.
void BluetoothManagement::requestProbe() {
  int rssi = hcitool_read_rssi(m_activeMac.c_str());
  m_broker->publishEvent(events::BluetoothServiceInfo(ComponentId::BT_MANAGEMENT, m_activeMac, m_serviceUuid,
                                                      m_channel, rssi,
                                                      events::BluetoothServiceInfo::kModeIphoneProbe));
  // Opens the window in which onConnectionProbe accepts a success.
  m_probeRequestTime = m_clock->monotonicNow();
}

void BluetoothManagement::onConnectionProbe(bool success) {
  if (!success) return;
  if (!m_probeRequestTime) {
    LOGD("Probe succeeded without a probe request, ignoring");
    return;
  }
  // A success after 3999 ms counts, one after 4000 ms does not.
  if (m_clock->monotonicNow() - *m_probeRequestTime >= kProbeWindow) {
    LOGD("Probe succeeded but was too slow to be considered");
    return;
  }
  if (!m_activeMac.empty()) m_settings.block(m_activeMac);
  LOGD("Probe succeeded - blocked %s, moving on to next phone in %d", m_activeMac.c_str(), kProbeMoveOnMs);
  // Forced, because a connect timer already running could have up to 12 s left. Its timeout then
  // chooses the phone, after the block has been recorded.
  startDeviceConnectTimer(kProbeMoveOnMs, true);
  postGuarded([this] { m_settings.logDeviceList(false); });
}

void BluetoothManagement::onFrontendAction(const std::string& json) {
  FrontEndEvent::ParsedAction parsed = FrontEndEvent::parseEvent(json);
  if (parsed.category != FrontEndEvent::CATEGORY_BLUETOOTH) return;
  switch (parsed.action) {
    case FrontEndEvent::ACTION_PAIR: {
      std::string mac = macAttribute(FrontEndEvent::parseEventAttributes(json), "pair");
      // This just asks BlueZ to begin; the pairing flags and the polling start with the
      // BT_DEVICE_PIN event.
      if (!mac.empty()) m_dbus->callDeviceMethod(GlibDbus::devicePath(mac), "Pair");
      break;
    }
    case FrontEndEvent::ACTION_FORGET: {
      std::string mac = macAttribute(FrontEndEvent::parseEventAttributes(json), "forget");
      if (mac.empty()) break;
      // Fetched before the record goes, for the log entry at the end.
      std::string name = m_settings.getDeviceName(mac);
      m_settings.removeMac(mac);
      m_agent->removeDevice(mac);
      if (mac == m_activeMac) {
        // The records are already removed above, so NO_UPDATE is enough. Emptying the active MAC
        // first means findMacToUse is no longer given the forgotten phone as the current one.
        handleMacChanged("", Update::NO_UPDATE);
        handleMacChanged(m_settings.findMacToUse(m_activeMac), Update::NO_UPDATE);
      }
      m_logging->logPairingRemoved(mac, name, false);
      break;
    }
    case FrontEndEvent::ACTION_LIST:
      m_settings.logDeviceList(false);
      break;
    case FrontEndEvent::ACTION_SELECT: {
      std::string mac = macAttribute(FrontEndEvent::parseEventAttributes(json), "select");
      if (mac.empty()) break;
      // With no phone active, choosing the phone that was active before still counts as a change,
      // so its relaunch mark is cleared and it goes through the ADD_DEVICE path.
      handleMacChanged("", Update::NO_UPDATE);
      connectToDevice(mac);
      // Forced, so the chosen phone gets a full 12 s, whatever was left for the previous one. If
      // connectToDevice turned the request down, this timeout is also what picks a phone again.
      startDeviceConnectTimer(kDeviceConnectMs, true);
      m_logging->addRecord("connect", mac, m_settings.getDeviceName(mac), "manual", "");
      break;
    }
    case FrontEndEvent::ACTION_DISCOVERABLE: {
      nlohmann::json attributes = FrontEndEvent::parseEventAttributes(json);
      auto it = attributes.find("active");
      if (it != attributes.end() && it->is_boolean())
        hcitool_set_scan(it->get<bool>());
      else
        LOGI("Ignoring bluetooth discoverable action without a boolean \"active\"");
      break;
    }
    default:
      break;
  }
}

// The flags are set before anything else, so the connect timeout can't switch phones during the
// pairing. A phone not yet paired is polled every 500 ms; for one already paired the first poll
// would report success at once, so a new session has to confirm it within 30 s.
void BluetoothManagement::onDevicePin(const std::string& address) {
  m_profile->m_pairing = true;
  m_sdpScanner->m_pairingInProgress = true;
  if (m_agent->isDevicePaired(address).value_or(false)) {
    LOGD("Pairing is already true, probably re-pairing from phone, only timeout check");
    handleMacChanged(address, Update::NO_UPDATE);
    arm(m_pairingTimer, kRepairTimeoutMs, [this] {
      // A finished re-pairing leaves this timer running, so the flag tells whether there is still
      // something to fail.
      if (!m_sdpScanner->m_pairingInProgress) return;
      LOGD("Re-pair failed, timed out");
      finishPairing(false, m_activeMac, kTimeoutError);
    });
  } else {
    // Set anew for each pairing, since the previous one may have used up the count.
    m_pairingChecksLeft = kPairingChecks;
    arm(m_pairingTimer, kPairingCheckMs, [this, address] { checkDevicePairedAndNotify(address, true); });
  }
  m_logging->addRecord(kPairingEvent, address, m_settings.getDeviceName(address), "start", "");
}

// Other services are ignored, so the UUID, channel and RSSI kept here for the probe and the
// connect record belong to a phone-app service.
void BluetoothManagement::onServiceInfo(const std::string& uuid, int channel, int rssi) {
  if (uuid != kIap2ServiceUuid && uuid != kAndroidAppServiceUuid) return;
  m_serviceUuid = uuid;
  m_channel = channel;
  m_rssi = rssi;
  // Without a result the known phone type stays as it is.
  if (std::optional<PhoneType> type = m_settings.updateDeviceInfo(m_activeMac, "", uuid)) m_activePhoneType = *type;
  m_sdpScanner->setPhoneType(m_activePhoneType);
  LOGD("BT_SERVICE_INFO %s %d phone %d", uuid.c_str(), channel, m_activePhoneType);
}

// An Android phone is handled like a connect request. For other types the flag is raised for 10 s,
// or until a session comes up, and meanwhile onTransportError does not force the link closed.
void BluetoothManagement::onIncomingConnection(const std::string& mac, int phoneType) {
  m_sdpScanner->setPhoneType(phoneType);
  if (phoneType == PHONE_TYPE_ANDROID) {
    connectToDevice(mac);
    return;
  }
  m_sdpScanner->m_incomingConnection = true;
  arm(m_incomingTimer, kIncomingMs, [this] { m_sdpScanner->m_incomingConnection = false; });
}

void BluetoothManagement::onDateTimeUpdated(int64_t previousTimeMs) {
  // The subtraction is unsigned on purpose: a time before 2015 wraps round to a huge number and
  // fails the same test as one that is too late. A previous time of 1420070460000 gives 60000,
  // which is recorded as the milliseconds the clock had run.
  uint64_t sinceEpoch2015 = static_cast<uint64_t>(previousTimeMs) - kMs2015;
  if (sinceEpoch2015 > kUnsetClockSpanMs) return;
  m_logging->addRecord("first_time_connect", m_activeMac, m_settings.getDeviceName(m_activeMac),
                       std::to_string(sinceEpoch2015), "");
}

}  // namespace velmora::quillwren

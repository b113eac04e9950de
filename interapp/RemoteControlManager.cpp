/*
 * Carries the phone session from link choice to teardown and passes traffic both ways between it
 * and the broker. Broker events about the phone change the stored address, type, probe flag or
 * socket and then schedule a reset; resetWampSession turns those fields into a transport factory
 * and a session. The session reports back through the onWamp and onTransport methods, which share
 * m_wampState, m_wampAction and two timers with the reset. Each report raises m_reportDepth, so a
 * reset asked for inside one waits for the loop. All of it expects the loop thread.
 */
#include "interapp/RemoteControlManager.h"

#include <unistd.h>

#include <chrono>
#include <exception>
#include <limits>

#include <nlohmann/json.hpp>

#include "common/JsonParse.h"
#include "common/Log.h"
#include "common/MainEventLoop.h"
#include "frontend/FrontEndEvent.h"
#include "interapp/AndroidWrapperWampSession.h"
#include "interapp/AutoReconnectTransport.h"
#include "interapp/ImageCacheManager.h"
#include "interapp/WampSession.h"
#include "phone-bt/BtSocketTransportFactory.h"
#include "phone-tcp/TcpSocketTransportFactory.h"
#include "storage/StorageClient.h"

namespace velmora::quillwren {
namespace {

using nlohmann::json;

constexpr ComponentId kSelf = ComponentId::REMOTE_CONTROL_MANAGER;
// Must stay equal to the initial value of m_serial: onEvent takes a serial from VERSION_STATUS
// only while m_serial still holds this text.
constexpr const char* kDefaultSerial = "SERIAL";

constexpr const char* kSessionStateTopic = "com.velmora.session_state";
constexpr const char* kSignalStrengthTopic = "com.velmora.quillwren.signal_strength";
constexpr const char* kSetupEventTopic = "com.velmora.quillwren.setup.event";
constexpr const char* kVolumeTopic = "com.velmora.volume.volume_state";
constexpr const char* kQuillwrenVolumeTopic = "com.velmora.quillwren.volume.volume_state";
constexpr const char* kPermissionsProcedure = "com.velmora.quillwren.permissions";
constexpr const char* kSetActiveAppProcedure = "com.velmora.quillwren.set_active_app";
constexpr const char* kReturnToVelmoraArguments = R"({"app":"velmora"})";

constexpr const char* kFlagIosPlayback = "non_velmora_playback_ios";
constexpr const char* kFlagAndroidPlayback = "non_velmora_playback_android";
constexpr const char* kFlagVolumeNamespace = "use_volume_quillwren_namespace";

constexpr int32_t kSignalLevelStep = 25;  // the phone's level 0..4 as a percentage

// Counts the session reports in progress on this stack (see resetWampSession).
class ReportScope {
 public:
  // A depth and not a flag, because reports nest: onTransportErrorOccured can call
  // onWampSessionDisconnected, which raises the count from 1 to 2. When the inner scope ends the
  // count is 1 again, so a reset is still deferred until the outer report returns.
  explicit ReportScope(int& depth) : m_depth(depth) { ++m_depth; }
  ~ReportScope() { --m_depth; }
  // A copy would lower the counter a second time and let a reset run inside a report.
  ReportScope(const ReportScope&) = delete;
  ReportScope& operator=(const ReportScope&) = delete;

 private:
  int& m_depth;
};

// The payload as a JSON value; a syntax error gives null (logged by nobody: the callers
// only look for well-typed members and forward the text as it came).
json parseQuietly(const std::string& text) {
  json value;
  parseJsonText(text, value);
  return value;
}

}  // namespace

// Broker and settings get no default below and are used without a check, so the caller has to
// supply both.
RemoteControlManager::RemoteControlManager(Services services, std::string phoneHost, uint16_t phonePort,
                                           std::string btMac)
    : IEventObserver(kSelf),
      m_broker(std::move(services.broker)),
      m_iap2Manager(std::move(services.iphoneLink)),
      m_imageCacheManager(std::move(services.imageCacheManager)),
      m_bluetoothManagement(std::move(services.bluetoothManagement)),
      m_logManager(std::move(services.logManager)),
      m_settings(std::move(services.settings)),
      m_remoteConfigManager(std::move(services.remoteConfigManager)),
      m_clock(std::move(services.clock)),
      m_timers(std::move(services.timers)),
      m_transportFactoryMaker(std::move(services.transportFactoryMaker)),
      m_phoneHost(std::move(phoneHost)),
      m_channel(phonePort),
      m_btMac(std::move(btMac)) {
  if (!services.serial.empty()) m_serial = std::move(services.serial);
  if (!m_logManager) m_logManager = std::make_shared<NoMediaTelemetry>();
  if (!m_remoteConfigManager) m_remoteConfigManager = std::make_shared<NoRemoteConfig>();
  if (!m_clock) m_clock = std::make_shared<RealSystemClock>();
  if (!m_timers) m_timers = std::make_shared<LoopOneShotTimers>();
  if (!m_transportFactoryMaker) {
    // The lambda holds its own shared pointers, so the raw iPhone link pointer it passes on stays
    // valid for as long as the maker exists.
    m_transportFactoryMaker = [iphoneLink = m_iap2Manager, bluetooth = m_bluetoothManagement](const TransportChoice& choice) {
      return createTransportFactory(choice, iphoneLink.get(), bluetooth);
    };
  }
  // The loop may run this after the manager is gone, so the captured copy is asked before any
  // member is touched.
  MainEventLoop::instance().post([this, alive = Cancellable(static_cast<const Cancellable&>(*this))] {
    if (alive.isCancelled()) return;
    resetWampSession();
  });
}

RemoteControlManager::~RemoteControlManager() {
  m_serial.clear();
  // The session's end may still fail pending calls through onWampError, which publishes
  // on the broker that is still held.
  m_wamp.reset();
  // The timers go after the session, so that one armed by a report during the session's teardown
  // is cancelled too.
  m_sessionTimeoutTimer.reset();
  m_resetWampTimer.reset();
  m_transportFactory.reset();
  // Closes a socket that arrived after the last reset; once a reset has run, m_iap2Fd is -1 and
  // this does nothing.
  closeUnusedIap2Fd();
}

// --- transport factory ----------------------------------------------------------------

std::shared_ptr<ITransportFactory> RemoteControlManager::createTransportFactory(
    const TransportChoice& choice, IIphoneLink* iphoneLink, std::shared_ptr<const ISdpStatus> bluetooth) {
  // An empty inner factory stays empty instead of being wrapped, because resetWampSession takes an
  // empty result to mean that no session can be made.
  auto reconnecting = [](std::shared_ptr<ITransportFactory> inner) -> std::shared_ptr<ITransportFactory> {
    if (!inner) return nullptr;
    return std::make_shared<AutoReconnectTransportFactory>(std::move(inner));
  };
  // A Bluetooth address wins over a configured host: TCP is chosen only while the address is
  // empty.
  if (choice.mac.empty()) {
    if (choice.host.empty()) return nullptr;
    return reconnecting(std::make_shared<TcpSocketTransportFactory>(choice.host, choice.port));
  }
  if (choice.iphone) {
    if (!iphoneLink) {
      LOGW("No iPhone accessory link in this daemon: no transport factory for the iPhone %s", choice.mac.c_str());
      return nullptr;
    }
    // Probe mode is tested before the socket, so a choice with both leaves the socket unused. The
    // fdAdopted condition in resetWampSession mirrors this order and must change along with it.
    if (choice.probe) return iphoneLink->createTransportFactory(choice.mac, choice.port, true, -1);
    // A handed-over socket is used once: rebuilding the link cannot adopt it again.
    if (choice.fd >= 0) return iphoneLink->createTransportFactory(choice.mac, choice.port, false, choice.fd);
    return reconnecting(iphoneLink->createTransportFactory(choice.mac, choice.port, false, -1));
  }
  return reconnecting(std::make_shared<BtSocketTransportFactory>(choice.mac, choice.port, std::move(bluetooth)));
}

// --- reset ----------------------------------------------------------------------------

void RemoteControlManager::resetWampSession() {
  // Nonzero also while another reset is running, since a reset opens a ReportScope of its own.
  if (m_reportDepth > 0) {
    // Destroying the session here would pull it out from under its own report.
    LOGD("WAMP session reset asked for inside a session report, deferred to the loop");
    scheduleReset(nullptr);
    return;
  }
  // Counts the reset itself as a report: if ending the old session or creating the new one asks
  // for a reset, that request goes through the timer instead of recursing.
  ReportScope scope(m_reportDepth);
  // A handed-over iPhone socket is adopted by the first reset only: a second one, scheduled
  // before this reset and run after it, would replace the adopted link with a connect attempt.
  if (m_scheduledResetPending) {
    m_scheduledResetPending = false;
    m_resetWampTimer.reset();
  }

  // m_wamp is emptied before the old session is destroyed, so handlers reached during its teardown
  // find no session and skip their calls on it.
  std::unique_ptr<wamp::IWampSession> old = std::move(m_wamp);
  old.reset();

  // onWampSessionDisconnected clears this bit, so finding it still set means the old session ended
  // without that report. The observers are told here, before the state is wiped.
  if (m_wampState & kSessionEstablished) {
    LOGI("WAMP session was killed with Wamp state still connected");
    m_broker->publishEvent(events::RemoteControlConnectionStatus(kSelf, "", false, false, PHONE_TYPE_UNKNOWN));
  }
  m_wampState = 0;
  m_useVolumeQuillwrenNamespace = false;

  // Starts as null and stays null when getConfig throws, which makes all three flags below false
  // and lets the reset go on.
  json config;
  try {
    config = m_remoteConfigManager->getConfig(m_btMac);
  } catch (const std::exception& e) {
    LOGE("Remote configuration for \"%s\" not readable, using none: %s", m_btMac.c_str(), e.what());
  }
  const bool iosPlayback = remoteConfigFlag(config, kFlagIosPlayback);
  const bool androidPlayback = remoteConfigFlag(config, kFlagAndroidPlayback);
  m_useVolumeQuillwrenNamespace = remoteConfigFlag(config, kFlagVolumeNamespace);

  LOGD("WAMP session reset, BT MAC \"%s\" host IP \"%s\" type %d mfi %d nonvl_ios %d nonvl_and %d probe %d iap2 fd %d",
       m_btMac.c_str(), m_phoneHost.c_str(), m_phoneType, m_phoneType == PHONE_TYPE_IPHONE, iosPlayback,
       androidPlayback, m_probeMode, m_iap2Fd);

  // A snapshot of the fields as the latest events left them. The socket number is copied into it,
  // so m_iap2Fd still holds the number if it has to be closed below.
  TransportChoice choice{m_phoneHost, m_channel, m_btMac, m_phoneType == PHONE_TYPE_IPHONE, m_probeMode, m_iap2Fd};
  m_transportFactory = m_transportFactoryMaker(choice);
  // True only where createTransportFactory takes its socket branch and a factory came back. With
  // socket 7, an iPhone address and no probe, the socket counts as adopted; with the same socket
  // and an empty factory it is closed here.
  const bool fdAdopted = choice.fd >= 0 && m_transportFactory && m_iap2Manager && choice.iphone && !choice.probe &&
                         !choice.mac.empty();
  if (!fdAdopted) {
    closeUnusedIap2Fd();
    // From here the link is no longer one the phone opened itself, so an empty BT_CURRENT_DEVICE
    // may drop the phone again.
    m_handedOverMac.clear();
  }

  if (m_transportFactory) {
    m_wamp = createSession(m_transportFactory, iosPlayback, androidPlayback);
    // If no session comes up in time, the timeout runs another reset, which arms the timer again;
    // attempts therefore repeat for as long as a factory can be made.
    armSessionTimeout(nullptr);
  } else {
    LOGD("No transport factory was created, so no WAMP session will be created");
  }

  // Probe mode and the socket serve one reset only. The next one, such as the reset after
  // kProbeFailed, builds the ordinary reconnecting link. An adopted socket is forgotten here
  // without being closed.
  m_probeMode = false;
  m_iap2Fd = -1;
  LOGI("WAMP session reset done");
}

std::unique_ptr<wamp::IWampSession> RemoteControlManager::createSession(std::shared_ptr<ITransportFactory> factory,
                                                                        bool iphoneWrapper, bool logOtherMedia) {
  // Read when the session is created; a later change of the mode is applied to the running session
  // in onEvent.
  const bool subscribeDefaultTopics = !m_restrictedMode;
  if (m_phoneType == PHONE_TYPE_IPHONE) {
    // The wrapper needs both the remote flag and the iPhone link; if either is missing, the iPhone
    // gets a plain session.
    if (iphoneWrapper && m_iap2Manager)
      return m_iap2Manager->createWrapperSession(this, m_serial, std::move(factory), subscribeDefaultTopics);
    return std::make_unique<wamp::WampSession>(this, m_serial, std::move(factory), subscribeDefaultTopics);
  }
  // Also reached with PHONE_TYPE_UNKNOWN, for instance for a TCP phone, whose type no service
  // report has set.
  return std::make_unique<wamp::AndroidWrapperWampSession>(this, m_serial, std::move(factory), subscribeDefaultTopics,
                                                           m_broker, m_logManager, logOtherMedia, m_clock);
}

// Assigning the new handle destroys the earlier one and so cancels it: several requests before the
// loop runs the timer end in one reset. Only the pointer logLine is captured, so it must outlive
// the timer, as string literals do.
void RemoteControlManager::scheduleReset(const char* logLine) {
  m_scheduledResetPending = true;
  m_resetWampTimer = m_timers->start(0, [this, alive = Cancellable(static_cast<const Cancellable&>(*this)), logLine] {
    if (alive.isCancelled()) return;
    // Cleared before the reset, so that resetWampSession does not take the running timer for one
    // still to come.
    m_scheduledResetPending = false;
    if (logLine) LOGI("%s", logLine);
    resetWampSession();
  });
}

// There is a single timeout slot, so arming again restarts the full 15000 ms rather than adding a
// second timer. As in scheduleReset, logLine must outlive the timer.
void RemoteControlManager::armSessionTimeout(const char* logLine) {
  m_sessionTimeoutTimer =
      m_timers->start(kSessionTimeoutMs, [this, alive = Cancellable(static_cast<const Cancellable&>(*this)), logLine] {
        if (alive.isCancelled()) return;
        if (logLine) LOGI("%s", logLine);
        // Replaces the timer that runs this callback; the timer allows that.
        resetWampSession();
      });
}

void RemoteControlManager::closeUnusedIap2Fd() {
  if (m_iap2Fd < 0) return;
  LOGI("Closing the handed-over iPhone socket %d: no transport adopted it", m_iap2Fd);
  ::close(m_iap2Fd);
  // Back to -1 so that a later call cannot close a number the system may have given to another
  // file by then.
  m_iap2Fd = -1;
}

// --- broker events --------------------------------------------------------------------

void RemoteControlManager::onEvent(const Event* event) {
  switch (event->id) {
    case EventId::REMOTE_CONTROL_CALL:
      onCall(event);
      break;
    case EventId::REMOTE_CONTROL_CALL_STREAM: {
      const auto& stream = *eventCast<EventId::REMOTE_CONTROL_CALL_STREAM>(event);
      if (!m_wamp) {
        LOGE("m_wamp is NULL");
        break;
      }
      m_wamp->callStream(stream.procedure, stream.arguments);
      break;
    }
    case EventId::REMOTE_CONTROL_APP_CHANGE:
      if (eventCast<EventId::REMOTE_CONTROL_APP_CHANGE>(event)->isVelmora && m_wamp) {
        LOGD("App changed to Velmora, publishing cached subscriptions");
        m_wamp->publishCachedSubscriptions();
      }
      break;
    case EventId::FRONTEND_ACTION: {
      // Phones of other types and a missing session are skipped. The call below uses id 0, so its
      // result is never mistaken for a permission answer.
      if (m_phoneType != PHONE_TYPE_ANDROID || !m_wamp) break;
      auto parsed = FrontEndEvent::parseEvent(eventCast<EventId::FRONTEND_ACTION>(event)->get<0>());
      if (parsed.category == FrontEndEvent::CATEGORY_DEVICE && parsed.action == FrontEndEvent::ACTION_RETURN_TO_VELMORA)
        m_wamp->call(kSetActiveAppProcedure, kReturnToVelmoraArguments, 0, kSelf);
      break;
    }
    case EventId::BT_SERVICE_INFO:
      onServiceInfo(*eventCast<EventId::BT_SERVICE_INFO>(event));
      break;
    case EventId::BT_CURRENT_DEVICE: {
      const auto& current = *eventCast<EventId::BT_CURRENT_DEVICE>(event);
      if (!current.address.empty()) {
        m_handedOverMac.clear();  // from now on Bluetooth management's losing the phone ends its link
        break;
      }
      // With no address stored there is nothing to lose, so a TCP session is not reset by this
      // report.
      if (m_btMac.empty()) break;
      if (m_btMac == m_handedOverMac) {
        // Bluetooth management knows a phone that connected by itself only once its session
        // is up; until then its "no current phone" (such as its start-up report, which may
        // arrive after the connection) says nothing about this one.
        LOGI("BT MAC now empty, keeping the link the iPhone %s opened itself", m_btMac.c_str());
        break;
      }
      // The scheduled reset reads these fields, so they are cleared first; it then falls back to
      // the configured host, or makes no session if there is none.
      m_btMac.clear();
      m_phoneType = PHONE_TYPE_UNKNOWN;
      LOGI("BT MAC now empty, scheduling immediate Wamp session destruction");
      scheduleReset("BT MAC changed to empty, resetting Wamp session");
      break;
    }
    case EventId::BT_INCOMING_CONNECTION:
      onIncomingConnection(*eventCast<EventId::BT_INCOMING_CONNECTION>(event));
      break;
    case EventId::IAP2_CONNECTION_PROBE: {
      const bool connected = eventCast<EventId::IAP2_CONNECTION_PROBE>(event)->get<0>();
      LOGD("iAP2 connection probe = %d", connected);
      // A probe that connected gives up the phone, so the reset builds no Bluetooth link. A probe
      // that did not connect keeps address and type, and the reset tries the same phone again.
      if (connected) {
        m_btMac.clear();
        m_phoneType = PHONE_TYPE_UNKNOWN;
      }
      scheduleReset(nullptr);
      break;
    }
    case EventId::USER_LOGOUT:
      if (m_wamp) m_wamp->clearCachedSubscriptions();
      break;
    case EventId::VERSION_STATUS:
      // Only the first report: the serial names the device to the phone from then on.
      if (m_serial != kDefaultSerial) break;
      m_serial = eventCast<EventId::VERSION_STATUS>(event)->serialNumber;
      // A direct call is fine here because resetWampSession defers itself if this event is handled
      // inside a session report.
      resetWampSession();
      break;
    case EventId::DEVICE_RESTRICTED_MODE:
      // Stored even without a session, because createSession reads it to decide on the default
      // topics.
      m_restrictedMode = eventCast<EventId::DEVICE_RESTRICTED_MODE>(event)->get<0>();
      if (!m_wamp) break;
      if (m_restrictedMode)
        m_wamp->unsubscribeAllExcept({kSetupEventTopic});
      else
        m_wamp->subscribeTopics(wamp::WampSession::defaultTopics());
      break;
    default:
      break;
  }
}

void RemoteControlManager::onCall(const Event* event) {
  const auto& call = *eventCast<EventId::REMOTE_CONTROL_CALL>(event);
  const auto& [procedure, arguments, requestId] = call.payload;
  if (!m_wamp) {
    // Not answered: callers keep such a request pending.
    LOGE("m_wamp is NULL");
    return;
  }
  // A call the session drops is neither answered from the cache nor waited for.
  if (m_imageCacheManager && ImageCacheManager::isImageProcedure(procedure) && m_wamp->sendsCall(procedure, arguments)) {
    // The route decides who serves the image. ANSWER publishes the bytes to the caller under its
    // own request id and the phone sees no call; DROP ends here with nothing sent or published;
    // any other kind goes on to the phone.
    ImageCacheManager::Route route = m_imageCacheManager->routeImageCall(procedure, arguments, requestId, call.source);
    if (route.kind == ImageCacheManager::Route::ANSWER) {
      m_broker->publishEvent(
          EventOf<EventId::REMOTE_CONTROL_CALL_RESULT>(kSelf, CallResult(std::move(route.bytes)), requestId, call.source));
      return;
    }
    if (route.kind == ImageCacheManager::Route::DROP) return;
  }
  m_wamp->call(procedure, arguments, requestId, call.source);
}

void RemoteControlManager::onServiceInfo(const events::BluetoothServiceInfo& info) {
  LOGI("BT_SERVICE_INFO service %s", info.uuid.c_str());
  const bool iphone = info.uuid == kIphoneServiceUuid;
  if (!iphone && info.uuid != kAndroidServiceUuid) return;
  const int32_t type = iphone ? PHONE_TYPE_IPHONE : PHONE_TYPE_ANDROID;
  // Keeps a repeated report from tearing down a working session. Address, type and channel must
  // all match: the same iPhone reported on channel 5 instead of 3 causes a reset. A probe report
  // is never unchanged, because only kModeFound qualifies.
  const bool unchanged = info.mode == events::BluetoothServiceInfo::kModeFound && info.mac == m_btMac &&
                         m_phoneType == type && info.channel == static_cast<int32_t>(m_channel);
  if (unchanged) return;
  m_phoneType = type;
  m_btMac = info.mac;
  m_channel = static_cast<uint16_t>(info.channel);
  if (iphone) {
    m_probeMode = info.mode == events::BluetoothServiceInfo::kModeIphoneProbe;
    LOGD("Created new iAP2 transport factory (addr %s channel now %d rssi %d)", m_btMac.c_str(), info.channel,
         info.rssi);
  } else {
    m_probeMode = false;
    LOGD("Created new Android transport factory (addr %s channel now %d)", m_btMac.c_str(), info.channel);
  }
  // The fields are already updated at this point; the old session keeps running until the loop
  // gets to the reset.
  scheduleReset("BT service info changed, resetting Wamp session");
}

void RemoteControlManager::onIncomingConnection(const events::BluetoothIncomingConnection& incoming) {
  LOGI("BT_INCOMING_CONNECTION %s phone %d", incoming.mac.c_str(), incoming.phoneType);
  if (incoming.phoneType != PHONE_TYPE_IPHONE) return;
  // A socket handed over earlier and not yet used would otherwise stay open for good.
  if (incoming.fd != m_iap2Fd) closeUnusedIap2Fd();
  // The channel is left as it was. If the adopted link fails, a later reset has no socket and
  // connects to this address on that channel.
  m_phoneType = PHONE_TYPE_IPHONE;
  m_btMac = incoming.mac;
  m_probeMode = false;
  m_iap2Fd = incoming.fd;
  // Compared with m_btMac in onEvent, where a match keeps an empty BT_CURRENT_DEVICE from ending
  // this link.
  m_handedOverMac = incoming.mac;
  LOGD("Create new iAP2 transport factory (fd %d)", m_iap2Fd);
  scheduleReset("BT service info changed, resetting Wamp session");
}

// --- session reports ------------------------------------------------------------------

void RemoteControlManager::onWampEvent(const std::string& topic, const std::string& payload) {
  // Topics with a meaning here are interpreted first; then the text goes to the broker unchanged,
  // even when it did not parse or lacked the expected member.
  ReportScope scope(m_reportDepth);
  if (topic == kSessionStateTopic) {
    json state = parseQuietly(payload);
    auto member = state.is_object() ? state.find("is_logged_in") : state.end();
    if (state.is_object() && member != state.end() && member->is_boolean()) {
      const bool loggedIn = member->get<bool>();
      // Only a change of state counts. m_loggedIn starts as false, so a first report of "not
      // logged in" produces no logout event.
      if (m_loggedIn && !loggedIn) {
        m_loggedIn = false;
        if (m_logouts.add()) LOGI("Logged out, %llu so far", static_cast<unsigned long long>(m_logouts.count()));
        // Puts the topic update ahead of USER_LOGOUT. On a login the update follows USER_LOGIN
        // instead, from the end of the method.
        m_broker->publishEvent(events::RemoteControlStateUpdate(kSelf, topic, payload));
        m_broker->publishEvent(EventOf<EventId::USER_LOGOUT>(kSelf));
      } else if (!m_loggedIn && loggedIn) {
        m_loggedIn = true;
        if (m_logins.add())
          LOGI("Logged in, requesting permission status, %llu so far",
               static_cast<unsigned long long>(m_logins.count()));
        requestPermissionStatus();
        m_broker->publishEvent(EventOf<EventId::USER_LOGIN>(kSelf));
      }
    }
  } else if (topic == kSignalStrengthTopic) {
    json signal = parseQuietly(payload);
    auto level = signal.is_object() ? signal.find("level") : signal.end();
    if (signal.is_object() && level != signal.end() && level->is_number_integer()) {
      // Unsigned values above the signed range would wrap when read as signed.
      const bool huge = level->is_number_unsigned() &&
                        level->get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
      // The replacement is certain to fail the range check below. Read as signed,
      // 18446744073709551615 would become -1 and be published as -25.
      const int64_t value = huge ? std::numeric_limits<int64_t>::max() : level->get<int64_t>();
      // Checked before multiplying, so the product fits in 32 bits. Level 3 gives 75; the largest
      // level accepted is 2147483647 / 25 = 85899345, and 85899346 is logged and ignored.
      if (value >= std::numeric_limits<int32_t>::min() / kSignalLevelStep &&
          value <= std::numeric_limits<int32_t>::max() / kSignalLevelStep)
        m_broker->publishEvent(
            EventOf<EventId::PHONE_SIGNAL_STRENGTH>(kSelf, static_cast<int32_t>(value * kSignalLevelStep)));
      else
        LOGW("Signal strength level %lld out of range, ignored", static_cast<long long>(value));
    }
  }
  m_broker->publishEvent(events::RemoteControlStateUpdate(kSelf, topic, payload));
}

void RemoteControlManager::onWampResult(uint32_t requestId, ComponentId caller, const wamp::WampPayload& payload) {
  // Only the newest permission call is recognised: when a second request has replaced the stored
  // id, a late answer to the first is still published but changes no setting.
  ReportScope scope(m_reportDepth);
  // Request ids of the own permission calls start at 1; 0 is the id of fire-and-forget calls.
  if (caller == kSelf && m_permissionRequestId != 0 && requestId == m_permissionRequestId)
    onPermissionAnswer(payload);
  m_broker->publishEvent(EventOf<EventId::REMOTE_CONTROL_CALL_RESULT>(kSelf, CallResult(payload), requestId, caller));
}

void RemoteControlManager::onPermissionAnswer(const wamp::WampPayload& payload) {
  const auto* text = std::get_if<std::string>(&payload);
  if (!text) {
    LOGE("Permission answer is binary, not JSON text: ignored");
    return;
  }
  json answer;
  std::optional<std::string> error = parseJsonText(*text, answer);
  // JSON null is accepted and counts as not granted. An array, a number or a syntax error leaves
  // the stored permission as it was.
  if (error || !(answer.is_object() || answer.is_null())) {
    LOGE("Permission answer is not a JSON object, ignored: %.200s", error ? error->c_str() : answer.type_name());
    return;
  }
  bool granted = false;
  if (answer.is_object()) {
    auto member = answer.find(kPermissionKey);
    granted = member != answer.end() && member->is_boolean() && member->get<bool>();
  }
  // Stored before the event goes out, so an observer that reads the setting on DEVICE_PERMISSIONS
  // finds the new value.
  m_settings->setBool(kPermissionKey, granted, true, std::chrono::system_clock::now());
  m_broker->publishEvent(EventOf<EventId::DEVICE_PERMISSIONS>(kSelf, granted));
}

void RemoteControlManager::onWampError(uint32_t requestId, ComponentId caller, const std::string& error) {
  ReportScope scope(m_reportDepth);
  // Failures of the own permission call also end up here; they leave the stored permission
  // untouched.
  m_broker->publishEvent(EventOf<EventId::REMOTE_CONTROL_CALL_ERROR>(kSelf, error, requestId, caller));
}

void RemoteControlManager::onTransportConnected() {
  ReportScope scope(m_reportDepth);
  LOGI("Transport connected, resetting Wamp session timeout");
  // The wait starts anew once the transport is up, so a slow connect does not use up the time the
  // session needs to be established.
  armSessionTimeout(nullptr);
  m_broker->publishEvent(events::TransportConnectionStatus(kSelf, m_btMac, true));
  m_wampState |= kTransportConnected;
}

void RemoteControlManager::onTransportDisconnected() {
  ReportScope scope(m_reportDepth);
  m_broker->publishEvent(events::TransportConnectionStatus(kSelf, "", false));
  m_wampState &= ~kTransportConnected;
}

void RemoteControlManager::onTransportErrorOccured(const std::error_code& error,
                                                   ITransportDelegate::SocketErrorAction action) {
  ReportScope scope(m_reportDepth);
  LOGD("onTransportErrorOccured ec %d action %d", error.value(), static_cast<int>(action));
  LOGD("onTransportErrorOccured: storing Wamp action %d", static_cast<int>(action));
  // Kept for the next onWampSessionDisconnected, which chooses its branch by it and then sets it
  // back to kDefault.
  m_wampAction = action;
  if (action == ITransportDelegate::kProbeFailed) {
    LOGI("Transport sends kProbeFailed, resetting WampSession for normal reconnect");
    scheduleReset(nullptr);
  }
  m_broker->publishEvent(events::TransportConnectionError(kSelf, error, m_phoneType));
  // A zombie session has already had its disconnect handled and was kept. The handler is run again
  // by hand, now with kKillSession stored, so that it takes the killing branch.
  if (action == ITransportDelegate::kKillSession && (m_wampState & kZombieSession)) {
    LOGI("Wamp action is KillSession and we have a zombie WampSession, so kill it for real");
    onWampSessionDisconnected();
  }
}

void RemoteControlManager::onWampSessionEstablished(const std::string& dateTime) {
  ReportScope scope(m_reportDepth);
  // Either timer would replace the session that has just come up. The pending flag describes the
  // reset timer's handle, so the two are cleared together.
  m_sessionTimeoutTimer.reset();
  m_resetWampTimer.reset();
  m_scheduledResetPending = false;
  if (!dateTime.empty()) setClockFromPhone(dateTime);
  m_broker->publishEvent(events::RemoteControlConnectionStatus(kSelf, m_btMac, true, false, m_phoneType));
  requestPermissionStatus();
  m_wampState |= kSessionEstablished;
  m_wampState &= ~kZombieSession;
  // The flag was read by the reset that made this session, so the topic stays the same for its
  // whole life.
  if (m_wamp) m_wamp->subscribe(m_useVolumeQuillwrenNamespace ? kQuillwrenVolumeTopic : kVolumeTopic);
}

void RemoteControlManager::onWampSessionDisconnected() {
  ReportScope scope(m_reportDepth);
  LOGD("onWampSessionDisconnected state 0x%x", m_wampState);
  if (m_wamp) m_wamp->clearCachedSubscriptions();
  switch (m_wampAction) {
    case ITransportDelegate::kKeepSessionRelaunch:
      LOGI("Keeping Wamp session (action will relaunch) - killing Wamp reconnection timer");
      m_broker->publishEvent(events::RemoteControlConnectionStatus(kSelf, "", false, true, PHONE_TYPE_UNKNOWN));
      // Without the timeout the session object stays until it is established again, a kill arrives
      // or something else causes a reset. Unlike this branch, kKeepSession publishes no connection
      // status.
      m_sessionTimeoutTimer.reset();
      m_wampState |= kZombieSession;
      break;
    case ITransportDelegate::kKeepSession:
      LOGI("Keeping Wamp session (will not relaunch) - killing Wamp reconnection timer");
      m_sessionTimeoutTimer.reset();
      m_wampState |= kZombieSession;
      break;
    case ITransportDelegate::kKillSession:
      LOGD("Killing Wamp session");
      m_broker->publishEvent(events::RemoteControlConnectionStatus(kSelf, "", false, false, PHONE_TYPE_UNKNOWN));
      // The flag marks plain scheduled resets only. With it false, a reset that runs in between
      // does not cancel this timer, which still has to forget the phone.
      m_scheduledResetPending = false;
      m_resetWampTimer = m_timers->start(0, [this, alive = Cancellable(static_cast<const Cancellable&>(*this))] {
        if (alive.isCancelled()) return;
        LOGI("Resetting Wamp to default");
        m_phoneType = PHONE_TYPE_UNKNOWN;
        m_btMac.clear();
        resetWampSession();
      });
      break;
    default:
      m_broker->publishEvent(events::RemoteControlConnectionStatus(kSelf, "", false, false, PHONE_TYPE_UNKNOWN));
      LOGI("Setting up default reset of Wamp on timer");
      // Address and type are kept, so the reset after the timeout tries the same phone. A session
      // established before then cancels it. kProbeFailed has no case of its own and also lands
      // here.
      armSessionTimeout("Session timeout, resetting");
      break;
  }
  // For a kept session, state 3 (transport and session) becomes 7 with the zombie bit and 5 after
  // this line.
  m_wampState &= ~kSessionEstablished;
  m_wampAction = ITransportDelegate::kDefault;
  LOGD("onWampSessionDisconnected done, state 0x%x", m_wampState);
}

void RemoteControlManager::requestPermissionStatus() {
  // The unsigned counter wraps from 4294967295 to 0, and the second increment then makes it 1.
  if (++m_requestCounter == 0) ++m_requestCounter;  // 0 never names a permission call
  m_permissionRequestId = m_requestCounter;
  if (m_wamp) m_wamp->call(kPermissionsProcedure, "{}", m_permissionRequestId, kSelf);
}

void RemoteControlManager::setClockFromPhone(const std::string& dateTime) {
  std::optional<int64_t> seconds = parsePhoneDateTime(dateTime);
  if (!seconds) {
    LOGW("The phone's date and time \"%.64s\" is not a UTC date and time: the clock is left alone", dateTime.c_str());
    return;
  }
  // Read on both sides of the change, so the event tells observers how far the clock jumped: 1000
  // before and 5000 after means four seconds forward. Nothing is published when parsing or setting
  // fails.
  const int64_t before = m_clock->realtimeMs();
  if (!m_clock->setRealtime(*seconds)) return;  // logged by the clock
  const int64_t after = m_clock->realtimeMs();
  LOGI("Clock set from the phone to %s UTC (%lld ms before, %lld ms after)", dateTime.c_str(),
       static_cast<long long>(before), static_cast<long long>(after));
  m_broker->publishEvent(events::DeviceDateTimeUpdated(kSelf, before, after));
}

}  // namespace velmora::quillwren

/*
 * Runs the accessory side of an iAP2 link to a phone. Received bytes are cut into packets, which
 * wait in m_pendingArgs until a repeating timer feeds them to the link's run loop; the link hands
 * payloads back through dataReadyCB, which routes them by session to control messages, file
 * transfer or app data. Outgoing messages are queued on the run loop and leave through
 * sendPacketCB and m_sendPhysical. Control messages set m_identified and m_authenticated, which
 * gate app launches and now-playing updates. Teardown takes two steps: detached closes the
 * sessions and resets the link, and detachStage2 destroys the run loop a little later.
 */
#include "phone-iap2/iAP2Manager.h"

#include <cerrno>
#include <cstring>
#include <exception>

#include <nlohmann/json.hpp>

#include "common/JsonParse.h"
#include "common/Log.h"
#include "common/MainEventLoop.h"
#include "common/Timer.h"
#include "frontend/FrontEndEvent.h"
#include "iap2_link/iAP2Link/iAP2Log.h"
#include "interapp/MediaTelemetry.h"
#include "interapp/RemoteConfig.h"
#include "phone-iap2/MFiWrapperLibrary.h"
#include "storage/Settings.h"

namespace velmora::quillwren {
namespace {

namespace util = iAP2Utilities;

constexpr const char* kManufacturer = "Velmora USA Inc.";
constexpr const char* kHardwareVersion = "1";
constexpr const char* kProductName = "Velmora Drivemote";
constexpr const char* kTeamIdentifier = "7KQ2W9ZP4R";
constexpr const char* kProductPlanIdentifier = "5c1f0e9a2d7b3e84";
constexpr const char* kLanguage = "en";
constexpr const char* kWampProtocolName = "com.velmora.wamp.2.msgpack.batched";
constexpr const char* kDeviceInfoPrefix = "device_info/";
constexpr const char* kIosAppIdKey = "ios_app_id";

constexpr uint16_t kBluetoothComponentId = 4242;
// Names the HID component in the identification and again in 0x6800, 0x6802 and 0x6803, so those
// messages have to keep using the same value.
constexpr uint16_t kHidComponentId = 5353;
constexpr uint16_t kHidVendorId = 6353;
constexpr uint16_t kHidProductId = 20006;
constexpr uint8_t kHidComponentFunction = 1;
constexpr uint8_t kMatchAction = 1;

constexpr int kRunTimerMs = 1;
constexpr int kDeferMs = 10;
constexpr uint32_t kRunLoopBlockSlack = 32;
// App data starts with a big-endian session id of two bytes; sendEAChunk adds it and receiveEAData
// strips it.
constexpr size_t kEAPrefixLen = 2;

// File transfer datagrams: [transfer id, control, data...].
constexpr size_t kFileTransferHeaderLen = 2;
constexpr uint8_t kFileTransferSetup = 0x04;
constexpr uint8_t kFileTransferFirstData = 0x80;
constexpr uint8_t kFileTransferData = 0x00;
constexpr uint8_t kFileTransferLastData = 0x40;
// The first and last markers combined, 0x80 | 0x40 = 0xC0, for a file that fits into one datagram.
constexpr uint8_t kFileTransferOnlyData = 0xC0;
constexpr uint8_t kFileTransferCancel = 0x02;
constexpr uint8_t kFileTransferPause = 0x03;
constexpr uint8_t kFileTransferReady = 0x01;    // our answer to a setup
constexpr uint8_t kFileTransferSuccess = 0x05;  // our answer to the last data
// A setup with another type is logged as a warning, but the transfer still goes ahead.
constexpr uint16_t kArtworkFileType = 2;

// Indexed by the status byte of a call update, so the order is fixed by the wire: byte 4 reads
// "Active". Entry 0 also serves as the default when the status is absent or empty.
constexpr const char* kCallStatusNames[] = {"Disconnected", "Sending", "Ringing", "Connecting",
                                            "Active", "Held", "Disconnecting"};
constexpr const char* kCallDirectionNames[] = {"Unknown", "Incoming", "Outgoing"};
// Turns signal bars into the percentage that is published: 3 bars become 60, 5 bars become 100.
constexpr int kSignalBarPercent = 20;

// One 8-bit input report of the consumer page: play/pause, next and previous track, padding.
constexpr uint8_t kHidReportDescriptor[] = {0x05, 0x0C, 0x09, 0x01, 0xA1, 0x01, 0x15, 0x00, 0x25, 0x01,
                                            0x75, 0x01, 0x95, 0x03, 0x09, 0xCD, 0x09, 0xB5, 0x09, 0xB6,
                                            0x81, 0x02, 0x75, 0x05, 0x95, 0x01, 0x81, 0x03, 0xC0};

// Declared to the phone as identification parameter 6, two bytes per id, so these 13 ids take 26
// bytes.
constexpr uint16_t kMessagesSent[] = {0xEA02, 0xEA03, 0x6800, 0x6802, 0x6803, 0x5000, 0x5002,
                                      0x4157, 0x4159, 0x4154, 0x4156, 0x415B, 0x415C};
// Declared as identification parameter 7. Each id listed here has its own case in dispatchControl;
// keep the two in step when adding a message.
constexpr uint16_t kMessagesReceived[] = {0xEA00, 0xEA01, 0x6801, 0x5001, 0x4158, 0x4155};

// The one manager whose run loop the process-wide hooks serve.
iAP2Manager* g_current = nullptr;

// The context is the manager pointer that attached gave to iAP2LinkRunLoopCreateAccessory. A null
// link gives null, which the link callbacks check before they touch the manager.
iAP2Manager* managerOf(iAP2Link_st* link) { return link ? static_cast<iAP2Manager*>(link->context) : nullptr; }

iAP2Param stringParam(uint16_t id, const std::string& text) {
  iAP2Param param{id, {}, {}};
  util::appendString(text, param.data);
  return param;
}

iAP2Param u8Param(uint16_t id, uint8_t value) { return {id, {value}, {}}; }

iAP2Param u16Param(uint16_t id, uint16_t value) {
  iAP2Param param{id, {}, {}};
  util::appendUInt16BE(value, param.data);
  return param;
}

// The presence of the id is the whole information, as in the start messages that list the
// attributes wanted.
iAP2Param emptyParam(uint16_t id) { return {id, {}, {}}; }

// Builds a nested parameter: the serialized members are laid end to end in the group's data, so
// the group is serialized like a plain parameter afterwards.
iAP2Param emptyGroup(uint16_t id, std::initializer_list<uint16_t> members) {
  iAP2Param param{id, {}, {}};
  for (uint16_t member : members) {
    std::vector<uint8_t> bytes = util::serializeParam(emptyParam(member));
    param.data.insert(param.data.end(), bytes.begin(), bytes.end());
  }
  return param;
}

// Data shorter than four bytes reads as 0, and bytes past the fourth are ignored. The bytes 00 01
// 86 A0 give 100000. Widening to uint32_t before the shift keeps a first byte of 0x80 or more from
// overflowing a signed int.
uint32_t readUInt32BE(const std::vector<uint8_t>& data) {
  if (data.size() < 4) return 0;
  return uint32_t{data[0]} << 24 | uint32_t{data[1]} << 16 | uint32_t{data[2]} << 8 | uint32_t{data[3]};
}

// The name of a value in a table; "Unknown" past its end (the tables name what the phone
// defines today, a newer phone may send more).
template <size_t N>
const char* tableName(const char* const (&names)[N], size_t value) {
  // With the seven call states, 6 gives "Disconnecting" and 7 gives "Unknown".
  return value < N ? names[value] : "Unknown";
}

// Like emptyGroup, but for members that carry data of their own; their order in the list is their
// order on the wire.
iAP2Param groupParam(uint16_t id, const std::vector<iAP2Param>& members) {
  iAP2Param param{id, {}, {}};
  for (const iAP2Param& member : members) {
    std::vector<uint8_t> bytes = util::serializeParam(member);
    param.data.insert(param.data.end(), bytes.begin(), bytes.end());
  }
  return param;
}

iAP2Param u16ListParam(uint16_t id, const uint16_t* values, size_t count) {
  iAP2Param param{id, {}, {}};
  for (size_t i = 0; i < count; ++i) util::appendUInt16BE(values[i], param.data);
  return param;
}

}  // namespace

// Log manager, remote config, MFi access and timers fall back to defaults when none is passed, so
// later code uses them without a null check. The broker and the settings may stay null and are
// tested at their uses here. Members are initialized in the order the header declares them, so
// m_broker, m_settings and m_logManager must be declared before m_media, which is built from them.
iAP2Manager::iAP2Manager(std::shared_ptr<IEventBroker> broker, std::shared_ptr<storage::Settings> settings,
                         std::shared_ptr<IMediaTelemetry> logManager, std::shared_ptr<IRemoteConfig> remoteConfig,
                         Seams seams)
    : IEventObserver(ComponentId::IAP2),
      m_broker(std::move(broker)),
      m_settings(std::move(settings)),
      m_logManager(logManager ? std::move(logManager) : std::make_shared<NoMediaTelemetry>()),
      m_remoteConfig(remoteConfig ? std::move(remoteConfig) : std::make_shared<NoRemoteConfig>()),
      m_mfi(seams.mfi ? std::move(seams.mfi) : std::make_shared<MFiWrapperLibrary>()),
      m_timers(seams.timers ? std::move(seams.timers) : std::make_shared<LoopOneShotTimers>()),
      m_media(m_broker, ComponentId::IAP2, m_logManager, m_settings,
              seams.clock ? std::move(seams.clock) : std::make_shared<RealSystemClock>()) {
  iAP2LogEnable(kiAP2LogError, true);
  iAP2LogEnable(kiAP2LogLog, true);
  EAProtocol wamp;
  wamp.name = kWampProtocolName;
  wamp.bundleId = iAP2MediaToWamp::kVelmoraBundles[0];
  wamp.secondBundleId = iAP2MediaToWamp::kVelmoraBundles[1];
  // The map key is the protocol id sent to the phone in the identification and also the target
  // that sendEAData expects.
  m_eaProtocols.emplace(kWampProtocolId, std::move(wamp));
  // Has to follow the emplace above: addEASessionListener reaches the entry with operator[], which
  // would create a blank one, and the emplace would then leave that blank entry in place.
  addEASessionListener([this](bool up, uint16_t sessionId) { storeCurrentAppBundleIdx(up, sessionId); });
}

// A manager that is still attached goes through detached first, so the phone gets the stop
// messages and the reset. The delayed second step cannot be waited for: its timer is dropped and
// the run loop is destroyed here. The timers go before the run loop because their callbacks use
// this object.
iAP2Manager::~iAP2Manager() {
  if (m_state == kAttached) detached();
  m_fallbackTimer.reset();
  m_nowPlayingTimer.reset();
  m_detachTimer.reset();
  m_probeTimer.reset();
  m_runTimer.reset();
  destroyRunLoop();
  if (g_current == this) g_current = nullptr;
}

// --- attach and detach ---------------------------------------------------------------------

void iAP2Manager::attached(bool probeOnly) {
  // An attach takes effect at once only from kDetached. A normal attach that comes in during the
  // first teardown step is remembered in the state and carried out by detachStage2; a probe attach
  // at that moment is dropped.
  if (m_state != kDetached) {
    LOGW("Trying attach when not detached");
    if (m_state == kDetachStage1 && !probeOnly) {
      LOGI("Changing state to kDetachStage1ThenAttach");
      m_state = kDetachStage1ThenAttach;
    }
    return;
  }
  LOGI("attached%s", probeOnly ? " (probe mode)" : "");
  if (!m_runLoop) {
    // Everything learned from the previous link is forgotten here, so the phone must identify and
    // authenticate again, and failures already reported may be reported once more.
    m_connected = m_identified = m_authenticated = false;
    m_nowPlayingRequested = m_linkFailureReported = false;
    m_pairingFailures.clear();
    for (auto& [id, protocol] : m_eaProtocols) protocol.open = false;
    m_probeOnly = probeOnly;
    // This vector is the storage the run loop lives in. It must not be resized or cleared while
    // m_runLoop exists; destroyRunLoop deletes the run loop first and releases the block last.
    m_runLoopBlock.assign(iAP2LinkRunLoopGetBufferSize() + kRunLoopBlockSlack, 0);
    iAP2SynParam_st proposal = iAP2LinkAccessoryProposal();
    iAP2LinkCallbacks_st callbacks{sendPacketCB, dataReadyCB, connectedCB, sendDetectCB, nullptr};
    m_runLoop = iAP2LinkRunLoopCreateAccessory(&proposal, this, &callbacks, m_runLoopBlock.data());
    if (!m_runLoop) {
      LOGE("iAP2Manager %p could not create a runloop", static_cast<void*>(this));
      // m_state is still kDetached at this point, so a later attach can try again from the start.
      m_runLoopBlock.clear();
      return;
    }
    // The larger of the library's minimum and the packet size we propose, so that a packet of the
    // full proposed size fits.
    uint16_t bufferLen = std::max<uint16_t>(kiAP2PacketMinRxBuffer, proposal.maxPacketSize);
    iAP2PacketReceiverInit(
        &m_receiver, bufferLen,
        [](void* context, iAP2Packet_st* packet) { static_cast<iAP2Manager*>(context)->onPacketParsed(packet); },
        this);
    // The callback is registered without naming a link; detached takes it out again with null
    // arguments.
    iAP2FSMSetErrorCallback(fsmErrorCB, this);
    LOGI("iAP2Manager %p created runloop, context = %p link = %p%s", static_cast<void*>(this),
         static_cast<void*>(m_runLoop), static_cast<void*>(&m_runLoop->link), probeOnly ? " (probe only)" : "");
  }
  // setRunLoopArg refuses a run loop that does not belong to g_current, so this and the hook are
  // in place before the loop is signalled.
  g_current = this;
  iAP2LinkGlobals().signalHook = setRunLoopArg;
  iAP2LinkRunLoopSetEvent(m_runLoop, kiAP2LinkRunLoopAttach);
  // The queue holds raw packets and owns them until they are handed to the run loop, so clearing
  // it without these deletes would leak them.
  for (iAP2Packet_st* packet : m_pendingArgs) iAP2PacketDelete(packet);
  m_pendingArgs.clear();
  iAP2LinkSignalRunLoop(&m_runLoop->link);
  // The repeating tick that drives the link. It is also the sign that the link accepts input:
  // processReceivedData drops bytes when there is no timer.
  m_runTimer = std::make_unique<QuietTimer>(kRunTimerMs, [this] { onRunLoopTimer(); }, false);
  LOGI("Sending RST on link");
  iAP2LinkReset(&m_runLoop->link);
  m_state = kAttached;
}

// First teardown step. It queues the stop messages, tells the listeners, flushes and resets the
// link, and then leaves the run loop alive until detachStage2 runs 10 ms later. Calls in other
// states are logged and ignored, so a second detach does not repeat the stops.
void iAP2Manager::detached() {
  if (m_state != kAttached) {
    LOGE("Trying to detach even though state is %d", m_state);
    return;
  }
  LOGI("detached");
  // These stops match the 0x4157 and 0x4154 requests, which onIdentificationAccepted sends only to
  // an authenticated phone, the second one only when call handling is on.
  if (m_identified && m_authenticated) {
    sendNamed(0x4159);
    if (m_handleIncomingPhoneCalls) sendNamed(0x4156);
  }
  sendNamed(0x5002);
  sendNamed(0x6803, {u16Param(0, kHidComponentId)});
  for (auto& [id, protocol] : m_eaProtocols) {
    // Both senders below do nothing for a protocol that is not open, so the flag is cleared only
    // after they have run.
    if (protocol.open) {
      sendEASessionStatus(id, false);
      stopEASession(id);
    }
    auto listeners = protocol.listeners;  // a listener may add listeners
    // This runs for protocols that were not open too, so a listener can be told false without
    // having been told true before. It must cope with that.
    for (auto& [listenerId, listener] : listeners) listener(false, protocol.sessionId);
    protocol.open = false;
    protocol.launchWatch.reset();  // the launch is moot without the phone
  }
  m_nowPlayingTimer.reset();
  // Transfer ids belong to the link that announced them; leftovers could otherwise be matched by a
  // transfer on the next link.
  m_fileTransfers.clear();
  m_fileTransferSizes.clear();
  m_hidReport = 0;
  if (m_runLoop) {
    // The reset drops the session queues: let the stops out first while the link is up.
    if (m_connected) iAP2LinkRunLoopRunOnce(m_runLoop, nullptr);
    LOGI("Sending RST on link");
    iAP2LinkReset(&m_runLoop->link);
  }
  if (iAP2LinkGlobals().signalHook == setRunLoopArg) iAP2LinkGlobals().signalHook = nullptr;
  // From here on processReceivedData and onRunLoopTimer turn work away, because both test this
  // timer, even though the run loop itself still exists.
  m_runTimer.reset();
  if (m_runLoop) iAP2LinkRunLoopSetEvent(m_runLoop, kiAP2LinkRunLoopDetach);
  iAP2FSMSetErrorCallback(nullptr, nullptr);
  m_connected = m_identified = m_authenticated = m_probeOnly = m_nowPlayingRequested = false;
  m_media.clear();
  LOGI("reset timers, deferring runloop destruction");
  // The delay moves the destruction out of the current call, which may have been reached from a
  // callback of that same run loop. Creating a new timer here also replaces one left over from an
  // earlier detach.
  m_detachTimer = std::make_unique<Timer>(kDeferMs, [this] { detachStage2(); }, true);
  m_state = kDetachStage1;
}

void iAP2Manager::detachStage2() {
  LOGI("detachStage2, state = %d", m_state);
  // Acts only in the two teardown states, so a call at another time cannot destroy a run loop that
  // is in use.
  if (m_state != kDetachStage1 && m_state != kDetachStage1ThenAttach) return;
  bool attachAgain = m_state == kDetachStage1ThenAttach;
  if (!m_runLoop) LOGE("%s:%d NULL linkRunLoop!", __func__, __LINE__);
  destroyRunLoop();
  // Must be set before attached is called below, which would otherwise see a teardown in progress
  // and refuse.
  m_state = kDetached;
  if (attachAgain) {
    LOGI("attaching directly after detachStage2");
    attached(false);
  }
}

// Does nothing when there is no run loop, so detachStage2 and the destructor can both call it.
// Waiting packets and the receiver are released before the run loop, and the memory the run loop
// occupies goes last.
void iAP2Manager::destroyRunLoop() {
  if (!m_runLoop) return;
  LOGI("erasing old runloop %p", static_cast<void*>(m_runLoop));
  for (iAP2Packet_st* packet : m_pendingArgs) iAP2PacketDelete(packet);
  m_pendingArgs.clear();
  iAP2PacketReceiverFree(&m_receiver);
  m_receiver = {};
  iAP2LinkRunLoopDelete(m_runLoop);
  m_runLoop = nullptr;
  m_runLoopBlock.clear();
  m_runLoopBlock.shrink_to_fit();
}

// --- receiving and the run loop -------------------------------------------------------------

void iAP2Manager::processReceivedData(const uint8_t* data, size_t length) {
  // Both are tested because between detached and detachStage2 the run loop exists without its
  // timer. Bytes that arrive in that gap are dropped.
  if (!m_runLoop || !m_runTimer) {
    LOGE("no runloop!");
    return;
  }
  LOGV("inserted %zd bytes", length);
  // Complete packets come back through onPacketParsed, possibly several for one call; nothing is
  // handled here beyond queuing them.
  iAP2PacketReceiverFeed(&m_receiver, data, length);
}

// Packets from the phone take the same queue as the arguments the link signals through its hook,
// so both are handled in order of arrival on the timer tick.
void iAP2Manager::onPacketParsed(iAP2Packet_st* packet) {
  LOGV("iAP2 packet complete, handled");
  setRunLoopArg(m_runLoop, packet);
}

// Takes ownership of the packet: it is either queued or deleted here, so the caller must not use
// it afterwards. Being a static hook, it finds the manager through g_current and accepts just that
// manager's run loop.
void iAP2Manager::setRunLoopArg(iAP2LinkRunLoop_st* runLoop, void* argument) {
  auto* packet = static_cast<iAP2Packet_st*>(argument);
  iAP2Manager* manager = g_current;
  bool ours = manager && runLoop && manager->m_runLoop == runLoop;
  // A packet bound to another link is refused; one with no link set yet is accepted, and so is a
  // null argument, which lets the loop run without a packet.
  if (ours && packet && packet->link != nullptr && packet->link != &runLoop->link) ours = false;
  if (!ours) {
    LOGE("tried to set iAP2 runloop arg with bad runloop ptr %p/link %p", static_cast<void*>(runLoop),
         runLoop ? static_cast<void*>(&runLoop->link) : nullptr);
    iAP2PacketDelete(packet);
    return;
  }
  manager->m_pendingArgs.push_back(packet);
}

void iAP2Manager::onRunLoopTimer() {
  if (!m_runLoop || !m_runTimer) {
    LOGE("iAP2 runloop timer triggered but runloop or timer is NULL");
    return;
  }
  // Arguments added while these run wait for the next tick, so that one tick stays bounded.
  size_t count = m_pendingArgs.size();
  // Handling a packet calls out to listeners and message handlers, which may end in another run
  // loop or none. Comparing with this copy stops the loop before it touches one that is gone.
  iAP2LinkRunLoop_st* runLoop = m_runLoop;
  for (size_t i = 0; i < count && m_runLoop == runLoop && !m_pendingArgs.empty(); ++i) {
    iAP2Packet_st* packet = m_pendingArgs.front();
    // Taken off the queue before it is handled: if the handling clears m_pendingArgs, this packet
    // is not deleted while it is in use.
    m_pendingArgs.pop_front();
    iAP2LinkRunLoopRunOnce(runLoop, packet);
  }
  // The extra run without a packet gives the link its turn on ticks where nothing was queued, and
  // lets it send what the packets above caused.
  if (m_runLoop == runLoop && m_runTimer) iAP2LinkRunLoopRunOnce(runLoop, nullptr);
}

// --- link callbacks ---------------------------------------------------------------------------

void iAP2Manager::sendPacketCB(iAP2Link_st* link, iAP2Packet_st* packet) {
  iAP2Manager* self = managerOf(link);
  if (!self || !packet) {
    LOGE("%s:%d NULL packet pointer!", __func__, __LINE__);
    return;
  }
  // The packet is completed before its bytes are copied out below.
  iAP2PacketFinalize(packet);
  LOGV("sendPacketCB thiz %p data %p dataLen %d", static_cast<void*>(self), static_cast<void*>(packet->buffer()),
       packet->packetLen);
  // The transport gets its own copy of the bytes, so it may keep them after this callback returns.
  if (self->m_sendPhysical) self->m_sendPhysical(std::vector<uint8_t>(packet->buffer(), packet->buffer() + packet->packetLen));
}

// The detect bytes go out raw, without being wrapped in a packet. The bad flag is logged and
// changes nothing else.
void iAP2Manager::sendDetectCB(iAP2Link_st* link, bool bad) {
  iAP2Manager* self = managerOf(link);
  LOGI("sendDetectCB bad %d thiz %p", bad, static_cast<void*>(self));
  if (self && self->m_sendPhysical)
    self->m_sendPhysical(std::vector<uint8_t>(std::begin(kiAP2DetectBytes), std::end(kiAP2DetectBytes)));
}

// The flag decides whether detached runs the loop once more to flush the stop messages before the
// reset.
void iAP2Manager::connectedCB(iAP2Link_st* link, bool connected) {
  iAP2Manager* self = managerOf(link);
  LOGD("connectedCB %d thiz %p", connected, static_cast<void*>(self));
  if (self) self->m_connected = connected;
}

void iAP2Manager::dataReadyCB(iAP2Link_st* link, const uint8_t* data, uint32_t length, uint8_t session) {
  iAP2Manager* self = managerOf(link);
  LOGV("dataReadyCB thiz %p data %p dataLen %d session %d", static_cast<void*>(self), static_cast<const void*>(data),
       static_cast<int>(length), session);
  if (!self) return;
  // Control and file transfer have fixed sessions. Data on another session is taken as app data,
  // where receiveEAData matches the session id inside it against the open protocols.
  if (session == kControlSession) {
    self->handleControlMessage(data, length);
  } else if (session == kFileTransferSession) {
    self->handleFileTransfer(data, length);
  } else {
    self->receiveEAData(data, length);
  }
}

void iAP2Manager::fsmErrorCB(iAP2FSM_st*, void* argument) {
  auto* self = static_cast<iAP2Manager*>(argument);
  // A failed link keeps raising errors for what still arrives: it fails (and is logged) once.
  if (self && self->m_linkFailureReported) return;
  LOGE("iAP2 FSM error detected! PANIC! Detaching and upairing from phone");
  if (!self) return;
  // Stays set until attached builds a new run loop, so one link reports one failure.
  self->m_linkFailureReported = true;
  // Not here: the link is in the middle of its own step. The transport tears down, which
  // detaches this manager.
  Cancellable alive(*self);
  MainEventLoop::instance().post([self, alive] {
    // The manager may be destroyed between the post and this call; the captured guard is tested
    // before self is used.
    if (alive.isCancelled()) return;
    self->m_media.clear();
    if (self->m_fatalError) self->m_fatalError(kLinkFailure);
  });
}

// --- External Accessory sessions --------------------------------------------------------------

uint32_t iAP2Manager::addEASessionListener(SessionListener listener) {
  // The returned id is the handle for removeEASessionListener. A listener added while a session is
  // already up hears nothing until the next change.
  uint32_t id = m_nextListenerId++;
  m_eaProtocols[kWampProtocolId].listeners.emplace(id, std::move(listener));
  return id;
}

// Notifications walk a copy of the listeners, so one removed during a round may still be called in
// that round.
void iAP2Manager::removeEASessionListener(uint32_t id) { m_eaProtocols[kWampProtocolId].listeners.erase(id); }

void iAP2Manager::setEAReceiveHandler(ReceiveHandler handler) {
  m_eaProtocols[kWampProtocolId].receiveHandler = std::move(handler);
}

// The target is either a protocol id or, when no protocol has that id, a link session, as the file
// transfer answers use it. Larger data is split into chunks that are sent in order; an empty
// vector still goes out as one empty chunk.
void iAP2Manager::sendEAData(const std::vector<uint8_t>& bytes, uint8_t target) {
  if (!m_runLoop) {
    LOGE("no runloop!");
    return;
  }
  if (bytes.size() <= kEAChunkSize) {
    sendEAChunk(bytes.data(), bytes.size(), target);
    return;
  }
  // Data of two and a half chunks gives three sends, the last one half as long; the min keeps that
  // last chunk inside the vector.
  for (size_t start = 0; start < bytes.size(); start += kEAChunkSize) {
    size_t end = std::min(bytes.size(), start + kEAChunkSize);
    LOGV("creating chunk from %d to %d", static_cast<int>(start), static_cast<int>(end));
    sendEAChunk(bytes.data() + start, end - start, target);
  }
}

void iAP2Manager::sendEAChunk(const uint8_t* data, size_t length, uint8_t target) {
  // A known protocol id means the data is prefixed and sent on the app session; otherwise the
  // bytes go unchanged to the link session with that number. The two kinds of number share one
  // parameter, so a protocol id must not equal a link session addressed this way. The caller has
  // already checked m_runLoop.
  auto protocol = m_eaProtocols.find(target);
  if (protocol == m_eaProtocols.end()) {
    iAP2LinkRunLoopQueueSendData(m_runLoop, data, static_cast<uint32_t>(length), target);
    return;
  }
  if (!protocol->second.open) {
    LOGE("Trying to send on EA session when not up!");
    return;
  }
  std::vector<uint8_t> message;
  message.reserve(length + kEAPrefixLen);
  // The prefix is put on each chunk, not just on the first. With session id 0x0102 and payload AA
  // the message is 01 02 AA.
  util::appendUInt16BE(protocol->second.sessionId, message);
  message.insert(message.end(), data, data + length);
  LOGV("Sending %d (%d) bytes on protocol %d EA session %d iAP2 session ID %d", static_cast<int>(message.size()),
       static_cast<int>(length), target, protocol->second.sessionId, kEASession);
  iAP2LinkRunLoopQueueSendData(m_runLoop, message.data(), static_cast<uint32_t>(message.size()), kEASession);
}

void iAP2Manager::receiveEAData(const uint8_t* data, size_t length) {
  // Shorter data has no complete session id and is dropped. Exactly two bytes pass, and the
  // handler then receives an empty vector.
  if (length < kEAPrefixLen) return;
  uint16_t sessionId = static_cast<uint16_t>(data[0] << 8 | data[1]);
  for (auto& [id, protocol] : m_eaProtocols) {
    // A closed protocol keeps its last session id, so the id alone is not enough to match. Data
    // for a session that is not open falls through the loop and is dropped.
    if (!protocol.open || protocol.sessionId != sessionId) continue;
    std::vector<uint8_t> bytes(data + kEAPrefixLen, data + length);
    if (protocol.receiveHandler) {
      LOGV("passing %d bytes back to %s", static_cast<int>(bytes.size()), protocol.name.c_str());
      protocol.receiveHandler(bytes);
    } else {
      LOGE("no recv handler for protocol %s", protocol.name.c_str());
    }
    return;
  }
}

void iAP2Manager::sendEASessionStatus(uint8_t protocolId, bool open) {
  auto protocol = m_eaProtocols.find(protocolId);
  if (protocol == m_eaProtocols.end() || !protocol->second.open) return;
  LOGI("Sending StatusExternalAccessoryProtocolSession protocol handle %d open %d", protocolId, open);
  // The status byte runs opposite to the flag: an open session is reported as 0, a closed one as
  // 1.
  sendControl({0xEA03, {u16Param(0, protocol->second.sessionId), u8Param(1, open ? 0 : 1)}});
}

void iAP2Manager::stopEASession(uint8_t protocolId) {
  auto protocol = m_eaProtocols.find(protocolId);
  if (protocol == m_eaProtocols.end() || !protocol->second.open) return;
  LOGI("Sending StopExternalAccessoryProtocolSession");
  // This only asks for the stop. The protocol stays open here until onEAStop or detached clears
  // it.
  sendControl({0xEA01, {u16Param(0, protocol->second.sessionId)}});
}

void iAP2Manager::onEAStart(const iAP2Message& message) {
  auto protocolParam = util::findParam(message.params, 0);
  auto sessionParam = util::findParam(message.params, 1);
  // Parameter 0 holds the protocol id in one byte and parameter 1 the session id in two; a start
  // lacking either is logged and ignored.
  if (!protocolParam.found || !sessionParam.found || protocolParam.param.data.empty() ||
      sessionParam.param.data.size() < 2) {
    LOGE("iAP2 EA start without protocol/session");
    return;
  }
  uint8_t protocolId = protocolParam.param.data[0];
  auto protocol = m_eaProtocols.find(protocolId);
  if (protocol == m_eaProtocols.end()) {
    LOGE("iAP2 EA start session w/ unrecognized protocol id %d", protocolId);
    return;
  }
  EAProtocol& entry = protocol->second;
  if (entry.open) {
    // Nothing to start: telling the listeners again would restart what runs over the session.
    LOGW("iAP2 EA protocol %s session already up (session ID %d), start for %d ignored", entry.name.c_str(),
         entry.sessionId, util::readUInt16BE(sessionParam.param.data, 0));
    return;
  }
  // Set before the listeners are called, because sendEAChunk refuses a closed protocol and a
  // listener may want to send at once.
  entry.open = true;
  entry.sessionId = util::readUInt16BE(sessionParam.param.data, 0);
  entry.launchWatch.reset();  // the app came up: its launch did not fail
  LOGI("iAP2 EA protocol %s session up, session ID %d!", entry.name.c_str(), entry.sessionId);
  // Copied because a listener may add or remove listeners while the loop runs.
  auto listeners = entry.listeners;
  for (auto& [listenerId, listener] : listeners) listener(true, entry.sessionId);
  sendEASessionStatus(protocolId, true);
}

void iAP2Manager::onEAStop(const iAP2Message& message) {
  auto sessionParam = util::findParam(message.params, 0);
  if (!sessionParam.found || sessionParam.param.data.size() < 2) return;
  uint16_t sessionId = util::readUInt16BE(sessionParam.param.data, 0);
  for (auto& [id, protocol] : m_eaProtocols) {
    // A stop for a session that is not up (never started, or stopped already) changes nothing.
    if (!protocol.open || protocol.sessionId != sessionId) continue;
    LOGI("iAP2 EA protocol %s session down", protocol.name.c_str());
    // Sent while the protocol still counts as open, since sendEASessionStatus ignores a closed
    // one. The listeners below run after the flag is cleared, so wampSessionOpen already answers
    // false to them.
    sendEASessionStatus(id, false);
    protocol.open = false;
    auto listeners = protocol.listeners;
    for (auto& [listenerId, listener] : listeners) listener(false, sessionId);
    return;
  }
}

// --- control messages -----------------------------------------------------------------------

void iAP2Manager::sendControl(const iAP2Message& message) {
  std::vector<uint8_t> bytes = util::buildMessage(message);
  // A message that could not be built, or one sent with no run loop, is dropped silently. That is
  // why callers such as onFrontendAction need not check whether a phone is attached.
  if (bytes.empty() || !m_runLoop) return;
  iAP2LinkRunLoopQueueSendData(m_runLoop, bytes.data(), static_cast<uint32_t>(bytes.size()), kControlSession);
}

void iAP2Manager::sendNamed(uint16_t id, std::vector<iAP2Param> params) {
  const char* name = util::messageName(id);
  LOGI("Sending %s", name ? name : "?");
  sendControl({id, std::move(params)});
}

void iAP2Manager::handleControlMessage(const uint8_t* data, size_t length) {
  // Nothing from the phone may unwind through the link's run loop.
  try {
    iAP2Message message;
    if (!util::parseMessage(data, length, message)) return;
    dispatchControl(message);
  } catch (const std::exception& error) {
    LOGE("iAP2 control message failed: %s", error.what());
  }
}

void iAP2Manager::dispatchControl(const iAP2Message& message) {
  // Identification (0x1D..) and authentication (0xAA..) set the two flags that the phone features
  // depend on. Ids without a case are logged and otherwise ignored.
  switch (message.id) {
    case 0x1D00:
      LOGI("iAP2 Start identification requested");
      sendIdentification();
      break;
    case 0x1D02:
      LOGI("iAP2 Identification accepted");
      // Set before the call below, because requestAppLaunch tests this flag and would turn the
      // launches down.
      m_identified = true;
      onIdentificationAccepted();
      break;
    case 0x1D03: {
      std::string ids;
      for (const iAP2Param& param : message.params) ids += std::to_string(param.id) + " ";
      LOGI("iAP2 Identification rejected, IDs: %s", ids.c_str());
      m_identified = false;
      // No changed identification is tried after a rejection; the rejected parameter ids appear in
      // the log line above.
      sendControl({0x1D05, {}});
      break;
    }
    case 0x4155:
      LOGI("CallStateUpdate");
      handleCallStateUpdate(message);
      break;
    case 0x4158:
      LOGI("CommunicationsUpdate");
      onCommunicationsUpdate(message);
      break;
    case 0x5001:
      LOGV("NowPlayingUpdate");
      // Only what was asked for, from a phone that proved itself.
      if (!m_identified || !m_authenticated || !m_nowPlayingRequested) {
        LOGD("NowPlayingUpdate not asked for, ignored");
        break;
      }
      handleNowPlayingUpdate(message);
      break;
    case 0x6801:
      LOGI("DeviceHIDReport");
      break;
    case 0xAA00:
      onCertificateRequest(message);
      break;
    case 0xAA02:
      onChallenge(message);
      break;
    case 0xAA04:
      LOGW("iAP2 Authentication failed");
      m_authenticated = false;
      break;
    case 0xAA05:
      LOGI("iAP2 Authentication succeeded");
      // requestAppLaunch needs both flags. Launching here as well as after identification covers
      // either order: the attempt made while one flag is missing sends nothing, the later one
      // does.
      m_authenticated = true;
      launchApps();
      break;
    case 0xEA00:
      onEAStart(message);
      break;
    case 0xEA01:
      onEAStop(message);
      break;
    default:
      LOGI("iAP2 Control message id %04x", message.id);
      break;
  }
}

// Name, model, serial number, OS version and address come from BT_LOCAL_DEVICE_INFO and
// VERSION_STATUS events. They must have arrived before the phone asks, because a later change is
// not sent on its own.
void iAP2Manager::sendIdentification() {
  std::vector<iAP2Param> params;
  params.push_back(stringParam(0, m_deviceName));
  params.push_back(stringParam(1, m_modelNumber));
  params.push_back(stringParam(2, kManufacturer));
  params.push_back(stringParam(3, m_serialNumber));
  params.push_back(stringParam(4, m_osVersion));
  params.push_back(stringParam(5, kHardwareVersion));
  params.push_back(u16ListParam(6, kMessagesSent, std::size(kMessagesSent)));
  params.push_back(u16ListParam(7, kMessagesReceived, std::size(kMessagesReceived)));
  params.push_back(u8Param(8, 0));
  params.push_back(u16Param(9, 0));
  for (const auto& [id, protocol] : m_eaProtocols) {
    LOGI("SupportedExternalAccessoryProtocol %s", protocol.name.c_str());
    // One group with id 10 per protocol. The id given here is the one the phone returns in its
    // session start, where onEAStart looks it up.
    params.push_back(groupParam(10, {u8Param(0, id), stringParam(1, protocol.name), u8Param(2, kMatchAction)}));
  }
  params.push_back(stringParam(11, kTeamIdentifier));
  params.push_back(stringParam(12, kLanguage));
  params.push_back(stringParam(13, kLanguage));
  iAP2Param mac{3, {}, {}};
  // Writes the low 48 bits of the address, highest byte first: 0x112233445566 becomes 11 22 33 44
  // 55 66, from shift 40 down to shift 0.
  for (int shift = 40; shift >= 0; shift -= 8) mac.data.push_back(static_cast<uint8_t>(m_localAddress >> shift));
  LOGI("MAC reported as %02x:%02x:%02x:%02x:%02x:%02x", mac.data[0], mac.data[1], mac.data[2], mac.data[3],
       mac.data[4], mac.data[5]);
  params.push_back(groupParam(17, {u16Param(0, kBluetoothComponentId), stringParam(1, kProductName), emptyParam(2), mac}));
  params.push_back(groupParam(18, {u16Param(0, kHidComponentId), stringParam(1, kProductName),
                                   u8Param(2, kHidComponentFunction)}));
  params.push_back(stringParam(34, kProductPlanIdentifier));
  sendControl({0x1D01, std::move(params)});
}

void iAP2Manager::onIdentificationAccepted() {
  // A probe needs to know only that the phone accepted the identification, so no app is launched
  // and no update requested. The result is published from a timer because this code runs inside
  // the link's data callback. Nothing is detached here; that is up to whoever receives the event.
  if (m_probeOnly) {
    LOGI("iAP2 probe mode, detaching");
    Cancellable alive(*this);
    m_probeTimer = std::make_unique<Timer>(
        kDeferMs,
        [this, alive] {
          if (alive.isCancelled()) return;
          m_media.clear();
          if (m_broker) m_broker->publishEvent(EventOf<EventId::IAP2_CONNECTION_PROBE>(ComponentId::IAP2, true));
        },
        true);
    return;
  }
  // With a limit of -70 a phone at -80 is too weak and gets no launch, while one at -70 still
  // does. The default of -1000 set in onServiceInfo effectively turns the check off.
  if (m_rssi < m_appLaunchRssiLimit) {
    LOGI("Not launching apps due to weak RSSI (%d, requires %d)", m_rssi, static_cast<int>(m_appLaunchRssiLimit));
  } else {
    launchApps();
  }
  if (m_authenticated) {
    // Parameter 0 is the signal strength, the one value onCommunicationsUpdate reads.
    sendNamed(0x4157, {emptyParam(0)});
    if (m_handleIncomingPhoneCalls) {
      std::vector<iAP2Param> wanted;
      // These ids select the call attributes to be reported; handleCallStateUpdate reads 0 to 4, 8
      // and 9 and passes over 10.
      for (uint16_t id : {0, 1, 2, 3, 4, 8, 9, 10}) wanted.push_back(emptyParam(id));
      sendNamed(0x4154, std::move(wanted));
    }
  }
  iAP2Param descriptor{4, std::vector<uint8_t>(std::begin(kHidReportDescriptor), std::end(kHidReportDescriptor)), {}};
  sendNamed(0x6800, {u16Param(0, kHidComponentId), u16Param(1, kHidVendorId), u16Param(2, kHidProductId), descriptor});
}

// --- phone features: app launch -------------------------------------------------------------

void iAP2Manager::launchApps() {
  ++m_appLaunchRequests;
  for (const auto& [id, protocol] : m_eaProtocols)
    if (protocol.name != kWampProtocolName) requestAppLaunch(protocol.bundleId, true);
  requestVelmoraFallbackAppLaunch(getTargetAppBundleId(), true);
}

void iAP2Manager::requestAppLaunch(const std::string& bundleId, bool watch) {
  // The one gate for launches, so callers may ask at any time. A request made too early is
  // dropped, not kept for later.
  if (!m_identified || !m_authenticated) {
    LOGD("Not launching %s: not identified and authenticated", bundleId.c_str());
    return;
  }
  LOGI("Sending Request App Launch %s", bundleId.c_str());
  sendControl({0xEA02, {stringParam(0, bundleId), u8Param(1, 1)}});
  if (!watch) return;
  for (auto& [id, protocol] : m_eaProtocols) {
    // The watch belongs to the protocol that the app should open, found by either of its bundle
    // ids. A bundle that belongs to no protocol is launched without a watch.
    if (protocol.bundleId != bundleId && protocol.secondBundleId != bundleId) continue;
    // A plain copy, because a lambda cannot capture a structured binding before C++20.
    uint8_t protocolId = id;
    // Reports a failure if the session is still closed when the time is up. onEAStart and detached
    // drop the watch earlier, and a new launch replaces it.
    protocol.launchWatch = m_timers->start(kLaunchWatchMs, [this, protocolId, bundleId] {
      auto entry = m_eaProtocols.find(protocolId);
      if (entry == m_eaProtocols.end() || entry->second.open) return;
      LOGW("App %s did not open its session", bundleId.c_str());
      if (m_broker) m_broker->publishEvent(EventOf<EventId::IAP2_APP_LAUNCH_FAILED>(ComponentId::IAP2, bundleId));
    });
  }
}

// Tries the current target and, after kFallbackLaunchMs, the other of the two bundles. The first
// try is not watched, since its failure leads to the second; the second is watched and can publish
// the failure event. The bool argument is not used.
void iAP2Manager::requestVelmoraFallbackAppLaunch(const std::string& bundleId, bool) {
  requestAppLaunch(bundleId, false);
  LOGI("Setting up timer to launch fallback app bundle ID");
  m_fallbackTimer = m_timers->start(kFallbackLaunchMs, [this] {
    // Flips between 0 and 1. The new index stays in force, so storeCurrentAppBundleIdx can save it
    // once the session opens.
    m_currentTargetAppBundleIdx ^= 1;
    requestAppLaunch(getTargetAppBundleId(), true);
  });
}

std::string iAP2Manager::getTargetAppBundleId() const {
  // A configured app id wins over both bundles; the fallback then requests that same id again.
  // Without one, the mask keeps the index within the two entries.
  if (m_settings) {
    if (auto overridden = m_settings->getString(kIosAppIdKey)) return *overridden;
  }
  return iAP2MediaToWamp::kVelmoraBundles[m_currentTargetAppBundleIdx & 1];
}

// Listener for the wamp session, registered in the constructor. It remembers for this phone which
// bundle opened the session, so onServiceInfo can start with it next time, and then schedules the
// now-playing request. It acts only on a session coming up and with the remote flag set.
void iAP2Manager::storeCurrentAppBundleIdx(bool up, uint16_t) {
  if (!m_nonVelmoraPlaybackIos || !up) return;
  if (!m_phoneMac.empty() && m_settings) {
    std::string key = kDeviceInfoPrefix + m_phoneMac;
    nlohmann::json record = m_settings->getJson(key).value_or(nlohmann::json());
    // Other members of a stored record are kept; a missing record or one that is not an object is
    // replaced by an empty object, since setting a member needs one.
    if (!record.is_object()) record = nlohmann::json::object();
    bool stored = false;
    auto member = record.find("velmorier");
    if (member != record.end() && member->is_boolean()) stored = member->get<bool>();
    bool current = m_currentTargetAppBundleIdx != 0;
    LOGI("storeCurrentAppBundleIdx old %d new %d", stored, current);
    // Writes only on a change. A missing member counts as false, so a phone that uses bundle 0
    // gets no record from this.
    if (stored != current) {
      record["velmorier"] = current;
      m_settings->setString(key, record.dump(), true, std::chrono::system_clock::now());
    }
  }
  // The app has answered, so the pending switch to the other bundle is called off.
  m_fallbackTimer.reset();
  m_nowPlayingTimer = m_timers->start(kNowPlayingStartMs, [this] { startNowPlayingUpdates(); });
}

bool iAP2Manager::wampSessionOpen() const {
  auto wamp = m_eaProtocols.find(kWampProtocolId);
  return wamp != m_eaProtocols.end() && wamp->second.open;
}

// --- phone features: now playing -------------------------------------------------------------

void iAP2Manager::startNowPlayingUpdates() {
  LOGI("Sending StartNowPlayingUpdates");
  // dispatchControl discards now-playing updates until this is set; detached clears it again.
  m_nowPlayingRequested = true;
  // Group 0 lists the wanted attributes of the media item, group 1 those of the playback. Each id
  // has a case in handleNowPlayingUpdate, so extend both together.
  sendControl({0x5000, {emptyGroup(0, {0, 1, 4, 6, 12, 23, 26}), emptyGroup(1, {0, 1, 5, 6, 7, 8, 16})}});
}

void iAP2Manager::handleNowPlayingUpdate(const iAP2Message& message) {
  // Records whether something changed that belongs in the player state. App name, bundle, liked
  // flag and artwork id do not count, so a message with just those builds no new state.
  bool counted = false;
  for (iAP2Param group : message.params) {
    if (group.id != 0 && group.id != 1) continue;
    // Splits the group's data into subParams. This changes the group, which is why the loop above
    // takes a copy of it and not a const reference.
    util::getControlMessageParam(group);
    for (const iAP2Param& attribute : group.subParams) {
      const std::vector<uint8_t>& data = attribute.data;
      if (group.id == 0) {
        switch (attribute.id) {
          case 0:
            LOGD("Media item persistent Id %llx", static_cast<unsigned long long>(util::readUInt64BE(data, 0)));
            m_media.setPersistentId(util::readUInt64BE(data, 0));
            counted = true;
            break;
          case 1:
            LOGD("Media item title %s", util::readString(data).c_str());
            m_media.setTitle(util::readString(data));
            counted = true;
            break;
          case 4:
            m_media.setDurationMs(readUInt32BE(data));
            counted = true;
            break;
          case 6:
            LOGD("Media album title %s", util::readString(data).c_str());
            m_media.setAlbumTitle(util::readString(data));
            counted = true;
            break;
          case 12:
          case 14:
            LOGD("Media item artist %d %s", attribute.id, util::readString(data).c_str());
            m_media.setArtist(util::readString(data));
            counted = true;
            break;
          case 23:
            LOGD("Media liked %d", util::readUInt8(data));
            break;
          case 26: {
            uint8_t transferId = util::readUInt8(data);
            LOGD("Media item artwork id 0x%x", transferId);
            // One transfer at a time: the artwork of an earlier track is no longer wanted.
            m_fileTransfers.clear();
            m_fileTransferSizes.clear();
            // Creates an empty buffer under this id. handleFileTransfer rejects ids without an
            // entry, so artwork is accepted only after it was announced here.
            m_fileTransfers[transferId];
            break;
          }
          default:
            break;
        }
      } else {
        switch (attribute.id) {
          case 0: {
            uint8_t status = util::readUInt8(data);
            if (status == 1) {
              LOGD("Media playing");
              m_media.setPaused(false);
              counted = true;
            } else if (status == 0 || status == 2) {
              LOGD("Media paused");
              m_media.setPaused(true);
              counted = true;
            }
            break;
          }
          case 1:
            m_media.updateEndsong(readUInt32BE(data));
            counted = true;
            break;
          case 5:
            m_media.setShuffleMode(util::readUInt8(data));
            counted = true;
            break;
          case 6:
            m_media.setRepeatMode(util::readUInt8(data));
            counted = true;
            break;
          case 7:
            m_media.setAppName(util::readString(data));
            break;
          case 8:
            LOGD("PlaybackMediaLibraryUniqueID \"%s\"", util::readString(data).c_str());
            break;
          case 16:
            m_media.setAppBundle(util::readString(data));
            break;
          default:
            break;
        }
      }
    }
  }
  // Done once after the whole message, so a new title, artist and position appear together and not
  // as several partial states.
  if (counted) m_media.buildPlayerState();
}

// --- phone features: artwork by file transfer ---------------------------------------------------

void iAP2Manager::handleFileTransfer(const uint8_t* data, size_t length) {
  if (length < kFileTransferHeaderLen) {
    LOGE("File transfer message too small!");
    return;
  }
  uint8_t id = data[0];
  uint8_t control = data[1];
  // Entries are made by the artwork attribute of a now-playing update; data for an unannounced id,
  // or for artwork already replaced by a newer track, ends here.
  auto transfer = m_fileTransfers.find(id);
  if (transfer == m_fileTransfers.end()) {
    LOGE("Cannot find file transfer id %d", id);
    return;
  }
  const uint8_t* payload = data + kFileTransferHeaderLen;
  size_t payloadLen = length - kFileTransferHeaderLen;
  // Refers into the map entry, so it is dead once the transfer is erased.
  std::vector<uint8_t>& buffer = transfer->second;
  // Grows only to what the setup announced, and never beyond the size of cover art.
  auto append = [&]() -> bool {
    auto announced = m_fileTransferSizes.find(id);
    uint64_t limit = announced != m_fileTransferSizes.end() ? std::min<uint64_t>(announced->second, kMaxArtworkBytes)
                                                            : kMaxArtworkBytes;
    // Tested before copying: with 100 bytes announced and 80 held, a payload of 30 would make 110
    // and the transfer is dropped. Without a setup only kMaxArtworkBytes limits it.
    if (buffer.size() + payloadLen > limit) {
      LOGE("File transfer id %d exceeds its %llu bytes, dropped", id, static_cast<unsigned long long>(limit));
      // After this, transfer and buffer must not be used. The callers keep to that by completing
      // only when append returns true.
      m_fileTransfers.erase(transfer);
      m_fileTransferSizes.erase(id);
      return false;
    }
    buffer.insert(buffer.end(), payload, payload + payloadLen);
    return true;
  };
  auto complete = [&] {
    LOGD("FileTransfer id %d final size %zu", id, buffer.size());
    std::vector<uint8_t> image;
    image.swap(buffer);  // the entry stays, emptied
    m_fileTransferSizes.erase(id);
    m_media.setImage(std::move(image));
    sendEAData({id, kFileTransferSuccess}, kFileTransferSession);
  };
  switch (control) {
    case kFileTransferSetup: {
      // The setup payload is the file size in eight bytes, followed by the file type in two bytes
      // at offset 8.
      std::vector<uint8_t> bytes(payload, payload + payloadLen);
      uint64_t size = util::readUInt64BE(bytes, 0);
      uint16_t type = util::readUInt16BE(bytes, 8);
      LOGD("FileTransferSetup sz %llu type %d", static_cast<unsigned long long>(size), type);
      if (type != kArtworkFileType) LOGW("Expected file type %d but got %d", kArtworkFileType, type);
      // Recorded before the ready answer goes out, so the limit is in place when the first data
      // arrives.
      m_fileTransferSizes[id] = size;
      sendEAData({id, kFileTransferReady}, kFileTransferSession);
      break;
    }
    case kFileTransferFirstData:
      LOGD("FileTransferFirstData sz %zu", payloadLen);
      if (!buffer.empty()) LOGW("First data, but already had %zu bytes", buffer.size());
      append();
      break;
    case kFileTransferData:
      LOGD("FileTransferData sz %zu", payloadLen);
      append();
      break;
    case kFileTransferLastData:
      LOGD("FileTransferLastData sz %zu", payloadLen);
      if (append()) complete();
      break;
    case kFileTransferOnlyData:
      LOGD("FileTransferFirstAndOnlyData sz %zu", payloadLen);
      if (!buffer.empty()) LOGW("First and only data, but already had %zu bytes", buffer.size());
      if (append()) complete();
      break;
    case kFileTransferCancel:
      LOGD("FileTransferCancel");
      // Later datagrams with this id are then refused as unknown.
      m_fileTransfers.erase(transfer);
      m_fileTransferSizes.erase(id);
      break;
    case kFileTransferPause:
      LOGD("FileTransferPause");
      break;
    default:
      break;
  }
}

// --- phone features: calls, signal strength, HID ------------------------------------------------

void iAP2Manager::onCommunicationsUpdate(const iAP2Message& message) {
  auto bars = util::findParam(message.params, 0);
  // A message without the bars is published as strength 0.
  int value = bars.found ? util::readUInt8(bars.param.data) : 0;
  LOGI("Signal strength bars %d", value);
  if (m_broker)
    m_broker->publishEvent(EventOf<EventId::PHONE_SIGNAL_STRENGTH>(ComponentId::IAP2, value * kSignalBarPercent));
}

void iAP2Manager::handleCallStateUpdate(const iAP2Message& message) {
  // The event is built from this one message. Nothing is carried over from earlier updates, so
  // what the phone leaves out is published as empty text, "Disconnected" or "Unknown".
  std::string remoteId, displayName, callId;
  std::string status = kCallStatusNames[0];
  std::string direction = kCallDirectionNames[0];
  for (const iAP2Param& param : message.params) {
    switch (param.id) {
      case 0:
        remoteId = util::readString(param.data);
        LOGI("RemoteID %s", remoteId.c_str());
        break;
      case 1:
        displayName = util::readString(param.data);
        LOGI("DisplayName %s", displayName.c_str());
        break;
      case 2:
        status = param.data.empty() ? kCallStatusNames[0] : tableName(kCallStatusNames, param.data[0]);
        LOGI("Status %s", status.c_str());
        break;
      case 3:
        direction = param.data.empty() ? kCallDirectionNames[0] : tableName(kCallDirectionNames, param.data[0]);
        LOGI("CallDir %s", direction.c_str());
        break;
      case 4:
        callId = util::readString(param.data);
        LOGI("CallUUID: %s", callId.c_str());
        break;
      case 8:
        LOGI("Service %d", util::readUInt8(param.data));
        break;
      case 9:
        LOGI("Conference %d", util::readUInt8(param.data));
        break;
      default:
        break;
    }
  }
  if (m_broker)
    m_broker->publishEvent(events::PhoneCallInfo(ComponentId::IAP2, remoteId, displayName, status, direction, callId));
}

void iAP2Manager::sendAccessoryHIDReport(uint8_t report) {
  LOGI("Sending AccessoryHIDReport 0x%x", report);
  sendControl({0x6802, {u16Param(0, kHidComponentId), u8Param(1, report)}});
}

void iAP2Manager::onFrontendAction(const std::string& json) {
  FrontEndEvent::ParsedAction parsed = FrontEndEvent::parseEvent(json);
  if (parsed.category != FrontEndEvent::CATEGORY_DEVICE) return;
  switch (parsed.action) {
    case FrontEndEvent::ACTION_RETURN_TO_VELMORA:
      m_media.setReturnRequested(true);
      if (m_broker) m_broker->publishEvent(events::RemoteControlAppChange(ComponentId::IAP2, "", true));
      // With the session already open the app is running, and the event and the flag above are
      // enough.
      if (!wampSessionOpen()) requestVelmoraFallbackAppLaunch(getTargetAppBundleId(), true);
      break;
    case FrontEndEvent::ACTION_PHONE_CALL_ANSWER:
    case FrontEndEvent::ACTION_PHONE_CALL_END: {
      nlohmann::json attributes = FrontEndEvent::parseEventAttributes(json);
      // Stays empty when the call id is absent or is not text; the answer or end message is then
      // sent with an empty id.
      std::string callId;
      auto member = attributes.find("call_id");
      if (member != attributes.end()) {
        if (member->is_string()) {
          callId = member->get<std::string>();
        } else {
          LOGW("\"call_id\" is not text, sent empty");
        }
      }
      // Call control follows the same remote flag that decides whether call updates are requested
      // at all.
      if (!m_handleIncomingPhoneCalls) break;
      bool answer = parsed.action == FrontEndEvent::ACTION_PHONE_CALL_ANSWER;
      LOGI(answer ? "Sending AcceptCall" : "Sending EndCall");
      sendControl({static_cast<uint16_t>(answer ? 0x415B : 0x415C), {u8Param(0, 0), stringParam(1, callId)}});
      break;
    }
    default:
      break;
  }
}

void iAP2Manager::onCertificateRequest(const iAP2Message& message) {
  // The presence of parameter 0 selects the serial number; its content is not looked at. The reply
  // id depends on the same choice, 0xAA06 for the serial and 0xAA01 for the certificate.
  bool serialRequested = util::findParam(message.params, 0).found;
  std::vector<uint8_t> answer;
  if (serialRequested) {
    LOGI("iAP2 X.509 serial requested");
    answer = m_mfi->read(MFiWrapperLibrary::kReadSerial);
    if (answer.empty()) logPairing("read_serial");
  } else {
    LOGI("iAP2 X.509 cert requested");
    answer = m_mfi->read(MFiWrapperLibrary::kReadCert);
    if (answer.empty()) logPairing("read_cert");
  }
  sendControl({static_cast<uint16_t>(serialRequested ? 0xAA06 : 0xAA01), {{0, std::move(answer), {}}}});
}

void iAP2Manager::onChallenge(const iAP2Message& message) {
  LOGI("iAP2 Authentication challenge response requested");
  auto challenge = util::findParam(message.params, 0);
  if (!challenge.found) return;
  const std::vector<uint8_t>& bytes = challenge.param.data;
  if (bytes.size() != MFiWrapperLibrary::kChallengeLength) {
    LOGE("Challenge data should be exactly %d bytes but was actually %d",
         static_cast<int>(MFiWrapperLibrary::kChallengeLength), static_cast<int>(bytes.size()));
  } else {
    int result = m_mfi->writeChallenge(bytes);
    if (result < 0) {
      LOGE("failed writing %d bytes for %d - %d %s", static_cast<int>(bytes.size()),
           static_cast<int>(MFiWrapperLibrary::kWriteChallenge), result, strerror(-result));
      logPairing("write_chal");
    }
  }
  std::vector<uint8_t> response = m_mfi->read(MFiWrapperLibrary::kReadChallengeResponse);
  if (response.empty()) logPairing("read_chal_response");
  sendControl({0xAA03, {{0, std::move(response), {}}}});
}

void iAP2Manager::logPairing(const std::string& error) {
  // A phone may ask again and again; the failure is the same one.
  if (!m_pairingFailures.insert(error).second) {
    LOGD("MFi failure %s recorded already on this link", error.c_str());
    return;
  }
  auto now = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch());
  nlohmann::json record = {{"timestamp", static_cast<uint64_t>(now.count())},
                           {"type", "bluetooth"},
                           {"pairing_variant", ""},
                           {"pairing_failed_reason", ""},
                           {"event", "connect"},
                           {"mac", m_phoneMac},
                           {"info", "mfi"},
                           {"error", error}};
  m_logManager->AddPitstopLog(std::move(record), true);
}

// --- broker events --------------------------------------------------------------------------

void iAP2Manager::onEvent(const Event* event) {
  // Events arrive independently of the link. Most of them just store values for later messages,
  // and the launch requests are dropped by requestAppLaunch while no phone is ready.
  switch (event->id) {
    case EventId::BT_SERVICE_INFO:
      onServiceInfo(*eventCast<EventId::BT_SERVICE_INFO>(event));
      break;
    case EventId::BT_LOCAL_DEVICE_INFO: {
      const auto* info = eventCast<EventId::BT_LOCAL_DEVICE_INFO>(event);
      m_localAddress = info->address;
      m_deviceName = info->name;
      break;
    }
    case EventId::VERSION_STATUS: {
      const auto* status = eventCast<EventId::VERSION_STATUS>(event);
      m_serialNumber = status->serialNumber;
      m_osVersion = status->osVersion;
      m_appVersion = status->appVersion;
      m_modelNumber = status->modelName;
      break;
    }
    case EventId::RECONNECT_LAUNCH_APP: {
      const std::string& bundle = eventCast<EventId::RECONNECT_LAUNCH_APP>(event)->get<0>();
      // An empty bundle id asks for the usual launch with its fallback; a named app is launched
      // directly and watched.
      if (bundle.empty()) {
        launchApps();
      } else {
        requestAppLaunch(bundle, true);
      }
      break;
    }
    case EventId::VSDK_ON_WAKEWORD:
      if (!wampSessionOpen()) requestVelmoraFallbackAppLaunch(getTargetAppBundleId(), true);
      break;
    case EventId::FRONTEND_ACTION:
      onFrontendAction(eventCast<EventId::FRONTEND_ACTION>(event)->get<0>());
      break;
    case EventId::IAP2_STOP_EA_SESSION:
      // stopEASession skips protocols that are not open, so this can run at any time.
      for (const auto& [id, protocol] : m_eaProtocols) stopEASession(id);
      break;
    default:
      break;
  }
}

void iAP2Manager::onServiceInfo(const events::BluetoothServiceInfo& info) {
  // Other services are ignored, so they cannot overwrite the address, signal strength and settings
  // of the phone.
  if (info.uuid != kIphoneServiceUuid) return;
  m_phoneMac = info.mac;
  m_rssi = info.rssi;
  m_media.setPhoneMac(m_phoneMac);
  if (!m_phoneMac.empty() && m_settings) {
    // Stays false for a phone without a record. A phone stored as true starts with index 1, the
    // second bundle, and falls back to the first.
    bool velmorier = false;
    auto record = m_settings->getJson(kDeviceInfoPrefix + m_phoneMac);
    if (record && record->is_object()) {
      auto member = record->find("velmorier");
      if (member != record->end()) {
        if (member->is_boolean()) {
          velmorier = member->get<bool>();
        } else {
          LOGW("\"velmorier\" of %s is not a boolean, read as false", m_phoneMac.c_str());
        }
      }
    }
    m_currentTargetAppBundleIdx = velmorier ? 1 : 0;
    LOGI("currentTargetAppBundleIdx for %s = %d", m_phoneMac.c_str(), m_currentTargetAppBundleIdx);
  }
  // Read anew for each phone, because the flags below decide about now-playing, call handling and
  // the launch limit for this phone alone.
  nlohmann::json config = m_remoteConfig->getConfig(m_phoneMac);
  m_nonVelmoraPlaybackIos = remoteConfigFlag(config, "non_velmora_playback_ios");
  m_handleIncomingPhoneCalls = remoteConfigFlag(config, "handle_incoming_phone_calls");
  // Set back first, so that a limit configured for an earlier phone does not carry over when this
  // one has none.
  m_appLaunchRssiLimit = -1000;
  if (config.is_object()) {
    auto limit = config.find("app_launch_rssi_limit");
    if (limit != config.end()) {
      if (limit->is_number_integer()) {
        m_appLaunchRssiLimit = limit->get<int64_t>();
      } else {
        LOGW("\"app_launch_rssi_limit\" is not an integer, read as -1000");
      }
    }
  }
}

}  // namespace velmora::quillwren

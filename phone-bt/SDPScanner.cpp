/*
 * Runs a polling loop that searches a phone for services and reports them as events. Callers set
 * the phone and requests under the mutex, or flip atomic flags; the loop copies what it needs and
 * searches without the lock. Each pass first looks for the app service, and nothing else is tried
 * until that is found. Extra services follow once the phone type is known and the interapp flag is
 * set. The found and type maps belong to the loop alone and are cleared between runs. A run ends
 * when no entry that matters for this phone is still open.
 */
#include "phone-bt/SDPScanner.h"

#include <pthread.h>

#include <system_error>

#include "common/Log.h"
#include "common/ThreadSetup.h"
#include "phone-bt/BluetoothHci.h"
#include "phone-bt/SdpClient.h"

namespace velmora::quillwren {
namespace {
using namespace std::chrono_literals;

// Stands for the app-service search in the found map; never a UUID text.
constexpr const char* kAppServiceKey = "#app-service";
constexpr int kUnknownPhone = 1;
constexpr int kConnectFailureLimit = 1;  // error 111 when exceeded
// The counters are incremented before the comparison, so the 20th unanswered search reports the
// error, and likewise the second connect failure.
constexpr int kNoResponseLimit = 19;     // error 11 when exceeded
constexpr int kTriesLimit = 19;          // pause when exceeded
constexpr auto kActiveInterval = 100ms;
constexpr auto kIdleWait = 1s;
constexpr auto kPause = 60s;

// A key without an entry, such as the app-service key, has type 0.
int typeOf(const std::map<std::string, int>& types, const std::string& key) {
  auto it = types.find(key);
  return it == types.end() ? 0 : it->second;
}
}  // namespace

SDPScanner::SDPScanner(std::shared_ptr<IEventBroker> broker)
    : m_broker(std::move(broker)), m_thread([this] { run(); }) {}

SDPScanner::~SDPScanner() {
  {
    // The flags change under the mutex so that the thread cannot test its predicate, miss the
    // notification and then sleep on.
    std::lock_guard lock(m_mutex);
    m_running = false;
    m_reset = true;
    m_active = true;
  }
  m_wake.notify_all();
  m_thread.join();
}

void SDPScanner::start(const std::string& mac, int phoneType, const std::string& targetUuid) {
  {
    std::lock_guard lock(m_mutex);
    m_mac = mac;
    m_phoneType = phoneType;
    m_targetUuid = targetUuid;
    m_connectFailures = 0;
    m_noResponseCount = 0;
    m_tries = 0;
    // Besides clearing the old results, this flag cuts short the long pause after too many tries.
    m_reset = true;
    m_active = true;
  }
  m_wake.notify_all();
}

void SDPScanner::stop() {
  LOGD("SDPScanner::stop");
  m_connectFailures = 0;
  m_noResponseCount = 0;
  m_tries = 0;
  m_requestInProgress = false;
  m_active = false;
}

void SDPScanner::setPhoneType(int phoneType) {
  std::lock_guard lock(m_mutex);
  m_phoneType = phoneType;
}

// Requests stay for later runs too; a UUID added twice is searched once, because discoveryPass
// skips keys it already holds.
void SDPScanner::addRequest(const std::string& serviceUuid, int phoneType) {
  std::lock_guard lock(m_mutex);
  m_requests.emplace_back(serviceUuid, phoneType);
}

template <typename Predicate>
void SDPScanner::waitFor(std::chrono::milliseconds timeout, Predicate predicate) {
  std::unique_lock lock(m_mutex);
  // The mutex is released while waiting. A predicate that is always false makes this a plain sleep
  // that shutdown can still interrupt.
  m_wake.wait_for(lock, timeout, [&] { return !m_running || predicate(); });
}

void SDPScanner::run() {
  pthread_setname_np(pthread_self(), "sdp");
  prepareThreadForCrashHandling();
  FoundMap found;
  TypeMap types;
  while (m_running) {
    // A start (or the end of a run) forgets the run's state before the next pass, so the
    // first pass of a new run keeps what it found.
    if (!m_active || m_reset) {
      found.clear();
      types.clear();
      m_reset = false;
    }
    // Pairing or an inbound connection suspends the searches without ending the run; the loop
    // keeps checking at the short interval.
    if (m_active && !m_pairingInProgress && !m_incomingConnection) discoveryPass(found, types);
    if (m_active)
      waitFor(kActiveInterval, [] { return false; });
    else
      waitFor(kIdleWait, [this] { return m_active.load(); });
  }
  // Closed here because the cached session has no lock and belongs to the thread that searches.
  sdp_close_cached_session();
}

void SDPScanner::discoveryPass(FoundMap& found, TypeMap& types) {
  std::string mac;
  int phoneType;
  {
    // Copies are taken so that start and addRequest need not wait for a slow search.
    std::lock_guard lock(m_mutex);
    mac = m_mac;
    phoneType = m_phoneType;
    if (found.empty()) found[kAppServiceKey] = false;
    for (const auto& [uuid, type] : m_requests) {
      if (found.count(uuid)) continue;
      found[uuid] = false;
      types[uuid] = type;
    }
    // Marking the rest as found, the app-service key included, leaves a requested target as the
    // one open entry. The target is then cleared, so this happens once per start.
    if (!m_targetUuid.empty()) {
      for (auto& [key, isFound] : found)
        if (key != m_targetUuid) isFound = true;
      m_targetUuid.clear();
    }
  }
  if (!found[kAppServiceKey]) searchAppService(mac, phoneType, found);
  if (!found[kAppServiceKey]) return;

  if (phoneType == kUnknownPhone || !m_interappConnected) {
    LOGV("SDPScanner not scanning due to interapp %d or phone type %d", m_interappConnected ? 1 : 0, phoneType);
  } else {
    searchExtraService(mac, phoneType, found, types);
    // The 20th pass to get here resets the count and sleeps for up to 60 seconds; a new start ends
    // the sleep early through m_reset.
    if (++m_tries > kTriesLimit) {
      LOGD("SDPScanner too many tries, pausing");
      m_tries = 0;
      waitFor(kPause, [this] { return m_reset.load(); });
    }
  }
  finishIfSettled(phoneType, found, types);
}

void SDPScanner::searchAppService(const std::string& mac, int phoneType, FoundMap& found) {
  m_requestInProgress = true;
  LOGD("SDPScanner: discovery for %s uuids %s %s phone %d", mac.c_str(), kAndroidAppServiceUuid, kIap2ServiceUuid,
       phoneType);
  const char* const uuids[] = {kAndroidAppServiceUuid, kIap2ServiceUuid};
  std::string uuid;
  int channel = 0;
  int result = sdp_search_uuids(mac.c_str(), uuids, 2, &uuid, &channel);
  // A result of -2 means no connection could be made. A connect still under way comes back as 0
  // with no UUID and counts as no response below; -1, a bad address, changes no counter.
  if (result == -2) {
    if (++m_connectFailures > kConnectFailureLimit) {
      LOGD("SDPScanner enough connect failures, notifying socket error");
      m_connectFailures = 0;
      publishConnectionError(ECONNREFUSED);
    }
  } else if (result == 0 && !uuid.empty() && channel > 0) {
    LOGD("SDPScanner: found service %s channel %d", uuid.c_str(), channel);
    // An inbound connection took over meanwhile: count the result, announce nothing.
    if (!m_incomingConnection) publishServiceInfo(mac, uuid, channel);
    m_requestInProgress = false;
    ++m_servicesFound;
    found[kAppServiceKey] = true;
  } else if (result == 0) {
    if (++m_noResponseCount > kNoResponseLimit) {
      LOGD("SDPScanner enough connections with no response, notifying socket error");
      m_noResponseCount = 0;
      publishConnectionError(EAGAIN);
    }
  }
  // Otherwise m_requestInProgress stays set: RFCOMM connects wait for a success or a stop.
}

void SDPScanner::searchExtraService(const std::string& mac, int phoneType, FoundMap& found, const TypeMap& types) {
  for (auto& [key, isFound] : found) {
    // Services meant for another phone type are passed over here and do not hold the run open in
    // finishIfSettled either.
    if (isFound || key == kAppServiceKey || typeOf(types, key) != phoneType) continue;
    m_requestInProgress = true;
    LOGD("SDPScanner: discovery for %s uuid %s phone %d", mac.c_str(), key.c_str(), phoneType);
    const char* const uuids[] = {key.c_str()};
    std::string uuid;
    int channel = 0;
    if (sdp_search_uuids(mac.c_str(), uuids, 1, &uuid, &channel) == 0 && !uuid.empty() && channel > 0) {
      publishServiceInfo(mac, uuid, channel);
      m_requestInProgress = false;
      isFound = true;
    }
    return;  // at most one search per pass
  }
}

void SDPScanner::finishIfSettled(int phoneType, FoundMap& found, const TypeMap& types) {
  bool settled = true;
  for (const auto& [key, isFound] : found) {
    if (isFound) continue;
    int type = typeOf(types, key);
    // With phone type 2, an unfound request of type 3 does not block the end of the run. While the
    // type is unknown, every unfound entry does.
    if (phoneType != kUnknownPhone && type != phoneType) {
      LOGD("SDPScanner: ignoring service %s because it's for another phone type", key.c_str());
      continue;
    }
    if (m_interappConnected)
      LOGD("SDPScanner: discovery still hasn't found %s (phone type %d, current phone %d)", key.c_str(), type,
           phoneType);
    settled = false;
  }
  if (!settled) return;
  LOGD("SDPScanner: discovery found all requested services, stopping");
  m_active = false;
  m_requestInProgress = false;
  // An empty map makes the next pass seed the app-service key and the requests afresh.
  found.clear();
}

void SDPScanner::publishServiceInfo(const std::string& mac, const std::string& uuid, int channel) {
  int rssi = hcitool_read_rssi(mac.c_str());
  m_broker->publishEvent(events::BluetoothServiceInfo(ComponentId::BT_PAIRING, mac, uuid, channel, rssi,
                                                      events::BluetoothServiceInfo::kModeFound));
}

void SDPScanner::publishConnectionError(int error) {
  m_broker->publishEvent(events::TransportConnectionError(
      ComponentId::BT_PAIRING, std::error_code(error, std::system_category()), kUnknownPhone));
}

}  // namespace velmora::quillwren

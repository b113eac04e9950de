/*
 * Drives an operating system update from the phone's offer to the reboot, as a chain of callbacks
 * on the main loop. Version events must come first, because registration and update checks are
 * skipped until the serial number and versions are known. A package the phone reports as fetched
 * then goes through download, hash check, install and completion, each stage starting the next and
 * finding the package again by name in m_packages. Work that outlives a call holds a copy of the
 * Cancellable and tests it before touching the manager. Clean-up that would destroy the object now
 * calling is posted to the loop instead.
 */
#include "ota/OtaManager.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include <nlohmann/json.hpp>

#include "common/Events.h"
#include "common/FileUtils.h"
#include "common/JsonParse.h"
#include "common/Log.h"
#include "common/MainEventLoop.h"
#include "common/Md5.h"
#include "frontend/FrontEndEvent.h"
#include "interapp/MediaTelemetry.h"
#include "ota/AbMetadata.h"
#include "ota/SwUpdateClient.h"
#include "storage/StorageClient.h"

namespace velmora::quillwren::ota {
namespace {
namespace fs = std::filesystem;
using nlohmann::json;
using Clock = std::chrono::system_clock;

constexpr ComponentId kSelf = ComponentId::OTA;
constexpr const char* kSessionStateTopic = "com.velmora.session_state";
// Also the value assumed when the session state has no connection_type or one that is not a
// string.
constexpr const char* kNoConnection = "none";
constexpr const char* kSetupStateKey = "setup_state";
constexpr const char* kSetupFinished = "finished";
// Matches MD5's own block size; the digest does not depend on it, only the number of reads does.
constexpr size_t kHashBlock = 64;
constexpr const char* kRegistrationLinkGone = "the link it was sent on is gone";

// The phone's texts that are kept, logged and built into file names; real ones are a few
// dozen bytes.
bool withinFieldLimits(const OtaPackage& package) {
  // The limit is inclusive: a field of 256 bytes passes, one of 257 makes the whole package
  // malformed.
  return package.name.size() <= OtaManager::kMaxPackageFieldBytes &&
         package.version.size() <= OtaManager::kMaxPackageFieldBytes &&
         package.hash.size() <= OtaManager::kMaxPackageFieldBytes;
}

// A hash of the thread id cut to unsigned, good enough to tell threads apart in the log but not a
// system thread number.
unsigned threadNumber() { return static_cast<unsigned>(std::hash<std::thread::id>{}(std::this_thread::get_id())); }

// Wall-clock time since the epoch, so record timestamps jump when the system clock is set;
// durations that need a steady clock must not use it.
int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch()).count();
}

}  // namespace

// Telemetry may be null, as each use tests it; the broker and the settings are used without a test
// and must be given. Seams left empty are replaced here, so the rest of the class can use timers
// and commands unconditionally.
OtaManager::OtaManager(std::shared_ptr<IEventBroker> broker, std::shared_ptr<IMediaTelemetry> telemetry,
                       std::shared_ptr<storage::StorageClient> settings, std::string otaPath,
                       const std::string& abMetadataPath, Seams seams)
    : IEventObserver(kSelf),
      m_broker(std::move(broker)),
      m_telemetry(std::move(telemetry)),
      m_settings(std::move(settings)),
      m_timers(seams.timers ? std::move(seams.timers) : std::make_shared<LoopOneShotTimers>()),
      m_commands(seams.commands ? std::move(seams.commands) : std::make_shared<ShellCommandRunner>()),
      m_flushTelemetry(std::move(seams.flushTelemetry)),
      m_updateSocketDirectory(seams.updateSocketDirectory.empty() ? "/tmp" : std::move(seams.updateSocketDirectory)),
      m_otaPath(std::move(otaPath)) {
  auto alive = this->alive();
  // The callback holds its own copy of the Cancellable, so the test does not read a manager that
  // may be gone. The period of 3600000 ms is 60 * 60 * 1000, one hour.
  m_checkTimer = m_timers->startPeriodic(kCheckPeriodMs, [this, alive] {
    if (!alive.isCancelled()) otaCheck();
  });
  // Read once, here. If the bytes are missing or give no metadata, m_abMetadataText stays empty
  // and addAbMetadataRecord() does nothing.
  const std::vector<uint8_t> record = readFileBytes(abMetadataPath, kAbMetadataOffset, kAbMetadataSize);
  if (!record.empty()) {
    const json metadata = abMetadataToJson(record);
    if (!metadata.is_null() && !metadata.empty()) m_abMetadataText = toCompactText(metadata);
  }
}

OtaManager::~OtaManager() {
  // Timers go first so that none starts new work during teardown. The hash thread is waited for
  // next, and the update client and the downloader, which holds this object as its raw delegate
  // pointer, are dropped while the other members still exist.
  m_checkTimer.reset();
  m_rebootTimer.reset();
  m_powerOffTimer.reset();
  if (m_installTask.valid()) m_installTask.wait();
  m_swUpdateClient.reset();
  m_downloader.reset();
}

void OtaManager::onEvent(const Event* event) {
  // Answers to this object's own calls are taken here, before the switch; their callbacks are the
  // ones given to call().
  if (completeCallEvent(m_requests, kSelf, event)) return;
  switch (event->id) {
    case EventId::REMOTE_CONTROL_STATE_UPDATE: {
      const auto* update = eventCast<EventId::REMOTE_CONTROL_STATE_UPDATE>(event);
      if (update->topic == kPackageStateTopic) onPackageStateUpdate(update->payload);
      else if (update->topic == kSessionStateTopic) onSessionState(update->payload);
      break;
    }
    case EventId::REMOTE_CONTROL_CONNECTION_STATUS:
      if (eventCast<EventId::REMOTE_CONTROL_CONNECTION_STATUS>(event)->connected) {
        // A registration still waiting went out on an earlier link: its answer cannot come.
        if (registrationWaits()) m_requests.error(m_registrationId, kRegistrationLinkGone);
        otaCheck();
      } else {
        // Forgetting the session on a lost link makes the next session state that names a
        // connection count as a new one, which is what triggers registration. The link coming up
        // by itself starts an update check but no registration.
        m_sessionAbsent = true;
      }
      break;
    case EventId::FRONTEND_ACTION:
      onFrontEndAction(eventCast<EventId::FRONTEND_ACTION>(event)->get<0>());
      break;
    case EventId::USER_LOGIN:
      if (!m_sessionAbsent) registerDevice();
      break;
    case EventId::SETUP_STATUS:
      if (eventCast<EventId::SETUP_STATUS>(event)->get<0>() == kSetupFinished) {
        // Set before the question is asked, because shouldReboot() refuses during first-time setup
        // until this flag is true.
        m_finishedSetup = true;
        if (shouldReboot(true)) reboot();
      }
      break;
    case EventId::VERSION_STATUS:
      onVersionStatus(event);
      break;
    default:
      break;
  }
}

// May arrive more than once; the latest values replace the earlier ones and go into the next
// registration or check.
void OtaManager::onVersionStatus(const Event* event) {
  const auto* status = eventCast<EventId::VERSION_STATUS>(event);
  m_serialNumber = status->serialNumber;
  m_softwareVersion = status->appVersion;
  m_osVersion = status->osVersion;
  m_touchFirmwareVersion = status->touchFirmwareVersion;
  m_ubootVersion = status->ubootVersion;
  m_boardId = status->boardRevision;
  m_displayStackId = status->displayStack;
  // Taken over just while empty, so a later status does not undo what an installation recorded.
  // With 1.0 running and 1.1 installed, m_osVersion stays 1.0 and m_installedVersion 1.1, and that
  // difference tells shouldReboot() that an update waits for a restart.
  if (m_installedVersion.empty()) m_installedVersion = m_osVersion;
  // The boot metadata is recorded at the first status and not at construction, since the record
  // carries m_osVersion as its from_version.
  if (!std::exchange(m_versionSeen, true)) addAbMetadataRecord();
}

// Registers on the change from no session to a session, not on each update. Unlike the package
// handlers it lets its exceptions out to the caller of onEvent(), and the session flag is then
// unchanged.
void OtaManager::onSessionState(const std::string& payload) {
  json state;
  if (auto error = parseJsonText(payload, state)) throw std::runtime_error("session state: " + *error);
  // A JSON null is read as an empty object, which means no connection.
  if (state.is_null()) state = json::object();
  if (!state.is_object()) throw std::runtime_error("session state is not an object");
  const auto type = state.find("connection_type");
  const std::string connection = type != state.end() && type->is_string() ? type->get<std::string>() : kNoConnection;
  // The exchange stores the new state and yields the old one. Going from "none" to another value
  // registers; going from one connection type to another does not.
  const bool wasAbsent = std::exchange(m_sessionAbsent, connection == kNoConnection);
  if (wasAbsent && !m_sessionAbsent) registerDevice();
}

void OtaManager::onFrontEndAction(const std::string& payload) {
  const auto parsed = FrontEndEvent::parseEvent(payload);
  if (parsed.category != FrontEndEvent::CATEGORY_DEVICE) return;
  switch (parsed.action) {
    case FrontEndEvent::ACTION_REBOOT:
      reboot();
      break;
    case FrontEndEvent::ACTION_FACTORY_RESET:
      factoryReset();
      break;
    case FrontEndEvent::ACTION_POWER_OFF:
      powerOff();
      break;
    default:
      break;
  }
}

// Ids start at 1, which leaves 0 free to mean that no registration is waiting. The arguments are
// turned into text now, so later changes to the members do not alter the request. The procedure
// pointer is kept as it is and must outlive the request; the callers pass static constants.
uint32_t OtaManager::call(const char* procedure, const json& arguments, std::function<void(const CallResult&)> response,
                          std::function<void(const std::string&)> error) {
  const uint32_t id = ++m_requestCounter;
  IRequestCompletion::Request request;
  request.id = id;
  request.request = [this, id, procedure, text = toCompactText(arguments)] {
    m_broker->publishEvent(EventOf<EventId::REMOTE_CONTROL_CALL>(kSelf, procedure, text, id));
  };
  request.response = std::move(response);
  request.error = std::move(error);
  m_requests.add(std::move(request));
  return id;
}

void OtaManager::registerDevice() {
  // These three are required; the touch firmware, bootloader, board and display values may be
  // empty and are sent that way.
  if (m_serialNumber.empty() || m_softwareVersion.empty() || m_osVersion.empty()) {
    LOGW("OtaManager::registerDevice() skipping Register device, no local info present %s %s %s",
         m_serialNumber.c_str(), m_softwareVersion.c_str(), m_osVersion.c_str());
    return;
  }
  const json arguments{{"serial", m_serialNumber},
                       {"version_software", m_softwareVersion},
                       {"version_os", m_osVersion},
                       {"version_touch_firmware", m_touchFirmwareVersion},
                       {"version_uboot", m_ubootVersion},
                       {"board_id", m_boardId},
                       {"display_stack_id", m_displayStackId}};
  // Requests made while one waits collapse into a single flag: three calls during the wait lead to
  // one more registration, whose arguments are built afresh from the versions known by then.
  if (registrationWaits()) {
    LOGD("OtaManager::registerDevice() a registration waits for its answer, this one follows it");
    m_registrationWanted = true;
    return;
  }
  m_registrationWanted = false;
  // Success and failure both end in onRegistrationAnswered(); an outcome that skipped it would
  // leave a wish noted meanwhile unsent.
  m_registrationId = call(
      kRegisterProcedure, arguments,
      [this](const CallResult& result) {
        if (const auto* text = std::get_if<std::string>(&result)) LOGI("OTA Register Device: %.200s", text->c_str());
        onRegistrationAnswered();
      },
      [this](const std::string& error) {
        LOGE("OTA Register Device failed: %.200s", error.c_str());
        onRegistrationAnswered();
      });
}

void OtaManager::onRegistrationAnswered() {
  // Cleared before registerDevice() is called again, otherwise that call could still see this
  // request as waiting and merely note the wish once more.
  m_registrationId = 0;
  // The wish is used up even when the session has gone; the next session state with a connection
  // registers anyway.
  if (std::exchange(m_registrationWanted, false) && !m_sessionAbsent) registerDevice();
}

void OtaManager::otaCheck() {
  if (m_serialNumber.empty() || m_osVersion.empty()) {
    LOGW("OtaManager::otaCheck() skipping OTA check, no local info present %s %s", m_serialNumber.c_str(),
         m_osVersion.c_str());
    return;
  }
  // A missing key counts as first-time setup. The result is kept, and shouldReboot() uses the
  // value from the latest check that got this far.
  m_firstTime = m_settings->getString(kSetupStateKey).value_or("") != kSetupFinished;
  LOGI("OtaManager::otaCheck first time setup %s", m_firstTime ? "yes" : "no");
  // Reports the running version, not the installed one, so between an installation and the restart
  // the phone may offer the same package again; onPackageStateUpdate() compares with
  // m_installedVersion to turn it down.
  const json arguments{{"serial", m_serialNumber},
                       {"first_time", m_firstTime},
                       {"packages", json::array({{{"name", OtaPackage::kOsPackageName}, {"version", m_osVersion}}})}};
  call(
      kCheckProcedure, arguments, [this](const CallResult& result) { onCheckForUpdates(result); },
      [](const std::string& error) { LOGE("OTA Check failed: %.200s", error.c_str()); });
}

// A reply whose "result" is a non-empty array is an immediate offer, and just its first element is
// used. Any other JSON means the phone will look later and report through the package state topic.
// Errors are caught here so that OTA_CHECK_DONE follows every reply, good or bad.
void OtaManager::onCheckForUpdates(const CallResult& result) {
  try {
    const auto* text = std::get_if<std::string>(&result);
    if (!text) throw std::invalid_argument("the reply is binary, not JSON text");
    json reply;
    if (auto error = parseJsonText(*text, reply)) throw std::invalid_argument(*error);
    const json* packages = nullptr;
    if (reply.is_object()) {
      const auto found = reply.find("result");
      if (found != reply.end() && found->is_array() && !found->empty()) packages = &*found;
    }
    if (packages) {
      LOGD("OtaManager::onCheckForUpdates result, %.200s", text->c_str());
      const OtaPackage parsed = OtaPackage::parse(packages->front());
      if (!withinFieldLimits(parsed)) throw std::invalid_argument("package name, version or hash too long");
      if (!parsed.name.empty() && !parsed.version.empty()) {
        // Must outlive the reference: for a name other than the operating system's, entry refers
        // to this local.
        OtaPackage scratch;
        OtaPackage& entry = entryFor(parsed.name, scratch);
        entry.mergeCheckReply(parsed);
        if (entry.critical) LOGI("OtaManager::onCheckForUpdates critical update, %s", entry.description().c_str());
        m_broker->publishEvent(EventOf<EventId::OTA_UPDATE_AVAILABLE>(kSelf, entry.name, entry.version, entry.critical));
      }
    } else {
      LOGD("OtaManager::onCheckForUpdates request scheduled on the phone, %.200s", text->c_str());
    }
  } catch (const std::exception& error) {
    LOGE("OtaManager::onCheckForUpdates ERROR %s", error.what());
  }
  m_broker->publishEvent(EventOf<EventId::OTA_CHECK_DONE>(kSelf));
}

// Merges the phone's report into the table and starts a download when the phone holds the complete
// file. Malformed input is logged and goes no further, since no exception derived from
// std::exception leaves this method.
void OtaManager::onPackageStateUpdate(const std::string& payload) {
  try {
    json value;
    if (auto error = parseJsonText(payload, value)) throw std::invalid_argument(*error);
    const OtaPackage parsed = OtaPackage::parse(value);
    if (parsed.name.empty() || parsed.version.empty() || !withinFieldLimits(parsed)) {
      LOGE("OtaManager::onPackageStateUpdate Malformed data! %.200s", payload.c_str());
      return;
    }
    OtaPackage scratch;
    OtaPackage& entry = entryFor(parsed.name, scratch);
    if (!entry.mergeStateUpdate(parsed)) {
      LOGI("Ignoring OTA package state update notification, another OTA update is in progress");
      LOGI("New package info: %s %s", parsed.description().c_str(), toString(parsed.state));
      LOGI("Ongoing OTA package info: %s %s", entry.description().c_str(), toString(entry.state));
      return;
    }
    LOGI("OtaManager::onPackageStateUpdate Package available: %s %s", entry.description().c_str(),
         toString(entry.state));
    // Published for any accepted package and state; the flag is true just when the phone has
    // finished fetching.
    m_broker->publishEvent(
        EventOf<EventId::OTA_PHONE_DOWNLOAD_STATUS>(kSelf, entry.state == OtaPackageState::PHONE_DOWNLOAD_SUCCESS));
    // The name test also guarantees that entry lives in m_packages and not in scratch, so the
    // state set by downloadPackage() outlasts this call. The non-empty hash matters later: an
    // unreadable file hashes to an empty string, which then cannot match.
    if (entry.state == OtaPackageState::PHONE_DOWNLOAD_SUCCESS && entry.name == OtaPackage::kOsPackageName &&
        !entry.hash.empty() && !entry.version.empty() && entry.size != 0) {
      // Version and hash become a file name that is written, removed and installed: only
      // plain names pass, whichever message brought them.
      if (!entry.hasSafeFileName()) {
        LOGE("OtaManager::onPackageStateUpdate Malformed data! %.200s", payload.c_str());
        return;
      }
      // Compared with the installed version rather than the running one: with 1.0 running and 1.1
      // installed but not yet booted, a report of 1.1 is not downloaded twice.
      if (entry.version != m_installedVersion) return downloadPackage(entry);
      LOGI("Package already installed: %s", entry.description().c_str());
    }
    LOGW("OtaManager::onPackageStateUpdate Not downloading OTA package");
  } catch (const std::exception& error) {
    LOGE("OtaManager::onPackageState ERROR %s", error.what());
  }
}

// The first request for the operating system's name creates its entry. The reference stays valid
// while other entries come and go, but not after this one is erased.
OtaPackage& OtaManager::entryFor(const std::string& name, OtaPackage& scratch) {
  if (name == OtaPackage::kOsPackageName) return m_packages[name];
  return scratch;
}

// Replaces whatever download was running. A directory that cannot be created is just logged; the
// download is still attempted.
void OtaManager::downloadPackage(OtaPackage& entry) {
  LOGI("OtaManager::downloadPackage Starting new download job for %s", entry.description().c_str());
  entry.state = OtaPackageState::TRANSFER_IN_PROGRESS;
  std::error_code error;
  const bool existed = fs::is_directory(m_otaPath, error);
  if (!existed) {
    if (fs::create_directories(m_otaPath, error))
      LOGI("OtaManager::downloadPackage Recursively created %s", m_otaPath.c_str());
    else if (error)
      LOGE("OtaManager::downloadPackage Failed to create path %s: %s", m_otaPath.c_str(), error.message().c_str());
  } else {
    cleanOtaDirectory(entry);
  }
  m_downloader.reset();  // the broker takes the next one only once this one is gone
  m_downloader = startDownload(entry);
  // Makes a release already posted for the previous downloader miss its target; see
  // releaseDownloaderLater().
  ++m_downloaderGeneration;
  // Called after m_downloader is set, because the delegate callbacks find their package through it
  // in currentEntry().
  m_downloader->tryResume();
}

void OtaManager::cleanOtaDirectory(const OtaPackage& entry) {
  std::error_code error;
  fs::directory_iterator entries(m_otaPath, error);
  if (error) return;  // a directory that cannot be listed is left alone
  // The file of the wanted package is spared so that a partial transfer can be resumed.
  const std::string keep = entry.fileName();
  for (; entries != fs::directory_iterator(); entries.increment(error)) {
    if (error) break;
    std::error_code statusError;
    // symlink_status() does not follow links, so a link is not taken for a regular file and stays.
    const auto status = entries->symlink_status(statusError);
    if (statusError || !fs::is_regular_file(status)) continue;
    const std::string name = entries->path().filename().string();
    // Only names that begin with the package name are candidates, which leaves unrelated files in
    // the directory alone.
    if (name.rfind(entry.name, 0) != 0 || name == keep) continue;
    const std::string path = entries->path().string();
    std::string removeError;
    if (OtaCommon::removePackageFile(path, &removeError)) LOGI("Removed old package file: %s", path.c_str());
    else LOGE("Failed to remove old package file %s: %s", path.c_str(), removeError.c_str());
  }
}

// The path comes from filePath(), which joins m_otaPath and the file name without a separator, so
// the configured path has to end in one.
std::shared_ptr<OtaDownloader> OtaManager::startDownload(const OtaPackage& entry) {
  LOGI("Creating download session for %s", entry.description().c_str());
  return std::make_shared<OtaDownloader>(m_broker, this, filePath(entry), entry.name, entry.version, entry.size,
                                         m_timers);
}

// An entry that has left the table is created again and given the downloader's package name, so
// that telemetry records still name the package.
OtaPackage& OtaManager::currentEntry() {
  const std::string name = m_downloader ? m_downloader->getPackageName() : std::string();
  OtaPackage& entry = m_packages[name];
  if (entry.name.empty()) entry.name = name;
  return entry;
}

void OtaManager::onDownloadStarted(bool resumed, uint32_t percent) {
  OtaPackage& entry = currentEntry();
  // A resumed transfer records where it continues, for example "42%"; a fresh one has no info
  // field.
  if (resumed) addRecord(otaRecord(entry, "transfer_resume", fmt::format("{}%", percent)));
  else addRecord(otaRecord(entry, "transfer_start"));
  if (entry.critical) m_broker->publishEvent(EventOf<EventId::DEVICE_RESTRICTED_MODE>(kSelf, true));
}

void OtaManager::onDownloadProgress(uint32_t percent, uint32_t bytesReceived) {
  // Drops repeats, so many small chunks within one percent cause one event. The comparison is done
  // in 64 bits so that the initial -1 equals no unsigned percent, and a first report of 0 is
  // published.
  if (static_cast<int64_t>(percent) == m_lastPercent) return;
  m_lastPercent = static_cast<int32_t>(percent);
  m_broker->publishEvent(
      events::OtaTransferInProgress(kSelf, percent, bytesReceived, m_downloader ? m_downloader->getPackageSize() : 0));
}

// The path argument is not needed: it is built again from the table entry.
void OtaManager::onDownloadComplete(const std::string&) { onPackageReadyToInstall(currentEntry()); }

// Writes a record that names the cause for the three listed codes, then takes the common failure
// path, which adds install_failed and publishes OTA_FAILED.
void OtaManager::onOtaDownloadFail(OtaDownloadError code, const std::string& message) {
  LOGE("OtaManager::onOtaDownloadFail %s %s", toString(code), message.c_str());
  OtaPackage& entry = currentEntry();
  switch (code) {
    case OtaDownloadError::TransferError:
      addRecord(otaRecord(entry, "transfer_failed", {}, message));
      break;
    case OtaDownloadError::FilesystemError:
      addRecord(otaRecord(entry, "store_failed", {}, message));
      break;
    case OtaDownloadError::SizeMismatchError:
      addRecord(otaRecord(entry, "package_mismatch", {}, message));
      break;
    default:
      break;
  }
  // A copy is passed because the callee erases the table entry that this reference points into.
  // The empty text leaves the error field out of the install_failed record.
  onPackageInstallFailed(OtaPackage(entry), "");
}

void OtaManager::onPackageReadyToInstall(OtaPackage& entry) {
  const auto took = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - entry.receivedTime).count();
  LOGI("OtaManager::onPackageReadyToInstall Download complete size %u %s took %u%s", entry.size,
       entry.description().c_str(), static_cast<unsigned>(took), "s");
  entry.state = OtaPackageState::DOWNLOADED;
  addRecord(otaRecord(entry, "transfer_completed"));
  LOGI("Scheduling asynchronous installation attempt from thread 0x%x", threadNumber());
  // Without this wait the new thread would start before the assignment below blocks on the old
  // future, and two hash runs would overlap.
  if (m_installTask.valid()) m_installTask.wait();
  // The thread gets copies only: it hashes and posts the outcome back to the loop.
  m_installTask = std::async(std::launch::async, [entry, path = filePath(entry), record = otaRecord(entry, "install_start"),
                                                  telemetry = m_telemetry, alive = alive(), this]() mutable {
    LOGI("Attempting installation attempt from thread 0x%x", threadNumber());
    // Runs on the worker thread, so the telemetry object must accept calls from outside the loop.
    // The record was built at capture, so its timestamp is the moment of scheduling.
    if (telemetry) telemetry->AddPitstopLog(std::move(record), false);
    const auto start = std::chrono::steady_clock::now();
    const std::string computed = packageHash(path);
    const auto tookMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    LOGD("OtaManager::verifyPackageHash computed %s expected %s took %u%s", computed.c_str(), entry.hash.c_str(),
         static_cast<unsigned>(tookMs), "ms");
    // An exact text comparison, in which the case of the hex digits counts.
    const bool matches = computed == entry.hash;
    MainEventLoop::instance().post([this, alive, entry, matches] {
      if (!alive.isCancelled()) onHashChecked(entry, matches);
    });
  });
}

std::string OtaManager::packageHash(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  Md5 md5;
  // The last read usually falls short and fails, yet its bytes count, hence the gcount() test in
  // the loop. A file of 150 bytes gives 64, 64 and 22, then a read of 0 ends it. An empty file
  // gives the MD5 of no data, not an empty string.
  char block[kHashBlock];
  while (in.read(block, sizeof block) || in.gcount() > 0) md5.update(reinterpret_cast<const uint8_t*>(block), size_t(in.gcount()));
  return md5.hexDigest();
}

// Waits for the thread only; the posted onHashChecked() still needs a turn of the loop.
void OtaManager::waitForHashCheck() {
  if (m_installTask.valid()) m_installTask.wait();
}

// Prefers the current table entry to the copy that was hashed, and falls back to the copy if the
// entry has gone. A mismatch deletes the file and stops before the installer is started.
void OtaManager::onHashChecked(const OtaPackage& checked, bool matches) {
  auto found = m_packages.find(checked.name);
  OtaPackage entry = found != m_packages.end() ? found->second : checked;
  if (!matches) {
    LOGE("Package hash verification failed %s", entry.description().c_str());
    addRecord(otaRecord(entry, "package_mismatch", {}, "Hash verification failed"));
    OtaCommon::removePackageFile(filePath(entry));
    return;
  }
  // The table entry and the local copy are separate objects, so both take the new state.
  if (found != m_packages.end()) found->second.state = OtaPackageState::UPGRADE_IN_PROGRESS;
  entry.state = OtaPackageState::UPGRADE_IN_PROGRESS;
  m_broker->publishEvent(EventOf<EventId::OTA_UPRGADE_IN_PROGRESS>(kSelf, 0u));
  startInstall(entry);
}

void OtaManager::startInstall(const OtaPackage& entry) {
  // An earlier client is dropped before a new one is made for the same socket directory.
  m_swUpdateClient.reset();
  const std::string path = filePath(entry);
  auto alive = this->alive();
  // Captures the broker alone, not this object, so it needs no cancellation test.
  auto progress = [broker = m_broker](uint8_t percent) {
    broker->publishEvent(EventOf<EventId::OTA_UPRGADE_IN_PROGRESS>(kSelf, uint32_t(percent)));
  };
  // The client reports from inside its own completion: the outcome, which drops the
  // client, runs in later work.
  auto result = [this, alive, path, name = entry.name](bool success, const std::string& message) {
    MainEventLoop::instance().post([this, alive, success, message, path, name] {
      if (!alive.isCancelled()) onSwuInstallFinish(success, message, path, name);
    });
  };
  m_swUpdateClient = std::make_shared<SwUpdateClient>(path, std::move(progress), std::move(result),
                                                      SwUpdateClient::SocketPaths::in(m_updateSocketDirectory));
}

// Path and name come from the start of the installation, so they hold even if the table changed
// meanwhile. The file is deleted after success, and a failed deletion does not turn the success
// into a failure.
void OtaManager::onSwuInstallFinish(bool success, const std::string& message, const std::string& path,
                                    const std::string& name) {
  m_swUpdateClient.reset();
  auto found = m_packages.find(name);
  OtaPackage entry = found != m_packages.end() ? found->second : OtaPackage{};
  if (found == m_packages.end()) entry.name = name;
  if (success) {
    if (!OtaCommon::removePackageFile(path))
      LOGW("OtaManager::onSwuInstallFinish Failed to remove package %s, skipping", path.c_str());
    onPackageInstallComplete(entry);
  } else {
    LOGW("OtaManager::onSwuInstallFinish Install script failed");
    onPackageInstallFailed(entry, message);
  }
}

// Order matters: m_installedVersion is set first because shouldReboot() compares it with the
// running version, and the entry is erased after that question because its critical flag is read
// from the table.
void OtaManager::onPackageInstallComplete(const OtaPackage& entry) {
  LOGI("OtaManager::onPackageInstallComplete Package %s installed", entry.description().c_str());
  m_installedVersion = entry.version;
  m_broker->publishEvent(EventOf<EventId::OTA_INSTALLED>(kSelf));
  addRecord(otaRecord(entry, "install_complete"));
  addAbMetadataRecord();
  if (shouldReboot(false)) reboot();
  m_packages.erase(entry.name);
  releaseDownloaderLater();
}

// The entry passed in must not be one inside m_packages, as it is erased here; both callers pass a
// copy.
void OtaManager::onPackageInstallFailed(const OtaPackage& entry, const std::string& error) {
  LOGW("OtaManager::onPackageInstallFailed Package install failed %s %s", entry.description().c_str(), error.c_str());
  m_broker->publishEvent(EventOf<EventId::OTA_FAILED>(kSelf));
  addRecord(otaRecord(entry, "install_failed", {}, error));
  m_packages.erase(entry.name);
  releaseDownloaderLater();
}

void OtaManager::releaseDownloaderLater() {
  // Runs after the downloader's own call returned. A download started meanwhile has a
  // downloader of its own, which stays.
  MainEventLoop::instance().post([this, alive = alive(), generation = m_downloaderGeneration] {
    // If the release was posted at generation 3 and a new download has since made it 4, the new
    // downloader is left running.
    if (alive.isCancelled() || generation != m_downloaderGeneration) return;
    m_downloader.reset();
  });
}

// Nothing installed means no reboot. Outside first-time setup just a critical update reboots.
// During setup nothing does until it has finished; then a critical update or the setup flow itself
// is enough. Example: 1.1 is installed over 1.0 during setup, which gives false; when setup
// reports finished, the call with true gives true, even though the table entry and its critical
// flag are gone by then.
bool OtaManager::shouldReboot(bool invokedBySetup) {
  const auto os = m_packages.find(OtaPackage::kOsPackageName);
  const bool critical = os != m_packages.end() && os->second.critical;
  const bool installed = !m_installedVersion.empty() && m_installedVersion != m_osVersion;
  LOGI("shouldReboot: critical %d installed %d first_time %d finished_setup %d invoked_by_setup %d", critical,
       installed, m_firstTime, m_finishedSetup, invokedBySetup);
  if (!installed) return false;
  if (!m_firstTime) return critical;
  if (!m_finishedSetup) return false;
  return critical || invokedBySetup;
}

// Waiting records are flushed and the event is published before the delay starts, which gives
// listeners 5000 ms until the command runs.
void OtaManager::reboot() {
  flushTelemetry();
  m_broker->publishEvent(EventOf<EventId::OTA_REBOOT>(kSelf, kRebootDelayMs));
  goDown(m_rebootTimer, kRebootDelayMs, "\n\nREBOOTING DEVICE IN 5 SEC\n\n", "Rebooting...", kRebootCommand);
}

// Works like reboot() but with its own timer, so the two requests do not replace each other's
// countdown.
void OtaManager::powerOff() {
  flushTelemetry();
  m_broker->publishEvent(EventOf<EventId::OTA_POWER_OFF>(kSelf, kPowerOffDelayMs));
  goDown(m_powerOffTimer, kPowerOffDelayMs, "\n\nPOWER DOWN DEVICE IN 2 SEC\n\n", "Powering off..", kPowerOffCommand);
}

void OtaManager::flushTelemetry() {
  // The records waiting for the phone leave before the device goes down.
  if (m_flushTelemetry) m_flushTelemetry();
}

// The text pointers are kept until the timer fires, so they must point to storage that lasts, such
// as the literals and constants passed here. The command is skipped if the manager is cancelled
// first.
void OtaManager::goDown(std::unique_ptr<IOneShotTimers::Handle>& timer, int delayMs, const char* banner,
                        const char* lastWords, const char* command) {
  // A second request restarts the delay.
  LOGI("%s", banner);
  timer = m_timers->start(delayMs, [this, alive = alive(), lastWords, command] {
    if (alive.isCancelled()) return;
    LOGI("%s", lastWords);
    m_commands->run(command);
  });
}

// Sets a boot environment variable and restarts; nothing is erased here. The restart follows even
// if the command failed.
void OtaManager::factoryReset() {
  LOGI("FACTORY RESET REQUESTED!");
  const CommandResult result = m_commands->run(kFactoryResetCommand);
  // The status is reported the way the device always has: 1 for any failed command.
  if (result.exitStatus != 0) LOGE("OtaManager::factoryReset failed to set uenv, exit code %d", 1);
  reboot();
}

// from_version is the running version, which stays the old one until the device restarts, so an
// install_complete record shows for example 1.0 to 1.1. Empty info and error are left out rather
// than sent as empty strings.
json OtaManager::otaRecord(const OtaPackage& entry, const std::string& event, const std::string& info,
                           const std::string& error) const {
  json record{{"timestamp", nowMs()},
              {"type", "ota"},
              {"package_name", entry.name},
              {"event", event},
              {"from_version", m_osVersion},
              {"to_version", entry.version}};
  if (!info.empty()) record["info"] = info;
  if (!error.empty()) record["error"] = error;
  return record;
}

void OtaManager::addRecord(json record) {
  if (m_telemetry) m_telemetry->AddPitstopLog(std::move(record), false);
}

void OtaManager::addAbMetadataRecord() {
  if (m_abMetadataText.empty()) return;
  OtaPackage none;
  // The record describes the device's boot slots, not a package, so its package name is blanked.
  // The metadata travels in the info field as text, not as nested JSON.
  none.name.clear();
  addRecord(otaRecord(none, "avbab_metadata", m_abMetadataText));
}

}  // namespace velmora::quillwren::ota

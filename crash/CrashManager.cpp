#include "crash/CrashManager.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <system_error>
#include <utility>

#include <nlohmann/json.hpp>

#include "common/JsonParse.h"
#include "common/Log.h"
#include "common/MainEventLoop.h"
#include "crash/CrashHandler.h"
#include "interapp/MediaTelemetry.h"
#include "ota/AbMetadata.h"

namespace velmora::quillwren {
namespace {
namespace fs = std::filesystem;
using nlohmann::json;

constexpr ComponentId kSelf = ComponentId::CRASH_MANAGER;
constexpr const char* kSessionStateTopic = "com.velmora.session_state";
constexpr const char* kNoConnection = "none";
constexpr const char* kDumpExtension = ".dmp";
constexpr const char* kOwnProcess = "quillwren";
constexpr const char* kBrowserProcess = "chrome";
constexpr uint8_t kMinidumpMagic[4] = {'M', 'D', 'M', 'P'};

// Reads a whole regular file without following a link; empty when it cannot.
std::vector<uint8_t> readWholeFile(const std::string& path) {
  std::vector<uint8_t> bytes;
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return bytes;
  struct stat info {};
  if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode)) {
    bytes.resize(static_cast<size_t>(info.st_size));
    size_t got = 0;
    while (got < bytes.size()) {
      const ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    bytes.resize(got);
  }
  ::close(fd);
  return bytes;
}

std::string trimmedText(const std::vector<uint8_t>& bytes) {
  std::string text(bytes.begin(), bytes.end());
  text.erase(text.find_last_not_of(" \n\r\t") + 1);
  return text;
}

// True for a real directory (not a link) that belongs to this user.
bool isOwnDirectory(const std::string& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return false;
  if (!S_ISDIR(info.st_mode) || info.st_uid != ::geteuid()) {
    LOGW("Crash dump directory %s is not a directory of this user, not searched", path.c_str());
    return false;
  }
  return true;
}

int64_t modificationTimeMs(const std::string& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0)
    throw std::system_error(errno, std::generic_category(), "crash dump " + path);
  return int64_t(info.st_mtim.tv_sec) * 1000 + info.st_mtim.tv_nsec / 1000000;
}

void removeDump(const std::string& path) {
  std::error_code ignored;
  fs::remove_all(path, ignored);
}

std::string stem(const std::string& path) { return fs::path(path).stem().string(); }

}  // namespace

std::string crashReportOpening() { return "{\"minidump\":["; }

void appendByteValues(std::string& text, const uint8_t* bytes, size_t count, bool first) {
  char digits[4];
  for (size_t i = 0; i < count; ++i) {
    size_t n = 0;
    if (!first || i) digits[n++] = ',';
    const unsigned value = bytes[i];
    if (value >= 100) digits[n++] = static_cast<char>('0' + value / 100);
    if (value >= 10) digits[n++] = static_cast<char>('0' + value / 10 % 10);
    digits[n++] = static_cast<char>('0' + value % 10);
    text.append(digits, n);
  }
}

std::string crashReportClosing(const std::string& serial, const std::string& appVersion, const std::string& osVersion,
                               const std::string& crashId) {
  // "minidump" sorts first: the rest of the object follows as nlohmann writes it.
  const json rest{{"parameters", {{"lang.name", "c++"}, {"crash.id", crashId}}},
                  {"serial", serial},
                  {"version_os", osVersion},
                  {"version_software", appVersion}};
  return "]," + toCompactText(rest).substr(1);  // without its opening brace
}

std::string crashReportText(const std::string& serial, const std::string& appVersion, const std::string& osVersion,
                            const std::string& crashId, const std::vector<uint8_t>& minidump) {
  const std::string closing = crashReportClosing(serial, appVersion, osVersion, crashId);
  std::string text = crashReportOpening();
  text.reserve(text.size() + minidump.size() * 4 + closing.size());
  appendByteValues(text, minidump.data(), minidump.size(), true);
  text += closing;
  return text;
}

struct CrashManager::Run {
  std::vector<Dump> dumps;  // newest first
  std::vector<int64_t> times;
  size_t next = 0;
  int keep = kDumpsUploaded;
};

struct CrashManager::Report {
  Dump dump;
  std::vector<uint8_t> bytes;
  size_t done = 0;
  std::string text;
  std::shared_ptr<Run> run;
};

CrashManager::CrashManager(std::shared_ptr<IEventBroker> broker, std::shared_ptr<IMediaTelemetry> telemetry,
                           std::string dumpDirectory, std::string browserDumpDirectory, std::string abMetadataPath,
                           Seams seams)
    : IEventObserver(kSelf),
      m_broker(std::move(broker)),
      m_telemetry(std::move(telemetry)),
      m_dumpDirectory(std::move(dumpDirectory)),
      m_browserDumpDirectory(std::move(browserDumpDirectory)),
      m_abMetadataPath(std::move(abMetadataPath)),
      m_dumpNow(seams.dumpNow ? std::move(seams.dumpNow) : std::function<bool()>(crash::writeDumpNow)),
      m_timers(seams.timers ? std::move(seams.timers) : std::make_shared<LoopOneShotTimers>()) {
  LOGI("Boot result timer started...");
  auto alive = Cancellable(static_cast<const Cancellable&>(*this));
  m_bootResultTimer = m_timers->start(kBootResultDelayMs, [this, alive] {
    if (!alive.isCancelled()) markBootSuccessful();
  });
}

CrashManager::~CrashManager() { m_bootResultTimer.reset(); }

std::string CrashManager::browserDumpDirectory() {
  const char* override = std::getenv(kBrowserDumpDirectoryOverride);
  return override && *override ? override : kBrowserDumpDirectory;
}

void CrashManager::onEvent(const Event* event) {
  if (completeCallEvent(m_requests, kSelf, event)) return;
  switch (event->id) {
    case EventId::REMOTE_CONTROL_STATE_UPDATE: {
      const auto* update = eventCast<EventId::REMOTE_CONTROL_STATE_UPDATE>(event);
      if (update->topic == kSessionStateTopic) onSessionState(update->payload);
      break;
    }
    case EventId::REMOTE_CONTROL_CONNECTION_STATUS:
      if (!eventCast<EventId::REMOTE_CONTROL_CONNECTION_STATUS>(event)->connected) m_sessionAbsent = true;
      break;
    case EventId::VERSION_STATUS:
      onVersionStatus(event);
      break;
    case EventId::UI_CONNECTED:
      if (m_userInterfaceSeen) uploadCrashDumps();
      m_userInterfaceSeen = true;
      break;
    case EventId::CRASH_NOW:
      // A dump of the running daemon for tests of the crash path; the daemon goes on.
      m_dumpNow();
      break;
    default:
      break;
  }
}

void CrashManager::onSessionState(const std::string& payload) {
  json state;
  if (auto error = parseJsonText(payload, state)) throw std::runtime_error("session state: " + *error);
  if (state.is_null()) state = json::object();
  if (!state.is_object()) throw std::runtime_error("session state is not an object");
  const auto type = state.find("connection_type");
  const bool absent = type == state.end() || !type->is_string() || type->get<std::string>() == kNoConnection;
  const bool wasAbsent = std::exchange(m_sessionAbsent, absent);
  if (wasAbsent && !absent) uploadCrashDumps();
}

void CrashManager::onVersionStatus(const Event* event) {
  const auto* status = eventCast<EventId::VERSION_STATUS>(event);
  m_serialNumber = status->serialNumber;
  m_osVersion = status->osVersion;
  m_appVersion = status->appVersion;
  // Kept beside the daemon's dumps of this version, so that a later run reports them with
  // the system they came from. Never through a planted link.
  const std::string path = m_dumpDirectory + "/" + m_appVersion + "/" + kOsVersionFile;
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return;
  const std::string text = m_osVersion + "\n";
  [[maybe_unused]] ssize_t written = ::write(fd, text.data(), text.size());
  ::close(fd);
}

void CrashManager::collectDumps(const std::string& directory, bool ownDumps,
                                std::vector<std::pair<int64_t, Dump>>& found) const {
  std::error_code error;
  if (!isOwnDirectory(directory)) return;
  fs::recursive_directory_iterator entries(directory, error);
  if (error) return;  // a directory that cannot be opened holds no dumps
  for (; entries != fs::recursive_directory_iterator(); entries.increment(error)) {
    if (error) throw std::system_error(error, "walking " + directory);
    const fs::directory_entry& entry = *entries;
    // Links are neither followed nor taken; only regular files count.
    if (entry.path().extension() != kDumpExtension || !fs::is_regular_file(entry.symlink_status())) continue;
    Dump dump;
    dump.path = entry.path().string();
    if (ownDumps) {
      const fs::path holder = entry.path().parent_path();
      dump.process = kOwnProcess;
      dump.appVersion = holder.filename().string();
      dump.osVersion = trimmedText(readWholeFile((holder / kOsVersionFile).string()));
    } else {
      dump.process = kBrowserProcess;
      dump.appVersion = m_appVersion;
      dump.osVersion = m_osVersion;
    }
    found.emplace_back(modificationTimeMs(dump.path), std::move(dump));
  }
  if (error) throw std::system_error(error, "walking " + directory);
}

void CrashManager::uploadCrashDumps() {
  std::vector<std::pair<int64_t, Dump>> found;
  collectDumps(m_dumpDirectory, true, found);
  collectDumps(m_browserDumpDirectory, false, found);
  // Newest first; equal times keep the order they were found in.
  std::stable_sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  // A dump gone, or written anew, since it was recorded is forgotten.
  std::map<std::string, int64_t> stillRecorded;
  for (const auto& [timeMs, dump] : found) {
    const auto recorded = m_recorded.find(dump.path);
    if (recorded != m_recorded.end() && recorded->second == timeMs) stillRecorded.emplace(dump.path, timeMs);
  }
  m_recorded = std::move(stillRecorded);
  auto run = std::make_shared<Run>();
  for (auto& [timeMs, dump] : found) {
    run->times.push_back(timeMs);
    run->dumps.push_back(std::move(dump));
  }
  continueRun(run);
}

void CrashManager::continueRun(const std::shared_ptr<Run>& run) {
  while (run->next < run->dumps.size()) {
    const size_t index = run->next++;
    const Dump& dump = run->dumps[index];
    const int keep = run->keep--;
    recordOnce(dump, run->times[index], keep > 0);
    if (keep <= 0) {
      LOGI("removing crash dump file %s, not %d newest", dump.path.c_str(), kDumpsUploaded);
      removeDumpFile(dump.path);
      continue;
    }
    if (!mayUpload(dump)) continue;
    std::vector<uint8_t> bytes = readWholeFile(dump.path);
    if (bytes.empty()) {
      LOGE("Could not read crash dump file %s, removing", dump.path.c_str());
      removeDumpFile(dump.path);
      continue;
    }
    m_uploads[dump.path] = nullptr;
    LOGI("read %u bytes from %s", static_cast<unsigned>(bytes.size()), dump.path.c_str());
    if (bytes.size() > 4) {
      const auto last = bytes.end() - 4;  // a match must start at offset size - 5 at the latest
      const auto magic = std::search(bytes.begin(), last, std::begin(kMinidumpMagic), std::end(kMinidumpMagic));
      if (magic != last && magic != bytes.begin()) {
        LOGI("MDMP found at offset %zu", static_cast<size_t>(magic - bytes.begin()));
        bytes.erase(bytes.begin(), magic);
        LOGI("Dump now begins with %x %x %x %x", bytes[0], bytes[1], bytes[2], bytes[3]);
      }
    }
    auto report = std::make_shared<Report>();
    report->dump = dump;
    report->bytes = std::move(bytes);
    report->text = crashReportOpening();
    report->text.reserve(report->text.size() + report->bytes.size() * 4 + 256);
    report->run = run;
    buildReport(report);
    if (report->run) return;  // still being built: the report continues the run
  }
}

void CrashManager::recordOnce(const Dump& dump, int64_t timeMs, bool toBeUploaded) {
  if (!m_recorded.emplace(dump.path, timeMs).second) return;
  const json stacktrace{{"guid", stem(dump.path)}, {"to_be_uploaded", toBeUploaded}};
  m_telemetry->AddPitstopLog(json{{"timestamp", timeMs},
                                  {"type", "crash"},
                                  {"os_version", m_osVersion},
                                  {"process", dump.process},
                                  {"stacktrace", toCompactText(stacktrace)}},
                             false);
}

void CrashManager::removeDumpFile(const std::string& path) {
  removeDump(path);
  m_recorded.erase(path);
}

void CrashManager::buildReport(const std::shared_ptr<Report>& report) {
  const size_t count = std::min(kReportPieceBytes, report->bytes.size() - report->done);
  appendByteValues(report->text, report->bytes.data() + report->done, count, report->done == 0);
  report->done += count;
  if (report->done < report->bytes.size()) {
    auto alive = Cancellable(static_cast<const Cancellable&>(*this));
    MainEventLoop::instance().post([this, alive, report] {
      if (!alive.isCancelled()) buildReport(report);
    });
    return;
  }
  const Dump& dump = report->dump;
  report->text += crashReportClosing(m_serialNumber, dump.appVersion, dump.osVersion, stem(dump.path));
  report->bytes = {};
  upload(dump, std::move(report->text));
  // Built at once: the caller's loop goes on. Built in pieces: this goes on with the run.
  if (report->done > kReportPieceBytes) continueRun(std::exchange(report->run, nullptr));
  else report->run = nullptr;
}

bool CrashManager::mayUpload(const Dump& dump) const {
  if (m_uploads.contains(dump.path)) {
    LOGI("crash dump %s is being uploaded, not sent again", dump.path.c_str());
    return false;
  }
  if (m_uploads.size() >= kDumpsUploaded) {
    LOGI("crash dump %s left for a later run, %zu reports unanswered", dump.path.c_str(), m_uploads.size());
    return false;
  }
  return true;
}

void CrashManager::upload(const Dump& dump, std::string text) {
  const uint32_t id = ++m_requestCounter;
  auto alive = Cancellable(static_cast<const Cancellable&>(*this));
  m_uploads[dump.path] = m_timers->start(kUploadTimeoutMs, [this, alive, id] {
    if (!alive.isCancelled()) m_requests.error(id, kUploadTimeoutError);
  });
  IRequestCompletion::Request request;
  request.id = id;
  // The text goes out once. The table keeps the request step and issues a copy of it: both
  // share this one text, which the first issue moves into the event.
  request.request = [this, id, text = std::make_shared<std::string>(std::move(text))] {
    m_broker->publishEvent(EventOf<EventId::REMOTE_CONTROL_CALL>(kSelf, kReportProcedure, std::move(*text), id));
  };
  request.response = [this, path = dump.path](const IRequestCompletion::Response&) {
    m_uploads.erase(path);
    LOGI("upload successful, removing %s", path.c_str());
    removeDumpFile(path);
  };
  request.error = [this, path = dump.path](const std::string& text) {
    m_uploads.erase(path);
    LOGE("Failed to upload %s: %s", path.c_str(), text.c_str());
  };
  m_requests.add(std::move(request));
}

void CrashManager::markBootSuccessful() { ota::markAbBootSuccessful(m_abMetadataPath); }

}  // namespace velmora::quillwren

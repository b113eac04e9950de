/*
 * Finds crash dumps of the daemon and the browser, records them in telemetry and uploads the
 * newest, one at a time, as a JSON remote call. A returning session or a repeated interface
 * connection starts uploadCrashDumps, which scans both directories, drops what is too large or too
 * old and fills m_queue. sendNext, buildReport, upload and uploadEnded then form a chain that runs
 * until the queue is empty, with m_upload marking the report in progress. m_recorded, kept in a
 * file, stops a dump from being logged twice. A separate timer marks the boot as successful.
 */
#include "crash/CrashManager.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <system_error>
#include <tuple>
#include <utility>

#include <nlohmann/json.hpp>

#include "common/JsonParse.h"
#include "common/Log.h"
#include "common/MainEventLoop.h"
#include "crash/CrashHandler.h"
#include "interapp/MediaTelemetry.h"
#include "interapp/WampSession.h"
#include "ota/AbMetadata.h"
#include "storage/AtomicFile.h"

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

// Reads a whole regular file without following a link; empty when it cannot, nothing when
// it is larger than maxBytes.
std::optional<std::vector<uint8_t>> readWholeFile(const std::string& path,
                                                  uint64_t maxBytes = std::numeric_limits<uint64_t>::max()) {
  std::vector<uint8_t> bytes;
  // O_NONBLOCK keeps the open from waiting on a FIFO of that name; fstat on the descriptor then
  // lets only a regular file through, whatever the path names by now.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return bytes;
  struct stat info {};
  const bool regular = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
  if (regular && static_cast<uint64_t>(info.st_size) > maxBytes) {
    ::close(fd);
    return std::nullopt;
  }
  if (regular) {
    bytes.resize(static_cast<size_t>(info.st_size));
    size_t got = 0;
    // Reads until the size seen by fstat is reached; if the file shrank meanwhile, the result is
    // cut to what arrived.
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

// The dump's modification time (ms) and size.
std::pair<int64_t, uint64_t> timeAndSize(const std::string& path) {
  struct stat info {};
  // lstat fails when the dump vanished after the walk found it; the exception ends the whole run.
  if (::lstat(path.c_str(), &info) != 0)
    throw std::system_error(errno, std::generic_category(), "crash dump " + path);
  return {int64_t(info.st_mtim.tv_sec) * 1000 + info.st_mtim.tv_nsec / 1000000, static_cast<uint64_t>(info.st_size)};
}

bool isRegularFile(const std::string& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

// The phone session takes a call of this many bytes of report text at most.
constexpr uint64_t kMaxReportBytes =
    wamp::WampSession::kMaxPendingCallBytes - std::char_traits<char>::length(CrashManager::kReportProcedure);

// The largest dump whose report, with a closing of this size, the session takes.
uint64_t largestDumpSent(size_t closingBytes) {
  const uint64_t fixed = crashReportSizeBound(0, closingBytes);
  // Solves fixed + 4 * n - 1 <= kMaxReportBytes for n. With 10 bytes left beside the fixed part,
  // (10 + 1) / 4 gives 2 dump bytes, which need at most 7; a third could need 11.
  return fixed >= kMaxReportBytes ? 0 : (kMaxReportBytes - fixed + 1) / 4;
}

void removeDump(const std::string& path) {
  std::error_code ignored;
  fs::remove_all(path, ignored);
}

std::string stem(const std::string& path) { return fs::path(path).stem().string(); }

}  // namespace

std::string crashReportOpening() { return "{\"minidump\":["; }

uint64_t crashReportSizeBound(uint64_t dumpBytes, size_t closingBytes) {
  // Far beyond any file, so that 4 * dumpBytes cannot wrap.
  constexpr uint64_t kHuge = uint64_t{1} << 60;
  if (dumpBytes > kHuge) return UINT64_MAX;
  // A byte takes at most three digits and a comma, and the first has no comma: two bytes give at
  // most 255,255, which is 7 = 4 * 2 - 1 characters.
  return crashReportOpening().size() + (dumpBytes == 0 ? 0 : 4 * dumpBytes - 1) + closingBytes;
}

void appendByteValues(std::string& text, const uint8_t* bytes, size_t count, bool first) {
  // Room for a comma and three digits; there is no terminator because append takes the length.
  char digits[4];
  for (size_t i = 0; i < count; ++i) {
    size_t n = 0;
    // The flag refers to the whole report, not to this call: a later piece starts with a comma so
    // that it joins the one before.
    if (!first || i) digits[n++] = ',';
    const unsigned value = bytes[i];
    if (value >= 100) digits[n++] = static_cast<char>('0' + value / 100);
    // For 205 this gives 205 / 10 % 10 = 0, so the inner zero is kept; leading zeros, which JSON
    // forbids, never appear.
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

// The state of one report while it is built over several turns of the loop: bytes is the dump,
// done how many of its bytes are already in text.
struct CrashManager::Report {
  Dump dump;
  std::vector<uint8_t> bytes;
  size_t done = 0;
  std::string text;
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
  loadRecorded();
  LOGI("Boot result timer started...");
  // Captured by value so that the callback can check it before it touches this.
  auto alive = Cancellable(static_cast<const Cancellable&>(*this));
  m_bootResultTimer = m_timers->start(kBootResultDelayMs, [this, alive] {
    if (!alive.isCancelled()) markBootSuccessful();
  });
}

CrashManager::~CrashManager() {
  // The request table fails the report still waiting as it goes: nothing may follow it.
  m_queue.clear();
  m_bootResultTimer.reset();
}

std::string CrashManager::browserDumpDirectory() {
  const char* override = std::getenv(kBrowserDumpDirectoryOverride);
  return override && *override ? override : kBrowserDumpDirectory;
}

void CrashManager::onEvent(const Event* event) {
  // An event that completes a call in m_requests goes no further.
  if (completeCallEvent(m_requests, kSelf, event)) return;
  switch (event->id) {
    case EventId::REMOTE_CONTROL_STATE_UPDATE: {
      const auto* update = eventCast<EventId::REMOTE_CONTROL_STATE_UPDATE>(event);
      if (update->topic == kSessionStateTopic) onSessionState(update->payload);
      break;
    }
    case EventId::REMOTE_CONTROL_CONNECTION_STATUS:
      // Losing the connection counts as an absent session, so the next session state that names a
      // connection starts a run.
      if (!eventCast<EventId::REMOTE_CONTROL_CONNECTION_STATUS>(event)->connected) m_sessionAbsent = true;
      break;
    case EventId::VERSION_STATUS:
      onVersionStatus(event);
      break;
    case EventId::UI_CONNECTED:
      // The first connection only sets the flag; from the second on each one starts a run.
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
  // Only the change from absent to present starts a run; repeated states of a lasting session do
  // nothing.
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
  // The version's directory is not created here: without it the open fails and nothing is kept.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return;
  const std::string text = m_osVersion + "\n";
  [[maybe_unused]] ssize_t written = ::write(fd, text.data(), text.size());
  ::close(fd);
}

bool CrashManager::collectDumps(const std::string& directory, bool ownDumps, std::vector<Dump>& found) const {
  std::error_code error;
  // False tells the caller that the directory is missing or refused, and it then writes no record
  // file there.
  if (!isOwnDirectory(directory)) return false;
  fs::recursive_directory_iterator entries(directory, error);
  if (error) return true;  // a directory that cannot be opened holds no dumps
  // A failed increment turns the iterator into the end iterator, so the loop stops and the check
  // after it reports the error.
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
      // The daemon's dumps lie in a directory named after their version, so /tmp/crashes/1.2/x.dmp
      // gives version 1.2, which may differ from the running one.
      dump.appVersion = holder.filename().string();
      // Without a size limit readWholeFile always returns a value, so the dereference holds; a
      // missing file gives an empty version.
      dump.osVersion = trimmedText(*readWholeFile((holder / kOsVersionFile).string()));
    } else {
      dump.process = kBrowserProcess;
      dump.appVersion = m_appVersion;
      dump.osVersion = m_osVersion;
    }
    std::tie(dump.timeMs, dump.bytes) = timeAndSize(dump.path);
    found.push_back(std::move(dump));
  }
  if (error) throw std::system_error(error, "walking " + directory);
  return true;
}

bool CrashManager::reportTooLarge(const Dump& dump) const {
  const size_t closing = crashReportClosing(m_serialNumber, dump.appVersion, dump.osVersion, stem(dump.path)).size();
  return dump.bytes > largestDumpSent(closing);
}

void CrashManager::uploadCrashDumps() {
  // An exception from either walk leaves m_recorded and m_queue as they were, since both are
  // replaced only afterwards.
  std::vector<Dump> found;
  const bool ownDirectory = collectDumps(m_dumpDirectory, true, found);
  collectDumps(m_browserDumpDirectory, false, found);
  // Newest first; equal times keep the order they were found in.
  std::stable_sort(found.begin(), found.end(), [](const Dump& a, const Dump& b) { return a.timeMs > b.timeMs; });
  // A dump gone, or written anew, since it was recorded is forgotten.
  const std::map<std::string, int64_t> recordedBefore = std::exchange(m_recorded, {});
  for (const Dump& dump : found) {
    const auto recorded = recordedBefore.find(dump.path);
    if (recorded != recordedBefore.end() && recorded->second == dump.timeMs) m_recorded.emplace(dump.path, dump.timeMs);
  }
  std::deque<Dump> toSend;
  int kept = 0;
  // The list is sorted newest first, so the first kDumpsUploaded dumps that fit are kept. Those
  // too large are removed before kept is raised and take no place.
  for (Dump& dump : found) {
    if (reportTooLarge(dump)) {
      recordOnce(dump, false, true);
      LOGW("crash dump %s of %llu bytes is too large to send, removing", dump.path.c_str(),
           static_cast<unsigned long long>(dump.bytes));
      removeDumpFile(dump.path);
      continue;
    }
    const bool keep = kept++ < kDumpsUploaded;
    recordOnce(dump, keep, false);
    if (!keep) {
      LOGI("removing crash dump file %s, not %d newest", dump.path.c_str(), kDumpsUploaded);
      removeDumpFile(dump.path);
    } else if (m_upload && m_upload->path == dump.path) {
      if (m_upload->runsSkipped.add())
        LOGI("crash dump %s is being uploaded, not sent again, %llu runs so far", dump.path.c_str(),
             static_cast<unsigned long long>(m_upload->runsSkipped.count()));
    } else {
      toSend.push_back(std::move(dump));
    }
  }
  // Written only when something changed, and only into a directory that passed the ownership
  // check.
  if (ownDirectory && m_recorded != recordedBefore) saveRecorded();
  // Replaces rather than extends the queue: whatever still waited there has been looked at again
  // by this run.
  m_queue = std::move(toSend);
  sendNext();
}

void CrashManager::recordOnce(const Dump& dump, bool toBeUploaded, bool tooLarge) {
  // The entry is made first: emplace fails for a path already there, and then nothing is logged. A
  // dump written anew was dropped from the map by the run, so it is logged again.
  if (!m_recorded.emplace(dump.path, dump.timeMs).second) return;
  json stacktrace{{"guid", stem(dump.path)}, {"to_be_uploaded", toBeUploaded}};
  if (tooLarge) {
    stacktrace["too_large"] = true;
    stacktrace["size"] = dump.bytes;
  }
  m_telemetry->AddPitstopLog(json{{"timestamp", dump.timeMs},
                                  {"type", "crash"},
                                  {"os_version", m_osVersion},
                                  {"process", dump.process},
                                  {"stacktrace", toCompactText(stacktrace)}},
                             false);
}

void CrashManager::removeDumpFile(const std::string& path) {
  removeDump(path);
  // Forgotten with the file, so that a new dump under the same path counts as unseen.
  m_recorded.erase(path);
}

void CrashManager::loadRecorded() {
  const auto bytes = readWholeFile(m_dumpDirectory + "/" + kRecordedDumpsFile, kMaxRecordedDumpsFileBytes);
  json recorded;
  // An oversized file is ignored like an unreadable one; the cost is that dumps may be logged a
  // second time.
  if (!bytes) return;
  const std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  if (parseJsonText(text, recorded) || !recorded.is_object()) return;
  for (const auto& [path, timeMs] : recorded.items())
    if (timeMs.is_number_integer()) m_recorded.emplace(path, timeMs.get<int64_t>());
}

void CrashManager::saveRecorded() {
  const auto result = storage::replaceFile(m_dumpDirectory, kRecordedDumpsFile, toCompactText(json(m_recorded)),
                                           storage::ReplaceOptions{.mode = 0600, .durable = false});
  if (result.status != storage::ReplaceStatus::REPLACED)
    LOGW("Could not keep the recorded crash dumps in %s: %s", m_dumpDirectory.c_str(), std::strerror(result.error));
}

void CrashManager::sendNext() {
  // The loop passes over dumps that cannot be sent; the first that can sets m_upload, which ends
  // the loop until uploadEnded clears it and calls again.
  while (!m_upload && !m_queue.empty()) {
    Dump dump = std::move(m_queue.front());
    m_queue.pop_front();
    if (!isRegularFile(dump.path)) continue;  // gone since the run found it
    const size_t closing = crashReportClosing(m_serialNumber, dump.appVersion, dump.osVersion, stem(dump.path)).size();
    // The limit is applied again, since the size was measured during the run and the file may have
    // grown while it waited.
    std::optional<std::vector<uint8_t>> read = readWholeFile(dump.path, largestDumpSent(closing));
    if (!read) {
      LOGW("crash dump %s grew too large to send, removing", dump.path.c_str());
      removeDumpFile(dump.path);
      continue;
    }
    std::vector<uint8_t> bytes = std::move(*read);
    if (bytes.empty()) {
      LOGE("Could not read crash dump file %s, removing", dump.path.c_str());
      removeDumpFile(dump.path);
      continue;
    }
    // Set before building starts, because buildReport may spread over many turns and a run in
    // between must see which dump is busy.
    m_upload.emplace().path = dump.path;
    LOGI("read %u bytes from %s", static_cast<unsigned>(bytes.size()), dump.path.c_str());
    if (bytes.size() > 4) {
      const auto last = bytes.end() - 4;  // a match must start at offset size - 5 at the latest
      const auto magic = std::search(bytes.begin(), last, std::begin(kMinidumpMagic), std::end(kMinidumpMagic));
      // Bytes before the first MDMP are cut off. A dump that already starts with it, or in which
      // none is found, goes out unchanged.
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
    buildReport(report);
  }
}

void CrashManager::buildReport(const std::shared_ptr<Report>& report) {
  // At most kReportPieceBytes are converted per turn, so that a large dump does not hold up the
  // other work of the loop.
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
  // Frees the dump's bytes; only the text is needed from here on.
  report->bytes = {};
  upload(dump.path, std::move(report->text));
}

void CrashManager::upload(const std::string& path, std::string text) {
  const uint32_t id = ++m_requestCounter;
  auto alive = Cancellable(static_cast<const Cancellable&>(*this));
  // The timeout fails the request by its id, so a missing answer takes the same path as a reported
  // error and the queue moves on.
  m_upload->timeout = m_timers->start(kUploadTimeoutMs, [this, alive, id] {
    if (!alive.isCancelled()) m_requests.error(id, kUploadTimeoutError);
  });
  IRequestCompletion::Request request;
  request.id = id;
  // The text goes out once. The table keeps the request step and issues a copy of it: both
  // share this one text, which the first issue moves into the event.
  request.request = [this, id, text = std::make_shared<std::string>(std::move(text))] {
    m_broker->publishEvent(EventOf<EventId::REMOTE_CONTROL_CALL>(kSelf, kReportProcedure, std::move(*text), id));
  };
  request.response = [this, path](const IRequestCompletion::Response&) {
    LOGI("upload successful, removing %s", path.c_str());
    removeDumpFile(path);
    uploadEnded();
  };
  // The file stays in place, so a later run can send it again.
  request.error = [this, path](const std::string& text) {
    LOGE("Failed to upload %s: %s", path.c_str(), text.c_str());
    uploadEnded();
  };
  m_requests.add(std::move(request));
}

void CrashManager::uploadEnded() {
  // Must come before sendNext, whose loop does nothing while m_upload is set. It also drops the
  // timeout's handle, even when the timeout's own callback led here.
  m_upload.reset();
  sendNext();
}

void CrashManager::markBootSuccessful() { ota::markAbBootSuccessful(m_abMetadataPath); }

}  // namespace velmora::quillwren

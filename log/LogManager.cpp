/*
 * Gathers JSON records from the front end, media playback and system statistics, and sends them to
 * the phone in batches. A record enters through AddPitstopLog and waits in memory or as a file
 * named by its MD5; both places are bounded by dropping the oldest. Flushes are brought to the
 * main event loop, one batch at a time: an answer removes the stored files, an error puts the
 * memory records back. m_mutex guards the queue, the file index and the counters, while statistics
 * are collected on a separate thread. Timestamps from before the clock was set are rebased on the
 * start time.
 */
#include "log/LogManager.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <tuple>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/BuildInfo.h"
#include "common/FileUtils.h"
#include "common/JsonParse.h"
#include "common/Log.h"
#include "common/MainEventLoop.h"
#include "common/Md5.h"
#include "frontend/FrontEndEvent.h"
#include "storage/StorageClient.h"

namespace velmora::quillwren::log {
namespace {

using nlohmann::json;

// Sender of the events published here; answers to remote calls are taken only when they carry it.
constexpr ComponentId kSelf = ComponentId::LOG;
constexpr const char* kPitstopDirectory = "/pitstop";
constexpr const char* kBatchLinkGone = "the link it was sent on is gone";
// File times come in nanoseconds, while m_lastStoredMs counts milliseconds.
constexpr int64_t kNanosPerMilli = 1000000;

// /proc/meminfo keys and the record keys they become.
constexpr std::pair<const char*, const char*> kSystemMemoryKeys[] = {
    {"Buffers", "buffers"},           {"Cached", "cached"},         {"MemAvailable", "mem_available"},
    {"MemFree", "mem_free"},          {"MemTotal", "mem_total"},    {"SwapCached", "swap_cached"},
    {"SwapFree", "swap_free"},        {"SwapTotal", "swap_total"},
};
// Keys of the status file of a process: VmRSS is its resident size now, VmHWM the highest it has
// been.
constexpr std::pair<const char*, const char*> kProcessMemoryKeys[] = {{"VmRSS", "vm_rss"}, {"VmHWM", "vm_hwm"}};
constexpr const char* kWatchedProcesses[] = {"supervisord", "qt-quillwren-app", "bluetoothd", "swupdate",
                                             "vl-als-backlight"};
// Zones 0 to 4 are read.
constexpr int kThermalZones = 5;

// A missing key reads as 0, so the records keep the same set of keys, but a 0 can also mean that
// the source had no such line.
int64_t valueOr0(const std::map<std::string, int64_t>& values, const char* key) {
  auto found = values.find(key);
  return found == values.end() ? 0 : found->second;
}

// Milliseconds since the epoch as UTC text; the number itself when the calendar cannot hold it.
std::string utcText(int64_t ms) {
  try {
    return formatUtcTimestamp(std::chrono::system_clock::time_point(std::chrono::milliseconds(ms)));
  } catch (const std::exception&) {
    return fmt::format("{} ms", ms);
  }
}

// The offset of a record's timestamp from the unset clock, for a record made before the
// clock was set; nothing for any other value.
std::optional<int64_t> earlyOffset(const json& record) {
  if (!record.is_object()) return std::nullopt;
  auto stamp = record.find("timestamp");
  if (stamp == record.end() || !stamp->is_number()) return std::nullopt;
  int64_t t;
  if (stamp->is_number_float()) {
    const double value = stamp->get<double>();
    // Checked as a double, because converting a value outside the range of int64_t is undefined.
    // The negated form also turns away NaN, for which both comparisons are false.
    if (!(value >= LogManager::kUnsetClockMs && value < LogManager::kUnsetClockMs + LogManager::kUnsetClockWindowMs))
      return std::nullopt;
    t = static_cast<int64_t>(value);
  } else if (stamp->is_number_unsigned()) {
    const uint64_t value = stamp->get<uint64_t>();
    if (value > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
    t = static_cast<int64_t>(value);
  } else {
    t = stamp->get<int64_t>();
  }
  // The lower bound is tested first, so the subtraction never sees a far negative value that would
  // overflow. The window is half open: kUnsetClockMs itself gives offset 0, while kUnsetClockMs +
  // kUnsetClockWindowMs gives nothing.
  if (t < LogManager::kUnsetClockMs || t - LogManager::kUnsetClockMs >= LogManager::kUnsetClockWindowMs)
    return std::nullopt;
  return t - LogManager::kUnsetClockMs;
}

// The first run of digits in pidof's answer (a process id is digits only, so it can name
// nothing but a directory of /proc).
std::string firstDigits(const std::string& text) {
  // "1234 567" gives "1234"; a text without digits gives an empty string, which collectMemory
  // takes as no process.
  auto start = text.find_first_of("0123456789");
  if (start == std::string::npos) return {};
  auto end = text.find_first_not_of("0123456789", start);
  return text.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

}  // namespace

// Seams left empty are replaced by the real clock, the loop timers and the shell runner. The body
// rebuilds the index of stored files, then reads the identity, and publishes it last because
// PublishVersionStatus sends m_identity as it stands.
LogManager::LogManager(std::shared_ptr<IEventBroker> broker, std::shared_ptr<storage::StorageClient> settings,
                       std::string serialNumberFile, const std::string& dataPath, bool collectStatistics, Seams seams)
    : IEventObserver(kSelf),
      m_broker(std::move(broker)),
      m_settings(std::move(settings)),
      m_clock(seams.clock ? std::move(seams.clock) : std::make_shared<RealSystemClock>()),
      m_timers(seams.timers ? std::move(seams.timers) : std::make_shared<LoopOneShotTimers>()),
      m_commands(seams.commands ? std::move(seams.commands) : std::make_shared<ShellCommandRunner>()),
      m_paths(std::move(seams.paths)),
      m_serialNumberFile(std::move(serialNumberFile)),
      m_collectStatistics(collectStatistics),
      m_startTimeMs(m_clock->realtimeMs()),
      m_store(std::make_unique<storage::StorageClient>(dataPath + kPitstopDirectory, false)),
      m_requests(std::make_unique<RequestCompletion>()) {
  {
    // Oldest first, by the file times that keep the order the records were stored in, so
    // that the bounds (which may have been smaller when these were stored) drop the oldest.
    std::vector<std::tuple<int64_t, std::string, size_t>> stored;
    for (const auto& [key, entry] : m_store->getAll(""))
      stored.emplace_back(entry.exactModificationTime, key, entry.value.size());
    // Tuples compare by time first and by key on a tie, which puts the oldest file in front.
    std::sort(stored.begin(), stored.end());
    // New store times continue from the newest file even if the clock now shows an earlier time. A
    // file time of 5000123456 ns gives 5000, so the next store time is at least 5001.
    if (!stored.empty()) m_lastStoredMs = std::get<0>(stored.back()) / kNanosPerMilli;
    std::lock_guard lock(m_mutex);
    for (const auto& [time, key, bytes] : stored) {
      if (bytes > kMaxRecordBytes) {
        LOGW("Stored pitstop log %s of %zu bytes dropped, more than %zu", key.c_str(), bytes, kMaxRecordBytes);
        m_store->remove(key);
        m_droppedStored.add();
        continue;
      }
      // Drops the oldest remembered file once a bound is passed, which is why this loop must run
      // from old to new.
      rememberStored(key, bytes);
    }
  }
  if (!m_storedKeys.empty()) LOGI("%zu pitstop logs wait on disk", m_storedKeys.size());
  m_identity = readDeviceIdentity(m_paths, m_serialNumberFile, *m_settings, *m_commands,
                                  std::chrono::system_clock::time_point(std::chrono::milliseconds(m_startTimeMs)));
  PublishVersionStatus();
}

LogManager::~LogManager() {
  // Set before the rest: the error handlers that run when m_requests is reset call armFlushTimer,
  // which must not start a timer any more. startCollection obeys the flag as well.
  m_destroying = true;
  if (m_collection.valid()) m_collection.wait();  // it adds records to what goes below
  // Pending batches fail now: their in-memory records return to the batch that goes with us;
  // stored records stay on disk for the next start.
  m_requests.reset();
  m_flushTimer.reset();
  m_statisticsTimer.reset();
}

// --- records ---------------------------------------------------------------------------

void LogManager::AddPitstopLog(json record, bool persist) {
  if (!record.is_object()) {
    LOGE("Pitstop log that is not an object dropped: %.200s", toCompactText(record).c_str());
    return;
  }
  // Versions already in the record are kept. Missing ones are added before the text is made, so
  // they count towards the size limit and the MD5: the same record under another app version
  // becomes another file.
  if (!record.contains("os_version")) record["os_version"] = m_identity.osVersion;
  if (!record.contains("app_version")) record["app_version"] = build::kShortVersion;
  std::string text = toCompactText(record);
  if (text.size() > kMaxRecordBytes) {
    std::lock_guard lock(m_mutex);
    // Each refusal is counted, but add() decides whether it is logged.
    if (m_refused.add())
      LOGE("Pitstop log of %zu bytes refused, %llu so far (at most %zu): %.100s", text.size(),
           static_cast<unsigned long long>(m_refused.count()), kMaxRecordBytes, text.c_str());
    return;
  }
  LOGD("Interapp pitstop log %.200s", text.c_str());

  // The file is written (and synced) before the mutex is taken: a flush sends only the
  // records of the index, so it never sees a file that is still being written.
  std::string key;
  bool stored = false;
  if (persist) {
    Md5 md5;
    md5.update(text.data(), text.size());
    key = md5.hexDigest();
    // An identical record is the same file.
    stored = m_store->setString(key, text, false, nextStoreTime()) || m_store->getString(key).has_value();
    if (!stored) LOGE("Cannot store pitstop log %s: it waits in memory", key.c_str());
  }
  size_t pending;
  {
    std::lock_guard lock(m_mutex);
    if (stored)
      rememberStored(key, text.size());
    else
      appendInMemory(std::move(record), text.size());
    // Stored records already on their way are counted too. The lock ends with this block because
    // the calls below may run flushOnLoop at once on this thread, and that takes m_mutex itself.
    pending = m_batch.records.size() + m_storedKeys.size();
  }
  // Below the threshold a record only starts the flush delay again, so records in quick succession
  // leave together; reaching the threshold ends the waiting.
  if (pending < kFlushThreshold)
    onLoop(&LogManager::armFlushTimer, &m_armPosted);
  else
    FlushPitstopLogs();
}

// Hands out strictly rising times, also to threads that store at the same moment, so that the next
// start can sort the files in the order they were stored. With the last time at 1005 and the clock
// at 1000 the result is 1006; with the clock at 2000 it is 2000.
std::chrono::system_clock::time_point LogManager::nextStoreTime() {
  const int64_t now = nowMs();
  int64_t last = m_lastStoredMs.load();
  int64_t next;
  // When another thread was faster, compare_exchange_weak loads its value into last and the time
  // is worked out again.
  do {
    next = std::max(now, last + 1);
  } while (!m_lastStoredMs.compare_exchange_weak(last, next));
  return std::chrono::system_clock::time_point(std::chrono::milliseconds(next));
}

// Needs m_mutex held. The three members change together: sizes runs parallel to records, and bytes
// is the sum of sizes.
void LogManager::appendInMemory(json record, size_t bytes) {
  m_batch.records.push_back(std::move(record));
  m_batch.sizes.push_back(bytes);
  m_batch.bytes += bytes;
  trimInMemory();
}

// Needs m_mutex held. The failed records are older than those added since, so they go in front; if
// the queue is then too full, trimInMemory drops from among them first.
void LogManager::requeueInMemory(MemoryQueue&& failed) {
  m_batch.records.insert(m_batch.records.begin(), std::make_move_iterator(failed.records.begin()),
                         std::make_move_iterator(failed.records.end()));
  m_batch.sizes.insert(m_batch.sizes.begin(), failed.sizes.begin(), failed.sizes.end());
  m_batch.bytes += failed.bytes;
  failed = {};
  trimInMemory();
}

// Counts how many of the oldest records must go and erases them in one step. With two records over
// the count limit and the bytes within bounds, excess ends at 2.
void LogManager::trimInMemory() {
  size_t excess = 0;
  // Relies on bytes being the exact sum of sizes: it reaches 0 with the last record at the latest,
  // which ends the loop before the index leaves the vector.
  while (m_batch.records.size() - excess > kMaxInMemoryRecords || m_batch.bytes > kMaxInMemoryBytes) {
    m_batch.bytes -= m_batch.sizes[excess];
    ++excess;
  }
  if (excess == 0) return;
  m_batch.records.erase(m_batch.records.begin(), m_batch.records.begin() + static_cast<std::ptrdiff_t>(excess));
  m_batch.sizes.erase(m_batch.sizes.begin(), m_batch.sizes.begin() + static_cast<std::ptrdiff_t>(excess));
  if (m_droppedInMemory.add(excess))
    LOGW("Pitstop log queue full (%zu records, %zu bytes at most): oldest dropped, %llu dropped so far",
         kMaxInMemoryRecords, kMaxInMemoryBytes, static_cast<unsigned long long>(m_droppedInMemory.count()));
}

// Needs m_mutex held and the file already written. The key enters as the newest; past a bound,
// files go from the oldest end, even one that is on its way to the phone.
void LogManager::rememberStored(const std::string& key, size_t bytes) {
  if (!m_storedKeys.emplace(key, bytes).second) return;  // an identical record: the same file
  m_storedOrder.push_back(key);
  m_storedBytes += bytes;
  // The record just stored stays whatever its size (records are far below the bounds).
  while (m_storedOrder.size() > 1 && (m_storedKeys.size() > kMaxStoredRecords || m_storedBytes > kMaxStoredBytes)) {
    // A copy, because forgetStored erases the front element that a reference would point to.
    const std::string oldest = m_storedOrder.front();
    m_store->remove(oldest);
    m_inFlightKeys.erase(oldest);  // its batch's answer finds it gone, which is fine
    forgetStored(oldest);
    if (m_droppedStored.add())
      LOGW("Pitstop log store full (%zu records, %zu bytes at most): oldest dropped, %llu dropped so far",
           kMaxStoredRecords, kMaxStoredBytes, static_cast<unsigned long long>(m_droppedStored.count()));
  }
}

// Changes the index only; removing the file is left to the caller. An unknown key is ignored,
// since the answer to a batch may name a record that was dropped meanwhile.
void LogManager::forgetStored(const std::string& key) {
  auto found = m_storedKeys.find(key);
  if (found == m_storedKeys.end()) return;
  m_storedBytes -= found->second;
  m_storedKeys.erase(found);
  auto position = std::find(m_storedOrder.begin(), m_storedOrder.end(), key);
  if (position != m_storedOrder.end()) m_storedOrder.erase(position);
}

// Off the loop thread this only asks for a flush and returns before it has run.
void LogManager::FlushPitstopLogs() { onLoop(&LogManager::flushOnLoop, &m_flushPosted); }

// Runs the work at once on the loop thread and posts it from elsewhere. With a pending flag, at
// most one post of that work waits at a time.
void LogManager::onLoop(void (LogManager::*work)(), std::atomic<bool>* pending) {
  if (MainEventLoop::isAsioThread()) {
    (this->*work)();
    return;
  }
  if (pending && pending->exchange(true)) return;  // the waiting post does it
  MainEventLoop::instance().post([this, work, pending, alive = Cancellable(static_cast<const Cancellable&>(*this))] {
    // Tested before anything else, because this and pending point into a manager that may be gone
    // by now.
    if (alive.isCancelled()) return;
    // Cleared before the work runs, so that a request made during it posts anew and its record is
    // not missed.
    if (pending) pending->store(false);
    (this->*work)();
  });
}

// Starts the delay afresh, the new timer taking the place of the one before.
void LogManager::armFlushTimer() {
  if (m_destroying) return;
  m_flushTimer = m_timers->start(kFlushDelayMs, [this, alive = Cancellable(static_cast<const Cancellable&>(*this))] {
    if (alive.isCancelled()) return;
    flushOnLoop();
  });
}

// Builds one batch from the memory queue and the stored files not yet in flight, then hands it to
// m_requests with a handler for the answer and one for an error. It must be called without
// m_mutex, which it holds to the end.
void LogManager::flushOnLoop() {
  std::lock_guard lock(m_mutex);
  if (m_batch.records.empty() && m_storedKeys.empty()) return;
  // The records stay where they are; onConnectionStatus arms the timer when the phone is back.
  if (!m_phoneConnected) {
    LOGD("Phone is not connected with %d outstanding pitstop logs. Retrying when phone reconnects",
         static_cast<int>(m_batch.records.size()));
    return;
  }
  if (batchWaits()) {
    // One batch at a time: a phone that does not answer must not collect more.
    if (!std::exchange(m_flushWanted, true)) LOGD("A pitstop batch waits for its answer: the next one follows it");
    return;
  }
  m_flushWanted = false;
  LOGD("Flushing logs now");
  // A copy, so that the rebasing below does not touch m_batch: records of a failed batch return
  // with their original timestamps and are rebased anew with the start time known by then.
  std::vector<json> logs = m_batch.records;
  std::vector<std::string> keys;  // removed from the store once the phone took the batch
  int offline = 0;
  for (const auto& [key, bytes] : m_storedKeys) {
    if (m_inFlightKeys.count(key)) continue;
    // Listed before the file is read, so that a missing or unreadable one is cleaned away too,
    // with the answer or at once when nothing is left to send.
    keys.push_back(key);
    std::optional<std::string> text = m_store->getString(key);
    json record;
    if (!text) {
      LOGE("Stored pitstop log %s is gone: not sent", key.c_str());
      continue;
    }
    if (auto error = parseJsonText(*text, record)) {
      LOGE("Stored pitstop log %s is not JSON (%s): not sent", key.c_str(), error->c_str());
      continue;
    }
    logs.push_back(std::move(record));
    m_inFlightKeys.insert(key);
    ++offline;
  }
  LOGD("Including %d offlined logs", offline);
  if (logs.empty()) {
    // Everything stored is already on its way or unreadable: no empty batch for the phone.
    for (const auto& key : keys) {
      m_store->remove(key);
      forgetStored(key);
    }
    m_flushTimer.reset();
    return;
  }
  rebaseTimestamps(logs);

  if (++m_requestCounter == 0) ++m_requestCounter;  // 0 means that no answer is awaited
  const uint32_t id = m_requestCounter;
  auto taken = std::make_shared<MemoryQueue>(std::move(m_batch));
  // The move empties the vectors but leaves the old number in bytes. This sets it back to 0, to
  // match the records that arrive while the batch is out.
  m_batch = {};

  IRequestCompletion::Request request;
  request.id = id;
  // The id goes out with the call and comes back in its result or error event, from which onEvent
  // passes it to m_requests.
  request.request = [this, id, arguments = std::make_shared<json>(json{{"logs", std::move(logs)}})] {
    m_broker->publishEvent(
        EventOf<EventId::REMOTE_CONTROL_CALL>(kSelf, kPitstopProcedure, toCompactText(*arguments), id));
  };
  // The phone has taken the batch, so its files and index entries go only now. The memory records
  // need no step here, as they left m_batch when the batch was built.
  request.response = [this, keys = std::move(keys)](const IRequestCompletion::Response&) {
    {
      // The inner block releases the lock before flushOnLoop below takes it again.
      std::lock_guard lock(m_mutex);
      for (const auto& key : keys) {
        m_store->remove(key);
        forgetStored(key);
        m_inFlightKeys.erase(key);
      }
    }
    m_batchId = 0;
    // Sends what has gathered meanwhile, if a flush was turned away while this batch was out.
    if (std::exchange(m_flushWanted, false)) flushOnLoop();
  };
  // Only the memory records have to go back, since the stored ones never left the disk. The next
  // attempt waits for the flush delay.
  request.error = [this, taken](const std::string& text) {
    LOGE("Failed to send pitstop logs, re-queue %d logs for sending, error: %s",
         static_cast<int>(taken->records.size()), text.c_str());
    m_batchId = 0;
    std::lock_guard lock(m_mutex);
    requeueInMemory(std::move(*taken));
    armFlushTimer();
  };
  // Set before the request is handed over, so that whatever add() sets off already finds a batch
  // waiting.
  m_batchId = id;
  m_requests->add(std::move(request));
  m_flushTimer.reset();
}

// Places the latest early record at the start time and keeps the distances of the others before
// it. With the start at 1000000 and offsets 2000 and 5000, the timestamps become 997000 and
// 1000000. The largest offset must be known first, hence two passes; records with other timestamps
// are left alone.
void LogManager::rebaseTimestamps(std::vector<json>& logs) const {
  int64_t latest = 0;
  for (const json& record : logs)
    if (auto offset = earlyOffset(record)) latest = std::max(latest, *offset);
  for (json& record : logs)
    if (auto offset = earlyOffset(record)) record["timestamp"] = m_startTimeMs.load() + *offset - latest;
}

// Leaves out the records of a batch that is on its way; they count again if it fails.
size_t LogManager::pendingInMemory() const {
  std::lock_guard lock(m_mutex);
  return m_batch.records.size();
}

// Counts stored records only, not those that were sent from memory.
size_t LogManager::inFlightCount() const {
  std::lock_guard lock(m_mutex);
  return m_inFlightKeys.size();
}

// Includes the records in flight, which stay in the index until the phone answers.
size_t LogManager::storedCount() const {
  std::lock_guard lock(m_mutex);
  return m_storedKeys.size();
}

uint64_t LogManager::droppedInMemory() const {
  std::lock_guard lock(m_mutex);
  return m_droppedInMemory.count();
}

// Also includes the oversized files dropped at the start.
uint64_t LogManager::droppedStored() const {
  std::lock_guard lock(m_mutex);
  return m_droppedStored.count();
}

// Counts records over the size limit; those that are not objects are dropped uncounted.
uint64_t LogManager::refusedRecords() const {
  std::lock_guard lock(m_mutex);
  return m_refused.count();
}

// --- events ----------------------------------------------------------------------------

void LogManager::onEvent(const Event* event) {
  switch (event->id) {
    case EventId::REMOTE_CONTROL_CALL_RESULT: {
      const auto& result = *eventCast<EventId::REMOTE_CONTROL_CALL_RESULT>(event);
      // Only results of calls sent under this component's id belong to m_requests.
      if (result.get<2>() == kSelf) m_requests->response(result.get<1>(), result.get<0>());
      break;
    }
    case EventId::REMOTE_CONTROL_CALL_ERROR: {
      const auto& error = *eventCast<EventId::REMOTE_CONTROL_CALL_ERROR>(event);
      if (error.get<2>() == kSelf) m_requests->error(error.get<1>(), error.get<0>());
      break;
    }
    case EventId::REMOTE_CONTROL_CONNECTION_STATUS:
      onConnectionStatus(eventCast<EventId::REMOTE_CONTROL_CONNECTION_STATUS>(event)->connected);
      break;
    case EventId::FRONTEND_ACTION:
      onFrontEndAction(eventCast<EventId::FRONTEND_ACTION>(event)->get<0>());
      break;
    case EventId::DEVICE_DATETIME_UPDATED: {
      const auto& update = *eventCast<EventId::DEVICE_DATETIME_UPDATED>(event);
      onDateTimeUpdated(update.previousTimeMs, update.currentTimeMs);
      break;
    }
    default:
      break;
  }
}

// When the link goes, a waiting batch is not failed at once: that happens when the next link
// comes, and its memory records then return to the queue. The periodic collection runs only while
// the phone is connected.
void LogManager::onConnectionStatus(bool connected) {
  m_phoneConnected = connected;
  if (!connected) {
    {
      std::lock_guard lock(m_mutex);
      // Lets the next batch include the stored records of the one that went out on the lost link.
      m_inFlightKeys.clear();
    }
    m_flushTimer.reset();
    m_statisticsTimer.reset();
    return;
  }
  // A batch still waiting went out on an earlier link: its answer cannot come on this one.
  if (batchWaits()) m_requests->error(m_batchId, kBatchLinkGone);
  armFlushTimer();
  m_statisticsTimer =
      m_timers->startPeriodic(kStatisticsPeriodMs, [this, alive = Cancellable(static_cast<const Cancellable&>(*this))] {
        if (alive.isCancelled()) return;
        startCollection();
      });
  // The first collection on a new link does not wait for the periodic timer.
  startCollection();
}

void LogManager::onFrontEndAction(const std::string& text) {
  using namespace FrontEndEvent;
  const ParsedAction parsed = parseEvent(text);
  if (parsed == ParsedAction{ACTION_PITSTOP_LOG, CATEGORY_LOG}) {
    json action;
    parseJsonText(text, action);  // parsed once already: an object
    auto message = action.is_object() ? action.find("message") : action.end();
    if (!action.is_object() || message == action.end() || !message->is_object()) {
      LOGE("pitstop_log action without a \"message\" object: dropped");
      return;
    }
    // Without a phone the record goes to disk, where it outlives a restart; with one it waits in
    // memory.
    AddPitstopLog(std::move(*message), !m_phoneConnected);
  } else if (parsed == ParsedAction{ACTION_VERSION_REQUEST, CATEGORY_ACTION}) {
    PublishVersionStatus();
  } else if (parsed == ParsedAction{ACTION_FACTORY_RESET, CATEGORY_DEVICE}) {
    AddPitstopLog(json{{"timestamp", nowMs()}, {"type", "storage"}, {"event", "factory_reset"}}, false);
  }
}

// Moves the start time by the same step as the clock, but only if the previous time lay in the
// unset window; other clock changes leave it alone. With the start 10 s and the previous time 60 s
// after the unset clock, the new start is 50 s before the new time.
void LogManager::onDateTimeUpdated(int64_t previousMs, int64_t currentMs) {
  LOGI("date was %s", utcText(previousMs).c_str());
  LOGI("date is now %s", utcText(currentMs).c_str());
  if (!earlyOffset(json{{"timestamp", previousMs}})) return;
  int64_t moved;
  // The start time is replaced only after both steps fit, so an overflow leaves the old one in
  // place.
  if (__builtin_sub_overflow(currentMs, previousMs, &moved) || __builtin_add_overflow(m_startTimeMs.load(), moved, &moved)) {
    LOGE("Clock moved beyond range: start time kept");
    return;
  }
  LOGI("startup was %s", utcText(m_startTimeMs.load()).c_str());
  m_startTimeMs = moved;
  LOGI("startup is now %s", utcText(moved).c_str());
}

// --- system statistics -----------------------------------------------------------------

void LogManager::startCollection() {
  if (!m_collectStatistics || m_destroying) return;
  // Assigning over a future from std::async waits for its task, so replacing a collection that
  // still runs would block this thread.
  if (m_collection.valid() && m_collection.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
    LOGW("System statistics collection still running: this one is skipped");
    return;
  }
  // launch::async matters: a deferred task would never become ready for the check above. A plain
  // this is enough because the destructor waits for the task.
  m_collection = std::async(std::launch::async, [this] { collectLogged(); });
}

// Returns at once when no collection was ever started.
void LogManager::waitForStatistics() {
  if (m_collection.valid()) m_collection.wait();
}

// Without the catch an exception would end up in the future, from which nothing fetches it.
void LogManager::collectLogged() {
  try {
    CollectSystemStats();
  } catch (const std::exception& e) {
    LOGE("System statistics collection ended: %s", e.what());
  }
}

// Works on the calling thread. An exception in one step skips the steps after it.
void LogManager::CollectSystemStats() {
  if (!m_collectStatistics) return;
  collectOomReports();
  collectMemory();
  collectStorage();
  collectTemperatures();
}

// Makes a record of each well-formed report, dated by the file's modification time, and then
// removes the files. Malformed ones are removed too, so they do not come up again at the next
// collection.
void LogManager::collectOomReports() {
  std::vector<OomReport> reports = readOomReports(m_paths.oomDirectory);
  for (const OomReport& report : reports) {
    std::optional<std::string> info = oomReportInfo(report.text);
    if (!info) {
      LOGE("Skipping malformed OOM report %s", report.path.c_str());
      continue;
    }
    const int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(report.modified.time_since_epoch()).count();
    LOGI("Found OOM tombstone date:%s info:%s", utcText(ms).c_str(), info->c_str());
    AddPitstopLog(json{{"timestamp", ms}, {"type", "out_of_memory"}, {"os_version", m_identity.osVersion}, {"info", *info}},
                  false);
  }
  // Only what was read: a name swapped for a link meanwhile loses the link, never its target.
  for (const OomReport& report : reports)
    if (::unlink(report.path.c_str()) != 0)
      LOGE("Failed to remove %s error %s", report.path.c_str(), std::strerror(errno));
}

// Reads the system values once, then looks up each watched process through pidof. A process
// without an id or a readable status is left out of "processes", while an unreadable meminfo gives
// zeros.
void LogManager::collectMemory() {
  const auto system = readStatusFile(m_paths.procRoot + "/meminfo").value_or(std::map<std::string, int64_t>{});
  json record{{"timestamp", nowMs()}, {"type", "memory_v2"}};
  for (const auto& [key, name] : kSystemMemoryKeys) record[name] = valueOr0(system, key);
  json processes = json::object();
  for (const char* process : kWatchedProcesses) {
    const std::string pid = firstDigits(trimBlanks(m_commands->run(fmt::format("pidof -s {}", process)).output));
    std::optional<std::map<std::string, int64_t>> status;
    if (!pid.empty()) status = readStatusFile(fmt::format("{}/{}/status", m_paths.procRoot, pid));
    if (!status) {
      LOGW("Unable to log memory usage for %s", process);
      continue;
    }
    json usage = json::object();
    for (const auto& [key, name] : kProcessMemoryKeys) usage[name] = valueOr0(*status, key);
    processes[process] = std::move(usage);
  }
  record["processes"] = std::move(processes);
  AddPitstopLog(std::move(record), false);
}

void LogManager::collectStorage() {
  CommandResult df = m_commands->run("df -m");
  // A bad status is only logged; the mounts found in the output are still recorded.
  if (df.exitStatus != 0) LOGW("df -m ended with status %d", df.exitStatus);
  json mounts = json::object();
  for (const MountUsage& mount : parseDfOutput(df.output))
    mounts[mount.mountPoint] = json{{"available_MB", mount.availableMb}, {"used_MB", mount.usedMb}};
  const int64_t uptime = uptimeMinutes(readFileTrimmed(m_paths.procRoot + "/uptime"));
  const int64_t now = nowMs();
  // Whole minutes, rounded down: 150000 ms give 2. After 90 minutes of system uptime the record
  // then says "90 2".
  const int64_t sinceStart = (now - m_startTimeMs.load()) / 60000;
  AddPitstopLog(json{{"timestamp", now},
                     {"type", "storage"},
                     {"uptime", fmt::format("{} {}", uptime, sinceStart)},
                     {"mounts", std::move(mounts)}},
                false);
}

// Readings are keyed by the zone's type text, so of two zones with the same type the higher number
// stays.
void LogManager::collectTemperatures() {
  json temperatures = json::object();
  for (int zone = 0; zone < kThermalZones; ++zone) {
    const std::string directory = fmt::format("{}/class/thermal/thermal_zone{}", m_paths.sysRoot, zone);
    const std::string type = readFileTrimmed(directory + "/type");
    temperatures[type] = celsiusText(readFileTrimmed(directory + "/temp"));
  }
  AddPitstopLog(json{{"timestamp", nowMs()}, {"type", "temperature"}, {"temperatures", std::move(temperatures)}}, false);
}

// --- media records ---------------------------------------------------------------------

void LogManager::addMediaServiceRecord(json record) {
  // These two replace any timestamp and type already in the record.
  record["timestamp"] = nowMs();
  record["type"] = "media_service";
  AddPitstopLog(std::move(record), false);
}

// Has the same fields as the end record, which differs only in its state.
void LogManager::LogActiveMediaServiceStart(const std::string& appId, const std::string& playSessionId, bool initial) {
  addMediaServiceRecord(json{{"event", "active_media_service"},
                             {"app", appId},
                             {"session_id", playSessionId},
                             {"initial", initial},
                             {"state", "start"}});
}

void LogManager::LogActiveMediaServiceEnd(const std::string& appId, const std::string& playSessionId, bool initial) {
  addMediaServiceRecord(json{{"event", "active_media_service"},
                             {"app", appId},
                             {"session_id", playSessionId},
                             {"initial", initial},
                             {"state", "end"}});
}

// A negative time is raised to 0 before the cast; -5 would otherwise become 18446744073709551611.
void LogManager::LogMediaEndSong(const std::string& appId, const std::string& playSessionId, int64_t timePlayedMs) {
  addMediaServiceRecord(json{{"event", "media_endsong"},
                             {"app", appId},
                             {"session_id", playSessionId},
                             {"time_played_ms", static_cast<uint64_t>(std::max<int64_t>(0, timePlayedMs))}});
}

// --- identity --------------------------------------------------------------------------

void LogManager::PublishVersionStatus() {
  // Sends what the constructor read, also when the front end asks again; no file or command is
  // used here.
  const DeviceIdentity& id = m_identity;
  LOGD("publish version status {%s, %s, %s, %s, %s, %s, %s, %s, %s, %s}", id.serial.c_str(), id.osVersion.c_str(),
       build::kShortVersion, kModelName, id.touchFirmwareVersion.c_str(), id.ubootVersion.c_str(), kFccId, kIcId,
       id.boardRevision.c_str(), id.displayStack.c_str());
  m_broker->publishEvent(events::VersionStatus(kSelf, id.serial, id.osVersion, build::kShortVersion,
                                               id.touchFirmwareVersion, id.ubootVersion, kModelName, kFccId, kIcId,
                                               id.boardRevision, id.displayStack));
}

}  // namespace velmora::quillwren::log

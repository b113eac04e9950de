#pragma once
// Telemetry ("pitstop") records and their upload to the phone app, the system statistics
// records, the media-service records of the phone-link sessions, and the device's identity.
//
// Records come from any thread. Those that must survive a restart wait on disk, one file
// per record under <data>/pitstop named by the MD5 of its JSON text; the others wait in
// memory. They leave in batches with one call to the phone: at once when ten are waiting,
// else 5 s after the last one came, and 5 s after the phone connects. One batch at a time
// waits for the phone's answer; what comes meanwhile follows the answer. A batch the phone
// refuses returns to the front of the queue; stored records are deleted only once the phone
// took them. Both queues are bounded in records and bytes (a phone that stays away or does
// not answer, or a producer that floods, must not fill memory or the disk): past a bound the
// oldest record goes, a record too large for any queue is refused, and both are counted.
//
// The request table and the timers live on the loop thread; work that a producer's thread
// starts is posted there. The statistics collection runs on a worker of its own and hands
// its records over like any producer. One mutex guards the queue (the in-memory batch, the
// index of stored records and the keys in flight).

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_set>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/Cancellable.h"
#include "common/CommandRunner.h"
#include "common/DropCounter.h"
#include "common/IEventBroker.h"
#include "common/OneShotTimers.h"
#include "common/RequestCompletion.h"
#include "common/SystemClock.h"
#include "interapp/MediaTelemetry.h"
#include "log/DeviceIdentity.h"
#include "log/SystemStats.h"

namespace velmora::quillwren {
namespace storage {
class StorageClient;
}

namespace log {

class LogManager : public IEventObserver, public IMediaTelemetry, public Cancellable {
 public:
  static constexpr const char* kPitstopProcedure = "com.velmora.quillwren.pitstop.log";
  static constexpr int kFlushDelayMs = 5000;
  static constexpr int kStatisticsPeriodMs = 300000;
  static constexpr size_t kFlushThreshold = 10;
  // The bounds of the two queues. Records are a few hundred bytes of JSON text; a batch
  // holds at most what both queues hold.
  static constexpr size_t kMaxInMemoryRecords = 500;
  static constexpr size_t kMaxInMemoryBytes = 256 * 1024;
  static constexpr size_t kMaxStoredRecords = 256;
  static constexpr size_t kMaxStoredBytes = 256 * 1024;
  // A record whose JSON text is longer is refused: it would push a large share of either
  // queue out (the largest real ones, voice test results, are a few KB).
  static constexpr size_t kMaxRecordBytes = 32 * 1024;
  // The unset device clock starts at 2015-01-01T00:00:00Z; records stamped within a year
  // of it were made before the clock was set.
  static constexpr int64_t kUnsetClockMs = 1420070400000;
  static constexpr int64_t kUnsetClockWindowMs = 525600000;
  static constexpr const char* kModelName = "RT4M2215";
  static constexpr const char* kFccId = "2QZ7K";
  static constexpr const char* kIcId = "31875";

  // The device seams; empty members get the real clock, the loop's timers and the shell.
  struct Seams {
    std::shared_ptr<ISystemClock> clock;
    std::shared_ptr<IOneShotTimers> timers;
    std::shared_ptr<ICommandRunner> commands;
    SystemPaths paths;
  };

  // Reads the device identity and publishes VERSION_STATUS (delivered once the broker runs).
  LogManager(std::shared_ptr<IEventBroker> broker, std::shared_ptr<storage::StorageClient> settings,
             std::string serialNumberFile, const std::string& dataPath, bool collectStatistics, Seams seams = {});
  ~LogManager() override;

  void onEvent(const Event* event) override;

  // Any thread. Adds "os_version" and "app_version" when the record lacks them; persist
  // keeps it on disk until the phone took it.
  void AddPitstopLog(nlohmann::json record, bool persist) override;
  // Sends what is waiting when the phone is connected (posted to the loop from other threads).
  void FlushPitstopLogs() override;

  // Out-of-memory reports, memory, storage and temperatures, in that order; a value that
  // cannot be read ends the collection there with an exception (records made stay made).
  // Any thread; the manager runs it on its statistics worker (see startCollection).
  void CollectSystemStats();
  // Waits for the collection in progress, if any. Loop thread (tests, benchmarks).
  void waitForStatistics();
  // Any thread.
  void PublishVersionStatus();

  // IMediaTelemetry: "media_service" records.
  void LogActiveMediaServiceStart(const std::string& appId, const std::string& playSessionId, bool initial) override;
  void LogActiveMediaServiceEnd(const std::string& appId, const std::string& playSessionId, bool initial) override;
  void LogMediaEndSong(const std::string& appId, const std::string& playSessionId, int64_t timePlayedMs) override;

  // For tests and diagnostics.
  const DeviceIdentity& identity() const { return m_identity; }
  int64_t startTimeMs() const { return m_startTimeMs.load(); }
  size_t pendingInMemory() const;
  size_t inFlightCount() const;
  size_t storedCount() const;
  // Records dropped so far because a queue was full, and refused for their size.
  uint64_t droppedInMemory() const;
  uint64_t droppedStored() const;
  uint64_t refusedRecords() const;
  bool phoneConnected() const { return m_phoneConnected; }

 private:
  void onConnectionStatus(bool connected);
  void onFrontEndAction(const std::string& text);
  void onDateTimeUpdated(int64_t previousMs, int64_t currentMs);
  void flushOnLoop();
  void armFlushTimer();
  // The collection runs shell commands (pidof, df) that take far longer than the loop may
  // stall: it runs on a worker, at most one at a time, and hands its records over through
  // AddPitstopLog like any other producer. Loop thread.
  void startCollection();
  void collectLogged();
  // Moves records stamped before the clock was set to before the start time.
  void rebaseTimestamps(std::vector<nlohmann::json>& logs) const;
  void collectOomReports();
  void collectMemory();
  void collectStorage();
  void collectTemperatures();
  void addMediaServiceRecord(nlohmann::json record);
  // The index of the store, under m_mutex. Remembering a record drops the oldest ones (file
  // and all) while the store holds more than its bounds.
  void rememberStored(const std::string& key, size_t bytes);
  void forgetStored(const std::string& key);
  // The file time of the next stored record: now, or just after the last one stored (or
  // found at start), whichever is later, so that file times keep the records' order.
  std::chrono::system_clock::time_point nextStoreTime();
  // Under m_mutex. Appending drops the oldest beyond the bounds; a failed batch's records
  // go back in front, as the oldest.
  void appendInMemory(nlohmann::json record, size_t bytes);
  struct MemoryQueue;
  void requeueInMemory(MemoryQueue&& failed);
  void trimInMemory();
  // The batch sent last still waits for its answer.
  bool batchWaits() const { return m_batchId != 0 && m_requests && m_requests->isPending(m_batchId); }
  int64_t nowMs() const { return m_clock->realtimeMs(); }
  // Runs work on the loop thread, now when this is it; `pending` (may be null) keeps at
  // most one such post waiting.
  void onLoop(void (LogManager::*work)(), std::atomic<bool>* pending);

  std::shared_ptr<IEventBroker> m_broker;
  std::shared_ptr<storage::StorageClient> m_settings;
  std::shared_ptr<ISystemClock> m_clock;
  std::shared_ptr<IOneShotTimers> m_timers;
  std::shared_ptr<ICommandRunner> m_commands;
  SystemPaths m_paths;
  std::string m_serialNumberFile;
  bool m_collectStatistics;
  DeviceIdentity m_identity;  // fixed after construction
  std::atomic<int64_t> m_startTimeMs;  // moved on the loop, read by the statistics worker

  // Loop thread only.
  bool m_phoneConnected = false;
  bool m_destroying = false;
  uint32_t m_requestCounter = 0;
  uint32_t m_batchId = 0;      // the batch sent last
  bool m_flushWanted = false;  // a flush came while that batch waited
  std::unique_ptr<IOneShotTimers::Handle> m_flushTimer;
  std::unique_ptr<IOneShotTimers::Handle> m_statisticsTimer;
  std::future<void> m_collection;
  std::atomic<bool> m_flushPosted{false};
  std::atomic<bool> m_armPosted{false};

  // The queue, under m_mutex (recursive: a re-queue may run inside a flush).
  mutable std::recursive_mutex m_mutex;
  std::unique_ptr<storage::StorageClient> m_store;
  std::map<std::string, size_t> m_storedKeys;  // the index of the store (key -> bytes): only these files are sent
  std::deque<std::string> m_storedOrder;        // the same keys, oldest first
  size_t m_storedBytes = 0;
  DropCounter m_droppedInMemory;
  DropCounter m_droppedStored;
  DropCounter m_refused;
  std::unordered_set<std::string> m_inFlightKeys;
  // The in-memory records, oldest first, with the bytes of their JSON texts.
  struct MemoryQueue {
    std::vector<nlohmann::json> records;
    std::vector<size_t> sizes;
    size_t bytes = 0;
  };
  MemoryQueue m_batch;
  std::atomic<int64_t> m_lastStoredMs{0};

  // Last: its destruction fails pending batches, whose handlers use the members above.
  std::unique_ptr<RequestCompletion> m_requests;
};

}  // namespace log
}  // namespace velmora::quillwren

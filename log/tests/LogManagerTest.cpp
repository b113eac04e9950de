// The log manager on a fake root (proc, sys, the OOM directory), with recorded commands,
// hand-fired timers and a fake clock: batching and upload, the disk queue, re-queues,
// timestamp rebasing, the statistics records, the media records and the device identity.
#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <memory>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/FileUtils.h"
#include "common/testing/FakeOneShotTimers.h"
#include "common/testing/FakeSystemClock.h"
#include "common/testing/RecordingBroker.h"
#include "common/testing/RecordingCommandRunner.h"
#include "common/testing/TestSupport.h"
#include "log/LogManager.h"
#include "storage/StorageClient.h"

using namespace velmora::quillwren;
using namespace velmora::quillwren::log;
using namespace velmora::quillwren::testing;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;
using nlohmann::json;

namespace {

constexpr int64_t kNow = 1700000000000;  // 2023-11-14T22:13:20Z
// The row for "/media/my disk" splits into seven fields because of the space in its mount point,
// while the other rows have six. The statistics test expects "/" and "/data" in the storage record
// and no entry for this row.
constexpr const char* kDf =
    "Filesystem     1M-blocks  Used Available Use% Mounted on\n"
    "/dev/root          1000    400       600  40% /\n"
    "/dev/sdb1          2000   1500       500  75% /media/my disk\n"
    "/dev/data          3000   1000      2000  33% /data\n";

// Passing an error_code keeps directory_iterator from throwing, so a directory that does not exist
// yet gives an empty list. The names come back sorted because directory order is unspecified, and
// callers use ElementsAre and binary_search on the result.
std::vector<std::string> filesIn(const std::string& directory) {
  std::vector<std::string> names;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(directory, error))
    names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Holds the fakes and the temporary root of one test. SetUp prepares files and answers but creates
// no manager: a test calls make() itself, so it can first plant files, move the clock or change
// the paths that the constructor will see. Calls that drive the manager go through loop(), while
// some plain getters are read directly between those calls.
class LogManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdir does not create parents, so "proc" has to come before "proc/1234" in this list.
    for (const char* sub : {"proc", "proc/1234", "sys", "data", "oom"})
      ASSERT_EQ(::mkdir(dir.file(sub).c_str(), 0700), 0) << sub;
    paths.procRoot = dir.file("proc");
    paths.sysRoot = dir.file("sys");
    paths.oomDirectory = dir.file("oom");
    paths.osVersionFile = dir.file("version");
    dir.write("version", "NAME=quillwren\nSHORT_VERSION v3.1.4\n");
    // There are no swap lines here on purpose: the statistics test relies on a missing line being
    // reported as 0.
    dir.write("proc/meminfo", "MemTotal:  2000 kB\nMemFree:  500 kB\nMemAvailable:  900 kB\nCached: 300 kB\n");
    dir.write("proc/uptime", "12345.67 2019.31\n");
    dir.write("proc/1234/status", "Name: qt-quillwren-app\nVmHWM:   7000 kB\nVmRSS:   6000 kB\n");
    dir.write("proc/cmdline", "console=ttyS0 uboot_version=2019.01-q7 quiet\n");
    commands->answer("pidof -s qt-quillwren-app", "1234\n");
    // The fake proc tree has a directory for pid 1234 only, so this pid leads to a status file
    // that cannot be opened. A process without any pidof answer, such as supervisord, covers the
    // other way of having no memory figures.
    commands->answer("pidof -s bluetoothd", "99999\n");  // gone before its status is read
    commands->answer("df -m", kDf);
    // The two answers differ in shape: this one has a line before the value, the next has the
    // value alone. Both must yield just the text between the brackets, B3 and dsi-720.
    commands->answer("uenv get board_revision", "board_revision\nvalue:[B3]\n");
    commands->answer("uenv get display_stack", "value:[dsi-720]\n");
    // This has to happen before make(), because the manager takes its start time from this clock
    // when it is constructed.
    clock->setRealtimeMs(kNow);
    // The settings belong to the fixture and are handed to each manager that make() builds, so a
    // value one manager stores is there for the next, as after a restart.
    settings = std::make_shared<storage::StorageClient>(dir.file("data/settings"), false);
  }

  void TearDown() override {
    // The manager is destroyed on the loop, where its events and timers are handled, and before
    // the fixture's own members go away.
    loop([&] { manager.reset(); });
  }

  // Callers pass lambdas that capture locals by reference and read the results on the next line,
  // so the helpers depend on the work having finished when this returns.
  void loop(const std::function<void()>& work) { runOnLoop(work); }
  void deliver(const Event& event) { manager->onEvent(&event); }

  // A second call acts as a restart: the disk queue, settings, clock and broker stay, while what
  // the old manager held in memory is lost. The broker keeps its recordings too, so batches()
  // still lists what the previous manager published.
  void make(bool collectStatistics = false, const std::string& serialFile = "") {
    loop([&] {
      // The old manager goes first, so that two of them do not work on the same data directory and
      // the same fake timers at once.
      manager.reset();
      manager = std::make_shared<LogManager>(broker, settings, serialFile, dir.file("data"), collectStatistics,
                                             LogManager::Seams{clock, timers, commands, paths});
    });
  }

  // A connection starts a statistics collection on the worker: wait for it, then for what
  // it posted to the loop.
  void connect(bool connected = true) {
    loop([&] {
      deliver(events::RemoteControlConnectionStatus(ComponentId::REMOTE_CONTROL_MANAGER, "phone", connected,
                                                              false, 2));
      // The wait covers the worker only. What the worker posts to the loop cannot run while this
      // job occupies it, hence the separate empty job below, which is queued behind those posts.
      manager->waitForStatistics();
    });
    loop([] {});
  }
  void add(json record, bool persist = false) {
    loop([&] { manager->AddPitstopLog(std::move(record), persist); });
  }
  // The action travels as serialized text, as the event carries it, so the manager's own parsing
  // is exercised as well.
  void uiAction(const json& action) {
    loop([&] { deliver(EventOf<EventId::FRONTEND_ACTION>(ComponentId::FRONTEND_MANAGER, action.dump())); });
  }
  // Plays the phone accepting a call. The id must be that of a published batch, and the last
  // argument names the component the answer is addressed to; the manager ignores answers whose id
  // or addressee does not fit.
  void answer(uint32_t id) {
    loop([&] {
      deliver(EventOf<EventId::REMOTE_CONTROL_CALL_RESULT>(ComponentId::REMOTE_CONTROL_MANAGER,
                                                                     CallResult(std::string("{}")), id, ComponentId::LOG));
    });
  }
  // The counterpart of answer(): the same id and addressee, but the call ends in an error, which
  // sends the batch down the re-queue path.
  void fail(uint32_t id) {
    loop([&] {
      deliver(EventOf<EventId::REMOTE_CONTROL_CALL_ERROR>(ComponentId::REMOTE_CONTROL_MANAGER,
                                                                    "wamp.error.canceled", id, ComponentId::LOG));
    });
  }
  // Counts the pending timers by their delay, since the fake identifies them that way. It reads
  // the timers directly, so callers run it inside loop().
  int flushTimersArmed() const {
    auto pending = timers->pending();
    return static_cast<int>(std::count(pending.begin(), pending.end(), LogManager::kFlushDelayMs));
  }
  // Returns whether a timer with the flush delay was there to fire, so ASSERT_TRUE(fireFlush())
  // also checks that the preceding steps had armed one.
  bool fireFlush() {
    bool fired = false;
    loop([&] { fired = timers->fire(LogManager::kFlushDelayMs); });
    return fired;
  }

  struct Batch {
    // The call id, which is what answer() and fail() take to end this batch.
    uint32_t id;
    std::vector<json> logs;
  };
  // The pitstop calls published so far.
  std::vector<Batch> batches() {
    // The list is cumulative over the life of the broker: after a second send it has two entries
    // and the new one is at index 1. Tests therefore check the size before they look at the last
    // batch.
    std::vector<Batch> found;
    loop([&] {
      for (const auto* call : broker->all<EventId::REMOTE_CONTROL_CALL>()) {
        EXPECT_EQ(call->get<0>(), LogManager::kPitstopProcedure);
        // The call carries its arguments as JSON text with the records in a "logs" array. at()
        // throws if that key is missing, so a changed payload fails the test instead of giving an
        // empty batch.
        json arguments = json::parse(call->get<1>());
        found.push_back({call->get<2>(), arguments.at("logs").get<std::vector<json>>()});
      }
    });
    return found;
  }
  std::vector<std::string> types(const Batch& batch) {
    std::vector<std::string> names;
    for (const auto& record : batch.logs) names.push_back(record.at("type"));
    return names;
  }
  std::vector<const events::VersionStatus*> versions() {
    std::vector<const events::VersionStatus*> found;
    loop([&] { found = broker->all<EventId::VERSION_STATUS>(); });
    return found;
  }
  // The disk queue: one file per stored record, below the data directory that make() passes to the
  // manager.
  std::string pitstopDir() const { return dir.file("data/pitstop"); }

  // Declared first and so destroyed last: the members that use files below this directory are gone
  // before it is.
  TempDir dir;
  SystemPaths paths;
  std::shared_ptr<RecordingBroker> broker = std::make_shared<RecordingBroker>();
  std::shared_ptr<FakeSystemClock> clock = std::make_shared<FakeSystemClock>();
  std::shared_ptr<FakeOneShotTimers> timers = std::make_shared<FakeOneShotTimers>();
  std::shared_ptr<RecordingCommandRunner> commands = std::make_shared<RecordingCommandRunner>();
  std::shared_ptr<storage::StorageClient> settings;
  std::shared_ptr<LogManager> manager;
};

// --- batching and upload -------------------------------------------------------------------

TEST_F(LogManagerTest, TheTenthRecordFlushesAtOnceFewerKeepPostponingTheSend) {
  make();
  connect();
  // Nine records stay one short of the batch size. Adding a record replaces the armed flush timer
  // and does not add a second one, so the count stays at 1 from the first record to the ninth.
  for (int i = 0; i < 9; ++i) {
    add({{"timestamp", kNow}, {"type", "bluetooth"}, {"n", i}});
    loop([&] { EXPECT_EQ(flushTimersArmed(), 1) << "one armed flush timer"; });
  }
  EXPECT_TRUE(batches().empty());
  // The tenth record sends the batch from within the add itself, without any timer firing. The
  // flush timer must be gone afterwards, or it would fire later for a queue that is already empty.
  add({{"timestamp", kNow}, {"type", "bluetooth"}, {"n", 9}});
  auto sent = batches();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].id, 1u);
  ASSERT_EQ(sent[0].logs.size(), 10u);
  EXPECT_EQ(sent[0].logs[9]["n"], 9);
  // The records were added without version fields: the manager fills them in, the OS version from
  // the version file written in SetUp.
  EXPECT_EQ(sent[0].logs[0]["app_version"], "0.48.2");
  EXPECT_EQ(sent[0].logs[0]["os_version"], "3.1.4");
  loop([&] { EXPECT_EQ(flushTimersArmed(), 0); });
  EXPECT_EQ(manager->pendingInMemory(), 0u);
}

TEST_F(LogManagerTest, AFlushTimerSendsWhatWaitsAndAnExistingVersionIsKept) {
  make();
  connect();
  // A record that brings its own versions may describe another run of the system, so the manager
  // fills in only what is missing and leaves these two values alone.
  add({{"timestamp", kNow}, {"type", "voice_request"}, {"os_version", "9.9.9"}, {"app_version", "1.0"}});
  EXPECT_TRUE(fireFlush());
  auto sent = batches();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].logs[0]["os_version"], "9.9.9");
  EXPECT_EQ(sent[0].logs[0]["app_version"], "1.0");
}

TEST_F(LogManagerTest, WhileDisconnectedNothingLeavesAndOnlyTheInMemoryCountIsLogged) {
  make();
  LogCapture log;
  // Three stored and seven in-memory records make ten together, which is enough to trigger a flush
  // although neither queue reaches ten alone. With no phone that flush only writes the log line,
  // and its count of 7 leaves out the three on disk.
  for (int i = 0; i < 3; ++i) add({{"timestamp", kNow}, {"type", "a"}, {"n", i}}, true);
  for (int i = 0; i < 7; ++i) add({{"timestamp", kNow}, {"type", "b"}, {"n", i}});  // the tenth: a flush
  EXPECT_TRUE(batches().empty());
  EXPECT_TRUE(log.contains("Phone is not connected with 7 outstanding pitstop logs. Retrying when phone reconnects"));
  EXPECT_EQ(filesIn(pitstopDir()).size(), 3u);
  connect();
  EXPECT_TRUE(batches().empty()) << "the send waits for the flush delay after a connection";
  EXPECT_TRUE(fireFlush());
  auto sent = batches();
  ASSERT_EQ(sent.size(), 1u);
  // The ten are the seven from memory and the three from disk, merged into one call.
  EXPECT_EQ(sent[0].logs.size(), 10u);
  EXPECT_TRUE(log.contains("Including 3 offlined logs"));
}

TEST_F(LogManagerTest, StoredRecordsAreNamedByTheirMd5AndDeletedOnlyOnceThePhoneTookThem) {
  make();
  // The umlauts make the text differ between characters and bytes, so the name check below also
  // pins that the digest covers the UTF-8 bytes as written to the file.
  const json record{{"timestamp", kNow}, {"type", "voice_request"}, {"text", "gr\u00fc\u00df dich"}};
  add(record, true);
  add(record, true);  // the same record: the same file
  add({{"timestamp", kNow}, {"type", "other"}}, true);
  auto files = filesIn(pitstopDir());
  ASSERT_EQ(files.size(), 2u);
  // head -c -1 cuts off the final line feed, so md5sum sees exactly the JSON text, and its digest
  // must equal the file name. This naming is what makes a repeated record land on its own file.
  for (const auto& name : files) {
    // The file holds the JSON text and a line feed.
    EXPECT_EQ(runCommand("head -c -1 '" + pitstopDir() + "/" + name + "' | md5sum | cut -d' ' -f1", true), name);
  }
  connect();
  ASSERT_TRUE(fireFlush());
  auto sent = batches();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].logs.size(), 2u) << "duplicates are sent once";
  EXPECT_EQ(manager->inFlightCount(), 2u);
  // This record gets a file of its own while the other two are in flight. Deleting by directory
  // content instead of by batch would lose it when the answer arrives. It is a single record
  // waiting for its flush timer, so nothing is in flight after the answer.
  add({{"timestamp", kNow}, {"type", "late"}}, true);  // while the batch is out
  answer(sent[0].id);
  EXPECT_EQ(filesIn(pitstopDir()).size(), 1u) << "only the records of the answered batch are gone";
  EXPECT_EQ(manager->inFlightCount(), 0u);
}

TEST_F(LogManagerTest, AFailedBatchRequeuesInMemoryRecordsAndKeepsStoredOnesInFlightUntilDisconnect) {
  make();
  connect();
  add({{"timestamp", kNow}, {"type", "memory"}});
  add({{"timestamp", kNow}, {"type", "stored"}}, true);
  ASSERT_TRUE(fireFlush());
  ASSERT_EQ(batches().size(), 1u);
  LogCapture log;
  // The failed batch held two records, but only one is re-queued: the in-memory one would
  // otherwise be lost, while the stored one still has its file and merely keeps its in-flight
  // mark.
  fail(batches()[0].id);
  EXPECT_TRUE(log.contains("Failed to send pitstop logs, re-queue 1 logs for sending, error: wamp.error.canceled"));
  EXPECT_EQ(manager->pendingInMemory(), 1u);
  ASSERT_TRUE(fireFlush()) << "the re-queue arms the flush timer";
  auto sent = batches();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_THAT(types(sent[1]), ElementsAre("memory")) << "the stored record is still in flight";
  // This answer covers the in-memory record alone, so the file of the stored record has to survive
  // it.
  answer(sent[1].id);
  EXPECT_EQ(filesIn(pitstopDir()).size(), 1u);
  // The end of the link clears the in-flight marks, which makes the stored record eligible again.
  // Without this step it would stay on disk unsent for as long as the manager lives.
  connect(false);
  connect(true);
  ASSERT_TRUE(fireFlush());
  sent = batches();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_THAT(types(sent[2]), ElementsAre("stored"));
  answer(sent[2].id);
  EXPECT_TRUE(filesIn(pitstopDir()).empty());
}

// A phone that does not answer: one batch waits for its answer, whatever comes meanwhile
// waits in the bounded queue and follows the answer in one batch.
TEST_F(LogManagerTest, OneBatchWaitsForItsAnswerAtATimeAndWhatCameMeanwhileFollowsIt) {
  make();
  connect();
  // The first ten leave as one batch at the tenth add. The other thirty find that batch unanswered
  // and stay in memory, although they pass the batch size several times over.
  for (int i = 0; i < 40; ++i) add({{"timestamp", kNow}, {"type", "flood"}, {"n", i}});
  add({{"timestamp", kNow}, {"type", "stored"}}, true);
  // Even an explicit flush publishes nothing while a batch is waiting for its answer.
  loop([&] { manager->FlushPitstopLogs(); });
  ASSERT_EQ(batches().size(), 1u);
  EXPECT_EQ(batches()[0].logs.size(), 10u);
  EXPECT_EQ(manager->pendingInMemory(), 30u);
  answer(batches()[0].id);
  auto sent = batches();
  ASSERT_EQ(sent.size(), 2u) << "what waited leaves with the answer";
  // Thirty from memory plus the stored one. The batch size of ten is a trigger and not a limit on
  // how much one call carries. The in-memory records come first in their old order, so the batch
  // starts at n = 10.
  EXPECT_EQ(sent[1].logs.size(), 31u);
  EXPECT_EQ(sent[1].logs[0]["n"], 10);
  answer(sent[1].id);
  EXPECT_EQ(batches().size(), 2u);
  EXPECT_TRUE(filesIn(pitstopDir()).empty());
  EXPECT_EQ(manager->pendingInMemory(), 0u);
}

// A failed batch holds the oldest records: back at the front of the queue, they are the
// first the bound drops, and they go before the newer ones.
TEST_F(LogManagerTest, AFailedBatchGoesBackAheadOfNewerRecordsAndTheBoundDropsTheOldest) {
  make();
  connect();
  // Chosen so that the returning batch overflows the queue by exactly five: the bound less 5 newer
  // records plus 10 returned ones is the bound plus 5.
  const int newer = static_cast<int>(LogManager::kMaxInMemoryRecords) - 5;
  for (int i = 0; i < 10; ++i) add({{"timestamp", kNow}, {"type", "first"}, {"n", i}});
  ASSERT_EQ(batches().size(), 1u);
  // The newer records are added while the first batch is unanswered, so they pile up in the queue
  // and are not sent.
  loop([&] {
    for (int i = 10; i < 10 + newer; ++i) manager->AddPitstopLog({{"timestamp", kNow}, {"type", "newer"}, {"n", i}}, false);
  });
  fail(batches()[0].id);
  EXPECT_EQ(manager->pendingInMemory(), LogManager::kMaxInMemoryRecords);
  EXPECT_EQ(manager->droppedInMemory(), 5u);
  ASSERT_TRUE(fireFlush());
  auto sent = batches();
  ASSERT_EQ(sent.size(), 2u);
  std::vector<int> numbers;
  for (const json& record : sent[1].logs) numbers.push_back(record.at("n"));
  // The five dropped are n = 0 to 4 from the front of the returned batch, so the next send runs
  // from 5 through the last newer record without a gap or a change of order.
  std::vector<int> expected;
  for (int i = 5; i < 10 + newer; ++i) expected.push_back(i);
  EXPECT_EQ(numbers, expected);
}

TEST_F(LogManagerTest, ABatchStillWaitingWhenANewLinkComesIsFailedAndItsRecordsGoAgain) {
  make();
  connect();
  for (int i = 0; i < 10; ++i) add({{"timestamp", kNow}, {"type", "lost"}, {"n", i}});
  ASSERT_EQ(batches().size(), 1u);
  LogCapture log;
  // No answer and no error arrives for the call here. The manager itself has to fail the waiting
  // batch when the link is renewed, or it would hold back later sends for good.
  connect(false);
  connect(true);  // the link's end failed no call: its answer was lost
  EXPECT_TRUE(log.contains("re-queue 10 logs for sending"));
  ASSERT_TRUE(fireFlush());
  auto sent = batches();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1].logs.size(), 10u);
  // The id belongs to a batch that was already failed and re-queued. Accepting it could end the
  // wait of the second batch or release records the phone has not confirmed.
  answer(sent[0].id);  // far too late: changes nothing
  EXPECT_EQ(batches().size(), 2u);
}

// A record over the byte bound is refused, whichever queue it was meant for: it never
// pushes out the records that wait.
TEST_F(LogManagerTest, ARecordOverTheByteBoundIsRefusedAndCountedAndTheQueueKeepsTheOthers) {
  for (bool persist : {true, false}) {
    SCOPED_TRACE(persist ? "stored" : "in memory");
    // The next make() would pick up files left by the previous pass and spoil its counts, so the
    // directory is emptied first.
    std::filesystem::remove_all(pitstopDir());
    make();
    LogCapture log;
    for (int i = 0; i < 20; ++i) add({{"timestamp", kNow}, {"type", "small"}, {"n", i}}, persist);
    // The padding alone is 300000 bytes and the serialized record a little more, which is why the
    // log check below matches only the leading "Pitstop log of 300".
    add({{"timestamp", kNow}, {"type", "huge"}, {"pad", std::string(300000, 'p')}}, persist);
    add({{"timestamp", kNow}, {"type", "small"}, {"n", 20}}, persist);
    // The twenty small records before the huge one and the one after it are all kept. Refusals
    // have a counter of their own and do not count as drops.
    EXPECT_EQ(persist ? manager->storedCount() : manager->pendingInMemory(), 21u);
    EXPECT_EQ(filesIn(pitstopDir()).size(), persist ? 21u : 0u);
    EXPECT_EQ(manager->refusedRecords(), 1u);
    EXPECT_EQ(manager->droppedStored() + manager->droppedInMemory(), 0u);
    EXPECT_TRUE(log.contains("Pitstop log of 300"));
    EXPECT_TRUE(log.contains("bytes refused, 1 so far"));
  }
}

TEST_F(LogManagerTest, NoEmptyBatchWhenEverythingStoredIsInFlightAndUnreadableFilesGo) {
  make();
  connect();
  add({{"timestamp", kNow}, {"type", "stored"}}, true);
  ASSERT_TRUE(fireFlush());
  ASSERT_EQ(batches().size(), 1u);
  // The only record is on disk and already in flight, so there is nothing new to send and no call
  // may go out.
  loop([&] { manager->FlushPitstopLogs(); });
  EXPECT_EQ(batches().size(), 1u) << "no call without records";
  // The names have the 32 hexadecimal digits of a digest but do not match the contents: on start
  // the manager takes such files as records without comparing the two.
  dir.write("data/pitstop/0123456789abcdef0123456789abcdef", "{not json");
  dir.write("data/pitstop/fedcba9876543210fedcba9876543210", "{\"type\":\"ok\"}");
  // In-flight marks live in memory, so the restarted manager sends "stored" a second time. The
  // unreadable file is left out of the call but counted as part of the batch, which is how the
  // answer comes to remove it.
  make();  // a restart finds the files
  connect();
  ASSERT_TRUE(fireFlush());
  auto sent = batches();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_THAT(types(sent[1]), UnorderedElementsAre("stored", "ok")) << "the unreadable file is not sent";
  answer(sent[1].id);
  EXPECT_TRUE(filesIn(pitstopDir()).empty()) << "and goes with the answered batch";
}

// A phone that stays away, or a producer that floods, fills neither memory nor the disk.
TEST_F(LogManagerTest, BothQueuesAreBoundedTheOldestGoAndTheDropsAreCounted) {
  struct Case {
    // Shown by SCOPED_TRACE, so that a failure tells which row of the table it belongs to.
    const char* name;
    bool persist;
    size_t padding;  // characters of padding per record
    int records;
    size_t kept;  // 0: as many of the newest as fit in the store's bytes
  };
  const Case cases[] = {
      {"in memory", false, 0, LogManager::kMaxInMemoryRecords + 3, LogManager::kMaxInMemoryRecords},
      {"in memory, by bytes", false, 4096, 80, 0},
      {"stored, by count", true, 0, LogManager::kMaxStoredRecords + 2, LogManager::kMaxStoredRecords},
      {"stored, by bytes", true, 4096, 80, 0},
  };
  // Taken by value because a kept of 0 is replaced below by the number worked out for that case.
  for (Case c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(pitstopDir());
    // A fresh broker makes batches() start empty again, so the single batch expected below is the
    // one of this case.
    broker = std::make_shared<RecordingBroker>();
    make();
    LogCapture log;
    auto record = [&](int n) {
      return json{{"timestamp", kNow}, {"type", "flood"}, {"n", n}, {"pad", std::string(c.padding, 'p')}};
    };
    // Walks from the newest record backwards, adding up serialized sizes, and stops at the first
    // one that would cross the bound. That gives the number the queue should keep when it drops
    // from the old end.
    if (c.kept == 0) {
      const size_t bound = c.persist ? LogManager::kMaxStoredBytes : LogManager::kMaxInMemoryBytes;
      size_t bytes = 0;
      for (int i = c.records - 1; i >= 0; --i) {
        json full = record(i);
        // The manager stores records with both version fields added, so they have to be part of
        // the size; without them the estimate could come out higher than what really fits.
        full["os_version"] = "3.1.4";
        full["app_version"] = "0.48.2";
        bytes += full.dump().size();
        if (bytes > bound) break;
        ++c.kept;
      }
      // Guards the table: if all the records fitted, the case would test no drop at all.
      ASSERT_LT(c.kept, static_cast<size_t>(c.records));
    }
    loop([&] {
      for (int i = 0; i < c.records; ++i) manager->AddPitstopLog(record(i), c.persist);
    });
    EXPECT_EQ(c.persist ? manager->storedCount() : manager->pendingInMemory(), c.kept);
    EXPECT_EQ(c.persist ? filesIn(pitstopDir()).size() : 0u, c.persist ? c.kept : 0u);
    EXPECT_EQ(c.persist ? manager->droppedStored() : manager->droppedInMemory(), c.records - c.kept);
    // The first drop is reported right away, so the line with a count of 1 must exist however many
    // drops follow.
    EXPECT_TRUE(log.contains("oldest dropped, 1 dropped so far"));
    if (c.persist) {
      size_t bytes = 0;
      for (const auto& name : filesIn(pitstopDir())) bytes += std::filesystem::file_size(pitstopDir() + "/" + name);
      // The bound counts the JSON text only. Each kept file is one byte longer through its line
      // feed, hence the allowance of one byte per record.
      EXPECT_LE(bytes, LogManager::kMaxStoredBytes + c.kept) << "each file ends in a line feed";
    }
    // The newest are the ones that are sent.
    connect();
    ASSERT_TRUE(fireFlush());
    auto sent = batches();
    ASSERT_EQ(sent.size(), 1u);
    std::vector<int> numbers;
    for (const json& record : sent[0].logs) numbers.push_back(record.at("n"));
    // Only the set of records matters in this test, so the numbers are sorted before the
    // comparison.
    std::sort(numbers.begin(), numbers.end());
    std::vector<int> newest;
    for (int i = c.records - static_cast<int>(c.kept); i < c.records; ++i) newest.push_back(i);
    EXPECT_EQ(numbers, newest);
  }
}

TEST_F(LogManagerTest, AStoreLeftOverAboveItsBoundLosesItsOldestAtStart) {
  const int records = static_cast<int>(LogManager::kMaxStoredRecords) + 5;
  struct Case {
    const char* name;
    std::chrono::milliseconds step;  // between the records' times
  };
  const Case cases[] = {{"a second apart", std::chrono::seconds(1)}, {"within one second", std::chrono::milliseconds(1)}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(pitstopDir());
    {
      // Fills the directory through a store of its own, before a manager exists. The inner scope
      // closes that store before make() opens the same directory.
      storage::StorageClient store(pitstopDir(), false);
      for (int i = 0; i < records; ++i) {
        // Named so that key order and age disagree.
        const json record{{"timestamp", kNow}, {"type", "old"}, {"n", i}};
        // The oldest record gets the highest key and the newest gets 1, so trimming by name would
        // remove the wrong end. The file time is the base plus i steps; in the second case
        // neighbours differ by one millisecond, which a comparison in whole seconds could not tell
        // apart.
        store.setString(fmt::format("{:032x}", records - i), record.dump(), true,
                        std::chrono::system_clock::time_point(std::chrono::seconds(1600000000) + i * c.step));
      }
    }
    make();
    EXPECT_EQ(manager->storedCount(), LogManager::kMaxStoredRecords);
    EXPECT_EQ(manager->droppedStored(), 5u);
    auto files = filesIn(pitstopDir());
    ASSERT_EQ(files.size(), LogManager::kMaxStoredRecords);
    // Records 0 to 4 are the oldest, and their keys run from the record count down to that count
    // less 4. Exactly these files must be missing.
    for (int i = 0; i < 5; ++i)
      EXPECT_FALSE(std::binary_search(files.begin(), files.end(), fmt::format("{:032x}", records - i))) << i;
  }
}

// Records stored in the same millisecond, or after the clock went back, still carry their
// order into the file times, which is all a restart has to tell their age.
TEST_F(LogManagerTest, StoredRecordsCarryTheirOrderInTheirFileTimes) {
  // Combines seconds and nanoseconds into one number, since times cut to whole seconds would make
  // the files of this test look equally old.
  const auto fileTimeNs = [&](const std::string& name) {
    struct stat info {};
    EXPECT_EQ(::stat((pitstopDir() + "/" + name).c_str(), &info), 0) << name;
    return int64_t(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec;
  };
  {
    // Left by a run whose clock was an hour ahead of this one.
    storage::StorageClient store(pitstopDir(), false);
    // This file is dated an hour after the time the fake clock shows. New records must still sort
    // after it, so the manager cannot simply use the current time for their files.
    store.setString("0123456789abcdef0123456789abcdef", R"({"type":"earlier"})", true,
                    std::chrono::system_clock::time_point(std::chrono::milliseconds(kNow + 3600000)));
  }
  make();  // the clock stands still
  // All five are added at the same clock reading, so the manager has to move the file time forward
  // itself for each one.
  for (int i = 0; i < 5; ++i) add({{"timestamp", kNow}, {"type", "same millisecond"}, {"n", i}}, true);
  std::vector<std::pair<int64_t, std::string>> byTime;
  for (const auto& name : filesIn(pitstopDir())) {
    json record = json::parse(readFileTrimmed(pitstopDir() + "/" + name));
    // Pairs the file time with a label, so that sorting the pairs gives the order a restart would
    // see.
    byTime.emplace_back(fileTimeNs(name), record.contains("n") ? std::to_string(record["n"].get<int>()) : "earlier");
  }
  std::sort(byTime.begin(), byTime.end());
  std::vector<std::string> order;
  for (size_t i = 0; i < byTime.size(); ++i) {
    if (i > 0) {
      EXPECT_LT(byTime[i - 1].first, byTime[i].first) << "no two alike";
    }
    order.push_back(byTime[i].second);
  }
  EXPECT_EQ(order, (std::vector<std::string>{"earlier", "0", "1", "2", "3", "4"}));
}

TEST_F(LogManagerTest, PendingBatchesFailWhenTheManagerGoes) {
  make();
  connect();
  add({{"timestamp", kNow}, {"type", "x"}});
  ASSERT_TRUE(fireFlush());
  LogCapture log;
  // Destroying the manager ends the call that is still open as failed, which runs its error
  // handling and writes the line checked below. The handler therefore has to cope with a manager
  // that is being torn down.
  loop([&] { manager.reset(); });
  EXPECT_TRUE(log.contains("error: RequestCompletion instance destroyed"));
}

// --- timestamps ----------------------------------------------------------------------------

TEST_F(LogManagerTest, RecordsFromBeforeTheClockWasSetMoveToBeforeTheStartTime) {
  clock->setRealtimeMs(LogManager::kUnsetClockMs + 5000);  // booted with the unset clock
  make();
  EXPECT_EQ(manager->startTimeMs(), LogManager::kUnsetClockMs + 5000);
  LogCapture log;
  loop([&] {
    deliver(events::DeviceDateTimeUpdated(ComponentId::REMOTE_CONTROL_MANAGER,
                                                    LogManager::kUnsetClockMs + 65000, kNow));
  });
  // The clock showed 5000 ms past its unset value at the start and 65000 ms when it was set, so
  // 60000 ms had passed. Taking these from the new time gives the real start.
  const int64_t start = kNow - 60000;  // the real time of the start
  EXPECT_EQ(manager->startTimeMs(), start);
  EXPECT_TRUE(log.contains("date was 2015-01-01T00:01:05.000Z"));
  EXPECT_TRUE(log.contains("startup is now 2023-11-14T22:12:20.000Z"));
  connect();
  const int64_t base = LogManager::kUnsetClockMs;
  // Records a and b carry times from the unset clock. The later one, b, lands on the start time,
  // and a keeps its distance from it: 61000 - 1000 = 60000 ms earlier.
  add({{"timestamp", base + 1000}, {"type", "a"}});
  add({{"timestamp", base + 61000}, {"type", "b"}});
  // The window excludes its upper end: a time exactly at its limit already counts as real and
  // stays as it is.
  add({{"timestamp", base + LogManager::kUnsetClockWindowMs}, {"type", "c"}});
  add({{"timestamp", kNow}, {"type", "d"}});
  // A timestamp that is not a number is passed through unchanged and must not upset the rebasing
  // of its neighbours.
  add({{"timestamp", "text"}, {"type", "e"}});
  ASSERT_TRUE(fireFlush());
  auto logs = batches().at(0).logs;
  EXPECT_EQ(logs[0]["timestamp"], start - 60000);
  EXPECT_EQ(logs[1]["timestamp"], start);
  EXPECT_EQ(logs[2]["timestamp"], base + LogManager::kUnsetClockWindowMs);
  EXPECT_EQ(logs[3]["timestamp"], kNow);
  EXPECT_EQ(logs[4]["timestamp"], "text");
}

TEST_F(LogManagerTest, ASetClockLeavesTheStartTimeAlone) {
  make();
  loop([&] {
    // The old time is already a real one, so this jump of an hour is an ordinary correction and
    // the start time does not follow it.
    deliver(events::DeviceDateTimeUpdated(ComponentId::REMOTE_CONTROL_MANAGER, kNow, kNow + 3600000));
  });
  EXPECT_EQ(manager->startTimeMs(), kNow);
}

// --- the user interface --------------------------------------------------------------------

TEST_F(LogManagerTest, UserInterfaceActions) {
  make();
  uiAction({{"type", "log"}, {"action", "pitstop_log"}, {"message", {{"timestamp", kNow}, {"type", "ui"}}}});
  EXPECT_EQ(filesIn(pitstopDir()).size(), 1u) << "kept on disk while the phone is away";
  LogCapture log;
  uiAction({{"type", "log"}, {"action", "pitstop_log"}, {"message", "not an object"}});
  uiAction({{"type", "log"}, {"action", "pitstop_log"}});
  EXPECT_EQ(log.count("pitstop_log action without a \"message\" object: dropped"), 2u);
  // The manager has already published its versions on creation, so the test compares against the
  // count before the request and not against zero.
  const size_t before = versions().size();
  uiAction({{"type", "action"}, {"action", "version_request"}});
  EXPECT_EQ(versions().size(), before + 1);
  connect();
  uiAction({{"type", "log"}, {"action", "pitstop_log"}, {"message", {{"timestamp", kNow}, {"type", "ui2"}}}});
  EXPECT_EQ(filesIn(pitstopDir()).size(), 1u) << "in memory while the phone is there";
  // The reset leaves a record of its own, of type "storage" with the event "factory_reset".
  // Statistics are off in this test, so it cannot be confused with the storage record of a
  // collection.
  uiAction({{"type", "device"}, {"action", "factory_reset"}});
  ASSERT_TRUE(fireFlush());
  auto sent = batches();
  ASSERT_EQ(sent.size(), 1u);
  // In-memory records come first in the order they were added, followed by those from disk,
  // although "ui" is the oldest of the three.
  EXPECT_THAT(types(sent[0]), ElementsAre("ui2", "storage", "ui"));
  EXPECT_EQ(sent[0].logs[1]["event"], "factory_reset");
  EXPECT_EQ(sent[0].logs[1]["timestamp"], kNow);
}

// --- statistics ----------------------------------------------------------------------------

TEST_F(LogManagerTest, StatisticsOnConnectionAndEveryFiveMinutesWhileConnected) {
  // A report has five lines, and the last three give the process, the score and the memory that
  // appear in the info text. The report oom.3 has one line too few and counts as malformed.
  dir.write("oom/oom", "header\nkilled\nvoice-thread\n987\n123456 kB\n");
  dir.write("oom/oom.2", "header\nkilled\nbrowser\n500\n42 kB\n");
  dir.write("oom/oom.3", "only\nfour\nlines\nhere\n");
  dir.write("secret", "a\nb\nc\nd\ne\n");
  // The link points to a file with the right five lines outside the directory. Following it would
  // put foreign content into a record, so only its being a link can make the manager pass it over.
  ASSERT_EQ(::symlink(dir.file("secret").c_str(), dir.file("oom/oom.1").c_str()), 0);
  ::utimensat(AT_FDCWD, dir.file("oom/oom").c_str(), std::array<timespec, 2>{{{1600000000, 0}, {1600000000, 0}}}.data(), 0);
  make(true);
  clock->setRealtimeMs(kNow + 125 * 60000);  // 125 minutes after the start
  LogCapture log;
  connect();
  loop([&] { EXPECT_THAT(timers->pending(), UnorderedElementsAre(LogManager::kFlushDelayMs, LogManager::kStatisticsPeriodMs)); });
  // The readable reports are removed once recorded, and so is the malformed one, which would
  // otherwise be reported again at the next collection.
  EXPECT_THAT(filesIn(dir.file("oom")), ElementsAre("oom.1")) << "the link is neither read nor removed";
  EXPECT_EQ(readFileTrimmed(dir.file("secret")), "a\nb\nc\nd\ne");
  EXPECT_TRUE(log.contains("Skipping malformed OOM report " + dir.file("oom/oom.3")));
  EXPECT_TRUE(log.contains("Unable to log memory usage for supervisord"));
  EXPECT_TRUE(log.contains("Unable to log memory usage for bluetoothd"));
  EXPECT_TRUE(log.contains("System statistics collection ended")) << "no thermal zones here";
  ASSERT_TRUE(fireFlush());
  auto sent = batches();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_THAT(types(sent[0]), UnorderedElementsAre("out_of_memory", "out_of_memory", "memory_v2", "storage"));
  for (const json& record : sent[0].logs) {
    // Only this report has a known file time: 1600000000 seconds, which becomes 1600000000000 ms
    // as the record's timestamp. The time of the other is whenever the test wrote it.
    if (record["type"] == "out_of_memory" && record["info"] == "process: voice-thread score:987 vmrss:123456 kB") {
      EXPECT_EQ(record["timestamp"], 1600000000000);
      EXPECT_EQ(record["os_version"], "3.1.4");
    }
    if (record["type"] == "memory_v2") {
      EXPECT_EQ(record["mem_total"], 2000);
      EXPECT_EQ(record["mem_available"], 900);
      EXPECT_EQ(record["swap_total"], 0) << "a missing line counts as 0";
      // Only the process with a readable status file is listed; the two that were logged as
      // unavailable are left out and not entered as zeros.
      EXPECT_EQ(record["processes"], json({{"qt-quillwren-app", {{"vm_hwm", 7000}, {"vm_rss", 6000}}}}));
    }
    if (record["type"] == "storage") {
      // Two numbers in whole minutes: 12345.67 seconds from proc/uptime give 205, and the clock
      // moved 125 minutes since the manager started.
      EXPECT_EQ(record["uptime"], "205 125");
      EXPECT_EQ(record["mounts"], json({{"/", {{"available_MB", 600}, {"used_MB", 400}}},
                                        {"/data", {{"available_MB", 2000}, {"used_MB", 1000}}}}));
    }
  }
  EXPECT_EQ(commands->count("df -m"), 1u);
  loop([&] {
    // Firing the period timer must start a full collection again, which shows as a second df call.
    EXPECT_EQ(timers->fire(LogManager::kStatisticsPeriodMs), true);
    manager->waitForStatistics();
  });
  EXPECT_EQ(commands->count("df -m"), 2u);
  connect(false);
  // The disconnect cancels the flush timer as well as the statistics timer, so nothing runs for an
  // absent phone.
  loop([&] { EXPECT_TRUE(timers->pending().empty()); });
}

TEST_F(LogManagerTest, FiveThermalZonesGiveATemperatureRecord) {
  for (int zone = 0; zone < 5; ++zone) {
    const std::string path = "sys/class/thermal/thermal_zone" + std::to_string(zone);
    std::filesystem::create_directories(dir.file(path));
    dir.write(path + "/type", "zone" + std::to_string(zone) + "\n");
    // The readings are in thousandths of a degree and the record holds text rounded to two
    // decimals: zone 2 reads 40000 + 2 * 1234 = 42468, which becomes "42.47", and zone 4 reads
    // 44936, which becomes "44.94".
    dir.write(path + "/temp", std::to_string(40000 + zone * 1234) + "\n");
  }
  make(true);
  connect();
  ASSERT_TRUE(fireFlush());
  auto sent = batches();
  ASSERT_EQ(sent.size(), 1u);
  const json* temperature = nullptr;
  for (const auto& record : sent[0].logs)
    if (record["type"] == "temperature") temperature = &record;
  ASSERT_NE(temperature, nullptr);
  EXPECT_EQ((*temperature)["temperatures"], json({{"zone0", "40.00"}, {"zone1", "41.23"}, {"zone2", "42.47"},
                                                  {"zone3", "43.70"}, {"zone4", "44.94"}}));
}

TEST_F(LogManagerTest, NoStatisticsWhenTheFlagIsOff) {
  make(false);
  connect();
  EXPECT_TRUE(commands->commands().size() <= 2u);  // the boot loader values only
  EXPECT_EQ(commands->count("df -m"), 0u);
}

// --- media records -------------------------------------------------------------------------

TEST_F(LogManagerTest, MediaServiceRecords) {
  make();
  connect();
  loop([&] {
    manager->LogActiveMediaServiceStart("com.other.player", "s1", true);
    manager->LogMediaEndSong("com.other.player", "s1", 61000);
    manager->LogActiveMediaServiceEnd("com.other.player", "s1", false);
  });
  ASSERT_TRUE(fireFlush());
  auto logs = batches().at(0).logs;
  ASSERT_EQ(logs.size(), 3u);
  // The fields common to all three records are checked and then erased, so that the rest can be
  // compared as a whole and an unexpected extra field fails the test.
  for (auto& record : logs) {
    EXPECT_EQ(record["type"], "media_service");
    EXPECT_EQ(record["timestamp"], kNow);
    record.erase("timestamp");
    record.erase("os_version");
    record.erase("app_version");
    record.erase("type");
  }
  EXPECT_EQ(logs[0], json({{"event", "active_media_service"}, {"app", "com.other.player"}, {"session_id", "s1"},
                           {"initial", true}, {"state", "start"}}));
  EXPECT_EQ(logs[1], json({{"event", "media_endsong"}, {"app", "com.other.player"}, {"session_id", "s1"},
                           {"time_played_ms", 61000}}));
  // JSON equality compares numbers by value whether signed or not, so the comparison above would
  // not notice a change of the stored number type.
  EXPECT_TRUE(logs[1]["time_played_ms"].is_number_unsigned());
  EXPECT_EQ(logs[2]["state"], "end");
}

// --- identity ------------------------------------------------------------------------------

TEST_F(LogManagerTest, IdentityFromTheSerialFileTheKernelAndTheBootLoader) {
  dir.write("serial", "SN-0042\n");
  std::filesystem::create_directories(dir.file("sys/class/touchscreen/device"));
  // The touch firmware version is what follows the last colon, here "0x1a". A text without a colon
  // is used whole, which a later test covers.
  dir.write("sys/class/touchscreen/device/tp_version", "ft5x06:fw:0x1a\n");
  make(false, dir.file("serial"));
  const DeviceIdentity& id = manager->identity();
  EXPECT_EQ(id.serial, "SN-0042");
  EXPECT_EQ(id.osVersion, "3.1.4");
  EXPECT_EQ(id.touchFirmwareVersion, "0x1a");
  EXPECT_EQ(id.ubootVersion, "2019.01-q7");
  EXPECT_EQ(id.boardRevision, "B3");
  EXPECT_EQ(id.displayStack, "dsi-720");
  auto published = versions();
  // Creating the manager publishes the versions once by itself, without a request from the user
  // interface.
  ASSERT_EQ(published.size(), 1u);
  const events::VersionStatus& v = *published[0];
  EXPECT_EQ(v.source, ComponentId::LOG);
  // Collecting the fields into one vector lets a single check cover them all in order and shows
  // the whole list when one differs.
  EXPECT_THAT((std::vector<std::string>{v.serialNumber, v.osVersion, v.appVersion, v.touchFirmwareVersion,
                                        v.ubootVersion, v.modelName, v.fccId, v.icId, v.boardRevision, v.displayStack}),
              ElementsAre("SN-0042", "3.1.4", "0.48.2", "0x1a", "2019.01-q7", "RT4M2215", "2QZ7K", "31875", "B3",
                          "dsi-720"));
  // The boot loader's values are read once per process.
  make(false, dir.file("serial"));
  EXPECT_EQ(commands->count("uenv get board_revision"), 1u);
  EXPECT_EQ(manager->identity().boardRevision, "B3");
}

TEST_F(LogManagerTest, SerialFallsBackToEfuseThenStoredThenAGeneratedOneThatIsKept) {
  std::filesystem::create_directories(dir.file("sys/class/efuse"));
  dir.write("sys/class/efuse/usid", "EF-77\n");
  // The serial file named here does not exist, so the value from the efuse node is used.
  make(false, dir.file("no-such-serial"));
  EXPECT_EQ(manager->identity().serial, "EF-77");
  // An empty node counts as no serial, which moves the search on to the stored value and, as none
  // is stored yet, to a generated one.
  dir.write("sys/class/efuse/usid", "");
  make(false);
  const std::string generated = manager->identity().serial;
  EXPECT_THAT(generated, ::testing::MatchesRegex("fake[0-9a-f]{6}"));
  // The generated serial is written to the settings, which outlive the manager. Without that the
  // device would appear under a new identity after each restart.
  EXPECT_EQ(settings->getString("fallback_serial"), generated);
  make(false);
  EXPECT_EQ(manager->identity().serial, generated) << "the next start reuses it";
}

TEST_F(LogManagerTest, OsVersionFallbackAndTouchTextWithoutColon) {
  // The paths are handed over when a manager is built, so the change has to come before make().
  paths.osVersionFile = dir.file("missing-version");
  std::filesystem::create_directories(dir.file("sys/class/touchscreen/device"));
  dir.write("sys/class/touchscreen/device/tp_version", "V2.7\n");
  make();
  EXPECT_EQ(manager->identity().osVersion, "0.0.0");
  EXPECT_EQ(manager->identity().touchFirmwareVersion, "V2.7");
  // A stored fallback takes precedence over the built-in "0.0.0", but only a manager created
  // afterwards picks it up, hence the second make().
  settings->setString("fallback_version", "2.9.0", true, std::chrono::system_clock::now());
  make();
  EXPECT_EQ(manager->identity().osVersion, "2.9.0");
}

// --- hostile input -------------------------------------------------------------------------

TEST_F(LogManagerTest, RecordsThatAreNotObjectsAreDroppedAndAnswersForOthersIgnored) {
  make();
  connect();
  LogCapture log;
  add(json::array({1, 2}));
  add("text");
  EXPECT_EQ(log.count("Pitstop log that is not an object dropped"), 2u);
  // The byte 0xff cannot occur in UTF-8, and the JSON library's dump() throws on it by default.
  // Storing the record needs its text for both the file and its digest, so this takes the
  // strictest path through the manager. The record also has no timestamp and is accepted all the
  // same.
  add({{"type", "x"}, {"name", std::string("bad \xff utf-8")}}, true);  // a device name, say
  ASSERT_TRUE(fireFlush());
  auto sent = batches();
  ASSERT_EQ(sent.size(), 1u);
  // The three bytes are U+FFFD, the replacement character, in UTF-8: the bad byte is replaced and
  // the rest of the name is kept.
  EXPECT_EQ(sent[0].logs[0]["name"], "bad \xef\xbf\xbd utf-8");
  // An answer addressed to another component, and one with an unknown id.
  loop([&] {
    // The id is that of the open batch and only the addressee differs, so this fails if the
    // manager matches answers by id alone.
    deliver(EventOf<EventId::REMOTE_CONTROL_CALL_RESULT>(ComponentId::REMOTE_CONTROL_MANAGER,
                                                                   CallResult(std::string("{}")), sent[0].id, ComponentId::OTA));
  });
  answer(77);
  // Neither answer may release the record: it stays in flight until the matching one arrives
  // below.
  EXPECT_EQ(manager->inFlightCount(), 1u);
  answer(sent[0].id);
  EXPECT_EQ(manager->inFlightCount(), 0u);
}

}  // namespace

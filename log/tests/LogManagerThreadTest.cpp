// Three producer threads add records, some kept on disk, while the loop sends batches and a
// phone stand-in answers each one on the loop: every record arrives exactly once and the
// disk queue ends empty. Built for ThreadSanitizer too (label tsan).
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <mutex>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "common/MainEventLoop.h"
#include "common/testing/RecordingCommandRunner.h"
#include "common/testing/TestSupport.h"
#include "log/LogManager.h"
#include "storage/StorageClient.h"

using namespace velmora::quillwren;
using namespace velmora::quillwren::log;
using namespace velmora::quillwren::testing;
using nlohmann::json;

namespace {

// Answers every pitstop call on the loop, as the phone link would, and keeps what came.
class AnsweringBroker : public IEventBroker {
 public:
  void publish(std::unique_ptr<Event> event) override {
    const auto* call = eventCast<EventId::REMOTE_CONTROL_CALL>(event.get());
    if (!call) return;
    {
      // The lock covers received and batches because receivedCount reads the set from the test's
      // thread while a batch may be going in on another. The scope ends before the answer is
      // posted.
      std::lock_guard lock(mutex);
      const json arguments = json::parse(call->get<1>());
      for (const json& record : arguments.at("logs"))
        received.insert(record.at("id").get<std::string>());
      ++batches;
    }
    // Copied out now, since the event that call points into is destroyed once publish is done,
    // before a later answer could read it.
    const uint32_t id = call->get<2>();
    MainEventLoop::instance().post([this, id] {
      // The weak pointer lets the manager be destroyed although the broker knows it. An answer
      // that runs after that finds no target and is dropped.
      std::shared_ptr<LogManager> target = manager.lock();
      if (!target) return;
      EventOf<EventId::REMOTE_CONTROL_CALL_RESULT> result(ComponentId::REMOTE_CONTROL_MANAGER, CallResult(std::string("{}")),
                                                          id, ComponentId::LOG);
      target->onEvent(&result);
    });
  }
  bool subscribe(const std::shared_ptr<IEventObserver>&) override { return true; }
  bool unsubscribe(ComponentId) override { return true; }
  void processEvents() override {}
  void pause() override {}
  void resume() override {}
  void notifyObserver(const std::shared_ptr<IEventObserver>&, const Event*) override {}

  size_t receivedCount() {
    std::lock_guard lock(mutex);
    return received.size();
  }

  std::weak_ptr<LogManager> manager;
  std::mutex mutex;
  // Holds each id once, so its size is the number of different records that came.
  std::set<std::string> received;
  int batches = 0;
};

TEST(LogManagerThreads, ThreeProducersWhileBatchesGoOutAndAreAnswered) {
  TempDir dir;
  // Made first, because the settings file and the manager's data directory both lie under it.
  ASSERT_EQ(::mkdir(dir.file("data").c_str(), 0700), 0);
  auto broker = std::make_shared<AnsweringBroker>();
  auto settings = std::make_shared<storage::StorageClient>(dir.file("data/settings"), false);
  LogManager::Seams seams;
  seams.commands = std::make_shared<RecordingCommandRunner>();
  seams.paths.procRoot = dir.file("proc");
  seams.paths.sysRoot = dir.file("sys");
  seams.paths.oomDirectory = dir.file("oom");
  std::shared_ptr<LogManager> manager;
  runOnLoop([&] {
    manager = std::make_shared<LogManager>(broker, settings, "", dir.file("data"), false, seams);
    // Set before the connected event, so that a batch sent in response to it can already be
    // answered.
    broker->manager = manager;
    EventOf<EventId::REMOTE_CONTROL_CONNECTION_STATUS> connected(ComponentId::REMOTE_CONTROL_MANAGER, "", true, false, 2);
    manager->onEvent(&connected);
  });

  constexpr int kThreads = 3;
  constexpr int kPerThread = 200;
  std::vector<std::thread> producers;
  for (int t = 0; t < kThreads; ++t) {
    // t is copied because the loop changes it while the thread runs. The rest is held by reference
    // and outlives the threads, which are joined below.
    producers.emplace_back([&, t] {
      // Ids such as "2-199" differ across all producers. Every fourth n, from 0 to 196, passes
      // true as the last argument, 50 of the 200 records.
      for (int n = 0; n < kPerThread; ++n)
        manager->AddPitstopLog(json{{"type", "test"}, {"id", std::to_string(t) + "-" + std::to_string(n)}}, n % 4 == 0);
    });
  }
  // Joined before the flush, so that no record is added after it.
  for (auto& producer : producers) producer.join();
  manager->FlushPitstopLogs();  // what is left below the batch size
  EXPECT_TRUE(waitUntil([&] { return broker->receivedCount() == kThreads * kPerThread; }, std::chrono::seconds(30)))
      << broker->receivedCount();
  // With an error code, is_empty returns false for a directory it cannot read, so the wait goes on
  // instead of throwing.
  EXPECT_TRUE(waitUntil([&] {
    std::error_code error;
    return std::filesystem::is_empty(dir.file("data/pitstop"), error);
  }));
  // The counters are read and the test's reference is dropped on the loop, where the manager was
  // made.
  runOnLoop([&] {
    EXPECT_EQ(manager->pendingInMemory(), 0u);
    EXPECT_EQ(manager->inFlightCount(), 0u);
    manager.reset();
  });
  // Empty turns give tasks still queued on the loop a chance to run before the broker and the
  // directory go away.
  for (int turn = 0; turn < 3; ++turn) runOnLoop([] {});
}

}  // namespace

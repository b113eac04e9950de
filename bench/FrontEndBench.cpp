// One message from the user interface, of 1 KB, 100 KB and 1 MB, through the daemon's front
// end: a page on a loopback WebSocket sends it, followed by a small settings read, and the
// time runs until every answer is back. Kinds: a settings put of a long string (stored and
// answered), a phone call with long arguments (answered by a phone stand-in with the same
// arguments), an action nobody knows, and malformed JSON.
//
// The manager, the WebSocket server, the broker and the settings request handler are the
// daemon's own; the other components that read every action (remote control, iAP2, voice,
// Bluetooth, log, OTA, remote configuration) are stand-ins that decode it the way they do,
// with FrontEndEvent::parseEvent. Lines go to a log file at the daemon's default level.
//
// Reported per message: the round trip (the benchmark's time), the loop thread's CPU time
// (loop_cpu_ms), and the anchor measured in the same iterations: one nlohmann::json::parse of
// the same bytes (parse_ms), with the ratio loop_cpu_ms / parse_ms (loop_per_parse). The round
// trip also holds the loop's waits, which its CPU time does not: a settings put waits for its
// file to reach the disk.

#include <benchmark/benchmark.h>
#include <pthread.h>
#include <time.h>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench/BenchSupport.h"
#include "common/Events.h"
#include "event-broker/MainThreadNotifyEventBroker.h"
#include "event-broker/PerfDecorator.h"
#include "frontend-socket/WebSocketPPBridgeImpl.h"
#include "frontend-socket/testing/WsTestClient.h"
#include "frontend/FrontEndEvent.h"
#include "frontend/FrontEndManager.h"
#include "storage/Settings.h"
#include "storage/StorageManager.h"

using namespace velmora::quillwren;
using Clock = std::chrono::steady_clock;
using nlohmann::json;

namespace {

constexpr int kDaemonDefaultLogLevel = 5;
constexpr const char* kPing = R"({"type":"settings","action":"get","key":"bench_ping","value_type":"string"})";
constexpr const char* kPingAnswer = R"("key":"bench_ping")";

enum Kind { kSettingsPut, kCall, kUnknownAction, kMalformed, kPingAlone };

// Components that read every action and act on none of these: they decode it and stop.
class ActionReader : public IEventObserver {
 public:
  explicit ActionReader(ComponentId id) : IEventObserver(id) {}
  void onEvent(const Event* event) override {
    if (const auto* action = eventCast<EventId::FRONTEND_ACTION>(event))
      benchmark::DoNotOptimize(FrontEndEvent::parseEvent(action->get<0>()));
  }
};

// The remote control manager reads actions too; the phone behind it answers every call with its
// arguments, a turn of the loop later.
class PhoneStandIn : public ActionReader {
 public:
  explicit PhoneStandIn(std::shared_ptr<IEventBroker> broker)
      : ActionReader(ComponentId::REMOTE_CONTROL_MANAGER), m_broker(std::move(broker)) {}
  void onEvent(const Event* event) override {
    ActionReader::onEvent(event);
    const auto* call = eventCast<EventId::REMOTE_CONTROL_CALL>(event);
    if (!call) return;
    MainEventLoop::instance().post(
        [broker = m_broker, args = call->get<1>(), id = call->get<2>(), requester = call->source] {
          broker->publishEvent(EventOf<EventId::REMOTE_CONTROL_CALL_RESULT>(ComponentId::REMOTE_CONTROL_MANAGER,
                                                                            CallResult(args), id, requester));
        });
  }

 private:
  std::shared_ptr<IEventBroker> m_broker;
};

// The components in the daemon's registration order, the server on a free loopback port, and a
// page connected to it.
struct FrontEnd {
  FrontEnd() {
    bench::startQuietLoop(true);
    setLogFilePath(bench::scratchDirectory() + "/daemon.log");
    rotateLogFile();
    setLogThreshold(kDaemonDefaultLogLevel);
    bench::runOnLoopAndWait([this] {
      pthread_getcpuclockid(pthread_self(), &loopClock);
      broker = std::make_shared<PerfDecorator<MainThreadNotifyEventBroker>>(true);
      auto settings = std::make_shared<storage::Settings>(bench::scratchDirectory());
      manager = std::make_shared<FrontEndManager>(broker, "", [this](auto onMessage, auto onOpen) {
        auto bridge = std::make_unique<WebSocketPPBridgeImpl>(std::move(onMessage), std::move(onOpen), 0);
        port = bridge->port();
        return bridge;
      });
      std::vector<std::shared_ptr<IEventObserver>> order = {
          std::make_shared<PhoneStandIn>(broker),
          manager,
          std::make_shared<ActionReader>(ComponentId::IAP2),
          std::make_shared<ActionReader>(ComponentId::VSDK),
          std::make_shared<ActionReader>(ComponentId::BT_MANAGEMENT),
          std::make_shared<ActionReader>(ComponentId::LOG),
          std::make_shared<storage::StorageManager>(broker, settings),
          std::make_shared<ActionReader>(ComponentId::OTA),
          std::make_shared<ActionReader>(ComponentId::RCS),
      };
      for (auto& observer : order) broker->subscribe(observer);
      observers = std::move(order);
      broker->resume();
    });
    if (page.connect("127.0.0.1", port) != 101) throw std::runtime_error("the page could not connect");
    page.receiveTextsUntilQuiet();  // the replay of an empty cache and nothing else
  }

  double loopCpuSeconds() const {
    timespec now{};
    clock_gettime(loopClock, &now);
    return double(now.tv_sec) + double(now.tv_nsec) * 1e-9;
  }

  // Reads until a text containing each of the marks has arrived.
  bool awaitAnswers(std::vector<std::string> marks) {
    while (!marks.empty()) {
      auto text = page.receiveText();
      if (!text) return false;
      std::erase_if(marks, [&](const std::string& mark) { return text->find(mark) != std::string::npos; });
    }
    return true;
  }

  clockid_t loopClock{};
  uint16_t port = 0;
  std::shared_ptr<IEventBroker> broker;
  std::shared_ptr<FrontEndManager> manager;
  std::vector<std::shared_ptr<IEventObserver>> observers;
  testing::WsTestClient page;
};

// Made once and kept to the end of the process: the server closes only on the loop thread.
FrontEnd& frontEnd() {
  static FrontEnd* instance = new FrontEnd;
  return *instance;
}

// A message of exactly `size` bytes: the kind's envelope around a long string.
std::string messageOf(Kind kind, size_t size) {
  auto fill = [size](const std::string& head, const std::string& tail) {
    return head + std::string(size - head.size() - tail.size(), 'x') + tail;
  };
  switch (kind) {
    case kSettingsPut:
      return fill(R"({"type":"settings","action":"put","key":"bench_big","value_type":"string","value":")", R"("})");
    case kCall:
      return fill(R"({"msgId":7,"method":"com.velmora.echo","args":{"text":")", R"("}})");
    case kUnknownAction:
      return fill(R"({"type":"nonsense","action":"nothing","attributes":{"text":")", R"("}})");
    case kMalformed:
      return fill(R"({"type":"settings","action":"put","key":"bench_big","value":")", "");
    case kPingAlone:
      break;
  }
  return std::string();
}

// The answers besides the ping's that the message's cost includes.
std::vector<std::string> answersTo(Kind kind) {
  switch (kind) {
    case kSettingsPut:
      return {kPingAnswer, R"("key":"bench_big")"};
    case kCall:
      return {kPingAnswer, R"("type":"call_result")"};
    default:
      return {kPingAnswer};
  }
}

double parseSeconds(const std::string& text) {
  auto start = Clock::now();
  try {
    benchmark::DoNotOptimize(json::parse(text));
  } catch (const json::parse_error&) {
  }
  return std::chrono::duration<double>(Clock::now() - start).count();
}

void BM_UiMessage(benchmark::State& state, Kind kind) {
  const std::string text = messageOf(kind, size_t(state.range(0)));
  FrontEnd& frontEnd = ::frontEnd();
  double loopCpu = 0, parse = 0;
  for (auto _ : state) {
    const double cpuBefore = frontEnd.loopCpuSeconds();
    const auto start = Clock::now();
    if (kind != kPingAlone) frontEnd.page.sendText(text);
    frontEnd.page.sendText(kPing);
    if (!frontEnd.awaitAnswers(answersTo(kind))) {
      state.SkipWithError("an answer did not come");
      return;
    }
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    loopCpu += frontEnd.loopCpuSeconds() - cpuBefore;
    parse += parseSeconds(text);
  }
  const double n = double(state.iterations());
  state.counters["loop_cpu_ms"] = loopCpu / n * 1e3;
  state.counters["parse_ms"] = parse / n * 1e3;
  state.counters["loop_per_parse"] = loopCpu / parse;
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
}

void sizes(benchmark::internal::Benchmark* bench) {
  bench->ArgName("bytes")->Arg(1000)->Arg(100000)->Arg(1000000)->UseManualTime()->Unit(benchmark::kMillisecond);
}

}  // namespace

BENCHMARK_CAPTURE(BM_UiMessage, settings_put, kSettingsPut)->Apply(sizes);
BENCHMARK_CAPTURE(BM_UiMessage, call, kCall)->Apply(sizes);
BENCHMARK_CAPTURE(BM_UiMessage, unknown_action, kUnknownAction)->Apply(sizes);
BENCHMARK_CAPTURE(BM_UiMessage, malformed, kMalformed)->Apply(sizes);
// The floor: the settings read alone.
BENCHMARK_CAPTURE(BM_UiMessage, ping_alone, kPingAlone)->Arg(0)->UseManualTime()->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();

/*
 * Drives the reconnecting transport over scripted inner transports on the main loop and checks its
 * delays, its rebuilds and what it passes outward. A script decides how each inner transport
 * behaves; that transport reports through the delegate it was built with, and whatever the
 * decorator lets through lands in a recording delegate. Delays and timer lengths are read back
 * from captured log lines, so the expectations hang on the wording of those lines. Creation,
 * destruction and hand-made reports run on the loop thread, while the test thread waits on the
 * log, the recorded events or atomic counters.
 */
#include "interapp/AutoReconnectTransport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <mutex>
#include <thread>

#include "common/Cancellable.h"
#include "common/MainEventLoop.h"
#include "common/testing/TestSupport.h"
#include "interapp/testing/RecordingTransportDelegate.h"

using namespace velmora::quillwren;
using namespace velmora::quillwren::testing;
using namespace std::chrono_literals;

namespace {

enum class Behaviour { REFUSE, CONNECT, SILENT };

class FakeTransportFactory;

// An inner transport that, a loop turn after it is built, refuses (error, then the
// disconnect pair), connects, or stays silent.
class FakeTransport : public ITransportClient, public Cancellable {
 public:
  FakeTransport(ITransportDelegate* delegate, const TransportTimeouts& timeouts, Behaviour behaviour,
                std::atomic<int>& sends)
      : ITransportClient(delegate), m_timeouts(timeouts), m_sends(sends) {
    // The report waits for a later loop turn because the constructor still runs inside create(),
    // before the caller holds the transport. The transport may be destroyed before that turn
    // comes, so the closure carries its own Cancellable and returns before touching m_delegate
    // through a dead this.
    MainEventLoop::instance().post([alive = Cancellable(*this), this, behaviour] {
      if (alive.isCancelled()) return;
      if (behaviour == Behaviour::CONNECT) m_delegate->onConnected();
      if (behaviour == Behaviour::REFUSE) {
        m_delegate->onSocketErrorOccured(std::make_error_code(std::errc::host_unreachable), ITransportDelegate::kDefault);
        loseLink();
      }
    });
  }
  void sendBinaryData(const std::vector<uint8_t>&, uint32_t) override { ++m_sends; }
  TransportTimeouts getTimeouts() const override { return m_timeouts; }
  void loseLink() {
    m_delegate->onServiceDisconnected();
    m_delegate->onSocketDisconnected();
  }
  ITransportDelegate* delegate() const { return m_delegate; }

 private:
  TransportTimeouts m_timeouts;
  // Refers to the factory's counter, so the number of sends goes on across rebuilt transports. The
  // factory has to outlive the transports it made.
  std::atomic<int>& m_sends;
};

class FakeTransportFactory : public ITransportFactory {
 public:
  FakeTransportFactory(TransportTimeouts timeouts, std::deque<Behaviour> script, Behaviour afterwards)
      : m_timeouts(timeouts), m_script(std::move(script)), m_afterwards(afterwards) {}

  std::unique_ptr<ITransportClient> create(ITransportDelegate* delegate) override {
    // The script is used up first and m_afterwards answers from then on. With the script REFUSE,
    // REFUSE, CONNECT and REFUSE afterwards, the fourth transport and its successors refuse.
    Behaviour behaviour = m_afterwards;
    {
      std::lock_guard lock(m_mutex);
      if (!m_script.empty()) {
        behaviour = m_script.front();
        m_script.pop_front();
      }
    }
    auto transport = std::make_unique<FakeTransport>(delegate, m_timeouts, behaviour, sends);
    // Not an owner: the pointer dangles once the decorator drops this transport, so use it while
    // the inner transport is known to be alive.
    current = transport.get();
    ++created;
    return transport;
  }

  std::atomic<int> created{0};
  std::atomic<int> sends{0};
  FakeTransport* current = nullptr;  // loop thread only

 private:
  TransportTimeouts m_timeouts;
  std::mutex m_mutex;
  std::deque<Behaviour> m_script;
  Behaviour m_afterwards;
};

// Log texts whose following number numbersAfter collects. If the transport words these lines
// differently, the lists come back without the expected values.
const char* kResetIn = "reset of inner transport in";
const char* kArming = "Arming inactivity timer to";

// Owns one decorated transport with everything it reports to. The destructor resets the transport
// on the loop thread while log, delegate and factory still exist. Tests call destroy() early to
// stop new events before they read the lists; the second reset then finds a null pointer and does
// nothing.
struct Reconnecting {
  Reconnecting(TransportTimeouts timeouts, std::deque<Behaviour> script, Behaviour afterwards)
      : factory(std::make_shared<FakeTransportFactory>(timeouts, std::move(script), afterwards)) {
    // The decorating factory is a temporary that is gone after this statement, so the transport
    // must keep working without it.
    runOnLoop([&] { transport = AutoReconnectTransportFactory(factory).create(&delegate); });
  }
  ~Reconnecting() { destroy(); }
  void destroy() {
    runOnLoop([&] { transport.reset(); });
  }

  LogCapture log;
  RecordingTransportDelegate delegate;
  std::shared_ptr<FakeTransportFactory> factory;
  std::unique_ptr<ITransportClient> transport;
};

// A recorded error is the error value followed by the number of the action; kDefault is recorded
// as 0.
const std::string kRefusedByDecorator = "error " + std::to_string(ECONNREFUSED) + " 0";

}  // namespace

TEST(AutoReconnectTransport, DelaysDoubleBetweenFloorAndCeiling) {
  struct Case {
    TransportTimeouts record;
    std::vector<int> reconnectDelays;
    std::vector<int> inactivityTimeouts;
  };
  // The first four numbers of a record are the first reconnect delay, its ceiling, the first
  // inactivity timeout and its ceiling. In the first row 700 doubles to 1400, and the next
  // doubling, 2800, is cut to 2200, where it stays.
  const Case cases[] = {
      {{700, 2200, 3000, 7000, 8000, 2}, {700, 1400, 2200, 2200}, {3000, 6000, 7000, 7000}},      // RFCOMM
      {{500, 2200, 1000, 4000, 5000, -1}, {500, 1000, 2000, 2200}, {1000, 2000, 4000, 4000}},     // TCP
      {{500, 2200, 6000, 12100, 13000, -1}, {500, 1000, 2000, 2200}, {6000, 12000, 12100, 12100}},  // iPhone
      {{0, 0, 0, 0, 0, -1}, {0, 0, 0}, {0, 0, 0}},                                                // iPhone wrapper
  };
  for (const Case& c : cases) {
    int32_t delay = c.record.reconnectDelayMs;
    for (int expected : c.reconnectDelays) {
      EXPECT_EQ(delay, expected);
      delay = AutoReconnectTransport::nextDelay(delay, c.record.reconnectDelayMs, c.record.maxReconnectDelayMs);
    }
    int32_t timeout = c.record.inactivityTimeoutMs;
    for (int expected : c.inactivityTimeouts) {
      EXPECT_EQ(timeout, expected);
      timeout = AutoReconnectTransport::nextDelay(timeout, c.record.inactivityTimeoutMs, c.record.maxInactivityTimeoutMs);
    }
  }
  EXPECT_EQ(AutoReconnectTransport::nextDelay(100, 700, 2200), 700) << "twice the value below the floor";
  // Doubled, -1 is -2, which read as unsigned lies far above the ceiling. A signed comparison
  // would have given the floor of 700.
  EXPECT_EQ(AutoReconnectTransport::nextDelay(-1, 700, 2200), 2200) << "compared unsigned";
}

TEST(AutoReconnectTransport, RefusingPhoneIsRetriedWithGrowingDelaysAndRefusalReports) {
  // The RFCOMM record scaled down by 10: rebuilds after 70, 140, 220, 220 ms.
  Reconnecting link({70, 220, 300, 700, 800, 2}, {}, Behaviour::REFUSE);
  ASSERT_TRUE(waitUntil([&] { return link.log.numbersAfter(kResetIn).size() >= 6; }, 10s));
  link.destroy();
  auto delays = link.log.numbersAfter(kResetIn);
  EXPECT_EQ(std::vector<int>(delays.begin(), delays.begin() + 6), (std::vector<int>{70, 140, 220, 220, 220, 220}));
  auto timeouts = link.log.numbersAfter(kArming);
  EXPECT_EQ(std::vector<int>(timeouts.begin(), timeouts.begin() + 4), (std::vector<int>{300, 600, 700, 700}));
  // After every second failure the decorator adds its own connection-refused report.
  std::vector<std::string> afterSixth;
  int failures = 0;
  for (const std::string& event : link.delegate.events()) {
    // The cut is at the seventh socket-disconnected and not at the sixth, because the decorator's
    // refusal report for the sixth failure follows that event and belongs to the expected list.
    if (event == "socket-disconnected" && ++failures > 6) break;
    afterSixth.push_back(event);
  }
  const std::string inner = "error " + std::to_string(EHOSTUNREACH) + " 0";
  std::vector<std::string> expected;
  for (int failure = 1; failure <= 6; ++failure) {
    expected.insert(expected.end(), {inner, "service-disconnected", "socket-disconnected"});
    if (failure % 2 == 0) expected.push_back(kRefusedByDecorator);
  }
  EXPECT_EQ(afterSixth, expected);
}

TEST(AutoReconnectTransport, ConnectionResetsDelaysAndAttempts) {
  Reconnecting link({20, 200, 500, 1000, 0, 3}, {Behaviour::REFUSE, Behaviour::REFUSE, Behaviour::CONNECT},
                    Behaviour::REFUSE);
  ASSERT_TRUE(link.delegate.waitFor("connected"));
  EXPECT_EQ(link.log.numbersAfter(kResetIn), (std::vector<int>{20, 40}));
  // Three transports were built, so three timers were armed: 500, then 1000, then 2000 cut to the
  // ceiling of 1000.
  EXPECT_EQ(link.log.numbersAfter(kArming), (std::vector<int>{500, 1000, 1000}));
  runOnLoop([&] { link.factory->current->loseLink(); });
  ASSERT_TRUE(waitUntil([&] { return link.log.numbersAfter(kResetIn).size() >= 4; }));
  link.destroy();
  auto delays = link.log.numbersAfter(kResetIn);
  EXPECT_EQ(delays[2], 20) << "back to the first delay";
  EXPECT_EQ(delays[3], 40);
  EXPECT_EQ(link.log.numbersAfter(kArming)[3], 500) << "back to the first timeout";
  // Two failures before the connection do not count after it: the refusal report comes
  // only after three failures in a row since the connection.
  auto events = link.delegate.events();
  auto connected = std::find(events.begin(), events.end(), "connected");
  size_t failuresSince = static_cast<size_t>(std::count(connected, events.end(), "socket-disconnected"));
  // How many failures fit in before the destruction varies from run to run, so the expected count
  // is worked out: two failures give no report, three to five give one.
  EXPECT_EQ(link.delegate.count(kRefusedByDecorator), failuresSince / 3);
  EXPECT_EQ(std::count(events.begin(), connected, kRefusedByDecorator), 0);
}

TEST(AutoReconnectTransport, SilentInnerTransportIsResetByTheInactivityTimer) {
  Reconnecting link({40, 400, 60, 120, 0, -1}, {Behaviour::SILENT}, Behaviour::REFUSE);
  ASSERT_TRUE(link.log.waitFor("AutoReconnectTransport inactivity timer resetting transport"));
  // The three are the silent transport, the one built at once after the inactivity timer, and the
  // one built after the 80 ms delay.
  ASSERT_TRUE(waitUntil([&] { return link.factory->created.load() >= 3; }));
  link.destroy();
  auto events = link.delegate.events();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events[0], "socket-disconnected") << "reported although it never connected";
  auto delays = link.log.numbersAfter(kResetIn);
  ASSERT_GE(delays.size(), 2u);
  EXPECT_EQ(delays[0], 0) << "rebuilt at once";
  EXPECT_EQ(delays[1], 80) << "the reconnect delay doubled all the same";
}

TEST(AutoReconnectTransport, ServiceDisconnectedIsImmediateSocketDisconnectedComesLater) {
  Reconnecting link({5000, 5000, 5000, 5000, 0, -1}, {Behaviour::CONNECT}, Behaviour::SILENT);
  ASSERT_TRUE(link.delegate.waitFor("connected"));
  std::vector<std::string> seenInsideTheReport;
  runOnLoop([&] {
    link.factory->current->loseLink();
    // Read in the same loop turn as the loss, before any posted work or timer can run. That shows
    // the service report went straight through while the socket report was put off.
    seenInsideTheReport = link.delegate.events();
  });
  EXPECT_EQ(seenInsideTheReport, (std::vector<std::string>{"connected", "service-disconnected"}));
  EXPECT_TRUE(link.delegate.waitFor("socket-disconnected"));
}

TEST(AutoReconnectTransport, WhileWaitingSendsAreDroppedAndTimeoutsAreEmpty) {
  const TransportTimeouts record{5000, 5000, 5000, 5000, 1, 4};
  Reconnecting link(record, {Behaviour::CONNECT}, Behaviour::SILENT);
  ASSERT_TRUE(link.delegate.waitFor("connected"));
  runOnLoop([&] {
    EXPECT_EQ(link.transport->getTimeouts(), record);
    link.transport->sendBinaryData({1}, 1);
    link.factory->current->loseLink();
  });
  // After this line the decorator has no inner transport for five seconds, so the next block finds
  // it waiting.
  ASSERT_TRUE(link.log.waitFor("reset of inner transport in 5000 ms"));
  runOnLoop([&] {
    EXPECT_EQ(link.transport->getTimeouts(), (TransportTimeouts{0, 0, 0, 0, 0, -1}));
    link.transport->sendBinaryData({2}, 2);
  });
  EXPECT_EQ(link.factory->sends.load(), 1);
  EXPECT_EQ(link.delegate.events(),
            (std::vector<std::string>{"connected", "service-disconnected", "socket-disconnected"}));
}

TEST(AutoReconnectTransport, InnerReportsArePassedOnUnchanged) {
  Reconnecting link({5000, 5000, 5000, 5000, 0, -1}, {Behaviour::CONNECT}, Behaviour::SILENT);
  ASSERT_TRUE(link.delegate.waitFor("connected"));
  runOnLoop([&] {
    // This is the delegate the decorator gave its inner transport, so calling it stands in for
    // reports from that transport.
    ITransportDelegate* outer = link.factory->current->delegate();
    outer->onBinaryData({0xab, 0xcd});
    outer->onSendError(77, "Message too large");
    outer->onSocketErrorOccured(std::make_error_code(std::errc::connection_reset), ITransportDelegate::kKillSession);
  });
  EXPECT_EQ(link.delegate.events(),
            (std::vector<std::string>{"connected", "data abcd", "send-error 77 Message too large",
                                      "error " + std::to_string(ECONNRESET) + " 1"}));
}

TEST(AutoReconnectTransport, DestroyedWithTimersPendingBuildsNothingMore) {
  struct Case {
    const char* waitFor;  // the pending step at destruction
  };
  for (const Case& c : {Case{"actOnSocketDisconnected delay"}, Case{"reset of inner transport in 200 ms"}}) {
    Reconnecting link({200, 200, 5000, 5000, 0, -1}, {}, Behaviour::REFUSE);
    ASSERT_TRUE(link.log.waitFor(c.waitFor)) << c.waitFor;
    int created = 0;
    // The text is put together before the reset, because the instance number cannot be read from a
    // destroyed transport.
    const std::string destroyed =
        "AutoReconnectTransport " +
        std::to_string(static_cast<AutoReconnectTransport*>(link.transport.get())->instanceNumber()) + " destroyed";
    runOnLoop([&] {
      link.transport.reset();
      // Taken in the same loop turn as the destruction, so no rebuild can slip in between and
      // raise the number compared later.
      created = link.factory->created.load();
    });
    size_t reports = link.delegate.events().size();
    // Longer than the 200 ms rebuild delay, so a timer that outlived the transport would show up
    // as another created transport or another report.
    std::this_thread::sleep_for(scaled(300ms));
    EXPECT_EQ(link.factory->created.load(), created) << c.waitFor;
    EXPECT_EQ(link.delegate.events().size(), reports) << c.waitFor;
    EXPECT_TRUE(link.log.contains(destroyed));
  }
}

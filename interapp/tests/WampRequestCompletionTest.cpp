/*
 * Checks the table that matches WAMP replies to pending requests, and the timing added around it.
 * Adding a request runs its send function; a reply with the same id takes the entry out and runs
 * its response or error function, and destroying the table fails whatever is left. PerfDecorator
 * wraps such a table and logs how long each request was pending, through the scoped timer tested
 * last. The tests note calls in a journal and capture the log, so that order can be checked as
 * well as count.
 */
#include "interapp/WampRequestCompletion.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "common/testing/TestSupport.h"

using namespace velmora::quillwren;
using namespace velmora::quillwren::wamp;
using velmora::quillwren::testing::LogCapture;

namespace {

template <typename Record>
WampMessageVariant reply(uint32_t requestId) {
  auto record = std::make_unique<Record>();
  // Replaces the id the record drew at construction with the one the table should look up.
  record->requestId = requestId;
  return record;
}

// A request that writes what happens to it into a shared journal (and into the log).
IWampRequestCompletion::Request journaled(uint32_t id, std::vector<std::string>& journal) {
  IWampRequestCompletion::Request request;
  request.requestId = id;
  // The journal is captured by reference and the table's destructor still calls the error
  // function, so a test must declare its journal before its table.
  request.request = [&journal, id] { journal.push_back("request " + std::to_string(id)); };
  request.response = [&journal, id](const WampMessageVariant& reply) {
    journal.push_back("response " + std::to_string(id) + " " + messageName(reply->type));
    // Puts the call into the log too, where its position can be compared with the timer's report.
    LOGI("response function %u", id);
  };
  request.error = [&journal, id](const WampMessageVariant& reply) {
    const WampError* error = messageAs<WampError>(reply);
    journal.push_back("error " + std::to_string(id) + " " + (error ? std::to_string(error->requestType) + " " + error->error : "?"));
  };
  return request;
}

TEST(WampRequestCompletion, RepliesRunTheirFunctionOnceAndUnknownIdsHaveNoEffect) {
  std::vector<std::string> journal;
  WampRequestCompletion table;
  table.add(journaled(3, journal));
  table.add(journaled(4, journal));
  EXPECT_EQ(journal, (std::vector<std::string>{"request 3", "request 4"}));

  table.response(reply<WampResult>(3));
  // The first RESULT removed the entry, so this one finds nothing. The journal stays at three
  // lines: two requests and one response.
  table.response(reply<WampResult>(3));  // a second RESULT
  table.response(reply<WampResult>(99));  // never added (a streamed call)
  table.error(reply<WampError>(99));
  table.cancel(98);
  table.remove(97);
  EXPECT_EQ(journal.back(), "response 3 RESULT");
  EXPECT_EQ(journal.size(), 3u);
  EXPECT_EQ(table.pendingCount(), 1u);

  table.cancel(4);  // a failed send: forgotten silently
  EXPECT_EQ(table.pendingCount(), 0u);
  EXPECT_EQ(journal.size(), 3u);
}

TEST(WampRequestCompletion, AnIdAlreadyPendingKeepsItsFirstEntry) {
  std::vector<std::string> first;
  std::vector<std::string> second;
  WampRequestCompletion table;
  table.add(journaled(5, first));
  table.add(journaled(5, second));
  // The second add runs the send function of the entry already there, not its own, so the first
  // journal gets two lines and the second none.
  EXPECT_EQ(first, (std::vector<std::string>{"request 5", "request 5"}));
  EXPECT_TRUE(second.empty());
  table.response(reply<WampSubscribed>(5));
  EXPECT_EQ(first.back(), "response 5 SUBSCRIBED");
}

TEST(WampRequestCompletion, DestructionFailsEveryPendingRequestInAscendingIdAsACall) {
  std::vector<std::string> journal;
  {
    WampRequestCompletion table;
    // Added out of order to show that the failures are sorted by id, and that 0 is an ordinary id.
    // Clearing the journal leaves only what the destructor writes.
    for (uint32_t id : {9u, 2u, 0u, 5u}) table.add(journaled(id, journal));
    journal.clear();
  }
  EXPECT_EQ(journal, (std::vector<std::string>{"error 0 48 WampSession destroyed", "error 2 48 WampSession destroyed",
                                               "error 5 48 WampSession destroyed", "error 9 48 WampSession destroyed"}));
}

TEST(WampRequestCompletion, ThrowingFunctions) {
  LogCapture log;
  WampRequestCompletion table;
  IWampRequestCompletion::Request failingSend;
  failingSend.requestId = 1;
  failingSend.request = [] { throw std::runtime_error("cannot encode"); };
  // The exception passes through add, but the entry was stored before the send function ran and
  // stays pending.
  EXPECT_THROW(table.add(std::move(failingSend)), std::runtime_error);
  EXPECT_EQ(table.pendingCount(), 1u);  // failed at the end of the table

  // A reply whose function throws is answered all the same: it is not failed again later.
  IWampRequestCompletion::Request failingReply;
  failingReply.requestId = 2;
  failingReply.response = [](const WampMessageVariant&) { throw std::runtime_error("bad reply"); };
  table.add(std::move(failingReply));
  EXPECT_THROW(table.response(reply<WampResult>(2)), std::runtime_error);
  // Only id 1 is left: id 2 was taken out before its function threw.
  EXPECT_EQ(table.pendingCount(), 1u);
}

TEST(PerfDecorator, TimerReportsComeBeforeTheReplyFunctionAndOncePerRequest) {
  LogCapture log;
  std::vector<std::string> journal;
  {
    PerfDecorator table(std::make_unique<WampRequestCompletion>());
    table.add(journaled(17, journal));
    table.add(journaled(18, journal));
    table.add(journaled(19, journal));
    table.response(reply<WampResult>(17));
    table.response(reply<WampResult>(50));  // unknown: no report
    table.cancel(18);
    auto lines = log.lines();
    // Starting at lines.size() means "not found", so a missing report cannot pass as the earlier
    // line.
    size_t report = lines.size();
    size_t function = lines.size();
    for (size_t i = 0; i < lines.size(); ++i) {
      if (lines[i].find("Request 17 complete ") != std::string::npos && lines[i].find(" ms") != std::string::npos) report = i;
      if (lines[i].find("response function 17") != std::string::npos) function = i;
    }
    EXPECT_LT(report, function);
    // Cancelling ends the measurement like a reply does, with one report, although neither reply
    // function runs.
    EXPECT_EQ(log.count("Request 18 complete"), 1u);
    EXPECT_EQ(log.count("Request 50 complete"), 0u);
    EXPECT_EQ(log.count("Request 19 complete"), 0u);
  }
  // The end of the table: the timer first, then the failure.
  EXPECT_EQ(log.count("Request 19 complete"), 1u);
  EXPECT_EQ(journal.back(), "error 19 48 WampSession destroyed");
  EXPECT_EQ(log.count("Request 17 complete"), 1u);
}

TEST(PerfDecorator, ARequestWhoseSendThrowsGetsNoTimer) {
  LogCapture log;
  PerfDecorator table(std::make_unique<WampRequestCompletion>());
  IWampRequestCompletion::Request failing;
  failing.requestId = 4;
  failing.request = [] { throw std::runtime_error("cannot encode"); };
  EXPECT_THROW(table.add(std::move(failing)), std::runtime_error);
  // Checked while the table still exists, so the failed send itself must not have produced a
  // report.
  EXPECT_EQ(log.count("Request 4 complete"), 0u);
}

// A clock the test moves by hand.
struct ManualClock {
  using duration = std::chrono::nanoseconds;
  using rep = duration::rep;
  using period = duration::period;
  using time_point = std::chrono::time_point<ManualClock>;
  static constexpr bool is_steady = true;
  // Shared by everything that uses this clock and never reset, so only differences between two
  // readings mean anything.
  static inline time_point current{};
  static time_point now() { return current; }
};

// Elapsed time is cut, not rounded: 1,999,900 ns is reported as 1 ms and 999,999 ns as 0.
TEST(AutoPerf, ReportsTruncatedWholeUnits) {
  struct Case {
    std::chrono::nanoseconds elapsed;
    int64_t milliseconds;
  };
  const Case cases[] = {{std::chrono::nanoseconds(1'999'900), 1}, {std::chrono::nanoseconds(999'999), 0},
                        {std::chrono::milliseconds(123), 123}};
  for (const Case& c : cases) {
    std::string label;
    // Since 0 is a valid result, -1 tells a report that never came from a report of zero.
    int64_t reported = -1;
    {
      performance::auto_perf<std::chrono::milliseconds, ManualClock> timer(
          "Request 17 complete", [&](const std::string& l, int64_t elapsed) {
            label = l;
            reported = elapsed;
          });
      // The clock moves while the timer is alive; the report comes from its destructor at the end
      // of this block.
      ManualClock::current += c.elapsed;
    }
    EXPECT_EQ(label, "Request 17 complete");
    EXPECT_EQ(reported, c.milliseconds);
  }
  LogCapture log;
  { performance::auto_perf<> timer("Request 3 complete"); }
  // With the default arguments the timer measures milliseconds and writes to the log.
  EXPECT_TRUE(log.contains("Request 3 complete 0 ms"));
}

}  // namespace

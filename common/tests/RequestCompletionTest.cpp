/*
 * Tests a table of pending requests keyed by id. Adding a request stores it and runs its request
 * callback at once; an answer or error then runs the matching callback and drops the entry, and
 * the destructor fails what is left with a fixed text. Trace builds requests whose callbacks
 * append to one list, so a test can compare the whole sequence of calls.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "common/RequestCompletion.h"

using namespace velmora::quillwren;

namespace {
constexpr const char* kDestroyed = "RequestCompletion instance destroyed";

// Records every callback of the requests it builds, in call order.
struct Trace {
  std::vector<std::string> calls;

  IRequestCompletion::Request request(uint32_t id, const std::string& tag = "") {
    std::string name = tag.empty() ? std::to_string(id) : tag;
    // The callbacks keep a pointer to this Trace, so it must stay in place and outlive the table,
    // whose destructor may still call them. That is why the tests declare the Trace first.
    return {id, [this, name] { calls.push_back("request " + name); },
            [this, name](const IRequestCompletion::Response& value) {
              // Text is recorded as it is, bytes only by their number: four bytes give "response 6
              // 4 bytes".
              calls.push_back("response " + name + " " +
                              (std::holds_alternative<std::string>(value)
                                   ? std::get<std::string>(value)
                                   : std::to_string(std::get<std::vector<uint8_t>>(value).size()) + " bytes"));
            },
            [this, name](const std::string& text) { calls.push_back("error " + name + " " + text); }};
  }
};
}  // namespace

TEST(RequestCompletion, AnswerRunsOnceThenTheIdIsForgotten) {
  Trace trace;
  RequestCompletion table;
  table.add(trace.request(5));
  table.response(5, std::string("{\"ok\":true}"));
  table.response(5, std::string("again"));
  table.add(trace.request(6));
  table.response(6, std::vector<uint8_t>(4, 0));
  table.add(trace.request(7));
  table.error(7, "wamp.error.no_such_procedure");
  table.error(7, "again");
  EXPECT_EQ(trace.calls, (std::vector<std::string>{"request 5", "response 5 {\"ok\":true}", "request 6",
                                                   "response 6 4 bytes", "request 7",
                                                   "error 7 wamp.error.no_such_procedure"}));
  EXPECT_EQ(table.pendingCount(), 0u);
}

TEST(RequestCompletion, UnknownIdsAndRemovedRequestsAreIgnored) {
  Trace trace;
  RequestCompletion table;
  table.error(3, "never added");
  table.response(3, std::string("never added"));
  table.add(trace.request(4));
  // Removing a request runs none of its callbacks: the expected list holds only "request 4".
  table.remove(4);
  table.remove(99);
  table.response(4, std::string("late"));
  EXPECT_EQ(trace.calls, (std::vector<std::string>{"request 4"}));
  EXPECT_EQ(table.pendingCount(), 0u);
}

TEST(RequestCompletion, DuplicateIdReissuesThePendingRequestAndDropsTheNewOne) {
  Trace trace;
  RequestCompletion table;
  table.add(trace.request(9, "first"));
  table.add(trace.request(9, "second"));
  // The answer reaches the callbacks stored first. Those of the second request never run, not even
  // its request callback.
  table.response(9, std::string("x"));
  EXPECT_EQ(trace.calls, (std::vector<std::string>{"request first", "request first", "response first x"}));
}

TEST(RequestCompletion, DestructionFailsPendingRequestsInAscendingId) {
  Trace trace;
  {
    RequestCompletion table;
    table.add(trace.request(7));
    table.add(trace.request(3));
    // Drops the "request" entries, so the list then shows only what the destructor does. Id 7 was
    // added before 3, so the expected order comes from the ids and not from insertion.
    trace.calls.clear();
  }
  EXPECT_EQ(trace.calls, (std::vector<std::string>{std::string("error 3 ") + kDestroyed,
                                                   std::string("error 7 ") + kDestroyed}));
}

TEST(RequestCompletion, DestructionSkipsRequestsRemovedOrAddedByAnEarlierCallback) {
  Trace trace;
  {
    RequestCompletion table;
    RequestCompletion* self = &table;
    auto first = trace.request(1);
    first.error = [&, self](const std::string& text) {
      trace.calls.push_back("error 1 " + text);
      self->remove(2);
      // Changes the table while its destructor is walking through it. The new request is still
      // issued, but it gets no error, and the removed request 2 gets none either.
      self->add(trace.request(0, "added"));
    };
    table.add(first);
    table.add(trace.request(2));
    table.add(trace.request(3));
    trace.calls.clear();
  }
  EXPECT_EQ(trace.calls, (std::vector<std::string>{std::string("error 1 ") + kDestroyed, "request added",
                                                   std::string("error 3 ") + kDestroyed}));
}

TEST(RequestCompletion, ThrowingCallbackLeavesTheEntryStored) {
  Trace trace;
  RequestCompletion table;
  auto failing = trace.request(11);
  failing.request = [] { throw std::runtime_error("cannot send"); };
  EXPECT_THROW(table.add(failing), std::runtime_error);
  // The exception leaves add(), yet the entry stays, so a caller that catches it must remove the
  // request or expect an error callback later. Requests 11 and 12 keep working error callbacks for
  // the destructor to call.
  EXPECT_TRUE(table.isPending(11));
  auto throwingAnswer = trace.request(12);
  throwingAnswer.response = [](const IRequestCompletion::Response&) { throw std::runtime_error("bad answer"); };
  table.add(throwingAnswer);
  EXPECT_THROW(table.response(12, std::string("x")), std::runtime_error);
  EXPECT_TRUE(table.isPending(12));
  // Empty callables raise the standard error when due.
  table.add({13, [] {}, nullptr, nullptr});
  EXPECT_THROW(table.response(13, std::string("x")), std::bad_function_call);
  EXPECT_TRUE(table.isPending(13));
  table.remove(13);  // the destructor would meet it again
}

TEST(RequestCompletion, ACallbackMayCompleteItsOwnRequestWhileIssuingIt) {
  Trace trace;
  RequestCompletion table;
  RequestCompletion* self = &table;
  // A request answered synchronously: its record goes away while its callback still runs.
  auto immediate = trace.request(21);
  immediate.request = [&, self] {
    trace.calls.push_back("request 21");
    self->response(21, std::string("at once"));
  };
  table.add(immediate);
  // An answer whose callback forgets its request and sends the next call under the same id.
  auto chained = trace.request(22);
  chained.response = [&, self](const IRequestCompletion::Response&) {
    trace.calls.push_back("response 22");
    self->remove(22);
    // Puts a new entry under id 22 while response() for the old one is still running. If
    // response() dropped the id after the callback returned, it would lose this new request, which
    // the isPending check below would show.
    self->add(trace.request(22, "next"));
  };
  table.add(chained);
  table.response(22, std::string("x"));
  EXPECT_EQ(trace.calls, (std::vector<std::string>{"request 21", "response 21 at once", "request 22",
                                                   "response 22", "request next"}));
  EXPECT_TRUE(table.isPending(22)) << "the follow-up call stays pending";
  table.remove(22);
}

TEST(RequestCompletion, ThrowingErrorCallbackDuringDestructionIsLoggedNotFatal) {
  Trace trace;
  {
    RequestCompletion table;
    auto failing = trace.request(1);
    // An exception that left the destructor would end the process. The expected list shows that
    // request 2 still gets its error after request 1 has thrown.
    failing.error = [](const std::string&) { throw std::runtime_error("no"); };
    table.add(failing);
    table.add(trace.request(2));
    trace.calls.clear();
  }
  EXPECT_EQ(trace.calls, (std::vector<std::string>{std::string("error 2 ") + kDestroyed}));
}

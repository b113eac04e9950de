#pragma once
// The WAMP session's table of requests waiting for their reply (SUBSCRIBED, UNSUBSCRIBED,
// RESULT or ERROR), keyed by the request's wire id, and the decorator that times them.
// Loop thread only; no lock.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>

#include "interapp/AutoPerf.h"
#include "interapp/WampMessage.h"

namespace velmora::quillwren::wamp {

class IWampRequestCompletion {
 public:
  struct Request {
    uint32_t requestId = 0;  // the wire id of the request
    std::function<void()> request = [] {};
    // The reply as received; handlers check its type (messageAs) before reading fields.
    std::function<void(const WampMessageVariant&)> response = [](const WampMessageVariant&) {};
    std::function<void(const WampMessageVariant&)> error = [](const WampMessageVariant&) {};
  };

  virtual ~IWampRequestCompletion() = default;
  // Stores the request under its id (an id already pending keeps its entry), then runs the
  // stored entry's request function: the request is in the table before its bytes leave.
  virtual void add(Request request) = 0;
  // Forgets the request without calling anything.
  virtual void remove(uint32_t requestId) = 0;
  // Runs the response (error) function of the request the reply names, then forgets it;
  // a reply for an id that is not pending has no effect.
  virtual void response(const WampMessageVariant& reply) = 0;
  virtual void error(const WampMessageVariant& reply) = 0;
  // Forgets the request without calling anything (its bytes could not be sent).
  virtual void cancel(uint32_t requestId) = 0;
};

class WampRequestCompletion final : public IWampRequestCompletion {
 public:
  static constexpr const char* kDestroyedError = "WampSession destroyed";

  WampRequestCompletion() = default;
  WampRequestCompletion(const WampRequestCompletion&) = delete;
  WampRequestCompletion& operator=(const WampRequestCompletion&) = delete;
  // Runs the error function of every pending request, in ascending id, with an ERROR record
  // (request type CALL, error "WampSession destroyed"). Lets no exception out.
  ~WampRequestCompletion() override;

  void add(Request request) override;
  void remove(uint32_t requestId) override;
  void response(const WampMessageVariant& reply) override;
  void error(const WampMessageVariant& reply) override;
  void cancel(uint32_t requestId) override;

  size_t pendingCount() const { return m_requests.size(); }

 private:
  using Handler = std::function<void(const WampMessageVariant&)> Request::*;
  void complete(const WampMessageVariant& reply, Handler handler);

  std::map<uint32_t, Request> m_requests;
};

// Times every request from add to its end (reply, remove, cancel or the end of the table)
// and logs "Request <id> complete <n> ms" before the reply's function runs.
class PerfDecorator final : public IWampRequestCompletion {
 public:
  explicit PerfDecorator(std::unique_ptr<IWampRequestCompletion> inner);
  // The timers report first, then the inner table fails what is still pending.
  ~PerfDecorator() override;

  void add(Request request) override;
  void remove(uint32_t requestId) override;
  void response(const WampMessageVariant& reply) override;
  void error(const WampMessageVariant& reply) override;
  void cancel(uint32_t requestId) override;

 private:
  void stopTimer(uint32_t requestId);

  std::unique_ptr<IWampRequestCompletion> m_inner;
  std::map<uint32_t, std::unique_ptr<performance::auto_perf<std::chrono::milliseconds>>> m_timers;
  // A request can end inside its own add (a send failure reported from inside the send);
  // its timer then reports at once instead of running on.
  std::optional<uint32_t> m_adding;
  bool m_endedWhileAdding = false;
};

}  // namespace velmora::quillwren::wamp

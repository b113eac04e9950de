#pragma once
// A component's table of pending calls to the phone, by request id.
//
// The component adds a request (which publishes REMOTE_CONTROL_CALL) and hands the
// matching REMOTE_CONTROL_CALL_RESULT / _ERROR back here; the table runs the callback once
// and forgets the request. Loop thread only: no lock, no time-out.

#include <cstdint>
#include <functional>
#include <map>
#include <string>

#include "common/Event.h"

namespace velmora::quillwren {

class IRequestCompletion {
 public:
  using Response = CallResult;

  struct Request {
    uint32_t id = 0;
    std::function<void()> request = [] {};
    std::function<void(const Response&)> response = [](const Response&) {};
    std::function<void(const std::string&)> error = [](const std::string&) {};
  };

  virtual ~IRequestCompletion() = default;
  // Stores the request, then issues it. On an id already pending the new record is dropped
  // and the pending request is issued again.
  virtual void add(Request request) = 0;
  // Forgets the request without calling anything.
  virtual void remove(uint32_t id) = 0;
  // Runs the pending request's callback, then forgets it; unknown ids are ignored.
  virtual void response(uint32_t id, const Response& value) = 0;
  virtual void error(uint32_t id, const std::string& text) = 0;
};

class RequestCompletion : public IRequestCompletion {
 public:
  RequestCompletion() = default;
  RequestCompletion(const RequestCompletion&) = delete;
  RequestCompletion& operator=(const RequestCompletion&) = delete;
  // Fails every pending request, in ascending id, with "RequestCompletion instance destroyed".
  ~RequestCompletion() override;

  void add(Request request) override;
  void remove(uint32_t id) override;
  void response(uint32_t id, const Response& value) override;
  void error(uint32_t id, const std::string& text) override;

  size_t pendingCount() const { return m_requests.size(); }
  bool isPending(uint32_t id) const { return m_requests.count(id) != 0; }

 private:
  // The generation tells a stored entry from one that a callback removed and re-added under
  // the same id while it ran.
  struct Entry {
    Request request;
    uint64_t generation;
  };
  template <typename Invoke>
  void complete(uint32_t id, Invoke&& invoke);

  std::map<uint32_t, Entry> m_requests;
  uint64_t m_nextGeneration = 0;
};

// Hands a REMOTE_CONTROL_CALL_RESULT or _ERROR meant for requester to the table. True when
// the event was one of those two (whoever it was meant for), so the caller stops there.
bool completeCallEvent(IRequestCompletion& requests, ComponentId requester, const Event* event);

}  // namespace velmora::quillwren

#include "interapp/WampRequestCompletion.h"

#include <exception>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "common/Log.h"

namespace velmora::quillwren::wamp {

void WampRequestCompletion::add(Request request) {
  auto [entry, inserted] = m_requests.try_emplace(request.requestId, std::move(request));
  // A copy: the function may answer or remove its own request before it returns.
  auto issue = entry->second.request;
  issue();
}

void WampRequestCompletion::remove(uint32_t requestId) { m_requests.erase(requestId); }

void WampRequestCompletion::cancel(uint32_t requestId) { m_requests.erase(requestId); }

void WampRequestCompletion::complete(const WampMessageVariant& reply, Handler handler) {
  if (!reply) return;
  // Taken out before its function runs: the function may add requests, and a reply is
  // answered once even when its function throws (nothing fails it again later).
  auto node = m_requests.extract(reply->requestId);
  if (node.empty()) return;
  (node.mapped().*handler)(reply);
}

void WampRequestCompletion::response(const WampMessageVariant& reply) { complete(reply, &Request::response); }

void WampRequestCompletion::error(const WampMessageVariant& reply) { complete(reply, &Request::error); }

WampRequestCompletion::~WampRequestCompletion() {
  std::vector<uint32_t> pending;
  pending.reserve(m_requests.size());
  for (const auto& [requestId, request] : m_requests) pending.push_back(requestId);
  for (uint32_t requestId : pending) {
    auto node = m_requests.extract(requestId);
    if (node.empty()) continue;
    auto record = std::make_unique<WampError>();
    record->requestId = requestId;
    record->requestType = CALL;
    record->error = kDestroyedError;
    WampMessageVariant reply(std::move(record));
    try {
      node.mapped().error(reply);
    } catch (const std::exception& e) {
      LOGE("Request %u error function failed: %s", requestId, e.what());
    } catch (...) {
      LOGE("Request %u error function failed: %s", requestId, "unknown exception");
    }
  }
}

PerfDecorator::PerfDecorator(std::unique_ptr<IWampRequestCompletion> inner) : m_inner(std::move(inner)) {}

PerfDecorator::~PerfDecorator() {
  m_timers.clear();
  m_inner.reset();
}

void PerfDecorator::add(Request request) {
  uint32_t requestId = request.requestId;
  auto outerAdding = std::exchange(m_adding, requestId);
  auto outerEnded = std::exchange(m_endedWhileAdding, false);
  struct Restore {
    PerfDecorator& self;
    std::optional<uint32_t> adding;
    bool ended;
    ~Restore() {
      self.m_adding = adding;
      self.m_endedWhileAdding = ended;
    }
  } restore{*this, outerAdding, outerEnded};
  m_inner->add(std::move(request));
  auto timer = std::make_unique<performance::auto_perf<std::chrono::milliseconds>>(
      fmt::format("Request {} complete", requestId));
  // An id that is still timed keeps its running timer; the new one ends (and reports) here,
  // as does the timer of a request that already ended.
  if (!m_endedWhileAdding) m_timers.try_emplace(requestId, std::move(timer));
}

void PerfDecorator::stopTimer(uint32_t requestId) {
  if (m_timers.erase(requestId) == 0 && m_adding == requestId) m_endedWhileAdding = true;
}

void PerfDecorator::remove(uint32_t requestId) {
  stopTimer(requestId);
  m_inner->remove(requestId);
}

void PerfDecorator::cancel(uint32_t requestId) {
  stopTimer(requestId);
  m_inner->cancel(requestId);
}

void PerfDecorator::response(const WampMessageVariant& reply) {
  if (reply) stopTimer(reply->requestId);
  m_inner->response(reply);
}

void PerfDecorator::error(const WampMessageVariant& reply) {
  if (reply) stopTimer(reply->requestId);
  m_inner->error(reply);
}

}  // namespace velmora::quillwren::wamp

#include "common/RequestCompletion.h"

#include <exception>
#include <vector>

#include "common/Events.h"
#include "common/Log.h"

namespace velmora::quillwren {
namespace {
constexpr const char* kDestroyedError = "RequestCompletion instance destroyed";
}

void RequestCompletion::add(Request request) {
  auto [it, inserted] = m_requests.try_emplace(request.id, Entry{std::move(request), m_nextGeneration});
  if (inserted) ++m_nextGeneration;
  // A copy: the callback may answer or remove its own request before it returns.
  auto issue = it->second.request.request;
  issue();
}

void RequestCompletion::remove(uint32_t id) { m_requests.erase(id); }

template <typename Invoke>
void RequestCompletion::complete(uint32_t id, Invoke&& invoke) {
  auto it = m_requests.find(id);
  if (it == m_requests.end()) return;
  uint64_t generation = it->second.generation;
  // Runs on a copy of the record: the callback may add or remove requests. A throwing
  // callback leaves the entry stored.
  Request record = it->second.request;
  invoke(record);
  it = m_requests.find(id);
  if (it != m_requests.end() && it->second.generation == generation) m_requests.erase(it);
}

void RequestCompletion::response(uint32_t id, const Response& value) {
  complete(id, [&](Request& record) { record.response(value); });
}

void RequestCompletion::error(uint32_t id, const std::string& text) {
  complete(id, [&](Request& record) { record.error(text); });
}

RequestCompletion::~RequestCompletion() {
  std::vector<uint32_t> ids;
  ids.reserve(m_requests.size());
  for (const auto& [id, entry] : m_requests) ids.push_back(id);
  for (uint32_t id : ids) {
    // A destructor must not throw: a failing error callback is logged and the rest still
    // hear about it.
    try {
      error(id, kDestroyedError);
    } catch (const std::exception& e) {
      LOGE("Request %u error callback failed: %s", id, e.what());
      m_requests.erase(id);
    } catch (...) {
      LOGE("Request %u error callback failed: %s", id, "unknown exception");
      m_requests.erase(id);
    }
  }
}

bool completeCallEvent(IRequestCompletion& requests, ComponentId requester, const Event* event) {
  if (const auto* result = eventCast<EventId::REMOTE_CONTROL_CALL_RESULT>(event)) {
    if (result->get<2>() == requester) requests.response(result->get<1>(), result->get<0>());
    return true;
  }
  if (const auto* error = eventCast<EventId::REMOTE_CONTROL_CALL_ERROR>(event)) {
    if (error->get<2>() == requester) requests.error(error->get<1>(), error->get<0>());
    return true;
  }
  return false;
}

}  // namespace velmora::quillwren

#pragma once
// A transport delegate for tests: records every report, in order, as a short text:
//   "connected", "service-disconnected", "socket-disconnected",
//   "error <code value> <action>", "send-error <request id> <reason>", "data <hex>"
// Reports arrive on the event-loop thread; the test thread reads them.

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "common/testing/TestSupport.h"
#include "interapp/ITransportDelegate.h"

namespace velmora::quillwren::testing {

class RecordingTransportDelegate : public ITransportDelegate {
 public:
  void onConnected() override { record("connected"); }
  void onServiceDisconnected() override { record("service-disconnected"); }
  void onSocketDisconnected() override { record("socket-disconnected"); }
  void onSocketErrorOccured(const std::error_code& error, SocketErrorAction action) override {
    record("error " + std::to_string(error.value()) + " " + std::to_string(action));
  }
  void onSendError(uint32_t requestId, const std::string& reason) override {
    record("send-error " + std::to_string(requestId) + " " + reason);
  }
  void onBinaryData(const std::vector<uint8_t>& message) override {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text = "data ";
    size_t at = text.size();
    text.resize(at + 2 * message.size());
    for (uint8_t byte : message) {
      text[at++] = kDigits[byte >> 4];
      text[at++] = kDigits[byte & 15];
    }
    record(std::move(text));
  }

  std::vector<std::string> events() const {
    std::lock_guard lock(m_mutex);
    return m_events;
  }
  // The number of reports so far, without copying them (a data report can be 32 MB of text).
  size_t size() const {
    std::lock_guard lock(m_mutex);
    return m_events.size();
  }
  // The length of report `index`, 0 when there is none yet.
  size_t lengthOf(size_t index) const {
    std::lock_guard lock(m_mutex);
    return index < m_events.size() ? m_events[index].size() : 0;
  }
  size_t count(const std::string& event) const {
    std::lock_guard lock(m_mutex);
    size_t n = 0;
    for (const auto& e : m_events) n += e == event;
    return n;
  }
  // Waits until the event has been reported `times` times in all.
  bool waitFor(const std::string& event, size_t times = 1,
               std::chrono::milliseconds timeout = std::chrono::seconds(5)) const {
    return waitUntil([&] { return count(event) >= times; }, timeout);
  }
  void clear() {
    std::lock_guard lock(m_mutex);
    m_events.clear();
  }

 private:
  void record(std::string event) {
    std::lock_guard lock(m_mutex);
    m_events.push_back(std::move(event));
  }

  mutable std::mutex m_mutex;
  std::vector<std::string> m_events;
};

}  // namespace velmora::quillwren::testing

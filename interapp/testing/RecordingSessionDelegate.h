#pragma once
// A WAMP session delegate for tests: records every report, in order, as a short text and
// also logs it (level info, "delegate: <record>"), so that its place among the session's own
// log lines can be checked:
//   "event <topic> <payload>", "result <request id> <caller> <text | bytes:<hex>>",
//   "error <request id> <caller> <text>", "transport-connected", "transport-disconnected",
//   "transport-error <code value> <action>", "established <date time>", "session-disconnected"
// Reports arrive on the event-loop thread; the test thread reads them.

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "common/Log.h"
#include "common/testing/TestSupport.h"
#include "interapp/IWampSession.h"

namespace velmora::quillwren::testing {

class RecordingSessionDelegate : public wamp::IWampSessionDelegate {
 public:
  virtual ~RecordingSessionDelegate() = default;

  void onWampEvent(const std::string& topic, const std::string& payload) override {
    record("event " + topic + " " + payload);
  }
  void onWampResult(uint32_t requestId, ComponentId caller, const wamp::WampPayload& payload) override {
    std::string value;
    if (const auto* text = std::get_if<std::string>(&payload)) {
      value = *text;
    } else {
      value = "bytes:";
      for (uint8_t byte : std::get<std::vector<uint8_t>>(payload)) value += fmt::format("{:02x}", byte);
    }
    record(fmt::format("result {} {} {}", requestId, caller, value));
  }
  void onWampError(uint32_t requestId, ComponentId caller, const std::string& error) override {
    record(fmt::format("error {} {} {}", requestId, caller, error));
  }
  void onTransportConnected() override { record("transport-connected"); }
  void onTransportDisconnected() override { record("transport-disconnected"); }
  void onTransportErrorOccured(const std::error_code& error, ITransportDelegate::SocketErrorAction action) override {
    record(fmt::format("transport-error {} {}", error.value(), static_cast<int>(action)));
  }
  void onWampSessionEstablished(const std::string& dateTime) override { record("established " + dateTime); }
  void onWampSessionDisconnected() override { record("session-disconnected"); }

  std::vector<std::string> records() const {
    std::lock_guard lock(m_mutex);
    return m_records;
  }
  size_t count(const std::string& prefix) const {
    std::lock_guard lock(m_mutex);
    size_t n = 0;
    for (const auto& r : m_records) n += r.rfind(prefix, 0) == 0;
    return n;
  }
  // Waits until `times` records start with prefix.
  bool waitFor(const std::string& prefix, size_t times = 1,
               std::chrono::milliseconds timeout = std::chrono::seconds(5)) const {
    return waitUntil([&] { return count(prefix) >= times; }, timeout);
  }

 private:
  void record(std::string text) {
    LOGI("delegate: %s", text.c_str());
    std::lock_guard lock(m_mutex);
    m_records.push_back(std::move(text));
  }

  mutable std::mutex m_mutex;
  std::vector<std::string> m_records;
};

}  // namespace velmora::quillwren::testing

#pragma once
// What the OTA tests share: a telemetry sink that keeps the records, and a phone that
// answers the downloader's chunk calls from a file.

#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/Events.h"
#include "common/testing/RecordingBroker.h"
#include "interapp/MediaTelemetry.h"

namespace velmora::quillwren::testing {

class RecordingTelemetry final : public IMediaTelemetry {
 public:
  void LogActiveMediaServiceStart(const std::string&, const std::string&, bool) override {}
  void LogActiveMediaServiceEnd(const std::string&, const std::string&, bool) override {}
  void LogMediaEndSong(const std::string&, const std::string&, int64_t) override {}
  void AddPitstopLog(nlohmann::json record, bool) override {
    std::lock_guard lock(m_mutex);
    m_records.push_back(std::move(record));
  }
  // The "event" members, in order.
  std::vector<std::string> events() const {
    std::lock_guard lock(m_mutex);
    std::vector<std::string> names;
    for (const auto& record : m_records) names.push_back(record.value("event", ""));
    return names;
  }
  std::vector<nlohmann::json> records() const {
    std::lock_guard lock(m_mutex);
    return m_records;
  }

 private:
  mutable std::mutex m_mutex;
  std::vector<nlohmann::json> m_records;
};

// The chunk calls published so far and their arguments.
struct ChunkCall {
  uint32_t id;
  uint32_t offset;
  uint32_t size;
};
inline std::vector<ChunkCall> chunkCalls(const RecordingBroker& broker) {
  std::vector<ChunkCall> calls;
  for (const auto* call : broker.all<EventId::REMOTE_CONTROL_CALL>()) {
    if (call->get<0>() != "com.velmora.quillwren.ota.transfer") continue;
    const auto args = nlohmann::json::parse(call->get<1>());
    calls.push_back({call->get<2>(), args.at("offset").get<uint32_t>(), args.at("size").get<uint32_t>()});
  }
  return calls;
}

}  // namespace velmora::quillwren::testing

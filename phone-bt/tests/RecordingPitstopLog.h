/*
 * Stands in for the media telemetry in tests: AddPitstopLog moves the record to the end of records
 * and its persist flag to the end of persisted, so the same index in both belongs to one call. The
 * three media calls leave no trace.
 */
#pragma once
// Keeps every pitstop record handed to the log manager, for tests.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "interapp/MediaTelemetry.h"

namespace velmora::quillwren::testing {

class RecordingPitstopLog : public IMediaTelemetry {
 public:
  void LogActiveMediaServiceStart(const std::string&, const std::string&, bool) override {}
  void LogActiveMediaServiceEnd(const std::string&, const std::string&, bool) override {}
  void LogMediaEndSong(const std::string&, const std::string&, int64_t) override {}
  void AddPitstopLog(nlohmann::json record, bool persist) override {
    records.push_back(std::move(record));
    persisted.push_back(persist);
  }
  void FlushPitstopLogs() override { ++flushes; }
  // The records with this "event", in order.
  std::vector<nlohmann::json> withEvent(const std::string& event) const {
    // Records must be JSON objects, since value() throws on other types. One without "event" reads
    // as "", so asking for "" finds it too.
    std::vector<nlohmann::json> found;
    for (const auto& record : records)
      if (record.value("event", "") == event) found.push_back(record);
    return found;
  }

  std::vector<nlohmann::json> records;
  std::vector<bool> persisted;
  int flushes = 0;
};

}  // namespace velmora::quillwren::testing

#pragma once
// What the voice pipeline made of each test recording played into it: one record per played
// file, written as "<dir>/<name>.result" and sent as a "test_result" telemetry record once it is
// complete, and at the end of playback a marker file and a "test_session" record.
//
// Thread-safe: the playback thread names the files, the voice threads fill the records and the
// event loop finishes the session; one lock covers the list and the session.

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <string>

#include "vsdk/WindLevels.h"

namespace velmora::quillwren {

struct AfeTestResult {
  std::string filename;
  std::string finalResult = "{}";
  std::string intent = "{}";
  bool wwTriggered = false;
  bool final = false;
  float firstResponse = 0, finalResponse = 0, length = 0;
  unsigned bytesSent = 0;
  float ambientA = 0, ambientC = 0;
  int windLevel = 0;
  int localCommand = 0;
};

class AfeTestResults {
 public:
  struct Setup {
    std::string directory;  // empty: no files, telemetry only
    std::string afeType;
    WindLevelTable windLevels;
    std::function<int64_t()> nowMs;  // wall clock
    std::function<void(const nlohmann::json& record)> send;
    std::function<std::pair<std::string, std::string>()> versions;  // os, app
  };
  explicit AfeTestResults(Setup setup);

  // A file starts playing (empty name: playback ended). Writes out at most one complete record.
  // Returns true at the end of playback.
  bool onFilename(const std::string& name);
  // Applies a change to the last record, or to the last one whose wake word fired.
  void updateLast(const std::function<void(AfeTestResult&)>& change);
  void updateLastTriggered(const std::function<void(AfeTestResult&)>& change);
  // Writes out every record left, the marker file and the session record; the next file starts
  // a new session.
  void finishTestSession();

  const std::string& sessionId() const { return sessionId_; }

 private:
  void dumpTestResult(const AfeTestResult& record);
  bool writeFile(const std::string& path, const std::string& text);

  Setup setup_;
  std::mutex mutex_;
  std::list<AfeTestResult> records_;
  std::string sessionId_;
  int64_t sessionStartMs_ = 0;
};

}  // namespace velmora::quillwren

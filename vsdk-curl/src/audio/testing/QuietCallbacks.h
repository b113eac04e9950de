#pragma once
// Voice SDK callbacks for tests, tools and benchmarks of the front ends: every report ignored,
// log lines kept (under a lock: the front ends' threads log too). Derive to watch more.

#include <mutex>
#include <string>
#include <vector>

#include "vsdk/VsdkInterfaces.h"

namespace velmora::vsdk::afe::testing {

class QuietCallbacks : public VsdkLiteCallbacks {
 public:
  int OnWakeWord(const char*, VsdkReasonStart, bool, unsigned, std::vector<unsigned char>* wav) override {
    delete wav;
    return 0;
  }
  int OnLocalCommand(VsdkLocalCommand) override { return 0; }
  void OnIntermediateResult(const char*) override {}
  void OnMicrophoneLevel(float) override {}
  void OnWindDetectorLevel(int, float) override {}
  void OnMicSelection(unsigned) override {}
  void OnAmbientNoiseLevels(float, float) override {}
  void OnThinking() override {}
  void OnIntent(const char*) override {}
  void OnTimeout() override {}
  void OnError(const char*) override {}
  void OnAnalytics(VsdkSessionInfo) override {}
  void OnLog(int level, const char* text) override {
    std::lock_guard<std::mutex> lock(mutex);
    lines.push_back(std::to_string(level) + " " + text);
  }
  void OnFilename(const char*) override {}

  std::mutex mutex;
  std::vector<std::string> lines;  // "<level> <text>"
};

}  // namespace velmora::vsdk::afe::testing

#pragma once
// The voice SDK layer's two outward interfaces: its client (VsdkLiteCallbacks) and the voice
// request that carries one session's audio to the phone (VoiceRequestInterface).

#include <string>
#include <vector>

#include "vsdk/VsdkTypes.h"

namespace velmora::vsdk {

// Local command identifiers; the detector produces RESUME to MUTE.
enum VsdkLocalCommand : int { LC_NONE = 0, LC_ERROR = 1, LC_PLAY = 2, LC_RESUME = 3, LC_STOP = 4, LC_NEXT = 5, LC_PREVIOUS = 6, LC_MUTE = 7 };

const char* localCommandName(int command);

// Filled during one voice session, completed by the request's Cancel and handed to OnAnalytics.
struct VsdkSessionInfo {
  VsdkReasonStart reasonStart = NONE;
  VsdkReasonEnd reasonEnd = VsdkReasonEnd::NONE;
  std::string utteranceId;
  std::string utteranceText;
  std::string intent;
  double firstResponseTime = 0;
  double finalResponseTime = 0;
  double sessionLength = 0;
  std::string firstResultUri;
  std::string ttsPrompt;
  std::string errors;
  int bitrate = 0;
};

class VsdkLiteCallbacks {
 public:
  virtual ~VsdkLiteCallbacks() = default;
  // Non-zero refuses the voice session. The WAV (or null) belongs to the callee.
  virtual int OnWakeWord(const char* phrase, VsdkReasonStart kind, bool seamless, unsigned wakewordSamples,
                         std::vector<unsigned char>* wav) = 0;
  virtual int OnLocalCommand(VsdkLocalCommand command) = 0;
  virtual void OnIntermediateResult(const char* json) = 0;
  virtual void OnMicrophoneLevel(float level) = 0;
  virtual void OnWindDetectorLevel(int level, float statistic) = 0;
  virtual void OnMicSelection(unsigned mask) = 0;  // bit i: microphone i in use
  virtual void OnAmbientNoiseLevels(float aWeighted, float cWeighted) = 0;
  virtual void OnThinking() = 0;
  virtual void OnIntent(const char* json) = 0;
  virtual void OnTimeout() = 0;
  virtual void OnError(const char* text) = 0;
  virtual void OnAnalytics(VsdkSessionInfo info) = 0;
  // Levels: 10 error, 20 warning, 30 information, 40 debug.
  virtual void OnLog(int level, const char* text) = 0;
  virtual void OnFilename(const char* name) = 0;
};

class VoiceRequestInterface {
 public:
  virtual ~VoiceRequestInterface() = default;
  // 0 when the request is under way.
  virtual int Start(VsdkReasonStart kind, int encoding, VsdkLiteCallbacks* callbacks) = 0;
  // 0 goes on; a VsdkReasonEnd value ends the session.
  virtual int ConsumeAudio(const unsigned char* bytes, size_t length, VsdkLiteCallbacks* callbacks) = 0;
  // Ends the request and completes the info.
  virtual int Cancel(VsdkSessionInfo& info, VsdkLiteCallbacks* callbacks) = 0;
};

}  // namespace velmora::vsdk

#pragma once
// What the voice manager's callbacks print and decide on their own: the names of kinds and end
// reasons in events and records, the name of an uploaded wake word, the rate limit of wind
// records, the voice SDK's log lines and whether a recognition result is final.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "vsdk/VsdkInterfaces.h"

namespace velmora::quillwren {

// "HEY_VELMORA" ... "ENROLLED"; "UNKOWN" (as the phone's records spell it) above ENROLLED.
const char* reasonStartName(int kind);
// "NONE" ... "APPLICATION_CANCEL"; "UNKNOWN" above.
const char* reasonEndName(int reason);
bool isOtherAssistant(int kind);

// "<UTC time>_<utterance id>[_<kind name>].wav" with ':' -> '-' and '.' -> '_' before ".wav";
// the kind's name only for other assistants' sessions.
std::string wakewordUploadName(std::string_view utcTime, std::string_view utteranceId, int kind);

// A wind record goes out when the level changed since the last record, falls or rises above 1,
// and the last record is more than five minutes old.
class WindRecordGate {
 public:
  static constexpr int64_t kMinimumGapNs = 300'000'000'000;
  // True (and remembered as sent) when a record for this level is due now.
  bool take(int level, int64_t nowNs);

 private:
  int lastLevel_ = -1;
  int64_t lastNs_ = 0;
};

// The voice SDK's log levels (10 error, 20 warning, 30 information, 40 debug) as daemon log
// lines from "vSDK"; the text is printed as it is, never as a format. Other levels are dropped.
void writeVsdkLog(int level, const char* text);

// Whether a recognition result's JSON has "asr" with a true "isFinal"; false for anything else.
bool isFinalResult(std::string_view json);

// "1 2 3 4" for microphones in use, with empty texts for those that are not: mask 5 gives "1  3 ".
std::string micSelectionText(unsigned mask);

// The manager's state that a voice request record reports beside the session's own.
struct VoiceRecordState {
  std::string utteranceId;  // the session's, or one generated for other assistants
  uint64_t bytesSent = 0;
  std::string osVersion;
  int windLevel = -1;
  float ambientA = 0;
  float ambientC = 0;
  int phoneSignalStrength = -1;
  std::string afeType;
};
// The "voice_request" telemetry record of a finished session. Throws when the session's errors
// are not JSON text (the caller logs it and sends nothing).
nlohmann::json voiceRequestRecord(const vsdk::VsdkSessionInfo& info, const VoiceRecordState& state, int64_t nowMs);

// Appends the bytes as a JSON array of numbers 0 to 255, the form the phone reads audio in.
void appendByteArray(std::string& out, const unsigned char* bytes, size_t length);

// The arguments (JSON text) of the wake-word audio upload to the phone.
std::string wakewordUploadArguments(const std::string& osVersion, const std::string& serial,
                                    const std::string& filename, const std::string& afeType,
                                    const std::vector<unsigned char>& audio);

// What a local command does on the phone: the call (none when procedure is null), the text of
// the local-command event (none when null) and the callback's result (non-zero: ignored).
// MUTE acts as STOP, and both only when remote configuration enables stopping.
struct LocalCommandAction {
  const char* procedure = nullptr;
  const char* arguments = "{}";
  const char* eventText = nullptr;
  int result = 1;
};
LocalCommandAction localCommandAction(int command, bool stopEnabled);

// The microphone listens only when it may be used, the phone link is up, setup has finished
// and the user has not muted it.
inline bool microphoneMuted(bool canUse, bool interappUp, bool setupFinished, bool userMuted) {
  return !(canUse && interappUp && setupFinished && !userMuted);
}

}  // namespace velmora::quillwren

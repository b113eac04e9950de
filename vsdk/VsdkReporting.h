#pragma once
// What the voice manager's callbacks print and decide on their own: the names of kinds and end
// reasons in events and records, the name of an uploaded wake word, the rate limit of wind
// records, the voice SDK's log lines and whether a recognition result is final.

#include <cstdint>
#include <string>
#include <string_view>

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

/*
 * Turns the voice SDK's numbers, texts and audio into the names, records, log lines and call
 * arguments that leave the daemon. The functions work on their arguments alone; WindRecordGate is
 * the one piece that remembers anything between calls, and it has no lock, so its calls must not
 * overlap. The kind names feed both the upload file name and the voice request record, so changing
 * one alters both outputs.
 */
#include "vsdk/VsdkReporting.h"

#include <algorithm>
#include <cstdio>
#include <stdexcept>
#include <iterator>

#include <nlohmann/json.hpp>

#include "common/JsonParse.h"
#include "common/Log.h"
#include "vsdk/VsdkInterfaces.h"
#include "vsdk/VsdkTypes.h"

namespace velmora::quillwren {

const char* reasonStartName(int kind) {
  // The kind is used directly as the index, so entries must stay in the numeric order of the
  // kinds; inserting one in the middle renames all that follow.
  static const char* const kNames[] = {"NONE",          "HEY_VELMORA",       "OK_VELMORA",          "SIRI",
                                       "GOOGLE",        "ALEXA",             "PUSH_TO_TALK",        "PUSH_TO_TALK_SIRI",
                                       "PUSH_TO_TALK_GOOGLE", "PUSH_TO_TALK_ALEXA", "USER_RESTART", "ENROLLED"};
  // Negative kinds take the fallback too, so no input reads outside the table.
  return kind >= 0 && kind < static_cast<int>(std::size(kNames)) ? kNames[kind] : "UNKOWN";
}

const char* reasonEndName(int reason) {
  static const char* const kNames[] = {"NONE",           "INTENT_FOUND",        "CLIENT_CANCEL",
                                       "SPEECH_PROXY_TIMEOUT", "AUDIO_BUFFER_OVERFLOW", "TRANSPORT_ERROR",
                                       "INTERNAL_ERROR", "BACKEND_ERROR",       "CLIENT_TIMEOUT",
                                       "USER_RESTART",   "USER_CANCEL",         "LOCAL_COMMAND",
                                       "CLOSED_BY_REMOTE_HOST", "FULFILLMENT_TIMEOUT", "UNKNOWN_EXTERNAL_SERVICE",
                                       "APPLICATION_CANCEL"};
  return reason >= 0 && reason < static_cast<int>(std::size(kNames)) ? kNames[reason] : "UNKNOWN";
}

bool isOtherAssistant(int kind) {
  switch (kind) {
    case vsdk::SIRI:
    case vsdk::GOOGLE:
    case vsdk::ALEXA:
    case vsdk::PUSH_TO_TALK_SIRI:
    case vsdk::PUSH_TO_TALK_GOOGLE:
    case vsdk::PUSH_TO_TALK_ALEXA: return true;
    default: return false;
  }
}

std::string wakewordUploadName(std::string_view utcTime, std::string_view utteranceId, int kind) {
  std::string name(utcTime);
  name += '_';
  name += utteranceId;
  if (isOtherAssistant(kind)) {
    name += '_';
    name += reasonStartName(kind);
  }
  // Covers the utterance id and kind name as well as the time; ".wav" is appended afterwards so
  // that its dot survives. Time "03:04:05.678Z", id "u1" and the SIRI kind give
  // "03-04-05_678Z_u1_SIRI.wav".
  for (char& c : name) {
    if (c == ':') c = '-';
    else if (c == '.') c = '_';
  }
  return name + ".wav";
}

bool WindRecordGate::take(int level, int64_t nowNs) {
  // A refused level is not remembered, so it can still go out later: with 3 sent, a 2 two minutes
  // later is refused, but a 2 after six minutes passes as a fall. Starting from -1, levels 0 and 1
  // count as neither a fall nor a rise above 1. The gap is strict: exactly five minutes is still
  // too soon.
  if (level == lastLevel_ || !(level < lastLevel_ || level > 1) || nowNs - lastNs_ <= kMinimumGapNs) return false;
  lastLevel_ = level;
  lastNs_ = nowNs;
  return true;
}

void writeVsdkLog(int level, const char* text) {
  int mapped;
  switch (level) {
    case 10: mapped = LOG_ERROR; break;
    case 20: mapped = LOG_WARNING; break;
    case 30: mapped = LOG_INFO; break;
    case 40: mapped = LOG_DEBUG; break;
    default: return;
  }
  logMessage("vSDK", 0, mapped, "%s", text != nullptr ? text : "");
}

bool isFinalResult(std::string_view json) {
  nlohmann::json value;
  // parseJsonText yields an error when parsing fails, so a true value here means bad text.
  if (parseJsonText(json, value) || !value.is_object()) return false;
  auto asr = value.find("asr");
  if (asr == value.end() || !asr->is_object()) return false;
  auto isFinal = asr->find("isFinal");
  // The type is checked before get<bool>(), which would throw on another type; a 1 or "true"
  // therefore counts as not final.
  return isFinal != asr->end() && isFinal->is_boolean() && isFinal->get<bool>();
}

nlohmann::json voiceRequestRecord(const vsdk::VsdkSessionInfo& info, const VoiceRecordState& state, int64_t nowMs) {
  nlohmann::json errors;
  // Parsed first so that verbose_error is nested as JSON rather than as a quoted string.
  if (auto error = parseJsonText(info.errors, errors)) throw std::runtime_error("verbose_error: " + *error);
  return {{"type", "voice_request"},
          {"timestamp", nowMs},
          {"intent", info.intent},
          {"response", info.ttsPrompt},
          {"uri", info.firstResultUri},
          {"reason_start", reasonStartName(info.reasonStart)},
          {"reason_end", reasonEndName(static_cast<int>(info.reasonEnd))},
          {"utterance_id", state.utteranceId},
          {"length", info.sessionLength},
          {"firstresponse", info.firstResponseTime},
          {"finalresponse", info.finalResponseTime},
          {"bytesent", state.bytesSent},
          {"utterance", info.utteranceText},
          {"verbose_error", std::move(errors)},
          {"os_version", state.osVersion},
          {"wind_level", state.windLevel},
          {"ambient_noise_A", state.ambientA},
          {"ambient_noise_C", state.ambientC},
          {"phone_signal_strength", state.phoneSignalStrength},
          {"afe_type", state.afeType}};
}

void appendByteArray(std::string& out, const unsigned char* bytes, size_t length) {
  // Two brackets plus at most three digits and a comma per byte, so the appends below need no
  // further allocation. Bytes 0 and 255 become "[0,255]"; no bytes give "[]".
  out.reserve(out.size() + 2 + length * 4);
  out += '[';
  // Room for "255" and the terminating null.
  char number[4];
  for (size_t i = 0; i < length; ++i) {
    if (i != 0) out += ',';
    int n = std::snprintf(number, sizeof number, "%u", static_cast<unsigned>(bytes[i]));
    out.append(number, static_cast<size_t>(n));
  }
  out += ']';
}

std::string wakewordUploadArguments(const std::string& osVersion, const std::string& serial,
                                    const std::string& filename, const std::string& afeType,
                                    const std::vector<unsigned char>& audio) {
  nlohmann::json fields = {{"version_os", osVersion}, {"serial", serial}, {"filename", filename}, {"afe_type", afeType}};
  std::string text = toCompactText(fields);
  // Relies on the compact text ending in the brace, with no trailing whitespace. The object always
  // has four fields, so the comma that comes next is valid.
  text.pop_back();  // the closing brace: the audio follows as a plain byte array
  text += R"(,"wakeword":)";
  appendByteArray(text, audio.data(), audio.size());
  text += '}';
  return text;
}

LocalCommandAction localCommandAction(int command, bool stopEnabled) {
  switch (command) {
    case vsdk::LC_PLAY: return {"com.velmora.quillwren.resume", "{}", "PLAY", 0};
    case vsdk::LC_RESUME: return {"com.velmora.quillwren.resume", "{}", "RESUME", 0};
    case vsdk::LC_STOP:
    case vsdk::LC_MUTE:
      if (stopEnabled) return {"com.velmora.quillwren.pause", "{}", "STOP", 0};
      // The defaults apply: no call, no event text and result 1, so the command is reported as
      // ignored.
      return {};
    case vsdk::LC_NEXT: return {"com.velmora.quillwren.skip_next", "{}", "NEXT", 0};
    case vsdk::LC_PREVIOUS: return {"com.velmora.quillwren.skip_prev", R"({"allow_seeking":false})", "PREVIOUS", 0};
    default: return {};
  }
}

std::string micSelectionText(unsigned mask) {
  std::string text;
  for (int i = 0; i < 4; ++i) {
    // Added whether or not the microphone is in use, which keeps positions fixed: mask 0 gives
    // three spaces. Bits above the lowest four are ignored.
    if (i != 0) text += ' ';
    if (mask & (1u << i)) text += static_cast<char>('1' + i);
  }
  return text;
}

}  // namespace velmora::quillwren

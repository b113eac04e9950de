#pragma once
// Values shared by the voice SDK layer, its client and the voice request.

namespace velmora::vsdk {

// What started a voice session; also the key of the per-kind settings.
enum VsdkReasonStart : int {
  NONE = 0,
  HEY_VELMORA = 1,
  OK_VELMORA = 2,
  SIRI = 3,
  GOOGLE = 4,
  ALEXA = 5,
  PUSH_TO_TALK = 6,
  PUSH_TO_TALK_SIRI = 7,
  PUSH_TO_TALK_GOOGLE = 8,
  PUSH_TO_TALK_ALEXA = 9,
  USER_RESTART = 10,
  ENROLLED = 11,
};

// Why a voice session ended.
enum class VsdkReasonEnd : int {
  NONE = 0,
  INTENT_FOUND = 1,
  CLIENT_CANCEL = 2,
  SPEECH_PROXY_TIMEOUT = 3,
  AUDIO_BUFFER_OVERFLOW = 4,
  TRANSPORT_ERROR = 5,
  INTERNAL_ERROR = 6,
  BACKEND_ERROR = 7,
  CLIENT_TIMEOUT = 8,
  USER_RESTART = 9,
  USER_CANCEL = 10,
  LOCAL_COMMAND = 11,
  CLOSED_BY_REMOTE_HOST = 12,
  FULFILLMENT_TIMEOUT = 13,
  UNKNOWN_EXTERNAL_SERVICE = 14,
  APPLICATION_CANCEL = 15,
};

// Voice encodings of a session's audio.
enum VoiceEncoding : int {
  kEncodingPcm = 0,
  kEncodingOggOpusVbr = 1,
  kEncodingOggOpusCbr = 2,
  kEncodingOpusVbr = 3,
  kEncodingOpusCbr = 4,
};

}  // namespace velmora::vsdk

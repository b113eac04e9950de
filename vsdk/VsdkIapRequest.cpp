/*
 * Carries a voice session's encoded audio out as remote control events and turns the JSON answers
 * into callbacks and end reasons. Start resets the state and announces the session, ConsumeAudio
 * sends each batch and then works through the answers queued so far, and Cancel does so a last
 * time before filling the session info. queueUpdate only stores text, so answers are handled on
 * the thread that feeds or cancels. ConsumeAudio and Cancel read the session id without idMutex_,
 * so they must not overlap with Start.
 */
#include "vsdk/VsdkIapRequest.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "common/Event.h"
#include "common/Events.h"
#include "common/JsonParse.h"
#include "common/Log.h"
#include "vsdk/VsdkReporting.h"

namespace velmora::quillwren {

using vsdk::VsdkReasonEnd;
using nlohmann::json;

namespace {

constexpr ComponentId kSelf = ComponentId::VSDK;
constexpr const char* kStartSession = "com.velmora.quillwren.voice.start_session";
constexpr const char* kVoiceData = "com.velmora.quillwren.voice.data";
constexpr const char* kCancelSession = "com.velmora.quillwren.voice.cancel_session";

const char* mimeTypeOf(int encoding) {
  switch (encoding) {
    case vsdk::kEncodingPcm: return "audio/l16; rate=16000";
    case vsdk::kEncodingOggOpusVbr:
    case vsdk::kEncodingOggOpusCbr: return "audio/ogg; codecs=opus; rate=16000";
    default: return "unknown";
  }
}

// The result becomes the end of the session id, and so of the recording's file name; any encoding
// not listed counts as "pcm".
const char* extensionOf(int encoding) {
  switch (encoding) {
    case vsdk::kEncodingOggOpusVbr:
    case vsdk::kEncodingOggOpusCbr: return "ogg";
    case vsdk::kEncodingOpusVbr:
    case vsdk::kEncodingOpusCbr: return "opus";
    default: return "pcm";
  }
}

// The string at custom[key], or nothing (logged) when it is missing or not a string.
bool takeString(const json& custom, const char* key, const char* what, std::string& into) {
  // On failure the target keeps its value, so a field found in an earlier update of the session
  // survives a later one without it.
  if (custom.is_object()) {
    auto found = custom.find(key);
    if (found != custom.end() && found->is_string()) {
      into = found->get<std::string>();
      return true;
    }
  }
  LOGW("No %s available for endVoice", what);
  return false;
}

double secondsBetween(int64_t fromMs, int64_t toMs) { return static_cast<double>(toMs - fromMs) / 1000.0; }

}  // namespace

VsdkIapRequest::VsdkIapRequest(std::shared_ptr<IEventBroker> broker, std::string recordingDirectory,
                               std::shared_ptr<ISystemClock> clock)
    : broker_(std::move(broker)), clock_(std::move(clock)), recordingDirectory_(std::move(recordingDirectory)) {}

bool VsdkIapRequest::isOwnKind(int kind) { return !isOtherAssistant(kind); }

// Colons become underscores because the id also serves as a file name and is pasted unescaped into
// the audio message.
std::string VsdkIapRequest::makeSessionId(int64_t startMs, int encoding) {
  std::string id = formatUtcTimestamp(std::chrono::system_clock::time_point(std::chrono::milliseconds(startMs)));
  id += '.';
  id += extensionOf(encoding);
  std::replace(id.begin(), id.end(), ':', '_');
  return id;
}

// Returns a copy made under the lock, so a caller on another thread keeps a whole string while
// Start sets the next id.
std::string VsdkIapRequest::sessionId() const {
  std::lock_guard lock(idMutex_);
  return sessionId_;
}

bool VsdkIapRequest::publishFlag(int kind) { return publish_[kind]; }

void VsdkIapRequest::call(const char* procedure, std::string arguments) {
  broker_->publishEvent(EventOf<EventId::REMOTE_CONTROL_CALL>(kSelf, procedure, std::move(arguments), 0u));
}

int VsdkIapRequest::Start(vsdk::VsdkReasonStart kind, int encoding, vsdk::VsdkLiteCallbacks*) {
  // Updates still queued belong to a session that ended without Cancel (the engine was
  // stopped under it); left here they would answer this one.
  {
    std::lock_guard lock(queueMutex_);
    queue_.clear();
  }
  kind_ = kind;
  // Names the session and is also the zero point for the response times and length that Cancel
  // reports.
  startMs_ = clock_->realtimeMs();
  std::string id = makeSessionId(startMs_, encoding);
  {
    std::lock_guard lock(idMutex_);
    sessionId_ = id;
  }
  // Set after the queue is emptied and the id replaced: following a Cancel, queueUpdate refuses
  // answers until both are done.
  sessionActive_ = true;

  // Cancel copies these fields out and an update may leave some untouched, so without the reset a
  // session could report the previous one's intent or uri.
  utteranceId_.clear();
  utterance_.clear();
  intent_.clear();
  prompt_.clear();
  uri_.clear();
  finalTranscript_ = false;
  firstResponseMs_ = finalResponseMs_ = 0;
  firstResponseSeen_ = finalResponseSeen_ = false;
  bytesSent_ = 0;
  errors_ = json::object();

  const bool own = isOwnKind(kind);
  LOGD("VsdkIapRequest::Start is_velmora %d velmora_active %d publish %d", own, velmoraActive_.load(),
       publishFlag(kind));
  // For other kinds nothing is announced, but the session is active all the same and Start still
  // returns 0.
  if (own) {
    json arguments = {{"alexa_ama_link_up", false},
                      {"audio_mime_type", mimeTypeOf(encoding)},
                      {"session_id", id},
                      {"velmora_active", velmoraActive_.load()}};
    call(kStartSession, toCompactText(arguments));
  }
  return 0;
}

// Returns what the queued answers decided, 0 meaning the session goes on. An empty batch sends
// nothing but still handles the queue. Only publishing depends on the kind; counting and recording
// do not.
int VsdkIapRequest::ConsumeAudio(const unsigned char* bytes, size_t length, vsdk::VsdkLiteCallbacks* callbacks) {
  const int kind = kind_.load();
  const bool own = isOwnKind(kind);
  LOGV("VsdkIapRequest::ConsumeAudio bytes %zu is_velmora %d publish %d", length, own, publishFlag(kind));
  if (length > 0 && bytes != nullptr) {
    if (own) {
      // The session id holds only digits, letters, '-', '_', '.' and needs no escaping.
      std::string arguments;
      arguments += R"({"session_id":")";
      arguments += sessionId_;
      arguments += R"(","voice_data":)";
      appendByteArray(arguments, bytes, length);
      arguments += "}";
      broker_->publishEvent(
          EventOf<EventId::REMOTE_CONTROL_CALL_STREAM>(kSelf, std::string(kVoiceData), std::move(arguments)));
    }
    bytesSent_ += length;
    if (!recordingDirectory_.empty()) appendToRecording(bytes, length);
  }
  return handleUpdates(callbacks);
}

void VsdkIapRequest::appendToRecording(const unsigned char* bytes, size_t length) {
  // The user's voice: private to the daemon, and never written through a planted link.
  const std::string path = recordingDirectory_ + "/" + sessionId_;
  // The file is opened anew for each batch, and O_APPEND puts the batch behind the earlier ones. A
  // failure is logged and costs only the recording, not the session.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    LOGE("Cannot open voice recording %s: %s", path.c_str(), std::strerror(errno));
    return;
  }
  size_t done = 0;
  // write may take less than asked: of 1000 bytes with 600 taken, the next round writes the
  // remaining 400 from offset 600. An interrupted call is repeated; another error or a zero count
  // ends the loop, so it cannot spin.
  while (done < length) {
    ssize_t n = ::write(fd, bytes + done, length - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      LOGE("Cannot write voice recording %s: %s", path.c_str(), std::strerror(errno));
      break;
    }
    done += static_cast<size_t>(n);
  }
  ::close(fd);
}

void VsdkIapRequest::queueUpdate(const std::string& payload) {
  if (!sessionActive_) {
    LOGW("Dropping late voice response %s", payload.c_str());
    return;
  }
  std::lock_guard lock(queueMutex_);
  queue_.push_back(payload);
}

int VsdkIapRequest::handleUpdates(vsdk::VsdkLiteCallbacks* callbacks) {
  std::vector<std::string> taken;
  {
    std::lock_guard lock(queueMutex_);
    // Swapping keeps the lock short, so queueUpdate is not held up while callbacks run. Answers
    // arriving meanwhile wait for the next call.
    taken.swap(queue_);
  }
  int result = 0;
  // Every answer taken is handled, even after one that ends the session, and the last non-zero
  // result wins: 0, INTENT_FOUND, 0 returns INTENT_FOUND.
  for (const auto& text : taken) {
    int handled = handleUpdate(text, callbacks);
    if (handled != 0) result = handled;
  }
  return result;
}

// Relies on uri_ being up to date: PLAY resumes only when no uri is known. PLAY with a uri, like
// an intent not listed, calls nothing.
void VsdkIapRequest::actOnIntent(const std::string& intent) {
  LOGD("Acting on intent %s when non-Velmora app is playing", intent.c_str());
  const char* procedure = nullptr;
  if (intent == "STOP")
    procedure = "com.velmora.quillwren.pause";
  else if (intent == "RESUME" || (intent == "PLAY" && uri_.empty()))
    procedure = "com.velmora.quillwren.resume";
  else if (intent == "NEXT")
    procedure = "com.velmora.quillwren.skip_next";
  else if (intent == "PREVIOUS")
    procedure = "com.velmora.quillwren.skip_prev";
  if (procedure != nullptr) call(procedure, "{}");
}

// Looks for "asr", then "nlu", then "error", and the first usable one decides; the rest of that
// update is ignored. A transcript returns 0 and lets the session go on, while the other two return
// an end reason.
int VsdkIapRequest::handleUpdate(const std::string& text, vsdk::VsdkLiteCallbacks* callbacks) {
  try {
    json update;
    // Thrown so that unreadable text takes the same way out as other exceptions here: logged, then
    // 0, which keeps the session running.
    if (auto error = parseJsonText(text, update)) throw std::runtime_error(*error);
    if (!update.is_object()) return 0;

    if (auto id = update.find("utterance_id"); id != update.end() && id->is_string() && !id->get_ref<const std::string&>().empty())
      utteranceId_ = id->get<std::string>();

    if (auto asr = update.find("asr"); asr != update.end() && asr->is_object()) {
      auto isFinal = asr->find("isFinal");
      // Follows the latest transcript, so a later non-final one sets it back to false.
      // finalResponseSeen_ below stays set once a final one has come.
      finalTranscript_ = isFinal != asr->end() && isFinal->is_boolean() && isFinal->get<bool>();
      if (callbacks != nullptr) {
        callbacks->OnIntermediateResult(text.c_str());
        callbacks->OnThinking();
      }
      const int64_t now = clock_->realtimeMs();
      // Only the first transcript sets this time. If that one is already final, both times come
      // from the same clock reading and are equal.
      if (!firstResponseSeen_) {
        firstResponseSeen_ = true;
        firstResponseMs_ = now;
      }
      if (finalTranscript_ && !finalResponseSeen_) {
        finalResponseSeen_ = true;
        finalResponseMs_ = now;
      }
      return 0;
    }

    if (auto nlu = update.find("nlu"); nlu != update.end() && nlu->is_object()) {
      static const json kNoCustom = json::object();
      auto customIt = nlu->find("custom");
      // The static empty object gives the reference something lasting to bind to, without a copy,
      // when "custom" is missing.
      const json& custom = customIt != nlu->end() ? *customIt : kNoCustom;
      takeString(custom, "query", "utterance", utterance_);
      takeString(custom, "intent", "intent", intent_);
      takeString(custom, "ttsPrompt", "ttsPrompt", prompt_);
      if (auto body = nlu->find("body");
          body != nlu->end() && (body->is_object() || body->is_array()) && !body->empty()) {
        // Only the first element counts, which for an object is the value of its first key. The
        // empty() test above matters, as an empty body has no element to dereference.
        const json& first = *body->begin();
        const json* uri = nullptr;
        if (first.is_object())
          if (auto target = first.find("target"); target != first.end() && target->is_object())
            if (auto found = target->find("uri"); found != target->end() && found->is_string()) uri = &*found;
        if (uri != nullptr)
          uri_ = uri->get<std::string>();
        else
          LOGW("No uri available for endVoice");
      }
      // Must follow the uri lookup, because actOnIntent tells PLAY with a uri from PLAY without
      // one.
      if (!velmoraActive_ && !intent_.empty()) actOnIntent(intent_);

      std::string error;
      if (custom.is_object())
        if (auto found = custom.find("error"); found != custom.end() && found->is_string()) error = found->get<std::string>();
      if (!error.empty()) errors_["nlu_error"] = error;
      if (callbacks != nullptr) callbacks->OnIntent(text.c_str());
      // Any error text other than "TIMEOUT" still ends as INTENT_FOUND; the text itself reaches
      // the session info through errors_.
      return static_cast<int>(error == "TIMEOUT" ? VsdkReasonEnd::SPEECH_PROXY_TIMEOUT : VsdkReasonEnd::INTENT_FOUND);
    }

    if (auto error = update.find("error"); error != update.end()) {
      // The error may be any JSON type: the callback gets a string or compact JSON text, while
      // errors_ keeps the value as it came.
      std::string errorText = error->is_string() ? error->get<std::string>() : toCompactText(*error);
      if (callbacks != nullptr) callbacks->OnError(errorText.c_str());
      errors_["other_error"] = *error;
      return static_cast<int>(VsdkReasonEnd::BACKEND_ERROR);
    }
    return 0;
  } catch (const std::exception& e) {
    LOGE("ERROR parsing json VsdkIapRequest: %s", e.what());
    return 0;
  }
}

int VsdkIapRequest::Cancel(vsdk::VsdkSessionInfo& info, vsdk::VsdkLiteCallbacks* callbacks) {
  // Answers that came after the last batch still fill the fields reported below. The result is
  // dropped: the end reason stays the one the caller passed in.
  handleUpdates(callbacks);
  const int64_t now = clock_->realtimeMs();
  sessionActive_ = false;

  const VsdkReasonEnd reason = info.reasonEnd;
  // After INTENT_FOUND no cancel call is sent and the reason is left alone.
  if (reason != VsdkReasonEnd::INTENT_FOUND) {
    json arguments = {{"session_id", sessionId_}};
    if (localCommandStopEnabled_ && reason == VsdkReasonEnd::LOCAL_COMMAND) {
      arguments["reason"] = "LOCAL_COMMAND";
      arguments["intent"] = info.intent;
    }
    // For other kinds every reason but APPLICATION_CANCEL is replaced here. This comes before the
    // timeout checks, so these kinds never trigger OnTimeout.
    if (isOwnKind(kind_.load()))
      call(kCancelSession, toCompactText(arguments));
    else if (info.reasonEnd != VsdkReasonEnd::APPLICATION_CANCEL)
      info.reasonEnd = VsdkReasonEnd::UNKNOWN_EXTERNAL_SERVICE;

    // A client timeout after a final transcript means the speech was recognised but no result
    // followed, so it is reported as a fulfillment timeout.
    if (info.reasonEnd == VsdkReasonEnd::CLIENT_TIMEOUT && finalTranscript_)
      info.reasonEnd = VsdkReasonEnd::FULFILLMENT_TIMEOUT;
    if ((info.reasonEnd == VsdkReasonEnd::SPEECH_PROXY_TIMEOUT || info.reasonEnd == VsdkReasonEnd::CLIENT_TIMEOUT ||
         info.reasonEnd == VsdkReasonEnd::FULFILLMENT_TIMEOUT) &&
        callbacks != nullptr)
      callbacks->OnTimeout();
  }

  kind_ = vsdk::NONE;
  info.utteranceId = utteranceId_;
  // With no intent from the answers, the caller's value stays, so one set for a local command is
  // not wiped.
  if (!intent_.empty()) info.intent = intent_;
  info.utteranceText = utterance_;
  info.ttsPrompt = prompt_;
  info.firstResultUri = uri_;
  info.errors = toCompactText(errors_);
  // Without a response the field keeps the caller's value. A start at 10000 ms and a first
  // transcript at 11250 ms give 1.25 seconds.
  if (firstResponseSeen_) info.firstResponseTime = secondsBetween(startMs_, firstResponseMs_);
  if (finalResponseSeen_) info.finalResponseTime = secondsBetween(startMs_, finalResponseMs_);
  info.sessionLength = secondsBetween(startMs_, now);
  return 0;
}

}  // namespace velmora::quillwren

#pragma once
// The voice request of the daemon: carries one voice session at a time to the phone app over
// the interapp link. Opens the session with a call, streams the encoded audio as stream calls,
// turns the phone's session updates into client callbacks and end reasons, and cancels the
// session on the phone when it ends for any reason other than a recognised intent.
//
// Threads: Start, ConsumeAudio and Cancel run on the voice thread; queueUpdate and the setters
// on the event-loop thread. The update queue is handed over under a mutex.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/IEventBroker.h"
#include "common/SystemClock.h"
#include "vsdk/VsdkInterfaces.h"

namespace velmora::quillwren {

class VsdkIapRequest : public vsdk::VoiceRequestInterface {
 public:
  // recordingDirectory: where each session's stream is kept as "<dir>/<session id>"; empty for none.
  VsdkIapRequest(std::shared_ptr<IEventBroker> broker, std::string recordingDirectory,
                 std::shared_ptr<ISystemClock> clock = std::make_shared<RealSystemClock>());

  int Start(vsdk::VsdkReasonStart kind, int encoding, vsdk::VsdkLiteCallbacks* callbacks) override;
  int ConsumeAudio(const unsigned char* bytes, size_t length, vsdk::VsdkLiteCallbacks* callbacks) override;
  int Cancel(vsdk::VsdkSessionInfo& info, vsdk::VsdkLiteCallbacks* callbacks) override;

  // Event-loop thread: keeps a phone update for the running session; dropped when none runs.
  void queueUpdate(const std::string& payload);
  void setVelmoraActive(bool active) { velmoraActive_ = active; }
  void setLocalCommandStopEnabled(bool enabled) { localCommandStopEnabled_ = enabled; }

  bool sessionActive() const { return sessionActive_.load(); }
  // Voice thread: the bytes of the current or last session.
  uint64_t bytesSent() const { return bytesSent_; }
  std::string sessionId() const;

  // Other assistants' kinds are carried by their own apps, not by this request.
  static bool isOwnKind(int kind);
  // "<UTC time>.ogg|opus|pcm" with every ':' replaced by '_'.
  static std::string makeSessionId(int64_t startMs, int encoding);
  // Voice thread: whether the phone shows this kind's results itself.
  bool publishFlag(int kind);

 private:
  int handleUpdate(const std::string& text, vsdk::VsdkLiteCallbacks* callbacks);
  int handleUpdates(vsdk::VsdkLiteCallbacks* callbacks);
  void actOnIntent(const std::string& intent);
  void call(const char* procedure, std::string arguments);
  void appendToRecording(const unsigned char* bytes, size_t length);

  std::shared_ptr<IEventBroker> broker_;
  std::shared_ptr<ISystemClock> clock_;
  const std::string recordingDirectory_;

  std::mutex queueMutex_;
  std::vector<std::string> queue_;

  std::map<int, bool> publish_;
  std::atomic<bool> sessionActive_{false};
  std::atomic<int> kind_{vsdk::NONE};
  mutable std::mutex idMutex_;  // the id is read by other threads for logs and tests
  std::string sessionId_;

  int64_t startMs_ = 0;
  int64_t firstResponseMs_ = 0;
  int64_t finalResponseMs_ = 0;
  bool firstResponseSeen_ = false;
  bool finalResponseSeen_ = false;
  uint64_t bytesSent_ = 0;
  std::string utteranceId_;
  std::string utterance_;
  std::string intent_;
  std::string prompt_;
  std::string uri_;
  bool finalTranscript_ = false;
  nlohmann::json errors_ = nlohmann::json::object();

  std::atomic<bool> velmoraActive_{true};
  std::atomic<bool> localCommandStopEnabled_{false};
};

}  // namespace velmora::quillwren

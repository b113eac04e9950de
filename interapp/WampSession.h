#pragma once
// The daemon's WAMP version 2 client towards the phone app (roles subscriber and caller).
//
// One session owns one transport, made by the factory in the constructor; the transport
// connects (and, when wrapped, reconnects) by itself. On every connection the session sends
// HELLO, answers the CHALLENGE with a wampcra signature, records the session on WELCOME and
// subscribes the default topics. It sends CALL, SUBSCRIBE and UNSUBSCRIBE for its owner
// and routes the replies back through its request table. A CALL the phone leaves
// unanswered fails after kCallTimeoutMs, so that neither it nor its arguments stay for
// the life of the session; and however fast the owner calls a phone that does not answer,
// the CALLs waiting are bounded in number (the oldest fails first) and in bytes (a CALL that
// does not fit fails itself, so that a large one never costs the small ones their place).
// The owner resets the link by destroying the session and making a new one. Loop thread
// only.

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/CountedClass.h"
#include "common/DropCounter.h"
#include "common/OneShotTimers.h"
#include "interapp/IWampSession.h"
#include "interapp/MessageFraming.h"
#include "interapp/WampRequestCompletion.h"

namespace velmora::quillwren::wamp {

class WampSession : public IWampSession, public ITransportDelegate, public CountedClass<WampSession> {
 public:
  // Makes the transport at once. Reports of the transport may reach the delegate before
  // the constructor returns; a factory that makes no transport is reported as a transport
  // error (ENOTCONN) followed by a disconnect, and the session then sends nothing.
  // timers: where the call time-outs run; the loop's timers when empty.
  WampSession(IWampSessionDelegate* delegate, std::string deviceIdentifier,
              std::shared_ptr<ITransportFactory> transportFactory, bool subscribeDefaultTopics,
              std::shared_ptr<IOneShotTimers> timers = nullptr);
  // Sends GOODBYE "system_shutdown" when established, then fails every pending request
  // ("WampSession destroyed") through the delegate, then closes the transport.
  ~WampSession() override;

  // Far beyond any answer of a phone in use, a large crash report over a slow RFCOMM
  // link included.
  static constexpr int kCallTimeoutMs = 300000;
  static constexpr const char* kCallTimeoutError = "WampSession call timed out";
  // One timer sweeps the waiting CALLs this often, and only while there are any. The
  // sweeps tell no time within a period, so a CALL fails at the eleventh sweep after it was
  // made: between kCallTimeoutMs and kCallTimeoutMs + kCallSweepMs after, never sooner (a
  // CALL made as the timer is armed, at the latter).
  static constexpr int kCallSweepMs = kCallTimeoutMs / 10;
  // The daemon has a handful of CALLs out at a time (one crash report, one telemetry batch,
  // one registration, the user interface's image loads), and a phone in use answers within
  // seconds. Beyond kMaxPendingCalls the oldest waiting CALL fails with kCallDroppedError,
  // so that a phone that stops answering cannot make the session hold more; a CALL whose
  // bytes do not fit beside those waiting fails itself, unsent, with the same error. The
  // bytes are those of procedure and arguments as text; a crash report, the largest CALL,
  // may take all of them. A CALL larger than the whole byte bound, or whose message would
  // be larger than kMaxSentPayloadSize, fails at once with kCallTooLargeError.
  static constexpr size_t kMaxPendingCalls = 128;
  static constexpr size_t kMaxPendingCallBytes = 16 * 1024 * 1024;
  static constexpr const char* kCallDroppedError = "WampSession too many calls pending";
  static constexpr const char* kCallTooLargeError = "WampSession call too large";

  // The topics subscribed after WELCOME, in this order.
  static const std::vector<std::string>& defaultTopics();
  // major * 1000000 + minor * 1000 + patch of an app version text, 0 when it has fewer than
  // three numbers or does not parse (the latter logged).
  static int32_t parseAppVersion(const std::string& text);

  void subscribe(const std::string& topic) override;
  void subscribeTopics(const std::vector<std::string>& topics) override;
  void unsubscribeAll() override;
  void unsubscribe(uint32_t subscriptionId) override;
  void unsubscribeTopic(const std::string& topic) override;
  void unsubscribeAllExcept(const std::vector<std::string>& keep) override;
  void call(const std::string& procedure, const std::string& arguments, uint32_t requestId,
            ComponentId caller) override;
  void callStream(const std::string& procedure, const std::string& arguments) override;

  // Reports of the transport.
  void onConnected() override;
  void onServiceDisconnected() override;
  void onSocketDisconnected() override;
  void onSocketErrorOccured(const std::error_code& error, SocketErrorAction action) override;
  void onSendError(uint32_t requestId, const std::string& reason) override;
  void onBinaryData(const std::vector<uint8_t>& message) override;

  // A subscription was confirmed (reply is a WampSubscribed); records it.
  virtual void onSubscribed(const std::string& topic, const WampMessageVariant& reply);
  // An EVENT for a recorded subscription; hands it to the delegate.
  virtual void onWampEvent(const std::string& topic, const std::string& payload);

  uint32_t sessionId() const { return m_sessionId; }
  bool hasTransport() const { return m_transport != nullptr; }
  // The CALLs waiting for their answer, the bytes of their procedures and arguments, and
  // how many were failed to stay within the bounds.
  size_t pendingCalls() const { return m_pendingCalls.size(); }
  size_t pendingCallBytes() const { return m_pendingCallBytes; }
  uint64_t droppedCalls() const { return m_droppedCalls.count(); }

 protected:
  // Converts the record to its MessagePack form and hands it to the transport.
  template <typename Record>
  void sendMessage(const Record& record);

  int32_t m_appVersion = 0;  // the phone app's version as one number; 0 until known
  std::string m_appVersionText;

 private:
  void onMessage(const std::vector<uint8_t>& body);
  void onWelcome(const WampWelcome& welcome);
  void answerChallenge(const WampChallenge& challenge);
  void onErrorReply(const WampMessageVariant& reply);
  void onEvent(const WampEvent& event);
  // Ends an established session: subscriptions cleared, delegate told, then every pending
  // request failed. Reached from ABORT, GOODBYE and the service-disconnected report; does
  // nothing when no session is established.
  void endSession();
  // Every pending request gets its error function ("WampSession destroyed").
  void failPendingRequests();
  void addRequest(IWampRequestCompletion::Request request);
  // Fails the oldest waiting CALLs until one more fits within the count.
  void makeRoomForCall();
  // Fails a CALL whose bytes do not fit beside those waiting, before it is sent.
  void refuseCall(const std::string& procedure, size_t bytes, uint32_t requestId, ComponentId caller);
  // Hands the CALL's message to the transport; a message too large for it fails the CALL.
  void sendCall(const WampCall& record);
  // Fails the CALL with this wire id (through its error function) when it is still pending.
  void failCall(uint32_t wireId, const char* error);
  // A CALL ended (answered, failed or never sent): it no longer counts.
  void forgetCall(uint32_t wireId);
  void armCallSweep();
  void sweepCalls();
  void sendBytes(const char* typeName, uint32_t requestId, const std::vector<uint8_t>& bytes);

  const bool m_subscribeDefaultTopics;
  uint32_t m_sessionId = 0;  // the router's session id; 0: no established session
  std::unique_ptr<ITransportClient> m_transport;
  std::unique_ptr<IWampRequestCompletion> m_requestTable;
  std::map<uint32_t, std::string> m_subscriptions;  // confirmed subscription id -> topic
  std::map<std::string, uint32_t> m_pendingTopics;  // topic -> wire id of its unanswered SUBSCRIBE
  std::shared_ptr<IOneShotTimers> m_timers;
  struct PendingCall {
    uint32_t wireId;
    size_t bytes;
    int sweeps = 0;  // sweeps since it was sent
  };
  std::deque<PendingCall> m_pendingCalls;  // oldest first
  size_t m_pendingCallBytes = 0;
  DropCounter m_droppedCalls;
  std::unique_ptr<IOneShotTimers::Handle> m_sweepTimer;  // armed while CALLs wait
  // A transport may report a connection from inside the factory, before it is stored here.
  bool m_creatingTransport = false;
  bool m_connectedWhileCreating = false;
};

}  // namespace velmora::quillwren::wamp

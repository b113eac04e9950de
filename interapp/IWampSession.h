#pragma once
// The owner's view of a WAMP session with the phone app, and the receiver of its reports.

#include <cstdint>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "common/Event.h"
#include "interapp/ITransportDelegate.h"
#include "interapp/ITransportFactory.h"
#include "interapp/WampMessage.h"

namespace velmora::quillwren::wamp {

// Implemented by the session's owner (and by a wrapper session that sits between an inner
// session and the owner). Every report comes on the event-loop thread. The delegate must
// outlive the session: destroying a session may still report failed calls.
class IWampSessionDelegate {
 public:
  // An EVENT arrived on a subscribed topic; payload is JSON text.
  virtual void onWampEvent(const std::string& topic, const std::string& payload) = 0;
  // The RESULT of a call made with call(); requestId and caller as given to call().
  virtual void onWampResult(uint32_t requestId, ComponentId caller, const WampPayload& payload) = 0;
  // A call made with call() failed: its ERROR ("<uri> [key:value]..."), an unexpected reply,
  // or the end of the session ("WampSession destroyed").
  virtual void onWampError(uint32_t requestId, ComponentId caller, const std::string& error) = 0;
  // The transport connected and HELLO has been handed to it.
  virtual void onTransportConnected() = 0;
  // The transport's socket closed (after the session has ended, when both happen).
  virtual void onTransportDisconnected() = 0;
  virtual void onTransportErrorOccured(const std::error_code& error, ITransportDelegate::SocketErrorAction action) = 0;
  // WELCOME arrived; dateTime is the phone's clock text, possibly empty.
  virtual void onWampSessionEstablished(const std::string& dateTime) = 0;
  // An established session ended (ABORT, GOODBYE or the service went away).
  virtual void onWampSessionDisconnected() = 0;

 protected:
  // Never deleted through this interface.
  ~IWampSessionDelegate() = default;
};

class IWampSession {
 public:
  IWampSession(IWampSessionDelegate* delegate, std::string deviceIdentifier,
               std::shared_ptr<ITransportFactory> transportFactory)
      : m_delegate(delegate),
        m_deviceIdentifier(std::move(deviceIdentifier)),
        m_transportFactory(std::move(transportFactory)) {}
  virtual ~IWampSession() = default;
  IWampSession(const IWampSession&) = delete;
  IWampSession& operator=(const IWampSession&) = delete;

  // Subscribes unless the topic is already confirmed.
  virtual void subscribe(const std::string& topic) = 0;
  // subscribe() for each topic, in list order.
  virtual void subscribeTopics(const std::vector<std::string>& topics) = 0;
  virtual void unsubscribeAll() = 0;
  virtual void unsubscribe(uint32_t subscriptionId) = 0;
  virtual void unsubscribeTopic(const std::string& topic) = 0;
  // Unsubscribes every confirmed subscription whose topic is not in keep.
  virtual void unsubscribeAllExcept(const std::vector<std::string>& keep) = 0;
  // Replays cached topic state to the owner (only a session that caches does something).
  virtual void publishCachedSubscriptions() {}
  virtual void clearCachedSubscriptions() {}
  // Sends CALL; its RESULT or ERROR reaches the delegate with requestId and caller. The
  // caller chooses requestId; any value (0 included) is routed back.
  virtual void call(const std::string& procedure, const std::string& arguments, uint32_t requestId,
                    ComponentId caller) = 0;
  // False for a call that call() drops without sending or answering it, so that nobody
  // waits for its reply.
  virtual bool sendsCall(const std::string& /*procedure*/, const std::string& /*arguments*/) const { return true; }
  // Sends CALL without waiting for a reply (voice audio); its reply is ignored.
  virtual void callStream(const std::string& procedure, const std::string& arguments) = 0;

 protected:
  IWampSessionDelegate* m_delegate;  // not owned
  std::string m_deviceIdentifier;
  std::shared_ptr<ITransportFactory> m_transportFactory;
};

}  // namespace velmora::quillwren::wamp

#pragma once
// The WAMP session of an iPhone whose remote configuration allows other apps' media
// ("non_velmora_playback_ios"). It owns an ordinary WampSession (the inner session) and
// sits between it and its owner:
//  - the latest EVENT of eight player topics is kept, and forwarded only while the phone app
//    is the app in front of the iPhone (as iAP2MediaToWamp judges); the owner replays them
//    when the phone app comes back;
//  - player state that iAP2MediaToWamp builds from the iPhone's now-playing data, and the
//    artwork, reach the owner through two callbacks as if the phone app had sent them;
//  - while another app is in front, image calls for fake ids are answered from the artwork
//    and playback calls become HID media-key presses (no answer to their callers).
// The iPhone transport is the wrapper's own; the inner session sends through a transport
// that only hands its bytes to it. Loop thread only.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/CountedClass.h"
#include "interapp/IWampSession.h"
#include "interapp/WampSession.h"

namespace velmora::quillwren {
class iAP2Manager;
}

namespace velmora::quillwren::wamp {

class iAP2WrapperWampSession;

// The inner session's transport: passes its bytes to the wrapper's iPhone transport.
class iAP2WrapperSocketTransport final : public ITransportClient {
 public:
  explicit iAP2WrapperSocketTransport(iAP2WrapperWampSession* wrapper) : ITransportClient(nullptr), m_wrapper(wrapper) {}
  void sendBinaryData(const std::vector<uint8_t>& data, uint32_t requestId) override;
  TransportTimeouts getTimeouts() const override { return {0, 0, 0, 0, 0, -1}; }

 private:
  iAP2WrapperWampSession* m_wrapper;  // not owned
};

class iAP2WrapperSocketTransportFactory final : public ITransportFactory {
 public:
  explicit iAP2WrapperSocketTransportFactory(iAP2WrapperWampSession* wrapper) : m_wrapper(wrapper) {}
  std::unique_ptr<ITransportClient> create(ITransportDelegate* delegate) override;

 private:
  iAP2WrapperWampSession* m_wrapper;  // not owned
};

class iAP2WrapperWampSession final : public IWampSession,
                                     public IWampSessionDelegate,
                                     public ITransportDelegate,
                                     public CountedClass<iAP2WrapperWampSession> {
 public:
  static constexpr const char* kGetImage = "com.velmora.get_image";
  static constexpr const char* kGetThumbnailImage = "com.velmora.get_thumbnail_image";
  static constexpr const char* kResume = "com.velmora.quillwren.resume";
  static constexpr const char* kPause = "com.velmora.quillwren.pause";
  static constexpr const char* kSkipNext = "com.velmora.quillwren.skip_next";
  static constexpr const char* kSkipPrev = "com.velmora.quillwren.skip_prev";
  static constexpr const char* kSetShuffle = "com.velmora.quillwren.set_shuffle";
  // The report bit a shuffle request presses: padding in the report descriptor, so the
  // iPhone sees no key (the iAP2 HID component has no shuffle usage).
  static constexpr uint8_t kShuffleBit = 0x08;

  // The topics whose latest EVENT is kept.
  static bool isCachedTopic(const std::string& topic);

  iAP2WrapperWampSession(IWampSessionDelegate* delegate, std::string deviceIdentifier,
                         std::shared_ptr<ITransportFactory> transportFactory, std::shared_ptr<iAP2Manager> iap2Manager,
                         bool subscribeDefaultTopics);
  ~iAP2WrapperWampSession() override;

  void subscribe(const std::string& topic) override;
  void subscribeTopics(const std::vector<std::string>& topics) override;
  void unsubscribeAll() override;
  void unsubscribe(uint32_t subscriptionId) override;
  void unsubscribeTopic(const std::string& topic) override;
  void unsubscribeAllExcept(const std::vector<std::string>& keep) override;
  void publishCachedSubscriptions() override;
  void clearCachedSubscriptions() override;
  void call(const std::string& procedure, const std::string& arguments, uint32_t requestId,
            ComponentId caller) override;
  // False for image calls whose arguments the wrapper cannot read (it drops them).
  bool sendsCall(const std::string& procedure, const std::string& arguments) const override;
  void callStream(const std::string& procedure, const std::string& arguments) override;

  // Reports of the iPhone transport, handed to the inner session.
  void onConnected() override;
  void onServiceDisconnected() override;
  void onSocketDisconnected() override;
  void onSocketErrorOccured(const std::error_code& error, SocketErrorAction action) override;
  void onSendError(uint32_t requestId, const std::string& reason) override;
  void onBinaryData(const std::vector<uint8_t>& message) override;

  // Reports of the inner session, handed to the owner.
  void onWampEvent(const std::string& topic, const std::string& payload) override;
  void onWampResult(uint32_t requestId, ComponentId caller, const WampPayload& payload) override;
  void onWampError(uint32_t requestId, ComponentId caller, const std::string& error) override;
  void onTransportConnected() override;
  void onTransportDisconnected() override;
  void onTransportErrorOccured(const std::error_code& error, ITransportDelegate::SocketErrorAction action) override;
  void onWampSessionEstablished(const std::string& dateTime) override;
  void onWampSessionDisconnected() override;

  // The inner session's bytes to the iPhone transport.
  void sendToPhone(const std::vector<uint8_t>& data, uint32_t requestId);

  const std::map<std::string, std::string>& eventCache() const { return m_eventCache; }
  WampSession* innerSession() const { return m_innerSession.get(); }
  ITransportClient* transport() const { return m_transport.get(); }

 private:
  void pressKey(uint8_t bit);

  const bool m_subscribeDefaultTopics;
  // Declared in the reverse order of their release (see the destructor).
  std::unique_ptr<ITransportClient> m_transport;
  std::shared_ptr<iAP2WrapperSocketTransportFactory> m_wrapperFactory;
  std::unique_ptr<WampSession> m_innerSession;
  std::shared_ptr<iAP2Manager> m_iap2Manager;
  std::map<std::string, std::string> m_eventCache;
};

}  // namespace velmora::quillwren::wamp

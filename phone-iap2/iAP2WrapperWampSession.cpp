/*
 * Stands between an owner and an inner WampSession, and changes what passes while another app
 * plays on the iPhone. The inner session's bytes leave through sendToPhone and the iPhone
 * transport; that transport's reports come back through the on... methods to the inner session,
 * whose results and events go on to the owner. The media object of iAP2Manager decides the mode:
 * when Velmora is not active, player events are held in a cache, player commands become key
 * presses, and calls for fake images are answered from the stored artwork. The media object also
 * sends its own documents straight to the owner.
 */
#include "phone-iap2/iAP2WrapperWampSession.h"

#include <optional>
#include <set>

#include <nlohmann/json.hpp>

#include "common/JsonParse.h"
#include "common/Log.h"
#include "phone-iap2/iAP2Manager.h"

namespace velmora::quillwren::wamp {
namespace {

// Topics whose latest event is kept. Three of them are also the topics of iAP2MediaToWamp's
// documents, so holding back the phone's events there stops them from replacing those documents
// while another app is active.
const std::set<std::string>& cachedTopics() {
  static const std::set<std::string> topics = {
      "com.velmora.player_state", "com.velmora.play_queue", "com.velmora.current_context",
      "com.velmora.current_track", "com.velmora.shuffle",   "com.velmora.repeat",
      "com.velmora.track_elapsed", "com.velmora.quillwren.player_state"};
  return topics;
}

bool isImageProcedure(const std::string& procedure) {
  return procedure == iAP2WrapperWampSession::kGetImage || procedure == iAP2WrapperWampSession::kGetThumbnailImage;
}

// The "id" of an image call's arguments: "" when the arguments are an object without one;
// nothing when they do not parse, are no object, or the id is not text.
std::optional<std::string> imageIdOf(const std::string& arguments) {
  nlohmann::json value;
  if (parseJsonText(arguments, value) || !value.is_object()) return std::nullopt;
  auto member = value.find("id");
  // Arguments of {} give an empty id and the call is still forwarded; {"id":5} gives nothing and
  // the call is dropped.
  if (member == value.end()) return std::string();
  if (!member->is_string()) return std::nullopt;
  return member->get<std::string>();
}

}  // namespace

// The wrapper must outlive this transport; its destructor sees to that by destroying the inner
// session while the wrapper still exists.
void iAP2WrapperSocketTransport::sendBinaryData(const std::vector<uint8_t>& data, uint32_t requestId) {
  m_wrapper->sendToPhone(data, requestId);
}

// The delegate is left unused because incoming reports do not pass through this transport: the
// wrapper hands them to the inner session itself.
std::unique_ptr<ITransportClient> iAP2WrapperSocketTransportFactory::create(ITransportDelegate*) {
  LOGD("Create iAP2WrapperSocketTransport");
  return std::make_unique<iAP2WrapperSocketTransport>(m_wrapper);
}

bool iAP2WrapperWampSession::isCachedTopic(const std::string& topic) { return cachedTopics().count(topic) != 0; }

iAP2WrapperWampSession::iAP2WrapperWampSession(IWampSessionDelegate* delegate, std::string deviceIdentifier,
                                               std::shared_ptr<ITransportFactory> transportFactory,
                                               std::shared_ptr<iAP2Manager> iap2Manager, bool subscribeDefaultTopics)
    : IWampSession(delegate, std::move(deviceIdentifier), std::move(transportFactory)),
      m_subscribeDefaultTopics(subscribeDefaultTopics) {
  // Made before the inner session, so reports that arrive during creation find m_innerSession null
  // and are ignored. Without a factory there is no transport, and sendToPhone drops its messages.
  m_transport = m_transportFactory ? m_transportFactory->create(static_cast<ITransportDelegate*>(this)) : nullptr;
  m_wrapperFactory = std::make_shared<iAP2WrapperSocketTransportFactory>(this);
  m_innerSession = std::make_unique<WampSession>(static_cast<IWampSessionDelegate*>(this), m_deviceIdentifier,
                                                 m_wrapperFactory, m_subscribeDefaultTopics);
  m_iap2Manager = std::move(iap2Manager);
  // The manager must not be null; it is used here without a test and again in the destructor.
  iAP2MediaToWamp& media = m_iap2Manager->media();
  // Documents from the media object go directly to the owner, past onWampEvent, so they do not
  // enter the event cache.
  media.setEventCallback([this](const std::string& topic, const std::string& payload) {
    LOGD("EVENT on %s : %s", topic.c_str(), payload.c_str());
    m_delegate->onWampEvent(topic, payload);
  });
  media.setResultCallback([this](const CallResult& result, uint32_t requestId, ComponentId caller) {
    LOGD("RESULT on %u", requestId);
    m_delegate->onWampResult(requestId, caller, result);
  });
  LOGI("Created new iAP2WrapperWampSession %u", instanceNumber());
}

iAP2WrapperWampSession::~iAP2WrapperWampSession() {
  iAP2MediaToWamp& media = m_iap2Manager->media();
  // Both callbacks capture this object, and the manager is shared and may live longer, so they are
  // removed before anything is torn down.
  media.setEventCallback({});
  media.setResultCallback({});
  LOGI("Destroying iAP2WrapperWampSession instance id %u", instanceNumber());
  m_eventCache.clear();
  // The inner session may still say GOODBYE through the iPhone transport and fail its
  // pending calls through this object; the transport goes last.
  m_innerSession.reset();
  m_wrapperFactory.reset();
  m_transport.reset();
}

void iAP2WrapperWampSession::sendToPhone(const std::vector<uint8_t>& data, uint32_t requestId) {
  // The loss is only logged here; the request id is not reported back as failed.
  if (!m_transport) {
    LOGE("iAP2WrapperWampSession %u has no iPhone transport, message dropped", instanceNumber());
    return;
  }
  m_transport->sendBinaryData(data, requestId);
}

// --- subscriptions and the event cache ----------------------------------------------------------

void iAP2WrapperWampSession::subscribe(const std::string& topic) { m_innerSession->subscribe(topic); }
void iAP2WrapperWampSession::subscribeTopics(const std::vector<std::string>& topics) {
  m_innerSession->subscribeTopics(topics);
}
void iAP2WrapperWampSession::unsubscribeAll() { m_innerSession->unsubscribeAll(); }
void iAP2WrapperWampSession::unsubscribe(uint32_t subscriptionId) { m_innerSession->unsubscribe(subscriptionId); }
void iAP2WrapperWampSession::unsubscribeTopic(const std::string& topic) { m_innerSession->unsubscribeTopic(topic); }
void iAP2WrapperWampSession::unsubscribeAllExcept(const std::vector<std::string>& keep) {
  m_innerSession->unsubscribeAllExcept(keep);
}
void iAP2WrapperWampSession::callStream(const std::string& procedure, const std::string& arguments) {
  m_innerSession->callStream(procedure, arguments);
}

// Sends the newest payload of each cached topic, whichever app is active, and keeps the cache. The
// order is that of the container, not of arrival.
void iAP2WrapperWampSession::publishCachedSubscriptions() {
  for (const auto& [topic, payload] : m_eventCache) {
    LOGD("publishCachedSubscriptions topic %s", topic.c_str());
    m_delegate->onWampEvent(topic, payload);
  }
}

void iAP2WrapperWampSession::clearCachedSubscriptions() { m_eventCache.clear(); }

void iAP2WrapperWampSession::onWampEvent(const std::string& topic, const std::string& payload) {
  LOGD("iAP2WrapperWampSession onWampEvent topic %s", topic.c_str());
  const bool cached = isCachedTopic(topic);
  // Topics outside the cache list pass in either mode; cached ones pass only while Velmora counts
  // as active.
  if (m_iap2Manager->media().isVelmoraAppActive() || !cached) m_delegate->onWampEvent(topic, payload);
  if (cached) {
    LOGD("iAP2WrapperWampSession::onWampEvent cached EVENT topic %s", topic.c_str());
    // Stored even when just forwarded, so the cache holds the latest state at a switch of apps. If
    // A and then B arrive on a topic while another app plays, publishCachedSubscriptions later
    // sends only B.
    m_eventCache[topic] = payload;
  }
}

// --- calls ----------------------------------------------------------------------------------------

bool iAP2WrapperWampSession::sendsCall(const std::string& procedure, const std::string& arguments) const {
  // Answers false just for the image calls that call() drops because their arguments are unusable,
  // so a caller can learn beforehand that no result will come.
  if (!isImageProcedure(procedure)) return true;
  return imageIdOf(arguments).has_value();
}

void iAP2WrapperWampSession::call(const std::string& procedure, const std::string& arguments, uint32_t requestId,
                                  ComponentId caller) {
  iAP2MediaToWamp& media = m_iap2Manager->media();
  const bool image = isImageProcedure(procedure);
  // With Velmora active, calls go to the phone, except for fake image ids. Those can still be
  // asked for after a switch back from another app, so they fall through to the artwork code
  // below.
  if (media.isVelmoraAppActive()) {
    if (!image) {
      m_innerSession->call(procedure, arguments, requestId, caller);
      return;
    }
    std::optional<std::string> id = imageIdOf(arguments);
    if (!id) {
      LOGE("iAP2WrapperWampSession image call %u with unusable arguments %s, dropped", requestId, arguments.c_str());
      return;
    }
    if (id->find(":fake:") == std::string::npos) {
      m_innerSession->call(procedure, arguments, requestId, caller);
      return;
    }
  }
  LOGD("call method %s args %s id %u", procedure.c_str(), arguments.c_str(), requestId);
  if (image) {
    std::optional<std::string> id = imageIdOf(arguments);
    // An id such as velmora:image:fake:3 is answered here, while one without "fake" belongs to the
    // phone and is forwarded.
    if (!id || id->find("fake") == std::string::npos) {
      if (!id) {
        LOGE("iAP2WrapperWampSession image call %u with unusable arguments %s, dropped", requestId, arguments.c_str());
        return;
      }
      m_innerSession->call(procedure, arguments, requestId, caller);
      return;
    }
    // The number in the id is not compared: the caller gets the current artwork, even if the id
    // named an earlier one.
    if (!media.artwork().empty()) {
      LOGD("Image data %d bytes", static_cast<int>(media.artwork().size()));
      m_delegate->onWampResult(requestId, caller, WampPayload(media.artwork()));
    } else {
      LOGD("No image data, storing correlationId %u", requestId);
      // The result is delivered by setImage when the next artwork arrives.
      media.addImageRequest(requestId, caller);
    }
    return;
  }
  if (procedure == kResume) {
    // Play and pause share one key, so pressing it while already playing would pause instead. The
    // key is sent only when the known state differs from the wanted one.
    if (media.paused()) {
      pressKey(iAP2Manager::kHidPlayPause);
      // Recorded at once, so a second resume before the phone's next update does not press the key
      // again. setPaused also raises the pause counter.
      media.setPaused(false);
    }
  } else if (procedure == kPause) {
    if (!media.paused()) {
      pressKey(iAP2Manager::kHidPlayPause);
      media.setPaused(true);
    }
  } else if (procedure == kSkipNext) {
    pressKey(iAP2Manager::kHidNext);
  } else if (procedure == kSkipPrev) {
    pressKey(iAP2Manager::kHidPrevious);
  } else if (procedure == kSetShuffle) {
    // A key press carries no mode, so the arguments are not read.
    pressKey(kShuffleBit);
  } else {
    // Procedures without a key go to the phone, even while another app is active.
    m_innerSession->call(procedure, arguments, requestId, caller);
  }
}

// Sends a press and a release as two reports. `bit` is a mask, not a position, and the state is a
// reference to the manager's own, so other bits stay as they are: with state 0x10 and bit 0x02 the
// reports are 0x12 and then 0x10.
void iAP2WrapperWampSession::pressKey(uint8_t bit) {
  uint8_t& state = m_iap2Manager->hidReportState();
  state = static_cast<uint8_t>(state | bit);
  m_iap2Manager->sendAccessoryHIDReport(state);
  state = static_cast<uint8_t>(state & ~bit);
  m_iap2Manager->sendAccessoryHIDReport(state);
}

// --- the iPhone transport's reports, to the inner session -----------------------------------------

void iAP2WrapperWampSession::onConnected() {
  LOGD("iAP2WrapperWampSession::onConnected");
  if (m_innerSession) m_innerSession->onConnected();  // none yet while the transport is made
}
void iAP2WrapperWampSession::onServiceDisconnected() {
  LOGD("iAP2WrapperWampSession::onServiceDisconnected");
  if (m_innerSession) m_innerSession->onServiceDisconnected();  // none yet while the transport is made
}
void iAP2WrapperWampSession::onSocketDisconnected() {
  LOGD("iAP2WrapperWampSession::onSocketDisconnected");
  if (m_innerSession) m_innerSession->onSocketDisconnected();  // none yet while the transport is made
}
void iAP2WrapperWampSession::onSocketErrorOccured(const std::error_code& error, SocketErrorAction action) {
  LOGD("iAP2WrapperWampSession::onSocketErrorOccured");
  if (m_innerSession) m_innerSession->onSocketErrorOccured(error, action);  // none yet while the transport is made
}
void iAP2WrapperWampSession::onSendError(uint32_t requestId, const std::string& reason) {
  LOGD("iAP2WrapperWampSession::onSendError");
  if (m_innerSession) m_innerSession->onSendError(requestId, reason);  // none yet while the transport is made
}
// Start of the incoming path: the inner session takes the bytes and reports back through
// onWampEvent, onWampResult and the other methods below.
void iAP2WrapperWampSession::onBinaryData(const std::vector<uint8_t>& message) {
  LOGD("iAP2WrapperWampSession onBinaryData");
  if (m_innerSession) m_innerSession->onBinaryData(message);  // none yet while the transport is made
}

// --- the inner session's reports, to the owner ----------------------------------------------------

void iAP2WrapperWampSession::onWampResult(uint32_t requestId, ComponentId caller, const WampPayload& payload) {
  // Request id and caller pass through unchanged, so the owner sees the phone's results in the
  // same form as the artwork results that call() produces itself.
  m_delegate->onWampResult(requestId, caller, payload);
}
void iAP2WrapperWampSession::onWampError(uint32_t requestId, ComponentId caller, const std::string& error) {
  m_delegate->onWampError(requestId, caller, error);
}
void iAP2WrapperWampSession::onTransportConnected() { m_delegate->onTransportConnected(); }
void iAP2WrapperWampSession::onTransportDisconnected() { m_delegate->onTransportDisconnected(); }
void iAP2WrapperWampSession::onTransportErrorOccured(const std::error_code& error,
                                                     ITransportDelegate::SocketErrorAction action) {
  m_delegate->onTransportErrorOccured(error, action);
}
void iAP2WrapperWampSession::onWampSessionEstablished(const std::string& dateTime) {
  m_delegate->onWampSessionEstablished(dateTime);
}
void iAP2WrapperWampSession::onWampSessionDisconnected() { m_delegate->onWampSessionDisconnected(); }

}  // namespace velmora::quillwren::wamp

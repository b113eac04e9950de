/*
 * Runs the client side of a WAMP session with the phone app: HELLO goes out when the transport
 * connects, a CHALLENGE is answered with a signature, and WELCOME sets the session id and starts
 * the subscriptions. Outgoing records are packed and handed to the transport; received bytes are
 * decoded in onMessage and either change the session or go to the request table, which runs the
 * functions that subscribe, unsubscribe and call stored under the wire id. A nonzero m_sessionId
 * means the session is established. The list of pending CALLs and its byte count run alongside the
 * table, to limit the waiting calls and time them out.
 */
#include "interapp/WampSession.h"

#include <algorithm>
#include <cctype>
#include <exception>
#include <limits>
#include <optional>
#include <string_view>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/FileUtils.h"
#include "common/Log.h"
#include "interapp/WampAuthKey.h"
#include "interapp/WampEncoding.h"

namespace velmora::quillwren::wamp {
namespace {

// Values the phone app expects in HELLO.
constexpr const char* kClientName = "quillwren-qt";
constexpr const char* kCategory = "drivemote";
// The identity the phone app knows this client by; not a secret (it travels in clear).
constexpr const char* kClientIdentity = "5d0c1f7e9a3b48c2b6e4a8d1f02c7e93";
constexpr const char* kAuthMethod = "wampcra";
constexpr int32_t kProtocolVersion = 1;
constexpr int32_t kDefaultImageSize = 248;
constexpr int32_t kDefaultThumbnailSize = 96;
constexpr const char* kShutdownReason = "system_shutdown";

// A missing "message" entry gives an empty text, so ABORT and GOODBYE can log the result without a
// check.
std::string messageDetail(const StringMap& details) {
  auto entry = details.find("message");
  return entry == details.end() ? std::string() : entry->second;
}

// "<uri> [key:value] [key:value]" for the caller of a failed CALL.
std::string callErrorText(const WampMessageVariant& reply) {
  const WampError* error = messageAs<WampError>(reply);
  // Also reached with a reply of another type: the response function of a CALL hands anything that
  // is not a RESULT to its error function.
  if (!error) return fmt::format("Unexpected {} reply", reply ? messageName(reply->type) : "empty");
  std::string text = error->error;
  for (const auto& [key, value] : error->details) text += fmt::format(" [{}:{}]", key, value);
  return text;
}

// One piece of a version text: leading blanks and a sign allowed, digits up to the first
// other character; nothing without a digit or beyond 32 bits.
std::optional<int64_t> readVersionNumber(std::string_view piece) {
  size_t position = 0;
  while (position < piece.size() && std::isspace(static_cast<unsigned char>(piece[position]))) ++position;
  bool negative = false;
  if (position < piece.size() && (piece[position] == '+' || piece[position] == '-')) {
    negative = piece[position] == '-';
    ++position;
  }
  const size_t firstDigit = position;
  int64_t value = 0;
  for (; position < piece.size() && std::isdigit(static_cast<unsigned char>(piece[position])); ++position) {
    value = value * 10 + (piece[position] - '0');
    // Checked at every digit so the 64-bit value cannot overflow on a long run of digits.
    // 2147483648 itself passes here because "-2147483648" is still a valid 32-bit number; without
    // the minus sign the range check below rejects it.
    if (value > int64_t{1} << 31) return std::nullopt;
  }
  // Rejects pieces such as "-" or "beta", while "12rc1" reads as 12.
  if (position == firstDigit) return std::nullopt;
  value = negative ? -value : value;
  if (value < std::numeric_limits<int32_t>::min() || value > std::numeric_limits<int32_t>::max()) return std::nullopt;
  return value;
}

// Read once per process, at the first HELLO.
const std::string& hardwareModel() {
  static const std::string model = readFileTrimmed(kHardwareRevisionFile);
  return model;
}

// Used for the first table and for each replacement in failPendingRequests, so the requests are
// timed in both cases.
std::unique_ptr<IWampRequestCompletion> makeRequestTable() {
  return std::make_unique<PerfDecorator>(std::make_unique<WampRequestCompletion>());
}

}  // namespace

const std::vector<std::string>& WampSession::defaultTopics() {
  static const std::vector<std::string> topics = {
      "com.velmora.player_state",
      "com.velmora.current_context",
      "com.velmora.status",
      "com.velmora.alert",
      "com.velmora.session_state",
      "com.velmora.quillwren.voice.session_updates",
      "com.velmora.play_queue",
      "com.velmora.quillwren.ota.package_state",
      "com.velmora.quillwren.car_mode",
      "com.velmora.quillwren.setup.event",
      "com.velmora.podcast_playback_speed",
      "com.velmora.quillwren.signal_strength",
      "com.velmora.quillwren.tts.state",
  };
  return topics;
}

int32_t WampSession::parseAppVersion(const std::string& text) {
  std::vector<std::string_view> pieces;
  std::string_view rest = text;
  while (!rest.empty()) {
    size_t dot = rest.find('.');
    std::string_view piece = rest.substr(0, dot);
    if (!piece.empty()) pieces.push_back(piece);
    rest = dot == std::string_view::npos ? std::string_view() : rest.substr(dot + 1);
  }
  // Fewer than three pieces, the empty text included, give 0 without the log line below.
  if (pieces.size() < 3) return 0;
  std::optional<int64_t> major = readVersionNumber(pieces[0]);
  std::optional<int64_t> minor = readVersionNumber(pieces[1]);
  std::optional<int64_t> patch = readVersionNumber(pieces[2]);
  if (major && minor && patch) {
    // In 64 bits: a large major number must not wrap into a plausible version.
    int64_t number = *major * 1000000 + *minor * 1000 + *patch;
    // "3000.0.0" makes 3000000000, above the 32-bit maximum of 2147483647, so it is logged and
    // gives 0.
    if (number >= std::numeric_limits<int32_t>::min() && number <= std::numeric_limits<int32_t>::max())
      return static_cast<int32_t>(number);
  }
  LOGE("could not parse version string %.200s", text.c_str());
  return 0;
}

WampSession::WampSession(IWampSessionDelegate* delegate, std::string deviceIdentifier,
                         std::shared_ptr<ITransportFactory> transportFactory, bool subscribeDefaultTopics,
                         std::shared_ptr<IOneShotTimers> timers)
    : IWampSession(delegate, std::move(deviceIdentifier), std::move(transportFactory)),
      m_subscribeDefaultTopics(subscribeDefaultTopics),
      m_requestTable(makeRequestTable()),
      m_timers(timers ? std::move(timers) : std::make_shared<LoopOneShotTimers>()) {
  // The factory receives this object and may report a connection before create returns.
  // m_transport is still null then and sendBytes would drop the HELLO, so onConnected only notes
  // the event while this flag is set.
  m_creatingTransport = true;
  if (m_transportFactory) m_transport = m_transportFactory->create(this);
  m_creatingTransport = false;
  LOGI("Created new WampSession %u", instanceNumber());
  if (!m_transport) {
    // Nothing can be sent; the owner hears it as a failed link and resets.
    LOGE("WampSession %u: the transport factory made no transport", instanceNumber());
    // Both reports reach the delegate while the constructor is still running, so the owner does
    // not hold the finished session yet.
    m_delegate->onTransportErrorOccured(std::make_error_code(std::errc::not_connected), kDefault);
    m_delegate->onTransportDisconnected();
    return;
  }
  if (m_connectedWhileCreating) onConnected();
}

WampSession::~WampSession() {
  LOGI("Destroying WampSession instance id %u session id %d", instanceNumber(), static_cast<int>(m_sessionId));
  // GOODBYE is sent only for an established session, and first, while the transport still exists.
  // After endSession the id is 0 and nothing is sent.
  if (m_sessionId != 0) {
    WampGoodbye goodbye;
    goodbye.reason = kShutdownReason;
    sendMessage(goodbye);
  }
  m_appVersionText.clear();
  m_subscriptions.clear();
  // Fails the pending requests through the delegate, which is still alive.
  m_requestTable.reset();
  // Goes after the table, because the error functions that run while the table is destroyed may
  // still lead to a send.
  m_transport.reset();
}

template <typename Record>
void WampSession::sendMessage(const Record& record) {
  LOGD("WampSession::sendMessage(%s) requestId %d", messageName(record.type), static_cast<int>(record.requestId));
  sendBytes(messageName(record.type), record.requestId, toMsgpack(toJson(record)));
}

// The template's body lives in this source file, so other files can link only against the record
// types instantiated here. A new record type sent from elsewhere needs its own line.
template void WampSession::sendMessage<WampHello>(const WampHello&);
template void WampSession::sendMessage<WampAuthenticate>(const WampAuthenticate&);
template void WampSession::sendMessage<WampGoodbye>(const WampGoodbye&);
template void WampSession::sendMessage<WampSubscribe>(const WampSubscribe&);
template void WampSession::sendMessage<WampUnsubscribe>(const WampUnsubscribe&);
template void WampSession::sendMessage<WampCall>(const WampCall&);

// The id travels with the bytes because onSendError looks up the table by the id it is given; for
// a request it must be the wire id. Without a transport the bytes are dropped but the request
// stays pending, and a CALL is then failed by sweepCalls.
void WampSession::sendBytes(const char* typeName, uint32_t requestId, const std::vector<uint8_t>& bytes) {
  if (!m_transport) {
    LOGE("WampSession %u has no transport, %s requestId %u not sent", instanceNumber(), typeName, requestId);
    return;
  }
  m_transport->sendBinaryData(bytes, requestId);
}

void WampSession::addRequest(IWampRequestCompletion::Request request) {
  // unique_ptr::reset clears the pointer before it destroys the table, so an error function that
  // makes a new request during destruction finds null here.
  if (!m_requestTable) {
    // Only while the destructor fails the pending requests: nothing may be added then.
    LOGE("WampSession %u is being destroyed, requestId %u not sent", instanceNumber(), request.requestId);
    return;
  }
  // The table runs the request function inside add, so the send happens now and a failure can come
  // back through onSendError before this returns.
  m_requestTable->add(std::move(request));
}

// --- transport reports -----------------------------------------------------------------

void WampSession::onConnected() {
  if (m_creatingTransport) {
    m_connectedWhileCreating = true;  // HELLO goes out once the transport is stored
    return;
  }
  // Requests made while no connection was up never left (or left on a link that is gone):
  // no reply can come for them on this one.
  failPendingRequests();
  WampHello hello;
  hello.protocolVersion = kProtocolVersion;
  hello.requiredFeatures = {"com.velmora.features.load_multiple_images", "com.velmora.features.voice"};
  hello.id = kClientIdentity;
  hello.name = kClientName;
  hello.model = hardwareModel();
  hello.category = kCategory;
  hello.version = osShortVersion();
  hello.deviceIdentifier = m_deviceIdentifier;
  hello.defaultImageHeight = kDefaultImageSize;
  hello.defaultImageWidth = kDefaultImageSize;
  hello.defaultThumbnailImageHeight = kDefaultThumbnailSize;
  hello.defaultThumbnailImageWidth = kDefaultThumbnailSize;
  // The only method offered, and the one answerChallenge signs for.
  hello.authMethods = {kAuthMethod};
  hello.authId = kClientIdentity;
  // Sent before the delegate hears of the connection, so that anything the delegate sends from
  // onTransportConnected follows the HELLO.
  sendMessage(hello);
  m_delegate->onTransportConnected();
}

void WampSession::onServiceDisconnected() { endSession(); }

// Pending requests are not failed here; onConnected does that when the next connection comes up.
void WampSession::onSocketDisconnected() { m_delegate->onTransportDisconnected(); }

void WampSession::onSocketErrorOccured(const std::error_code& error, SocketErrorAction action) {
  m_delegate->onTransportErrorOccured(error, action);
}

void WampSession::onSendError(uint32_t requestId, const std::string& reason) {
  LOGE("Achtung! Transport send ERROR requestId %d reason %s", static_cast<int>(requestId), reason.c_str());
  // cancel drops the entry without running its functions, so the delegate gets no onWampError from
  // here. The clean-up those functions would have done is therefore repeated below: forgetCall for
  // a CALL, and the removal from m_pendingTopics for a SUBSCRIBE. Each step does nothing for an id
  // it does not know.
  if (m_requestTable) m_requestTable->cancel(requestId);
  forgetCall(requestId);
  // A SUBSCRIBE that never left is no longer pending: its topic may be asked for again.
  std::erase_if(m_pendingTopics, [requestId](const auto& entry) { return entry.second == requestId; });
}

void WampSession::onBinaryData(const std::vector<uint8_t>& message) { onMessage(message); }

// --- received messages -----------------------------------------------------------------

void WampSession::onMessage(const std::vector<uint8_t>& body) {
  // Covers decoding and handling alike: an exception from a malformed message, a request function
  // or the delegate is logged and ends the work on this message only, without reaching the
  // transport.
  try {
    WampMessageVariant record = WampMessage::decode(body);
    LOGD("WampSession::onMessage(%s) requestId %d", messageName(record->type), static_cast<int>(record->requestId));
    switch (record->type) {
      case WELCOME:
        // The dereference relies on the case label: the record's type is already known to match.
        onWelcome(*messageAs<WampWelcome>(record));
        break;
      case ABORT: {
        const auto& abort = *messageAs<WampAbort>(record);
        LOGI("Kaput! %.200s %.200s", abort.reason.c_str(), messageDetail(abort.details).c_str());
        // An ABORT that comes before WELCOME finds no session, so endSession returns without
        // telling the delegate anything.
        endSession();
        break;
      }
      case GOODBYE: {
        const auto& goodbye = *messageAs<WampGoodbye>(record);
        LOGI("Auf wiedersehen! %.200s %.200s", goodbye.reason.c_str(), messageDetail(goodbye.details).c_str());
        endSession();
        break;
      }
      case CHALLENGE:
        answerChallenge(*messageAs<WampChallenge>(record));
        break;
      case ERROR:
        onErrorReply(record);
        break;
      case SUBSCRIBED:
      case UNSUBSCRIBED:
        // The reply's type is not compared with the request here; the stored response function
        // does that and treats a mismatch as an error.
        m_requestTable->response(record);
        break;
      case RESULT: {
        const auto& result = *messageAs<WampResult>(record);
        // The payload is either text or bytes. Only the log line cares which; the delegate
        // receives the variant as it is.
        if (const auto* text = std::get_if<std::string>(&result.payload))
          LOGD("RESULT on %u : %.200s", result.requestId, text->c_str());
        else
          LOGD("RESULT on %u : <bin data> size %u", result.requestId,
               static_cast<unsigned>(std::get<std::vector<uint8_t>>(result.payload).size()));
        m_requestTable->response(record);
        break;
      }
      case EVENT:
        onEvent(*messageAs<WampEvent>(record));
        break;
      default:
        LOGD("Ignoring message %s(%d)", messageName(record->type), record->type);
        break;
    }
  } catch (const std::exception& e) {
    LOGE("%s", e.what());
  }
}

void WampSession::onWelcome(const WampWelcome& welcome) {
  if (m_sessionId != 0) {
    // The session, its subscriptions and its login calls exist already; a second WELCOME
    // would only ask for them again.
    LOGW("WELCOME while session %u is established, ignored", m_sessionId);
    return;
  }
  m_sessionId = welcome.sessionId;
  LOGD("Willkommen von %.200s sessionId %d %.200s", welcome.appVersion.c_str(), static_cast<int>(welcome.sessionId),
       welcome.dateTime.c_str());
  // A default topic that the delegate subscribes to from inside this call is already pending when
  // subscribeTopics reaches it below, so it is not asked for twice.
  m_delegate->onWampSessionEstablished(welcome.dateTime);
  m_appVersionText = welcome.appVersion;
  m_appVersion = parseAppVersion(m_appVersionText);
  if (m_subscribeDefaultTopics) subscribeTopics(defaultTopics());
}

void WampSession::answerChallenge(const WampChallenge& challenge) {
  // Whatever method the phone names, the answer is the wampcra signature.
  std::optional<std::string> signature = wampcraSignature(challenge.challenge);
  // Without a signature nothing is sent: the challenge stays unanswered and only the log tells of
  // it.
  if (!signature) {
    LOGE("WampSession %u cannot answer the %.64s challenge without the WAMP key", instanceNumber(),
         challenge.authMethod.c_str());
    return;
  }
  WampAuthenticate authenticate;
  authenticate.signature = std::move(*signature);
  sendMessage(authenticate);
}

void WampSession::onErrorReply(const WampMessageVariant& reply) {
  const auto& error = *messageAs<WampError>(reply);
  std::string details;
  for (const auto& [key, value] : error.details) details += fmt::format("[{}:{}] ", key, value);
  LOGE("Achtung! ERROR requestId %d reason \"%.200s\" %.200s", static_cast<int>(error.requestId), error.error.c_str(),
       details.c_str());
  // The table finds the request by the id in the reply. An ERROR for an id that is not pending
  // ends with the log line above.
  m_requestTable->error(reply);
}

void WampSession::onEvent(const WampEvent& event) {
  auto subscription = m_subscriptions.find(event.subscriptionId);
  if (subscription == m_subscriptions.end()) {
    // Not a topic we hold: nothing to tell the owner, and nothing to record.
    LOGW("EVENT on unknown subscriptionId %u, ignoring", event.subscriptionId);
    return;
  }
  // A copy, because the delegate may end the session from inside the event, which clears
  // m_subscriptions while the topic is still in use.
  const std::string topic = subscription->second;
  LOGD("EVENT on %s(%d) : %.200s", topic.c_str(), static_cast<int>(event.subscriptionId), event.payload.c_str());
  onWampEvent(topic, event.payload);
}

void WampSession::onWampEvent(const std::string& topic, const std::string& payload) {
  m_delegate->onWampEvent(topic, payload);
}

void WampSession::endSession() {
  LOGD("onWampSessionDisconnected %d", static_cast<int>(m_sessionId));
  // A GOODBYE followed by a service disconnect reports the end once, since the first pass sets the
  // id to 0. Before WELCOME this returns early and leaves the pending requests in place.
  if (m_sessionId == 0) return;
  // Cleared before the delegate is called, so that a nested call to endSession does nothing.
  m_sessionId = 0;
  m_subscriptions.clear();
  m_delegate->onWampSessionDisconnected();
  // The error function of each pending SUBSCRIBE takes its topic out of m_pendingTopics, which
  // lets the topic be asked for again in the next session.
  failPendingRequests();
}

void WampSession::failPendingRequests() {
  // The fresh table is in place before the old one fails its requests, so that whatever
  // their functions send lands in the new one.
  std::unique_ptr<IWampRequestCompletion> ended = std::exchange(m_requestTable, makeRequestTable());
  // Destroying the table runs the error functions in ascending wire id. Their callers see the text
  // "WampSession destroyed" even though this session object lives on.
  ended.reset();
}

// --- subscriptions ---------------------------------------------------------------------

void WampSession::subscribe(const std::string& topic) {
  LOGD("WampSession subscribing to %s", topic.c_str());
  // The map is keyed by subscription id, which is what an EVENT carries, so finding a topic takes
  // a walk through it.
  for (const auto& [subscriptionId, subscribed] : m_subscriptions) {
    if (subscribed == topic) {
      LOGW("Already subscribed to %s(%u), ignoring", topic.c_str(), subscriptionId);
      return;
    }
  }
  if (m_pendingTopics.contains(topic)) {
    LOGW("Subscription to %s pending, not asked again", topic.c_str());
    return;
  }
  auto record = std::make_shared<WampSubscribe>();
  record->topic = topic;
  // Marked before addRequest, because the send can fail inside it and onSendError then removes the
  // mark. Set afterwards, the mark would remain and block later attempts.
  m_pendingTopics[topic] = record->requestId;
  IWampRequestCompletion::Request request;
  request.requestId = record->requestId;
  // The record is shared because std::function needs copyable captures, and the table runs a copy
  // of this function. It also keeps the id on the wire equal to the key in the table.
  request.request = [this, record] { sendMessage(*record); };
  request.response = [this, topic](const WampMessageVariant& reply) {
    // Removed whatever the reply's type, so that a failed attempt does not block the next one.
    m_pendingTopics.erase(topic);
    if (messageAs<WampSubscribed>(reply))
      onSubscribed(topic, reply);
    else
      LOGE("ERROR subscribing to %s", topic.c_str());
  };
  request.error = [this, topic](const WampMessageVariant&) {
    m_pendingTopics.erase(topic);
    LOGE("ERROR subscribing to %s", topic.c_str());
  };
  addRequest(std::move(request));
}

void WampSession::onSubscribed(const std::string& topic, const WampMessageVariant& reply) {
  const auto& subscribed = *messageAs<WampSubscribed>(reply);
  LOGD("WampSession::onSubscribed(%s) subscriptionId %u", topic.c_str(), subscribed.subscriptionId);
  m_subscriptions[subscribed.subscriptionId] = topic;
}

void WampSession::subscribeTopics(const std::vector<std::string>& topics) {
  for (const auto& topic : topics) subscribe(topic);
}

void WampSession::unsubscribe(uint32_t subscriptionId) {
  auto subscription = m_subscriptions.find(subscriptionId);
  // The topic is wanted only for the log lines. An unknown id leaves it empty, and the UNSUBSCRIBE
  // is sent all the same.
  const std::string topic = subscription == m_subscriptions.end() ? std::string() : subscription->second;
  LOGD("WampSession unsubscribing from %s(%u) ", topic.c_str(), subscriptionId);
  auto record = std::make_shared<WampUnsubscribe>();
  record->subscriptionId = subscriptionId;
  IWampRequestCompletion::Request request;
  request.requestId = record->requestId;
  request.request = [this, record] { sendMessage(*record); };
  request.response = [this, topic, subscriptionId](const WampMessageVariant& reply) {
    if (!messageAs<WampUnsubscribed>(reply)) {
      LOGE("ERROR unsubscribing from %s(%u)", topic.c_str(), subscriptionId);
      return;
    }
    LOGD("WampSession::onUnsubscribed(%s) subscriptionId %u", topic.c_str(), subscriptionId);
    // The entry stays until the phone confirms, so events that arrive in between still reach the
    // delegate, and a failed UNSUBSCRIBE leaves the subscription as it was.
    m_subscriptions.erase(subscriptionId);
  };
  request.error = [topic, subscriptionId](const WampMessageVariant&) {
    LOGE("ERROR unsubscribing from %s(%u)", topic.c_str(), subscriptionId);
  };
  addRequest(std::move(request));
}

void WampSession::unsubscribeTopic(const std::string& topic) {
  auto subscription = std::find_if(m_subscriptions.begin(), m_subscriptions.end(),
                                   [&](const auto& entry) { return entry.second == topic; });
  // A topic whose SUBSCRIBE is still unanswered is not in the map yet: it is logged and ignored,
  // and its subscription goes ahead.
  if (subscription == m_subscriptions.end()) {
    LOGW("WampSession Could not find subscriptionId for %s , ignoring", topic.c_str());
    return;
  }
  unsubscribe(subscription->first);
}

void WampSession::unsubscribeAll() { unsubscribeAllExcept({}); }

void WampSession::unsubscribeAllExcept(const std::vector<std::string>& keep) {
  // A copy: entries leave the map only when UNSUBSCRIBED arrives, but a subclass's
  // unsubscribe might change it.
  const auto subscriptions = m_subscriptions;
  for (const auto& [subscriptionId, topic] : subscriptions)
    if (std::find(keep.begin(), keep.end(), topic) == keep.end()) unsubscribe(subscriptionId);
}

// --- calls -----------------------------------------------------------------------------

void WampSession::call(const std::string& procedure, const std::string& arguments, uint32_t requestId,
                       ComponentId caller) {
  LOGD("WampSession::call(%.200s) %.200s", procedure.c_str(), arguments.c_str());
  const size_t bytes = procedure.size() + arguments.size();
  // A call above the whole budget could not fit even with nothing waiting, so it gets an error
  // text of its own. The size counts procedure and arguments; the packed message is measured
  // separately in sendCall.
  if (bytes > kMaxPendingCallBytes) {
    LOGE("WampSession %u: CALL %.200s of %zu bytes refused, more than %zu may wait", instanceNumber(), procedure.c_str(),
         bytes, kMaxPendingCallBytes);
    m_delegate->onWampError(requestId, caller, kCallTooLargeError);
    return;
  }
  // When bytes run short the new call is refused and the waiting ones stay; when the number of
  // calls is at its limit, makeRoomForCall fails the oldest instead. Checking bytes first means a
  // refused call costs no older one its place.
  if (m_pendingCallBytes + bytes > kMaxPendingCallBytes) {
    refuseCall(procedure, bytes, requestId, caller);
    return;
  }
  makeRoomForCall();
  auto record = std::make_shared<WampCall>();
  record->procedure = procedure;
  record->argsKw = arguments;
  // Two ids are in play: the wire id belongs to the table, m_pendingCalls, forgetCall and
  // failCall, while requestId is the caller's own and goes only to the delegate.
  const uint32_t wireId = record->requestId;
  // The wire id keys the table; the caller's id and identity travel in the functions.
  IWampRequestCompletion::Request request;
  request.requestId = wireId;
  request.request = [this, record] { sendCall(*record); };
  request.error = [this, requestId, caller, wireId](const WampMessageVariant& reply) {
    // Forgotten before the delegate hears of it, so that a new call made from onWampError finds
    // the place and the bytes free.
    forgetCall(wireId);
    std::string text = callErrorText(reply);
    LOGD("WampSession::onError for:%d err:%.200s", static_cast<int>(requestId), text.c_str());
    m_delegate->onWampError(requestId, caller, text);
  };
  // Takes a copy of the error function, which must therefore be assigned before this line.
  request.response = [this, requestId, caller, wireId, onError = request.error](const WampMessageVariant& reply) {
    const WampResult* result = messageAs<WampResult>(reply);
    if (!result) {
      onError(reply);  // a reply that does not fit a CALL fails it
      return;
    }
    forgetCall(wireId);
    LOGD("WampSession::onResult for: %d", static_cast<int>(requestId));
    m_delegate->onWampResult(requestId, caller, result->payload);
  };
  // Counted before the send: a send that fails at once forgets it again.
  m_pendingCalls.push_back({wireId, bytes});
  m_pendingCallBytes += bytes;
  // Armed before the send: if the call fails at once and no other waits, forgetCall stops the
  // timer again. Armed afterwards, it would run for an empty list.
  armCallSweep();
  addRequest(std::move(request));
}

void WampSession::makeRoomForCall() {
  size_t failed = 0;
  // Stops one below the limit, so that the call about to be added reaches it at most. The size is
  // read again each round because failCall runs the delegate, which may add calls of its own. New
  // calls go to the back, so the front is the oldest.
  while (!m_pendingCalls.empty() && m_pendingCalls.size() >= kMaxPendingCalls) {
    failCall(m_pendingCalls.front().wireId, kCallDroppedError);
    ++failed;
  }
  // add counts the failed calls, and its result decides whether this drop is logged.
  if (failed > 0 && m_droppedCalls.add(failed))
    LOGW("WampSession %u: %zu CALLs of %zu bytes wait, the oldest failed to make room, %llu so far", instanceNumber(),
         m_pendingCalls.size(), m_pendingCallBytes, static_cast<unsigned long long>(m_droppedCalls.count()));
}

void WampSession::refuseCall(const std::string& procedure, size_t bytes, uint32_t requestId, ComponentId caller) {
  if (m_droppedCalls.add())
    LOGW("WampSession %u: CALL %.200s of %zu bytes failed, %zu bytes of CALLs wait, %llu so far", instanceNumber(),
         procedure.c_str(), bytes, m_pendingCallBytes, static_cast<unsigned long long>(m_droppedCalls.count()));
  // The call never entered the table, so there is no stored error function to run and the delegate
  // is told directly, before call returns.
  m_delegate->onWampError(requestId, caller, kCallDroppedError);
}

void WampSession::sendCall(const WampCall& record) {
  LOGD("WampSession::sendMessage(%s) requestId %d", messageName(record.type), static_cast<int>(record.requestId));
  // Packed here and not through sendMessage, because the size of the packed message has to be
  // known before it goes to the transport.
  const std::vector<uint8_t> bytes = toMsgpack(toJson(record));
  if (bytes.size() > kMaxSentPayloadSize) {
    LOGE("WampSession %u: CALL %.200s refused, its message of %zu bytes is larger than %zu", instanceNumber(),
         record.procedure.c_str(), bytes.size(), kMaxSentPayloadSize);
    // Runs while the table is still inside add for this same call. That works because add runs a
    // copy of the request function, which also keeps the record alive after the entry is gone.
    failCall(record.requestId, kCallTooLargeError);
    return;
  }
  sendBytes(messageName(record.type), record.requestId, bytes);
}

// Builds the ERROR record the phone would have sent, so that a call failed locally takes the same
// path to the delegate as one failed by the phone.
void WampSession::failCall(uint32_t wireId, const char* error) {
  auto record = std::make_unique<WampError>();
  record->requestId = wireId;
  record->requestType = CALL;
  record->error = error;
  // Runs the call's error function, which forgets it; a CALL the table no longer holds
  // (its request function threw while the table was being replaced) is forgotten here.
  if (m_requestTable) m_requestTable->error(WampMessageVariant(std::move(record)));
  // Does nothing when the error function has already forgotten the call.
  forgetCall(wireId);
}

void WampSession::forgetCall(uint32_t wireId) {
  auto call = std::find_if(m_pendingCalls.begin(), m_pendingCalls.end(),
                           [wireId](const PendingCall& pending) { return pending.wireId == wireId; });
  // Several paths may forget the same call. Returning here for an unknown id ensures that its
  // bytes are subtracted only once.
  if (call == m_pendingCalls.end()) return;
  m_pendingCallBytes -= call->bytes;
  m_pendingCalls.erase(call);
  if (m_pendingCalls.empty()) m_sweepTimer.reset();
}

void WampSession::armCallSweep() {
  // One timer serves all the waiting calls; while it is set, further calls join the sweeps already
  // running.
  if (!m_sweepTimer) m_sweepTimer = m_timers->start(kCallSweepMs, [this] { sweepCalls(); });
}

void WampSession::sweepCalls() {
  // Cleared first, since armCallSweep starts nothing while a timer is set; this one has fired.
  m_sweepTimer.reset();
  constexpr int kSweepsPerTimeout = kCallTimeoutMs / kCallSweepMs;
  std::vector<uint32_t> expired;
  // A call may be added just before a sweep, so its first count can stand for almost no time;
  // hence ">" and not ">=". If the timeout were three sweeps long, a call would fail at its
  // fourth, after waiting between three and four periods. The ids are collected first because
  // failCall removes entries from the list being walked.
  for (PendingCall& call : m_pendingCalls)
    if (++call.sweeps > kSweepsPerTimeout) expired.push_back(call.wireId);
  if (!expired.empty())
    LOGE("WampSession %u: CALL requestId %u unanswered after %d ms, %zu such calls failed", instanceNumber(),
         expired.front(), kCallTimeoutMs, expired.size());
  // The delegate runs inside failCall and may cause a later id in this list to be forgotten first;
  // failing that id again has no effect.
  for (uint32_t wireId : expired) failCall(wireId, kCallTimeoutError);
  // Has no effect if a call made by the delegate during the loop has already armed the timer.
  if (!m_pendingCalls.empty()) armCallSweep();
}

// Sends a CALL that is entered neither in the table nor in m_pendingCalls: it has no limit on
// waiting calls, no timeout and no report to the delegate, and a RESULT or ERROR for its id finds
// no request to run.
void WampSession::callStream(const std::string& procedure, const std::string& arguments) {
  WampCall record;
  record.procedure = procedure;
  record.argsKw = arguments;
  sendMessage(record);
}

}  // namespace velmora::quillwren::wamp

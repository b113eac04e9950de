/*
 * Checks the encoder and the decoder for WAMP messages in MessagePack form. The encoding tests
 * fill a record, pass it through toJson and toMsgpack and compare the hex text, so they fix the
 * exact bytes a peer receives. The decoding tests go the other way: they build a frame, give it to
 * WampMessage::decode and look at the typed record through messageAs. The rest covers bad input,
 * where decode has to answer with a std::exception, including very deep nesting, randomly damaged
 * frames and text that is not UTF-8.
 */
#include <gtest/gtest.h>

#include <random>

#include <nlohmann/json.hpp>

#include "interapp/WampEncoding.h"
#include "interapp/WampMessage.h"
#include "tests/peer/PeerSockets.h"

using namespace velmora::quillwren;
using namespace velmora::quillwren::wamp;
using velmora::quillwren::testing::fromHex;
using velmora::quillwren::testing::toHex;
using nlohmann::json;

namespace {

std::string hexOf(const std::string& text) { return toHex(std::vector<uint8_t>(text.begin(), text.end())); }

// Encodes with the JSON library's own writer and not with toMsgpack, so the decoding tests do not
// depend on the encoder tested above.
std::vector<uint8_t> msgpackOf(const char* jsonText) { return json::to_msgpack(json::parse(jsonText)); }

WampMessageVariant decodeJson(const char* jsonText) { return WampMessage::decode(msgpackOf(jsonText)); }

// Returns the exception's text, or an empty string when the body decodes. Callers search the
// result for a non-empty part, so a frame that is wrongly accepted fails their check as well.
std::string decodeError(const std::vector<uint8_t>& body) {
  try {
    WampMessage::decode(body);
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

// Builds JSON text for 0, 1, 2 and so on, wrapping after 255 so that every generated value fits in
// a byte. The extra text is appended unchanged as one more element: smallIntegers(15, "256") has
// 16 elements. With an extra, count must be at least 1, since the comma before it is written
// regardless.
std::string smallIntegers(int count, const char* extra = nullptr) {
  std::string text = "[";
  for (int i = 0; i < count; ++i) text += (i ? "," : "") + std::to_string(i % 256);
  if (extra) text += std::string(",") + extra;
  return text + "]";
}

}  // namespace

TEST(WampEncoding, OutgoingMessagesHaveTheirExactBytes) {
  WampSubscribe subscribe;
  subscribe.requestId = 7;
  subscribe.topic = "com.velmora.status";
  // 94 opens an array of four, 20 is type 32 (SUBSCRIBE), 07 the request id, 80 an empty options
  // map, and b2 a short string of 0x12 = 18 characters.
  EXPECT_EQ(toHex(toMsgpack(toJson(subscribe))), "94200780b2" + hexOf("com.velmora.status"));

  WampUnsubscribe unsubscribe;
  unsubscribe.requestId = 9;
  unsubscribe.subscriptionId = 123456;
  // 123456 is 0x1e240, too large for 16 bits, so it is written as ce and four big-endian bytes.
  EXPECT_EQ(toHex(toMsgpack(toJson(unsubscribe))), "932209ce0001e240");

  WampGoodbye goodbye;
  goodbye.reason = "system_shutdown";
  EXPECT_EQ(toHex(toMsgpack(toJson(goodbye))), "930680af" + hexOf("system_shutdown"));

  WampCall call;
  call.requestId = 12;
  call.procedure = "com.velmora.pause.it";
  // The b4 expected below holds this length (0xa0 + 20), so a changed procedure name stops here
  // with a clear reason.
  ASSERT_EQ(call.procedure.size(), 20u);
  call.argsKw = "{}";
  // The last two bytes are the empty positional array (90) and the keyword map (80), which comes
  // from parsing the text "{}".
  EXPECT_EQ(toHex(toMsgpack(toJson(call))), "96300c80b4" + hexOf(call.procedure) + "9080");

  WampAuthenticate authenticate;
  authenticate.signature = "c2ln";
  EXPECT_EQ(toHex(toMsgpack(toJson(authenticate))), "9305a4" + hexOf("c2ln") + "80");
}

TEST(WampEncoding, HelloStartsWithRealmAndSortedDetails) {
  WampHello hello;
  hello.authId = std::string(32, 'f');
  hello.id = hello.authId;
  hello.authMethods = {"wampcra"};
  const std::string hex = toHex(toMsgpack(toJson(hello)));
  // Searching backwards from position 0 can match only at the start, so this is a prefix test. The
  // 32-character id needs the d9 20 header because the one-byte string header ends at length 31.
  EXPECT_EQ(hex.rfind("9301a7" + hexOf("velmora") + "84a6" + hexOf("authid") + "d920" + hexOf(hello.authId), 0), 0u)
      << hex;
  json details = toJson(hello)[2];
  // The JSON object iterates in key order, so this list also shows the order in which the details
  // are written.
  std::vector<std::string> keys;
  for (auto& [key, value] : details.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"authid", "authmethods", "info", "roles"}));
  EXPECT_EQ(details["info"].size(), 12u);
  EXPECT_EQ(details["roles"], json::parse(R"({"subscriber": {}, "caller": {}})"));
}

// An array becomes binary only when it has at least 16 elements and each is an unsigned integer up
// to 255. The rows sit on both sides of these limits and then on each header size: 300 elements
// give length 0x012c, 70000 give 0x00011170.
TEST(WampEncoding, ArraysOfSmallUnsignedIntegersBecomeBinary) {
  struct Case {
    std::string jsonText;
    // Only the start of the encoding is compared, which is enough to tell the header and keeps the
    // 70000-element row short.
    std::string hexPrefix;
  };
  const std::string sixteenZeros = "[0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0]";
  const Case cases[] = {
      {smallIntegers(15), "9f00010203"},                                    // too short: fixarray
      {sixteenZeros, "c410" + std::string(32, '0')},                        // bin 8
      {smallIntegers(15, "256"), "dc0010000102"},                           // one value too big: array 16
      {smallIntegers(15, "-1"), "dc0010000102"},                            // a negative value: array 16
      {smallIntegers(15, "1.0"), "dc0010000102"},                           // a float: array 16
      {smallIntegers(300), "c5012c00010203"},                               // bin 16
      {smallIntegers(70000), "c600011170000102"},                           // bin 32
      {R"({"a": [[)" + sixteenZeros + "]]}", "81a1619191c410"},             // at any depth
      {"[" + sixteenZeros + ", " + smallIntegers(2) + "]", "92c410"},       // outer array has arrays
  };
  for (const Case& c : cases) {
    std::string hex = toHex(toMsgpack(json::parse(c.jsonText)));
    EXPECT_EQ(hex.substr(0, c.hexPrefix.size()), c.hexPrefix) << c.jsonText.substr(0, 60);
  }
  // The bytes follow the header one per element.
  EXPECT_EQ(toHex(toMsgpack(json::parse("[" + smallIntegers(16).substr(1)))),
            "c410000102030405060708090a0b0c0d0e0f");
}

TEST(WampEncoding, CallArgumentsAreParsedStrictly) {
  WampCall call;
  call.procedure = "com.velmora.x";
  call.argsKw = R"({"volume": 5, "ids": [1,2]})";
  // Element 5 of a CALL holds the keyword arguments, after type, id, options, procedure and
  // positional arguments.
  EXPECT_EQ(toJson(call)[5], json::parse(call.argsKw)) << "embedded as structure, not as text";
  // The last text is well-formed JSON, 200 arrays deep, so it can only be refused for its depth.
  for (const std::string& bad : std::vector<std::string>{"{", "{} // comment", "volume", "", std::string(200, '[') + std::string(200, ']')}) {
    call.argsKw = bad;
    EXPECT_THROW(toJson(call), std::exception) << bad.substr(0, 20);
  }
}

TEST(WampMessage, NamesCoverCodesOneToFifty) {
  EXPECT_STREQ(messageName(1), "HELLO");
  EXPECT_STREQ(messageName(36), "EVENT");
  EXPECT_STREQ(messageName(49), "CANCEL");
  EXPECT_STREQ(messageName(50), "RESULT");
  // 7, 9, 31 and 37 lie inside the range of known codes but are unassigned, so a lookup by range
  // alone would not be enough.
  for (int code : {-1, 0, 7, 9, 31, 37, 51, 1000}) EXPECT_STREQ(messageName(code), "UNKNOWN") << code;
}

TEST(WampMessage, EveryRecordTakesTheNextId) {
  WampCall first;
  auto decoded = decodeJson("[33, 77, 5]");
  WampCall second;
  // If first drew id 10, the decoded record drew 11 before the wire's 77 replaced it, and second
  // gets 12 or more.
  EXPECT_GT(second.requestId, first.requestId + 1) << "the decoded record consumed an id";
  EXPECT_EQ(decoded->requestId, 77u) << "the wire id replaces the counter's";
}

TEST(WampMessage, DecodesEachReceivedType) {
  auto welcome = decodeJson(R"([2, 4294967301, {"app_version": "8.7.21", "date_time": "2024-01-01"}])");
  // messageAs gives null when the record is of another type, so this check has to come before the
  // pointer is used.
  ASSERT_TRUE(messageAs<WampWelcome>(welcome));
  EXPECT_EQ(messageAs<WampWelcome>(welcome)->sessionId, 5u) << "2^32 + 5 keeps its low 32 bits";
  EXPECT_EQ(messageAs<WampWelcome>(welcome)->appVersion, "8.7.21");
  EXPECT_EQ(messageAs<WampWelcome>(welcome)->dateTime, "2024-01-01");
  auto bareWelcome = decodeJson(R"([2, 1, {}])");
  // Absent fields get different defaults: "unknown" for the version, but an empty text for the
  // time.
  EXPECT_EQ(messageAs<WampWelcome>(bareWelcome)->appVersion, "unknown");
  EXPECT_EQ(messageAs<WampWelcome>(bareWelcome)->dateTime, "");

  auto abort = decodeJson(R"([3, {"message": "no"}, "wamp.error.no_such_realm"])");
  EXPECT_EQ(messageAs<WampAbort>(abort)->details.at("message"), "no");
  EXPECT_EQ(messageAs<WampAbort>(abort)->reason, "wamp.error.no_such_realm");
  auto goodbye = decodeJson(R"([6, {}, "wamp.close.normal"])");
  EXPECT_EQ(messageAs<WampGoodbye>(goodbye)->reason, "wamp.close.normal");

  // The challenge is JSON inside a string and must come out character for character, space
  // included, because WAMP-CRA signs that string itself.
  auto challenge = decodeJson(R"([4, "wampcra", {"challenge": "{\"nonce\": 1}"}])");
  EXPECT_EQ(messageAs<WampChallenge>(challenge)->authMethod, "wampcra");
  EXPECT_EQ(messageAs<WampChallenge>(challenge)->challenge, "{\"nonce\": 1}");

  auto subscribed = decodeJson("[33, 12, 99]");
  EXPECT_EQ(subscribed->requestId, 12u);
  EXPECT_EQ(messageAs<WampSubscribed>(subscribed)->subscriptionId, 99u);
  EXPECT_EQ(decodeJson("[35, 13]")->requestId, 13u);
  EXPECT_TRUE(messageAs<WampUnsubscribed>(decodeJson("[35, 13]")));

  auto event = decodeJson(R"([36, 5, 6, {"k": "v"}, ["a"], {"state": {"playing": true}}])");
  // The pointer refers into the record owned by event, so event has to stay alive while e is used.
  const WampEvent* e = messageAs<WampEvent>(event);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->subscriptionId, 5u);
  EXPECT_EQ(e->publicationId, 6u);
  EXPECT_EQ(e->details.at("k"), "v");
  EXPECT_EQ(e->args, std::vector<std::string>{"a"});
  // The payload is kept as compact JSON text, not as a parsed value. When the frame ends before
  // it, the text is "null", as the next check shows.
  EXPECT_EQ(e->payload, R"({"state":{"playing":true}})");
  EXPECT_EQ(messageAs<WampEvent>(decodeJson(R"([36, 5, 6, {}, []])"))->payload, "null");

  // Types without a record of their own still decode: the number is kept as received, even when
  // negative, and no exception is thrown.
  for (int type : {1, 49, 7, 51, -3}) {
    auto bare = WampMessage::decode(json::to_msgpack(json::array({type, 1, 2})));
    EXPECT_EQ(bare->type, type);
    EXPECT_FALSE(messageAs<WampEvent>(bare));
  }
}

TEST(WampMessage, DecodesErrorDetailsAndReasonForms) {
  // An ERROR carries the failed request's type first (48 is CALL), so its request id is at index 2
  // and not at index 1.
  auto plain = decodeJson(R"([8, 48, 21, {"a": "1", "b": "2"}, "x.y"])");
  const WampError* error = messageAs<WampError>(plain);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->requestType, 48);
  EXPECT_EQ(error->requestId, 21u);
  EXPECT_EQ(error->details, (StringMap{{"a", "1"}, {"b", "2"}}));
  EXPECT_EQ(error->error, "x.y");

  // Details that are a plain string are stored under the key "details". For the reason, a missing
  // value or a number becomes "unknown", while an object is kept as JSON text.
  EXPECT_EQ(messageAs<WampError>(decodeJson(R"([8, 48, 21, "why"])"))->details, (StringMap{{"details", "why"}}));
  EXPECT_EQ(messageAs<WampError>(decodeJson(R"([8, 48, 21, {}])"))->error, "unknown");
  EXPECT_EQ(messageAs<WampError>(decodeJson(R"([8, 48, 21, {}, 5])"))->error, "unknown");
  EXPECT_EQ(messageAs<WampError>(decodeJson(R"([8, 48, 21, {}, {"code": 3}])"))->error, R"({"code":3})");
}

TEST(WampMessage, DecodesResultPayloadForms) {
  // Written by hand because JSON text cannot express binary: an array of four, type 0x32 = 50
  // (RESULT), id 7, an empty map, then c4 03 for three raw bytes.
  std::vector<uint8_t> binary = {0x94, 0x32, 0x07, 0x80, 0xc4, 0x03, 1, 2, 3};
  auto result = WampMessage::decode(binary);
  const WampResult* r = messageAs<WampResult>(result);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->requestId, 7u);
  EXPECT_EQ(std::get<std::vector<uint8_t>>(r->payload), (std::vector<uint8_t>{1, 2, 3}));
  EXPECT_EQ(std::get<std::string>(messageAs<WampResult>(decodeJson(R"([50, 7, {}, ["x"]])"))->payload), R"(["x"])");
  EXPECT_EQ(std::get<std::string>(messageAs<WampResult>(decodeJson(R"([50, 7, {}])"))->payload), "null");
}

TEST(WampMessage, IntegerFieldsAcceptFloatsTruncatedAndSaturated) {
  struct Case {
    json wireId;
    uint32_t expected;
  };
  // Saturation happens in a type wider than 32 bits, and the low 32 bits are taken afterwards. So
  // 4294967301.0 (2^32 + 5) gives 5, while 1e300 hits the wide maximum, whose low bits are all
  // ones. -1.5 is first truncated to -1.
  for (const Case& c : {Case{7.9, 7u}, Case{-1.5, 0xffffffffu}, Case{-1, 0xffffffffu}, Case{1e300, 0xffffffffu},
                        Case{std::nan(""), 0u}, Case{4294967301.0, 5u}, Case{18446744073709551615ull, 0xffffffffu}}) {
    auto subscribed = WampMessage::decode(json::to_msgpack(json::array({33, c.wireId, 1})));
    EXPECT_EQ(subscribed->requestId, c.expected) << c.wireId.dump();
  }
}

TEST(WampMessage, MalformedFramesFailWithTheirReason) {
  struct Case {
    std::vector<uint8_t> body;
    // Compared as a part because the library's messages also carry a prefix with the exception's
    // name and number.
    const char* errorPart;
  };
  // In the first row 92 21 21 is already a complete array, so the following 92 is reported as the
  // unexpected byte. Elements missing from a short frame read as null, hence "but is null" for
  // [33].
  const Case cases[] = {
      {fromHex("9221219210c0"), "expected end of input; last byte: 0x92"},  // two values
      {fromHex("9121c0"), "expected end of input; last byte: 0xC0"},
      {{}, "unexpected end of input"},
      {msgpackOf(R"([36, 5, 6, {}])"), "type must be array, but is null"},
      {msgpackOf(R"([36, 5, 6, {}, [1]])"), "type must be string, but is number"},
      {msgpackOf(R"([36, 5, 6, {}, 4, {}])"), "type must be array, but is number"},
      {msgpackOf(R"([36, 5, 6, {"flag": true}, [], {}])"), "type must be string, but is boolean"},
      {msgpackOf(R"([50, 5, {"n": 1}, {}])"), "type must be string, but is number"},
      {msgpackOf(R"([50, 5, {"o": {}}, {}])"), "type must be string, but is object"},
      {msgpackOf(R"([8, 48, 21, 3, "x"])"), "type must be string, but is number"},
      {msgpackOf(R"([33, "12", 99])"), "type must be number, but is string"},
      {msgpackOf(R"([33])"), "type must be number, but is null"},
      {msgpackOf(R"(["2", 1])"), "type must be number, but is string"},
      {msgpackOf(R"([2, 1])"), "cannot use value() with null"},
      {msgpackOf(R"([2, 1, {"app_version": 8}])"), "type must be string, but is number"},
      {msgpackOf(R"({"type": 2})"), "cannot use operator[] with a numeric argument with object"},
      {msgpackOf(R"("hello")"), "cannot use operator[] with a numeric argument with string"},
      {fromHex(std::string(200000, '9') + "c0"), "nesting depth exceeds 128"},  // 0x99 = fixarray of 9
  };
  for (const Case& c : cases) {
    std::string error = decodeError(c.body);
    EXPECT_NE(error.find(c.errorPart), std::string::npos) << c.errorPart << " <- " << error;
  }
}

TEST(WampMessage, HundredThousandDeepFrameIsRejected) {
  // Each 0x91 opens an array of one element, and the final c0 (nil) completes the innermost. The
  // frame is therefore valid apart from its 100000 levels, and must end in an exception before
  // recursion exhausts the stack.
  std::vector<uint8_t> body(100000, 0x91);
  body.push_back(0xc0);
  EXPECT_NE(decodeError(body).find("nesting depth exceeds 128"), std::string::npos);
  // A good frame decodes normally afterwards.
  EXPECT_EQ(decodeJson("[33, 1, 2]")->type, SUBSCRIBED);
}

TEST(WampMessage, RandomBytesNeverCrashTheDecoder) {
  // Mutations of valid frames: every outcome must be a record or a std::exception.
  const std::vector<std::vector<uint8_t>> seeds = {
      msgpackOf(R"([36, 5, 6, {"k": "v"}, ["a"], {"state": {"playing": true, "list": [1, 2.5, null]}}])"),
      msgpackOf(R"([8, 48, 21, {"a": "1"}, "x.y"])"), msgpackOf(R"([2, 4294967301, {"app_version": "8.7"}])"),
      std::vector<uint8_t>{0x94, 0x32, 0x07, 0x80, 0xc4, 0x03, 1, 2, 3}};
  // The fixed seed gives the same sequence on every run, so a failure can be repeated.
  std::mt19937 random(1234);
  int decoded = 0;
  for (int i = 0; i < 20000; ++i) {
    std::vector<uint8_t> body = seeds[random() % seeds.size()];
    for (int edits = 1 + random() % 4; edits > 0; --edits) {
      // The position may equal the size, which allows an insertion at the end and keeps the
      // divisor above zero once a cut has emptied the body. The overwriting case therefore checks
      // the bound itself.
      size_t at = random() % (body.size() + 1);
      switch (random() % 3) {
        case 0:
          if (at < body.size()) body[at] = static_cast<uint8_t>(random());
          break;
        case 1:
          body.insert(body.begin() + static_cast<long>(at), static_cast<uint8_t>(random()));
          break;
        default:
          body.resize(at);
      }
    }
    try {
      decoded += WampMessage::decode(body) != nullptr;
    } catch (const std::exception&) {
    }
  }
  // Shows that some damaged frames still decode, so the loop does not only exercise the early
  // error paths.
  EXPECT_GT(decoded, 0);
}

TEST(WampMessage, TextThatIsNotUtf8DecodesWithReplacementCharacters) {
  // A Latin-1 track title ("Caf\xe9") in each received form that is kept as JSON text.
  const std::string title = "Caf\xe9";
  // ef bf bd is U+FFFD in UTF-8. The lone e9 announces a longer sequence that never follows, so it
  // is replaced by one such character.
  const std::string replaced = "Caf\xef\xbf\xbd";
  // Built from values because the JSON parser refuses invalid UTF-8, while the MessagePack writer
  // copies string bytes unchecked. The inner braces form an object, since their one element is a
  // pair starting with a string.
  auto result = WampMessage::decode(json::to_msgpack(json::array({50, 7, json::object(), {{"title", title}}})));
  EXPECT_EQ(std::get<std::string>(messageAs<WampResult>(result)->payload), R"({"title":")" + replaced + R"("})");

  auto event = WampMessage::decode(
      json::to_msgpack(json::array({36, 5, 6, json::object(), json::array(), {{"title", title}}})));
  EXPECT_EQ(messageAs<WampEvent>(event)->payload, R"({"title":")" + replaced + R"("})");

  auto error = WampMessage::decode(
      json::to_msgpack(json::array({8, 48, 21, {{"message", title}}, {{"reason", title}}})));
  EXPECT_EQ(messageAs<WampError>(error)->error, R"({"reason":")" + replaced + R"("})");
  // Details are stored as plain strings and keep the original byte; only values turned back into
  // JSON text get the replacement.
  EXPECT_EQ(messageAs<WampError>(error)->details.at("message"), title);
}

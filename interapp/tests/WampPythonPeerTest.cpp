// The daemon's MessagePack as a phone app reads it: Debian's python3-msgpack decodes it and
// autobahn's WAMP parser validates the messages the daemon sends.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "interapp/WampEncoding.h"
#include "interapp/WampMessage.h"
#include "tests/peer/PeerSockets.h"
#include "tests/peer/PythonPeer.h"

using namespace velmora::quillwren;
using namespace velmora::quillwren::wamp;
using velmora::quillwren::testing::PythonPeer;
using velmora::quillwren::testing::toHex;
using nlohmann::json;

namespace {

// Sends the message as one line of hex and parses the peer's JSON answer. Without an answer it
// returns null, and indexing that yields null again, so the caller's comparison fails instead of
// crashing.
json checkInPython(PythonPeer& peer, const std::vector<uint8_t>& bytes) {
  peer.send(toHex(bytes));
  auto line = peer.waitForLine("{");
  if (!line) return json();
  return json::parse(*line);
}

}  // namespace

TEST(WampPythonPeer, ByteArraysArriveAsBytesAndShortArraysAsLists) {
  PythonPeer peer("wamp_check.py");
  // Sixteen elements, one level down, with 255 as the largest value that still fits: the list
  // arrives as bytes ending in 0eff. The two checks below miss the rule by one, with 15 elements
  // and with the value 256, and stay lists.
  json sixteen = checkInPython(peer, toMsgpack(json::parse("[[0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,255]]")));
  EXPECT_EQ(sixteen["value"], json::parse(R"([{"bytes": "000102030405060708090a0b0c0d0eff"}])")) << sixteen;
  json fifteen = checkInPython(peer, toMsgpack(json::parse("[0,1,2,3,4,5,6,7,8,9,10,11,12,13,14]")));
  EXPECT_EQ(fifteen["value"], json::parse("[0,1,2,3,4,5,6,7,8,9,10,11,12,13,14]")) << fifteen;
  json tooBig = checkInPython(peer, toMsgpack(json::parse("[0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,256]")));
  EXPECT_TRUE(tooBig["value"].is_array()) << tooBig;
}

TEST(WampPythonPeer, AutobahnAcceptsHelloSubscribeAndCall) {
  PythonPeer peer("wamp_check.py");

  WampHello hello;
  hello.id = hello.authId = "0123456789abcdef0123456789abcdef";
  hello.authMethods = {"wampcra"};
  hello.requiredFeatures = {"com.velmora.features.load_multiple_images", "com.velmora.features.voice"};
  hello.name = "quillwren-qt";
  hello.category = "drivemote";
  hello.version = "1.2.3";
  hello.deviceIdentifier = "SERIAL";
  hello.defaultImageHeight = hello.defaultImageWidth = 248;
  hello.defaultThumbnailImageHeight = hello.defaultThumbnailImageWidth = 96;
  json helloCheck = checkInPython(peer, toMsgpack(toJson(hello)));
  EXPECT_EQ(helloCheck["wamp"], "ok") << helloCheck;
  // The value is the whole decoded message, so index 2 is the details map after the type and the
  // realm.
  EXPECT_EQ(helloCheck["value"][2]["info"]["default_image_height"], 248);

  WampSubscribe subscribe;
  subscribe.topic = "com.velmora.player_state";
  json subscribeCheck = checkInPython(peer, toMsgpack(toJson(subscribe)));
  EXPECT_EQ(subscribeCheck["wamp"], "ok") << subscribeCheck;

  WampCall call;
  call.procedure = "com.velmora.quillwren.voice.stream";
  // The audio list has 17 elements, all below 256, so it crosses as binary although it sits inside
  // the keyword arguments. Python must see 17 bytes, 34 hex digits.
  call.argsKw = R"({"session": "abc", "audio": [79,103,103,83,0,2,0,0,0,0,0,0,0,0,1,2,3]})";
  json callCheck = checkInPython(peer, toMsgpack(toJson(call)));
  EXPECT_EQ(callCheck["wamp"], "ok") << callCheck;
  EXPECT_EQ(callCheck["value"][5]["audio"]["bytes"], "4f67675300020000000000000000010203") << callCheck;
  // The id was drawn when the record was constructed, and has to reach the peer unchanged for its
  // reply to be matched.
  EXPECT_EQ(callCheck["value"][1], call.requestId);
}

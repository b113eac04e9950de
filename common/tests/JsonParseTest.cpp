#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "common/JsonParse.h"

using namespace velmora::quillwren;
using nlohmann::json;

namespace {

std::string nestedArraysText(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

std::vector<uint8_t> nestedArraysMsgpack(int depth) {
  std::vector<uint8_t> bytes(static_cast<size_t>(depth), 0x91);  // fixarray of one element
  bytes.push_back(0xc0);
  return bytes;
}

}  // namespace

TEST(JsonParse, ParsesTextStrictly) {
  json value;
  EXPECT_FALSE(parseJsonText(R"({"a": [1, -2, 3.5, "x", null, true]})", value));
  EXPECT_EQ(value["a"][1], -2);
  EXPECT_TRUE(value["a"][0].is_number_unsigned());

  struct Case {
    const char* text;
    const char* errorPart;
  };
  for (const Case& c : {Case{"{} {}", "expected end of input"}, Case{"/* c */ {}", "syntax error"},
                        Case{"{\"a\":", "unexpected end of input"}, Case{"", "unexpected end of input"},
                        Case{"[1,]", "syntax error"}}) {
    auto error = parseJsonText(c.text, value);
    ASSERT_TRUE(error) << c.text;
    EXPECT_NE(error->find(c.errorPart), std::string::npos) << *error;
    EXPECT_TRUE(value.is_null()) << c.text;
  }
}

TEST(JsonParse, ParsesMsgpackWithBinaryAndRejectsTrailingBytes) {
  json value;
  // [1, bin8 "ab"]
  std::vector<uint8_t> bytes = {0x92, 0x01, 0xc4, 0x02, 'a', 'b'};
  ASSERT_FALSE(parseMsgpack(bytes, value));
  ASSERT_TRUE(value[1].is_binary());
  // Compared as the plain byte vector: C++20 finds two equal-rank operator== otherwise.
  const std::vector<uint8_t>& binary = value[1].get_binary();
  EXPECT_EQ(binary, (std::vector<uint8_t>{'a', 'b'}));

  bytes.push_back(0x93);
  auto error = parseMsgpack(bytes, value);
  ASSERT_TRUE(error);
  EXPECT_NE(error->find("expected end of input; last byte: 0x93"), std::string::npos) << *error;
  EXPECT_TRUE(value.is_null());
}

TEST(JsonParse, DepthLimitIsExact) {
  json value;
  EXPECT_FALSE(parseJsonText(nestedArraysText(kMaxJsonDepth), value));
  EXPECT_FALSE(parseMsgpack(nestedArraysMsgpack(kMaxJsonDepth), value));
  EXPECT_FALSE(parseJsonText(R"({"a":)" + nestedArraysText(kMaxJsonDepth - 1) + "}", value));

  for (auto error : {parseJsonText(nestedArraysText(kMaxJsonDepth + 1), value),
                     parseMsgpack(nestedArraysMsgpack(kMaxJsonDepth + 1), value),
                     parseJsonText(R"({"a":)" + nestedArraysText(kMaxJsonDepth) + "}", value)}) {
    ASSERT_TRUE(error);
    EXPECT_EQ(*error, "nesting depth exceeds 128");
  }
}

TEST(JsonParse, HostileNestingIsAnErrorNotACrash) {
  // The library alone overflows the stack on these (MessagePack while parsing, text
  // when the value is printed or destroyed).
  json value;
  EXPECT_TRUE(parseMsgpack(nestedArraysMsgpack(100000), value));
  EXPECT_TRUE(parseJsonText(nestedArraysText(100000), value));
  std::string objects;
  for (int i = 0; i < 100000; ++i) objects += "{\"a\":";
  EXPECT_TRUE(parseJsonText(objects + "1" + std::string(100000, '}'), value));
  EXPECT_TRUE(value.is_null());
}

TEST(JsonParse, AnnouncedSizesBeyondTheInputFailWithoutAllocating) {
  // array 32, map 32, str 32 and bin 32 announcing 4 GiB - 1 entries or bytes.
  for (uint8_t marker : {0xdd, 0xdf, 0xdb, 0xc6}) {
    json value;
    std::vector<uint8_t> bytes = {marker, 0xff, 0xff, 0xff, 0xff};
    auto error = parseMsgpack(bytes, value);
    ASSERT_TRUE(error) << int(marker);
    EXPECT_NE(error->find("unexpected end of input"), std::string::npos) << *error;
  }
}

TEST(JsonParse, CompactTextReplacesBytesThatAreNotUtf8) {
  json message = {{"type", "bluetooth_device"}, {"name", std::string("Car \xff\xfe", 6)}, {"n", 1.5}};
  EXPECT_EQ(toCompactText(message), "{\"n\":1.5,\"name\":\"Car \xef\xbf\xbd\xef\xbf\xbd\",\"type\":\"bluetooth_device\"}");
  EXPECT_EQ(toCompactText(json::parse(R"({"a": [1, 2], "b": {"c": null}})")), R"({"a":[1,2],"b":{"c":null}})");
}

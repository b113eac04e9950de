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

namespace {

// array 32 of `count` copies of one single-byte MessagePack value.
std::vector<uint8_t> msgpackArrayOf(uint8_t element, uint32_t count) {
  std::vector<uint8_t> bytes = {0xdd, uint8_t(count >> 24), uint8_t(count >> 16), uint8_t(count >> 8), uint8_t(count)};
  bytes.resize(bytes.size() + count, element);
  return bytes;
}

}  // namespace

TEST(JsonParse, MsgpackThatWouldBuildATreeFarLargerThanItselfIsRefused) {
  // One byte each on the wire, tens of bytes each in the tree: a 16 MiB frame of empty maps
  // took over a gigabyte. Refused as an ordinary decode error, the output left null.
  struct Case {
    const char* what;
    uint8_t element;
  };
  for (const Case& c : {Case{"empty maps", 0x80}, Case{"empty arrays", 0x90}, Case{"nils", 0xc0},
                        Case{"small integers", 0x07}}) {
    json value;
    auto error = parseMsgpack(msgpackArrayOf(c.element, 4u << 20), value);
    ASSERT_TRUE(error) << c.what;
    EXPECT_NE(error->find("exceeds its memory budget"), std::string::npos) << *error;
    EXPECT_TRUE(value.is_null()) << c.what;
  }
  EXPECT_EQ(msgpackBudget(0), size_t{16} << 20);
  EXPECT_EQ(msgpackBudget(16u << 20), size_t{48} << 20);
}

TEST(JsonParse, MsgpackOfOrdinarySizeAndShapeStaysWithinItsBudget) {
  json value;
  // A picture as one binary value, as large as a frame may be.
  std::vector<uint8_t> picture = {0xc6, 0x00, 0xff, 0xff, 0xf0};
  picture.resize(picture.size() + 0xfffff0, 0xab);
  ASSERT_FALSE(parseMsgpack(picture, value));
  EXPECT_EQ(value.get_binary().size(), 0xfffff0u);

  // A play queue of 5000 tracks, each an object of short texts and numbers.
  json queue = json::array();
  for (int i = 0; i < 5000; ++i)
    queue.push_back({{"name", "Track " + std::to_string(i)}, {"artist", "Artist"}, {"album", "Album"},
                     {"uri", "velmora:track:" + std::to_string(i)}, {"image_id", "velmora:image:" + std::to_string(i)},
                     {"duration", 215000 + i}, {"is_explicit", false}});
  ASSERT_FALSE(parseMsgpack(json::to_msgpack(queue), value));
  EXPECT_EQ(value, queue);
}

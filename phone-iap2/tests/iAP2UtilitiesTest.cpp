/*
 * Pins down the iAP2 control message codec in both directions: the writers are compared with
 * literal bytes, and the reader is fed good and damaged messages. A message is the bytes 0x40
 * 0x40, a big-endian length that counts the whole message, an id and then parameters; a parameter
 * is its own length, an id and data. Groups nest by carrying serialized parameters as the data of
 * an outer one, and they are unpacked by a separate call after the message has been parsed.
 */
#include <gtest/gtest.h>

#include "phone-iap2/iAP2Utilities.h"

namespace velmora::quillwren {
namespace {

using Bytes = std::vector<uint8_t>;

TEST(iAP2Utilities, BuildsKnownMessages) {
  iAP2Param component{0, {}, {}};
  iAP2Utilities::appendUInt16BE(5353, component.data);
  // The parameter length is 4 header bytes plus 2 of data, so 0x0006; the message length adds 6
  // more, so 0x000C. 5353 is 0x14E9, high byte first.
  EXPECT_EQ(iAP2Utilities::buildMessage({0x6803, {component}}),
            (Bytes{0x40, 0x40, 0x00, 0x0C, 0x68, 0x03, 0x00, 0x06, 0x00, 0x00, 0x14, 0xE9}));
  EXPECT_EQ(iAP2Utilities::buildMessage({0x1D00, {}}), (Bytes{0x40, 0x40, 0x00, 0x06, 0x1D, 0x00}));

  Bytes text;
  iAP2Utilities::appendString("", text);
  EXPECT_EQ(text, Bytes{0x00});
  // Appending keeps what is already in the buffer, so the zero that ended the empty string stays
  // in front of "ab".
  iAP2Utilities::appendString("ab", text);
  EXPECT_EQ(text, (Bytes{0x00, 'a', 'b', 0x00}));
}

TEST(iAP2Utilities, RefusesLengthsPastSixteenBits) {
  // With the 4 header bytes this comes to 0x10000, one more than the length field can hold; the
  // refusal is an empty result.
  iAP2Param big{1, Bytes(0xFFFF - 3), {}};
  EXPECT_TRUE(iAP2Utilities::serializeParam(big).empty());
  big.data.resize(0xFFFF - 4);
  EXPECT_EQ(iAP2Utilities::serializeParam(big).size(), 0xFFFFu);
  EXPECT_TRUE(iAP2Utilities::buildMessage({1, {big}}).empty());  // 6 more header bytes
  // 0xFFFF - 10 data bytes, 4 of parameter header and 6 of message header fill the length field
  // exactly.
  big.data.resize(0xFFFF - 10);
  EXPECT_EQ(iAP2Utilities::buildMessage({1, {big}}).size(), 0xFFFFu);
}

TEST(iAP2Utilities, ReaderCases) {
  struct Case {
    const char* name;
    Bytes input;
    bool ok;
    uint16_t id;
    std::vector<std::pair<uint16_t, size_t>> params;  // id, data size
  };
  // A declared parameter length below 4 fails the whole message, but one that runs past the end
  // keeps the id with empty data. Fewer than 4 bytes left over, such as 0xAA 0xBB, are ignored.
  const std::vector<Case> cases = {
      {"start identification", {0x40, 0x40, 0x00, 0x06, 0x1D, 0x00}, true, 0x1D00, {}},
      {"stop hid", {0x40, 0x40, 0x00, 0x0C, 0x68, 0x03, 0x00, 0x06, 0x00, 0x00, 0x14, 0xE9}, true, 0x6803, {{0, 2}}},
      {"too short", {0x40, 0x40, 0x00, 0x05, 0x1D}, false, 0, {}},
      {"wrong start", {0x40, 0x41, 0x00, 0x06, 0x1D, 0x00}, false, 0, {}},
      {"length says 16, 14 came",
       {0x40, 0x40, 0x00, 0x10, 0x1D, 0x00, 0x00, 0x08, 0x00, 0x01, 1, 2, 3, 4}, false, 0, {}},
      {"parameter length 3", {0x40, 0x40, 0x00, 0x0B, 0x1D, 0x00, 0x00, 0x03, 0x00, 0x01, 0x00}, false, 0, {}},
      {"parameter past the end", {0x40, 0x40, 0x00, 0x0C, 0x1D, 0x00, 0x00, 0x08, 0x00, 0x01, 0x07, 0x00},
       true, 0x1D00, {{1, 0}}},
      {"second parameter past the end",
       {0x40, 0x40, 0x00, 0x0E, 0x1D, 0x00, 0x00, 0x04, 0x00, 0x01, 0x00, 0x09, 0x00, 0x02}, true, 0x1D00,
       {{1, 0}, {2, 0}}},
      {"trailing bytes under a header", {0x40, 0x40, 0x00, 0x0D, 0x1D, 0x00, 0x00, 0x05, 0x00, 0x02, 0x07, 0xAA, 0xBB},
       true, 0x1D00, {{2, 1}}},
      {"parameter of 0xFFFF", {0x40, 0x40, 0x00, 0x0A, 0x1D, 0x00, 0xFF, 0xFF, 0x00, 0x03}, true, 0x1D00, {{3, 0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    iAP2Message message;
    ASSERT_EQ(iAP2Utilities::parseMessage(c.input.data(), c.input.size(), message), c.ok);
    // A refused message has no expected contents, so the id and params of those rows are never
    // compared.
    if (!c.ok) continue;
    EXPECT_EQ(message.id, c.id);
    ASSERT_EQ(message.params.size(), c.params.size());
    for (size_t i = 0; i < c.params.size(); ++i) {
      EXPECT_EQ(message.params[i].id, c.params[i].first);
      EXPECT_EQ(message.params[i].data.size(), c.params[i].second);
    }
  }
}

TEST(iAP2Utilities, GroupsAndReaders) {
  iAP2Param inner1{7, {0x12, 0x34}, {}};
  iAP2Param inner2{8, {}, {}};
  iAP2Utilities::appendString("song", inner2.data);
  iAP2Param group{1, {}, {}};
  for (const iAP2Param& sub : {inner1, inner2}) {
    Bytes bytes = iAP2Utilities::serializeParam(sub);
    group.data.insert(group.data.end(), bytes.begin(), bytes.end());
  }
  // Both sub-parameters before the short length must survive, whereas at message level a length
  // below 4 refuses everything.
  group.data.insert(group.data.end(), {0x00, 0x02, 0x00, 0x09, 0xEE});  // length 2 ends the group
  Bytes wire = iAP2Utilities::buildMessage({0x5001, {group}});
  iAP2Message message;
  ASSERT_TRUE(iAP2Utilities::parseMessage(wire.data(), wire.size(), message));
  iAP2ParamLookup found = iAP2Utilities::findParam(message.params, 1);
  ASSERT_TRUE(found.found);
  EXPECT_FALSE(iAP2Utilities::findParam(message.params, 2).found);
  iAP2Utilities::getControlMessageParam(found.param);
  ASSERT_EQ(found.param.subParams.size(), 2u);
  EXPECT_EQ(iAP2Utilities::readUInt16BE(found.param.subParams[0].data, 0), 0x1234);
  EXPECT_EQ(iAP2Utilities::readString(found.param.subParams[1].data), "song");

  // Three bytes cannot hold a 4-byte parameter header, so no sub-parameter comes out.
  iAP2Param tiny{3, {1, 2, 3}, {}};
  iAP2Utilities::getControlMessageParam(tiny);
  EXPECT_TRUE(tiny.subParams.empty());

  const Bytes data = {0x01, 0x02, 0x03};
  EXPECT_EQ(iAP2Utilities::readUInt16BE(data, 1), 0x0203);
  // Only one of the two bytes is there; the result is 0, not a value made from half the number.
  EXPECT_EQ(iAP2Utilities::readUInt16BE(data, 2), 0);  // the last byte
  EXPECT_EQ(iAP2Utilities::readUInt16BE(data, 9), 0);
  EXPECT_EQ(iAP2Utilities::readUInt64BE(data, 0), 0u);
  EXPECT_EQ(iAP2Utilities::readUInt8({}, 0), 0);
  Bytes wide;
  iAP2Utilities::appendUInt64BE(0x0102030405060708ull, wide);
  EXPECT_EQ(iAP2Utilities::readUInt64BE(wide, 0), 0x0102030405060708ull);
  EXPECT_STREQ(iAP2Utilities::messageName(0x6803), "StopHID");
  // An unknown id has no name, so a caller must check for null before printing it.
  EXPECT_EQ(iAP2Utilities::messageName(0x1234), nullptr);
}

}  // namespace
}  // namespace velmora::quillwren

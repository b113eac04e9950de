// The SDP client over a socketpair: libbluetooth's own request and reader code runs for real
// against a responder serving records made by libbluetooth's builders.
#include "phone-bt/SdpClient.h"

#include <bluetooth/sdp_lib.h>
#include <gtest/gtest.h>

#include <cctype>

#include "common/Log.h"
#include "common/testing/TestSupport.h"
#include "phone-bt/tests/FakeRadio.h"

using namespace velmora::quillwren;
using namespace velmora::quillwren::testing;

namespace {

constexpr const char* kPhone = "11:22:33:44:55:66";
constexpr const char* kGroupUuid = "0000AAAA-0000-1000-8000-00805F9B34FB";
// A search over this list asks the radio once for each UUID, which is why one failing pass below
// logs two errors.
const char* const kBoth[] = {kAndroidAppServiceUuid, kIap2ServiceUuid};

struct SearchResult {
  int result;
  std::string uuid;
  int channel;
};

// Starts from "" and 0, the values the tests expect when no service is found. A result of 0
// therefore does not mean a hit: the channel has to be checked as well.
SearchResult searchBoth(const char* address = kPhone) {
  SearchResult found{0, "", 0};
  found.result = sdp_search_uuids(address, kBoth, 2, &found.uuid, &found.channel);
  return found;
}

// libbluetooth's reading of the RFCOMM channel, the reference for ours.
int referenceChannel(const sdp_record_t* record) {
  // A record without a protocol list counts as channel 0, the same value as a list without RFCOMM.
  sdp_list_t* protocols = nullptr;
  if (sdp_get_access_protos(record, &protocols) < 0) return 0;
  int channel = sdp_get_proto_port(protocols, RFCOMM_UUID);
  // libbluetooth hands over a list of lists. Both levels are the caller's to free, but the
  // protocol data they point to still belongs to the record, so no destructor is passed.
  for (sdp_list_t* item = protocols; item; item = item->next) sdp_list_free(static_cast<sdp_list_t*>(item->data), nullptr);
  sdp_list_free(protocols, nullptr);
  return channel;
}

// The record as a phone would send it and as libbluetooth reads it back.
sdp_record_t* overTheAir(const sdp_record_t* record) {
  // libbluetooth allocates the PDU's bytes, and they are freed once parsed because the new record
  // keeps its own copies. The caller frees the returned record.
  sdp_buf_t pdu{};
  EXPECT_EQ(sdp_gen_record_pdu(record, &pdu), 0);
  int scanned = 0;
  sdp_record_t* parsed = sdp_extract_pdu(pdu.data, static_cast<int>(pdu.data_size), &scanned);
  free(pdu.data);
  return parsed;
}

TEST(SdpClientTest, ParsesUuidTextsAsLibbluetoothPrintsThem) {
  for (const char* text : {kAndroidAppServiceUuid, kIap2ServiceUuid, "00000000-deca-fade-deca-deafdecacaff",
                           "0000110A-0000-1000-8000-00805F9B34FB"}) {
    uuid_t ours;
    ASSERT_TRUE(sdpParseUuid128(text, &ours)) << text;
    uuid_t reference = uuidFromText(text);
    EXPECT_EQ(sdp_uuid_cmp(&ours, &reference), 0) << text;
    char printed[40] = {};
    sdp_uuid2strn(&ours, printed, sizeof printed);
    // libbluetooth prints UUIDs in lower case, so the expected text is lowered before the
    // comparison.
    std::string expected = text;
    for (char& c : expected) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    EXPECT_EQ(printed, expected);
  }
  // In order: empty, without dashes, one digit short, one digit too many, letters that are not hex
  // digits, a plus in place of a dash, and a short UUID, which is valid elsewhere but not as
  // 128-bit text.
  for (const char* bad : {"", "E3CCCCCD33B7457DA03CAA1C54BF617F", "E3CCCCCD-33B7-457D-A03C-AA1C54BF617", "E3CCCCCD-33B7-457D-A03C-AA1C54BF617FF",
                          "E3CCCCCD-33B7-457D-A03C-AA1C54BF61XG", "E3CCCCCD+33B7-457D-A03C-AA1C54BF617F", "0x1101"}) {
    uuid_t ignored;
    EXPECT_FALSE(sdpParseUuid128(bad, &ignored)) << bad;
  }
}

TEST(SdpClientTest, ChannelWalkAgreesWithLibbluetooth) {
  const uuid_t android = uuidFromText(kAndroidAppServiceUuid);
  const uuid_t group = uuidFromText(kGroupUuid);
  // Channel 30 is the highest RFCOMM allows, and a channel of 0 makes a record without RFCOMM.
  std::vector<sdp_record_t*> records = {serviceRecord(android, 5, 0x10000), serviceRecord(android, 30, 0x10001),
                                        serviceRecord(android, 0, 0x10002), browseGroupRecord(group, 0x10003)};
  for (sdp_record_t* record : records) {
    sdp_record_t* parsed = overTheAir(record);
    ASSERT_NE(parsed, nullptr);
    EXPECT_EQ(sdpRfcommChannel(parsed), referenceChannel(parsed));
    // Compared with the original record too: if encoding or parsing lost the channel, both
    // readings of the parsed copy could agree on a wrong value.
    EXPECT_EQ(sdpRfcommChannel(parsed), referenceChannel(record));
    sdp_record_free(parsed);
    sdp_record_free(record);
  }
}

struct RecordCase {
  const char* name;
  std::vector<std::pair<std::string, sdp_record_t*>> answers;  // searched UUID -> record
  int channel;
  const char* uuid;
};

TEST(SdpClientTest, FindsTheServiceAndItsChannelOverTheAir) {
  const uuid_t android = uuidFromText(kAndroidAppServiceUuid);
  const uuid_t iap2 = uuidFromText(kIap2ServiceUuid);
  const uuid_t group = uuidFromText(kGroupUuid);
  std::vector<RecordCase> cases;
  cases.push_back({"android app service", {{kAndroidAppServiceUuid, serviceRecord(android, 5, 0x10000)}}, 5,
                   kAndroidAppServiceUuid});
  cases.push_back({"iap2 service", {{kIap2ServiceUuid, serviceRecord(iap2, 9, 0x10000)}}, 9, kIap2ServiceUuid});
  cases.push_back({"no rfcomm", {{kAndroidAppServiceUuid, serviceRecord(android, 0, 0x10000)}}, 0, ""});
  // The search for the app service returns only a group record, and the group it names has to be
  // searched in turn. That second search yields channel 7, reported under the service's UUID and
  // not the group's.
  cases.push_back({"through a browse group",
                   {{kAndroidAppServiceUuid, browseGroupRecord(group, 0x10000)},
                    {kGroupUuid, serviceRecord(android, 7, 0x10001)}},
                   7, kAndroidAppServiceUuid});
  // The group's own search returns the same group again. The client must end with nothing found
  // instead of following it round for ever.
  cases.push_back({"browse group naming itself",
                   {{kAndroidAppServiceUuid, browseGroupRecord(group, 0x10000)},
                    {kGroupUuid, browseGroupRecord(group, 0x10001)}},
                   0, ""});
  // The radio answers the app service's search with a record of another service class on channel
  // 4. The channel must not be taken, since the record does not offer the UUID asked for.
  cases.push_back({"other service only", {{kAndroidAppServiceUuid, serviceRecord(group, 4, 0x10000)}}, 0, ""});
  // A fresh radio for each case keeps the answers of one case out of the next.
  for (auto& c : cases) {
    FakeRadio radio;
    for (auto& [uuid, record] : c.answers) radio.answer(uuid, record);
    SearchResult found = searchBoth();
    EXPECT_EQ(found.result, 0) << c.name;
    EXPECT_EQ(found.channel, c.channel) << c.name;
    EXPECT_EQ(found.uuid, c.uuid) << c.name;
  }
}

// Separates three outcomes of a connect: done (0 and a channel), still pending (0 and no channel,
// so worth another try) and failed (-2). EISCONN counts as done, because the socket is connected
// after all.
TEST(SdpClientTest, ConnectOutcomes) {
  struct Case {
    const char* name;
    std::vector<int> connectErrors;
    int openError;
    int result;     // of the first search
    int channel;    // found by it
    int opens;      // sockets made by then
  };
  const Case cases[] = {
      {"connected", {}, 0, 0, 5, 1},
      {"already connected", {EISCONN}, 0, 0, 5, 1},
      {"refused", {ECONNREFUSED}, 0, -2, 0, 1},
      {"host down", {EHOSTDOWN}, 0, -2, 0, 1},
      {"bad state", {EBADFD}, 0, -2, 0, 1},
      {"in progress", {EINPROGRESS}, 0, 0, 0, 1},
      {"would block", {EAGAIN}, 0, 0, 0, 1},
      {"already under way", {EALREADY}, 0, 0, 0, 1},
      {"no socket", {}, EAFNOSUPPORT, -2, 0, 0},
  };
  for (const auto& c : cases) {
    FakeRadio radio;
    radio.answer(kAndroidAppServiceUuid, serviceRecord(uuidFromText(kAndroidAppServiceUuid), 5, 0x10000));
    // Each case queues at most one failure, so the second search below gets through. Except after
    // EBADFD it does so on the same socket, and opens() stays at 1.
    radio.failConnects(c.connectErrors);
    if (c.openError) radio.failOpens(c.openError);
    SearchResult first = searchBoth();
    EXPECT_EQ(first.result, c.result) << c.name;
    EXPECT_EQ(first.channel, c.channel) << c.name;
    EXPECT_EQ(radio.opens(), c.opens) << c.name;
    if (c.openError) continue;
    // The next attempt connects; a socket in a bad state was closed and is made anew.
    SearchResult second = searchBoth();
    EXPECT_EQ(second.result, 0) << c.name;
    EXPECT_EQ(second.channel, 5) << c.name;
    EXPECT_EQ(radio.opens(), c.connectErrors == std::vector<int>{EBADFD} ? 2 : 1) << c.name;
  }
  FakeRadio radio;
  // The first text begins with a valid address, so the whole string has to be checked and not just
  // its start. Both are turned down with -1 before a socket is opened.
  EXPECT_EQ(searchBoth("AA:BB:CC:DD:EE:FF/../x").result, -1);
  EXPECT_EQ(searchBoth("not an address").result, -1);
  EXPECT_EQ(radio.opens(), 0);
}

TEST(SdpClientTest, KeepsOneSessionPerAddressAndDropsItAfterAProtocolError) {
  FakeRadio radio;
  radio.answer(kAndroidAppServiceUuid, serviceRecord(uuidFromText(kAndroidAppServiceUuid), 5, 0x10000));
  LogCapture log;
  EXPECT_EQ(searchBoth().channel, 5);
  EXPECT_EQ(searchBoth().channel, 5);
  EXPECT_EQ(radio.opens(), 1);
  EXPECT_EQ(radio.connects(), 1);
  EXPECT_TRUE(log.contains("Reusing SDP session ptr"));

  // Another address replaces the session instead of adding one, so the second socket comes with
  // the closing of the first.
  EXPECT_EQ(searchBoth("66:55:44:33:22:11").channel, 5);
  EXPECT_EQ(radio.opens(), 2);
  EXPECT_TRUE(log.contains("Closing old SDP session ptr"));

  // The failing pass starts on socket 2, left from the search above. The first UUID's search drops
  // it, the second UUID's search opens socket 3 and drops that too, so the good search at the end
  // needs socket 4. The result stays 0: a protocol error looks like nothing found, not like a
  // failed connect.
  radio.setAnswer(FakeRadio::Answer::kWrongTransaction);
  SearchResult failed = searchBoth("66:55:44:33:22:11");
  EXPECT_EQ(failed.result, 0);
  EXPECT_EQ(failed.channel, 0);
  EXPECT_TRUE(log.contains("Service Search failed: Protocol error"));
  // Each of the two searches of that pass met the error: both sessions were dropped.
  EXPECT_EQ(radio.opens(), 3);
  radio.setAnswer(FakeRadio::Answer::kRecords);
  EXPECT_EQ(searchBoth("66:55:44:33:22:11").channel, 5);
  EXPECT_EQ(radio.opens(), 4);
}

TEST(SdpClientTest, MalformedAttributeListsAreRefusedBeforeLibbluetoothReadsThem) {
  FakeRadio radio;
  radio.answer(kAndroidAppServiceUuid, serviceRecord(uuidFromText(kAndroidAppServiceUuid), 5, 0x10000));
  radio.setAnswer(FakeRadio::Answer::kMalformed);
  LogCapture log;
  SearchResult found = searchBoth();
  EXPECT_EQ(found.result, 0);
  EXPECT_EQ(found.channel, 0);
  EXPECT_EQ(log.count("Service Search failed: Protocol error"), 2u);

  // The outer length of 4 is right, but the inner sequence claims 9 bytes where 2 are left.
  const uint8_t overlong[] = {SDP_SEQ8, 4, SDP_SEQ8, 9, SDP_UINT16, 0};
  // The lengths fit, but the inner sequence holds an attribute id with no value after it.
  const uint8_t oddPairs[] = {SDP_SEQ8, 5, SDP_SEQ8, 3, SDP_UINT16, 0, 1};
  // 0xff is not a defined SDP data element, so its size cannot be known.
  const uint8_t badType[] = {SDP_SEQ8, 3, SDP_SEQ8, 1, 0xff};
  // Eleven sequences inside one another (0x35 is SDP_SEQ8). Each length covers exactly what
  // follows, from 20 down to 0, so no length check can catch this one.
  const uint8_t tooDeep[] = {0x35, 20, 0x35, 18, 0x35, 16, 0x35, 14, 0x35, 12, 0x35, 10, 0x35, 8,
                             0x35, 6,  0x35, 4,  0x35, 2,  0x35, 0};
  // std::pair turns each array into a pointer, which lets arrays of different lengths share one
  // list; the size is therefore taken from the array itself.
  for (auto [bytes, size] : {std::pair{overlong, sizeof overlong}, std::pair{oddPairs, sizeof oddPairs},
                             std::pair{badType, sizeof badType}, std::pair{tooDeep, sizeof tooDeep}}) {
    // Must still be null after a refusal, so that the caller has no half-built list to free.
    sdp_list_t* records = nullptr;
    EXPECT_FALSE(sdpParseAttributeLists(bytes, size, &records));
    EXPECT_EQ(records, nullptr);
  }
}

}  // namespace

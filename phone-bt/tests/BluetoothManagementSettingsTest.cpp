// The paired-phone records on real files in a temporary settings folder, and the
// connection statistics of the pitstop records.
#include "phone-bt/BluetoothManagementSettings.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "common/testing/RecordingBroker.h"
#include "common/testing/TestSupport.h"
#include "phone-bt/BluetoothManagementLogging.h"
#include "phone-bt/SDPScanner.h"
#include "phone-bt/SdpClient.h"
#include "phone-bt/tests/RecordingPitstopLog.h"
#include "storage/Settings.h"

using namespace velmora::quillwren;
using namespace velmora::quillwren::testing;

namespace {

// Checks how paired phones are kept as small files, how the next phone and the default are picked
// from them, and how reconnects are summed up into pitstop records. The fixture writes records
// through the same Settings object that the class under test reads, with chosen time stamps that
// set their order. Published lists land in the recording broker and log, while shell commands and
// Python read back what was really written. The statistics tests do without the fixture and drive
// the logger directly.
constexpr const char* kMacA = "AA:AA:AA:AA:AA:01";
constexpr const char* kMacB = "BB:BB:BB:BB:BB:02";
constexpr const char* kMacC = "CC:CC:CC:CC:CC:03";

// Counts from a fixed whole second, so at(20) is ten seconds newer than at(10). A record stored
// with the current time sorts before both as long as the system clock is set.
std::chrono::system_clock::time_point at(int seconds) {
  return std::chrono::system_clock::time_point(std::chrono::seconds(1700000000 + seconds));
}

// Gathers standard output in blocks of up to 512 bytes until fread returns 0. A pipe that cannot
// be opened gives an empty string, the same as a command that printed nothing, and the exit status
// is dropped, so callers have to compare the text.
std::string runCommand(const std::string& command) {
  std::string output;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return output;
  char buffer[512];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, n);
  ::pclose(pipe);
  return output;
}

// Members are built in the order they are declared: the folder has to exist before settings opens
// it, and records comes last because it takes the broker, the settings and the logging. Keep that
// order when adding members.
class BluetoothRecordsTest : public ::testing::Test {
 protected:
  // Writes past storeDevice, straight into the store, so a test chooses both the key number and
  // the age of a record.
  void record(int index, const std::string& mac, int seconds) {
    settings->setString("paired_devices/" + std::to_string(index), mac, true, at(seconds));
  }
  std::string file(const std::string& key) const { return dir.path() + "/settings/" + key; }

  TempDir dir;
  std::shared_ptr<storage::Settings> settings = std::make_shared<storage::Settings>(dir.path());
  std::shared_ptr<RecordingBroker> broker = std::make_shared<RecordingBroker>();
  std::shared_ptr<RecordingPitstopLog> pitstops = std::make_shared<RecordingPitstopLog>();
  std::shared_ptr<BluetoothManagementLogging> logging =
      std::make_shared<BluetoothManagementLogging>(pitstops, nullptr);
  BluetoothManagementSettings records{broker, settings, logging};
};

TEST_F(BluetoothRecordsTest, RotatesThroughPairedPhonesNewestFirstSkippingBlocked) {
  record(0, kMacA, 20);  // newest
  record(1, kMacB, 10);
  // The order is A, B: the step from A gives B, and the step from B wraps round to A.
  EXPECT_EQ(records.findMacToUse(kMacA), kMacB);
  EXPECT_EQ(records.findMacToUse(kMacB), kMacA);
  EXPECT_EQ(records.findMacToUse(kMacC), kMacB) << "an unknown MAC starts after position 0";
  records.block(kMacB);
  // With B blocked the walk from A comes back to A itself, so the current phone is a valid answer
  // when no other is left.
  EXPECT_EQ(records.findMacToUse(kMacA), kMacA);
  records.unblock(kMacB);
  EXPECT_EQ(records.findMacToUse(kMacA), kMacB);
}

// An empty current address asks for the default phone instead of a step in the rotation. When that
// phone is blocked the answer is empty; there is no fallback to A.
TEST_F(BluetoothRecordsTest, EmptyCurrentGivesTheDefaultUnlessBlocked) {
  EXPECT_EQ(records.findMacToUse(""), "") << "no records";
  record(0, kMacA, 20);
  record(1, kMacB, 10);
  EXPECT_EQ(records.findMacToUse(""), "") << "no default yet";
  records.setDefault("paired_devices/1");
  EXPECT_EQ(records.findMacToUse(""), kMacB);
  records.block(kMacB);
  EXPECT_EQ(records.findMacToUse(""), "");
}

TEST_F(BluetoothRecordsTest, OneRecordIsItsOwnNext) {
  record(0, kMacA, 20);
  // C is unknown, so the search starts after position 0, finds nothing there and wraps to the
  // single record.
  EXPECT_EQ(records.findMacToUse(kMacC), kMacA);
  EXPECT_EQ(records.findMacToUse(kMacA), kMacA);
}

TEST_F(BluetoothRecordsTest, StoredValuesThatAreNoMacArePassedOver) {
  record(0, kMacA, 30);
  record(1, "../../etc/passwd", 20);
  record(2, "", 10);
  EXPECT_EQ(records.findMacToUse(kMacA), kMacA);
  records.setDefault("paired_devices/1");
  EXPECT_EQ(records.findMacToUse(""), "") << "a default record that is no MAC names no phone";
  records.logDeviceList(false);
  auto lists = broker->all<EventId::BT_DEVICE_LIST>();
  ASSERT_EQ(lists.size(), 1u);
  // Three records are stored but one is published: the list drops values that are no address, just
  // as the rotation does.
  ASSERT_EQ(lists[0]->get<0>().size(), 1u);
  EXPECT_EQ(lists[0]->get<0>()[0]["address"], kMacA);
}

TEST_F(BluetoothRecordsTest, RecordsWrittenInTheSameSecondKeepKeyOrder) {
  // Time stamps read back in whole seconds: the two tie and the store's sort keeps them in
  // key order.
  record(1, kMacB, 10);
  // Written second on purpose: key 0 has to come out first even though key 1 was stored before it.
  record(0, kMacA, 10);
  auto list = records.orderedList(true);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].value, kMacA);
  EXPECT_EQ(list[1].value, kMacB);
  EXPECT_EQ(records.findMacToUse(kMacA), kMacB);
}

TEST_F(BluetoothRecordsTest, StoreTakesTheSmallestFreeKeyAndTheDefaultHoldsTheKey) {
  record(0, kMacA, 10);
  record(2, kMacC, 5);
  // B has no key yet, so storeDevice fills the gap at 1 between keys 0 and 2 instead of going on
  // to 3.
  records.storeDevice(kMacB, records.findDeviceKey(kMacB));
  EXPECT_EQ(records.findDeviceKey(kMacB), "paired_devices/1");
  records.setDefault(*records.findDeviceKey(kMacB));
  // The default is kept as a key, so getting the phone takes a second lookup. Both files end in a
  // newline that the callers did not pass.
  EXPECT_EQ(runCommand("cat " + file("paired_devices/default")), "paired_devices/1\n");
  EXPECT_EQ(runCommand("cat " + file("paired_devices/1")), std::string(kMacB) + "\n");
  // storeDevice stamps the record with the current time, which is later than at(10) and at(5).
  EXPECT_EQ(records.orderedList(true).front().value, kMacB) << "the newest record comes first";
}

TEST_F(BluetoothRecordsTest, RemovingTheDefaultChoosesTheNewestAndTheLastLeavesNone) {
  record(0, kMacA, 20);
  record(1, kMacB, 10);
  records.chooseDefault();
  EXPECT_EQ(records.defaultKey(), "paired_devices/0");
  records.removeMac(kMacA);
  // The removed phone was the default, so the choice is made again among the records left, and B
  // under key 1 is the only one.
  EXPECT_EQ(records.defaultKey(), "paired_devices/1");
  records.removeMac(kMacC);  // unknown: nothing changes, nothing published
  // This one list comes from the removal of A; chooseDefault published none, and neither did the
  // unknown C.
  EXPECT_EQ(broker->count(EventId::BT_DEVICE_LIST), 1u);
  records.removeMac(kMacB);
  EXPECT_EQ(records.defaultKey(), "");
  EXPECT_TRUE(records.orderedList(false).empty());
  EXPECT_EQ(broker->count(EventId::BT_DEVICE_LIST), 2u);
}

TEST_F(BluetoothRecordsTest, DeviceInfoKeepsTheFirstKindAndOtherWritersMembers) {
  // These two members belong to other writers of the same file. An update has to read, change and
  // write back the whole object, or they would be lost.
  settings->setString(std::string("device_info/") + kMacA, R"({"velmorier":true,"other_media_count":3})", true,
                      at(0));
  EXPECT_EQ(records.updateDeviceInfo(kMacA, "", kAndroidAppServiceUuid),
            PHONE_TYPE_ANDROID);
  // The result is the kind of the UUID just seen, iPhone, yet the stored type stays Android, as
  // the file shows at the end of the test.
  EXPECT_EQ(records.updateDeviceInfo(kMacA, "", kIap2ServiceUuid), PHONE_TYPE_IPHONE);
  EXPECT_EQ(records.updateDeviceInfo(kMacA, "", "0000110A-0000-1000-8000-00805F9B34FB"), std::nullopt);
  // Without a UUID there is no kind to return, but the name is still stored.
  EXPECT_EQ(records.updateDeviceInfo(kMacA, "Pixel", ""), std::nullopt);
  EXPECT_EQ(records.getDeviceName(kMacA), "Pixel");
  auto stored = nlohmann::json::parse(runCommand("cat " + file(std::string("device_info/") + kMacA)));
  EXPECT_EQ(stored, nlohmann::json::parse(
                        R"({"velmorier":true,"other_media_count":3,"type":"Android","name":"Pixel"})"));
}

TEST_F(BluetoothRecordsTest, DeviceInfoOfTheWrongShapeIsReplacedOrReadAsAbsent) {
  // A stored array or unreadable text is replaced by a new object. In the third row only the bad
  // member goes: type 7 is no text and becomes iOS, while the name array stays on disk and reads
  // as an empty name.
  struct Case {
    const char* stored;
    const char* expected;
  } cases[] = {
      {"[1,2]", R"({"type":"iOS"})"},
      {"not json", R"({"type":"iOS"})"},
      {R"({"type":7,"name":["x"]})", R"({"type":"iOS","name":["x"]})"},
  };
  for (const auto& c : cases) {
    settings->setString(std::string("device_info/") + kMacB, c.stored, true, at(0));
    EXPECT_EQ(records.getDeviceName(kMacB), "") << c.stored;
    EXPECT_EQ(records.updateDeviceInfo(kMacB, "", kIap2ServiceUuid),
              PHONE_TYPE_IPHONE);
    EXPECT_EQ(*settings->getJson(std::string("device_info/") + kMacB), nlohmann::json::parse(c.expected)) << c.stored;
  }
  // The address becomes part of a file path, so one with "/../" in it must be refused before
  // anything is written.
  EXPECT_EQ(records.updateDeviceInfo("AA:BB:CC:DD:EE:FF/../x", "evil", ""), std::nullopt);
  EXPECT_FALSE(settings->getString("device_info/AA:BB:CC:DD:EE:FF/../x"));
}

TEST_F(BluetoothRecordsTest, DeviceListNamesDefaultAndRecordNamesPrimary) {
  record(0, kMacA, 20);
  record(1, kMacB, 10);
  settings->setString(std::string("device_info/") + kMacA, R"({"name":"Alpha","type":"iOS"})", true, at(0));
  settings->setString(std::string("device_info/") + kMacB, "{broken", true, at(0));
  records.setDefault("paired_devices/1");
  records.block(kMacA);
  // With true, one call gives both the broker event and the pitstop record.
  records.logDeviceList(true);

  auto lists = broker->all<EventId::BT_DEVICE_LIST>();
  ASSERT_EQ(lists.size(), 1u);
  ASSERT_EQ(pitstops->records.size(), 1u);
  TempDir out;
  out.write("list.json", lists[0]->get<0>().dump());
  out.write("record.json", pitstops->records[0].dump());
  // Read back by Python's own JSON reader.
  std::string check = runCommand(
      "/usr/bin/python3 -c 'import json,sys; l=json.load(open(sys.argv[1])); r=json.load(open(sys.argv[2]));"
      "print(l[0][\"address\"], l[0][\"default\"], l[0][\"blocked\"], l[0][\"device_info\"][\"name\"],"
      " l[1][\"default\"], l[1][\"device_info\"]);"
      "d=r[\"device_list\"]; print(r[\"event\"], r[\"type\"], \"default\" in d[0], d[1][\"primary\"], r[\"pairing_variant\"]==\"\")'"
      " " + out.file("list.json") + " " + out.file("record.json"));
  // A comes first as the newest: not default, blocked, named Alpha. B is the default, and its
  // broken device_info is published as null, which Python prints as None. In the record the first
  // entry has no "default" member and the second is marked "primary".
  EXPECT_EQ(check, std::string(kMacA) + " False True Alpha True None\ndevice_list bluetooth False True True\n");
}

TEST(BluetoothStatistics, SummaryAtTheThresholdWhichDoublesUpTo6400) {
  auto pitstops = std::make_shared<RecordingPitstopLog>();
  auto scanner = std::make_shared<SDPScanner>(std::make_shared<RecordingBroker>());
  BluetoothManagementLogging logging(pitstops, scanner);
  scanner->m_servicesFound = 7;
  // Takes the scanner's present count, 7, as the base. With the count at 10 later on, the summary
  // reports 10 - 7 = 3 SDP reports.
  logging.restartStatistics();
  scanner->m_servicesFound = 10;
  logging.countDisconnect();
  logging.countDisconnect();
  // The first threshold is 25, so 24 failed attempts stay silent and the next one writes the
  // summary.
  for (int i = 0; i < 24; ++i) logging.logConnect(kMacA, "A", false, 0);
  EXPECT_TRUE(pitstops->records.empty());
  logging.logConnect(kMacA, "A", false, 0);
  ASSERT_EQ(pitstops->records.size(), 1u);
  EXPECT_EQ(pitstops->records[0]["event"], "connect");
  EXPECT_EQ(pitstops->records[0]["info"], "automatic");
  EXPECT_EQ(pitstops->records[0]["error"], "25 reconnects, 3 SDP reports, 2 disconnects");
  EXPECT_TRUE(pitstops->persisted.at(0));
  // The summary set the counters back to zero and doubled the threshold to 50: 49 more attempts
  // write nothing and the 50th does.
  for (int i = 0; i < 49; ++i) logging.logConnect(kMacA, "A", false, 0);
  EXPECT_EQ(pitstops->records.size(), 1u);
  logging.logConnect(kMacA, "A", false, 0);
  ASSERT_EQ(pitstops->records.size(), 2u);
  EXPECT_EQ(pitstops->records[1]["error"], "50 reconnects, 0 SDP reports, 0 disconnects");

  // After the summaries at 25 and 50 the threshold stands at 100. Each round makes exactly as many
  // attempts as the threshold asks for, so it ends in one summary and one doubling, until 6400
  // holds.
  std::vector<int> thresholds{logging.summaryThreshold()};
  for (int round = 0; round < 8; ++round) {
    const int threshold = logging.summaryThreshold();
    for (int i = 0; i < threshold; ++i) logging.logConnect(kMacA, "A", false, 0);
    thresholds.push_back(logging.summaryThreshold());
  }
  EXPECT_EQ(thresholds, (std::vector<int>{100, 200, 400, 800, 1600, 3200, 6400, 6400, 6400}));

  pitstops->records.clear();
  // A successful connection counts as a reconnect itself, hence the 1 in the early summary
  // although the last round had just reset the counter.
  logging.logConnect(kMacA, "A", true, -57);
  ASSERT_EQ(pitstops->records.size(), 2u) << "a connection writes the summary early, then its own record";
  EXPECT_EQ(pitstops->records[0]["error"], "1 reconnects, 0 SDP reports, 0 disconnects");
  EXPECT_EQ(pitstops->records[1]["info"], "connected");
  EXPECT_EQ(pitstops->records[1]["error"], "RSSI -57");
  EXPECT_EQ(pitstops->records[1]["mac"], kMacA);
  EXPECT_EQ(pitstops->records[1]["device_name"], "A");
}

TEST(BluetoothStatistics, RecordLeavesOutEmptyParts) {
  // The name is given but the address is empty, and the name is left out together with the
  // address. pairing_failed_reason is different: it stays in the record even when empty.
  auto record = BluetoothManagementLogging::makeBluetoothRecord("pairing", "", "ignored", "", "");
  EXPECT_FALSE(record.contains("mac"));
  EXPECT_FALSE(record.contains("device_name"));
  EXPECT_FALSE(record.contains("info"));
  EXPECT_FALSE(record.contains("error"));
  EXPECT_EQ(record["pairing_failed_reason"], "");
  EXPECT_TRUE(record["timestamp"].is_number_unsigned());
}

}  // namespace

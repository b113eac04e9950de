// The scanner thread against the fake radio: what a run publishes, when it gives up, and
// the real L2CAP step of this machine, which has no Bluetooth sockets.
#include "phone-bt/SDPScanner.h"

#include <gtest/gtest.h>

#include <thread>

#include "common/testing/LockedRecordingBroker.h"
#include "common/testing/TestSupport.h"
#include "phone-bt/SdpClient.h"
#include "phone-bt/tests/FakeRadio.h"

using namespace velmora::quillwren;
using namespace velmora::quillwren::testing;
using namespace std::chrono_literals;

namespace {

constexpr const char* kPhone = "11:22:33:44:55:66";
constexpr const char* kExtraUuid = "0000BBBB-0000-1000-8000-00805F9B34FB";
constexpr int kAndroid = 2;

class SDPScannerTest : public ::testing::Test {
 protected:
  // Until a test calls this, the app service has no record at the radio and a search for it comes
  // back empty.
  void answerAppService(uint8_t channel) {
    radio.answer(kAndroidAppServiceUuid, serviceRecord(uuidFromText(kAndroidAppServiceUuid), channel, 0x10000));
  }
  // Returns the error values in the order the broker recorded them, so comparing with a
  // one-element vector checks the code and also that no second error was published.
  std::vector<int> errors() const {
    std::vector<int> codes;
    for (const auto* event : broker->all<EventId::TRANSPORT_CONNECTION_ERROR>()) codes.push_back(event->error.value());
    return codes;
  }

  // Declared first: it outlives the scanner's thread, which uses it.
  FakeRadio radio;
  // Shared with the scanner, which publishes from its own thread while the test reads. Members are
  // destroyed in reverse order: the scanner goes first, then the broker and the radio.
  std::shared_ptr<LockedRecordingBroker> broker = std::make_shared<LockedRecordingBroker>();
  std::unique_ptr<SDPScanner> scanner = std::make_unique<SDPScanner>(broker);
};

TEST_F(SDPScannerTest, AppServicePublishedOncePerRun) {
  answerAppService(5);
  scanner->start(kPhone, kAndroid, "");
  ASSERT_TRUE(broker->waitForCount(EventId::BT_SERVICE_INFO, 1));
  ASSERT_TRUE(waitUntil([&] { return !scanner->m_active; }));
  // waitForCount is satisfied by the first event, so this pause gives a wrong second publication
  // time to arrive before the events are counted.
  std::this_thread::sleep_for(scaled(300ms));
  auto found = broker->all<EventId::BT_SERVICE_INFO>();
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0]->mac, kPhone);
  EXPECT_EQ(found[0]->uuid, kAndroidAppServiceUuid);
  EXPECT_EQ(found[0]->channel, 5);
  EXPECT_EQ(found[0]->rssi, -42);
  EXPECT_EQ(found[0]->mode, events::BluetoothServiceInfo::kModeFound);
  EXPECT_EQ(found[0]->source, ComponentId::BT_PAIRING);
  EXPECT_EQ(scanner->m_servicesFound, 1);
  EXPECT_FALSE(scanner->requestInProgress());
}

TEST_F(SDPScannerTest, TwentyEmptyAnswersGiveOneError11AndCountAgain) {
  // No answer is registered, so the searches of this run connect but find nothing.
  scanner->start(kPhone, kAndroid, "");
  ASSERT_TRUE(broker->waitForCount(EventId::TRANSPORT_CONNECTION_ERROR, 1));
  // EAGAIN is 11 on Linux, the number in the test's name.
  EXPECT_EQ(errors(), std::vector<int>{EAGAIN});
  EXPECT_EQ(broker->all<EventId::TRANSPORT_CONNECTION_ERROR>()[0]->phoneType, 1);
  // The search keeps RFCOMM connects held back until it succeeds or is stopped.
  EXPECT_TRUE(scanner->requestInProgress());
  // The count starts again after the error. The twenty requests that led to it and the two counted
  // since make the 22 expected below, while the number of errors stays at one.
  ASSERT_TRUE(waitUntil([&] { return scanner->m_noResponseCount >= 2; }));
  EXPECT_EQ(broker->count(EventId::TRANSPORT_CONNECTION_ERROR), 1u);
  EXPECT_GE(radio.requests(), 22);
  scanner->stop();
  EXPECT_FALSE(scanner->requestInProgress());
  EXPECT_EQ(scanner->m_noResponseCount, 0);
}

TEST_F(SDPScannerTest, TwoConnectFailuresGiveError111) {
  answerAppService(5);
  // The first two failures make the one error. The third is alone in a new count, so it stays
  // silent, and the connect after it succeeds and publishes the service. The second failure is
  // EHOSTUNREACH, yet ECONNREFUSED (111) is expected: the error does not carry the code of the
  // latest failure.
  radio.failConnects({ECONNREFUSED, EHOSTUNREACH, ECONNREFUSED});
  scanner->start(kPhone, kAndroid, "");
  ASSERT_TRUE(broker->waitForCount(EventId::BT_SERVICE_INFO, 1));
  EXPECT_EQ(errors(), std::vector<int>{ECONNREFUSED});
}

TEST_F(SDPScannerTest, PagingIsNotARefusal) {
  // With 25 pending connects the run cannot get through before its twentieth pass. The expected
  // EAGAIN shows that a connect still in progress counts as an empty answer; counted as a refusal,
  // it would give ECONNREFUSED after two.
  radio.failConnects(std::vector<int>(25, EINPROGRESS));
  scanner->start(kPhone, kAndroid, "");
  ASSERT_TRUE(broker->waitForCount(EventId::TRANSPORT_CONNECTION_ERROR, 1));
  EXPECT_EQ(errors(), std::vector<int>{EAGAIN});
}

TEST_F(SDPScannerTest, NoSearchWhileAPhoneConnectedInbound) {
  answerAppService(5);
  // Set before start(), so that the scanner's thread cannot open a socket before it sees the flag.
  scanner->m_incomingConnection = true;
  scanner->start(kPhone, kAndroid, "");
  std::this_thread::sleep_for(scaled(400ms));
  EXPECT_EQ(radio.opens(), 0);
  EXPECT_EQ(broker->size(), 0u);
  // Clearing the flag is enough: the run started above goes on without a second start().
  scanner->m_incomingConnection = false;
  ASSERT_TRUE(broker->waitForCount(EventId::BT_SERVICE_INFO, 1));
}

TEST_F(SDPScannerTest, UnknownPhoneWithExtraRequestsKeepsWaiting) {
  answerAppService(5);
  scanner->addRequest(kExtraUuid, kAndroid);
  LogCapture log;
  scanner->start(kPhone, 1, "");
  ASSERT_TRUE(broker->waitForCount(EventId::BT_SERVICE_INFO, 1));
  // Three such lines mean that the thread came round repeatedly and kept waiting, instead of
  // ending the run after the app service was found.
  ASSERT_TRUE(waitUntil([&] { return log.count("SDPScanner not scanning due to interapp 0 or phone type 1") >= 3; }));
  EXPECT_TRUE(scanner->m_active);
  // The first pass of the run found the app service; it is neither searched nor announced again.
  EXPECT_EQ(radio.requests(), 1);
  EXPECT_EQ(broker->count(EventId::BT_SERVICE_INFO), 1u);
}

TEST_F(SDPScannerTest, ExtraServicesOnceThePhoneAppIsConnected) {
  answerAppService(5);
  radio.answer(kExtraUuid, serviceRecord(uuidFromText(kExtraUuid), 11, 0x10001));
  scanner->addRequest(kExtraUuid, kAndroid);
  scanner->addRequest("0000CCCC-0000-1000-8000-00805F9B34FB", 3);  // for iPhones: settled here
  // With the phone app connected and a known phone type, the extra requests are searched as well,
  // unlike in the test above.
  scanner->m_interappConnected = true;
  scanner->start(kPhone, kAndroid, "");
  ASSERT_TRUE(broker->waitForCount(EventId::BT_SERVICE_INFO, 2));
  // The run ends although the request for phone type 3 never got an answer, so a request for the
  // other kind of phone does not keep it active.
  ASSERT_TRUE(waitUntil([&] { return !scanner->m_active; }));
  auto found = broker->all<EventId::BT_SERVICE_INFO>();
  EXPECT_EQ(found[1]->uuid, kExtraUuid);
  EXPECT_EQ(found[1]->channel, 11);

  // A target search looks for that one service again, not for the app service.
  scanner->start(kPhone, kAndroid, kExtraUuid);
  ASSERT_TRUE(broker->waitForCount(EventId::BT_SERVICE_INFO, 3));
  EXPECT_EQ(broker->all<EventId::BT_SERVICE_INFO>()[2]->uuid, kExtraUuid);
}

// No FakeRadio is created here, so the scanner takes its real connect step. The system's reason,
// an unsupported address family, shows up only in the log; the published error is ECONNREFUSED.
TEST(SDPScannerRealRadioTest, NoBluetoothSocketsMeansError111AfterTwoPasses) {
  auto broker = std::make_shared<LockedRecordingBroker>();
  LogCapture log;
  {
    SDPScanner scanner(broker);
    scanner.start(kPhone, kAndroid, "");
    ASSERT_TRUE(broker->waitForCount(EventId::TRANSPORT_CONNECTION_ERROR, 1));
  }
  // Read after the scope has destroyed the scanner, so the checks run on a finished log.
  auto errors = broker->all<EventId::TRANSPORT_CONNECTION_ERROR>();
  EXPECT_EQ(errors[0]->error, std::error_code(ECONNREFUSED, std::system_category()));
  EXPECT_TRUE(log.contains("Failed to connect to SDP server on 11:22:33:44:55:66: Address family not supported"));
  EXPECT_EQ(log.count("Creating new L2CAP socket"), 0u);
}

}  // namespace

// The HCI helpers: the real calls fail here the way they do on a device without an adapter;
// the clean-up of the local name is ours and runs over the fake table.
#include "phone-bt/BluetoothHci.h"

#include <gtest/gtest.h>

#include <climits>

#include "common/testing/TestSupport.h"
#include "phone-bt/tests/FakeRadio.h"

using namespace velmora::quillwren;
using namespace velmora::quillwren::testing;

namespace {

// Calls the HCI helpers in two settings. Without a FakeRadio the real calls run and fail: results
// are negative or INT_MIN, the local name is left as it was and the remote name buffer ends up
// empty. With a FakeRadio alive, its localName feeds the clean-up of the name.
TEST(BluetoothHciTest, RealCallsReportTheMissingAdapter) {
  LogCapture log;
  EXPECT_EQ(hcitool_set_scan(true), -1);
  EXPECT_TRUE(log.contains("cannot open BT HCI socket: 97"));
  EXPECT_EQ(hcitool_read_rssi("AA:BB:CC:DD:EE:FF"), INT_MIN);
  EXPECT_EQ(hcitool_read_rssi("not a mac"), INT_MIN);
  bdaddr_t address;
  EXPECT_LT(hcitool_get_local_address(&address), 0);
  std::string name = "unchanged";
  EXPECT_LT(hcitool_read_local_name(&name), 0);
  EXPECT_EQ(name, "unchanged");
  char remote[kRemoteNameSize];
  EXPECT_LT(hcitool_read_remote_name("AA:BB:CC:DD:EE:FF", remote), 0);
  EXPECT_STREQ(remote, "");
  EXPECT_EQ(hcitool_read_remote_name("AA:BB:CC:DD:EE:FF/../x", remote), -1);
  EXPECT_TRUE(log.contains("HCI device open failed") || log.contains("Device is not available"));
}

TEST(BluetoothHciTest, LocalNameShowsControlBytesAsDots) {
  FakeRadio radio;
  struct Case {
    std::string reported;
    std::string stored;
  };
  // The newline and the byte 0x7f each become one dot, while the two UTF-8 bytes 0xc3 0xa9 pass
  // untouched, so bytes above 0x7f must not count as control bytes.
  const Case cases[] = {
      {"Car\nKit", "Car.Kit"},
      {"tab\there\x7f", "tab.here."},
      {"caf\xc3\xa9", "caf\xc3\xa9"},
      {std::string(248, 'n'), std::string(248, 'n')},
  };
  for (const auto& c : cases) {
    radio.localName = c.reported;
    std::string name;
    EXPECT_EQ(hcitool_read_local_name(&name), 0);
    EXPECT_EQ(name, c.stored);
  }
  // A name of 300 bytes is cut, although the 248 bytes above came through whole.
  radio.localName = std::string(300, 'x');
  std::string name;
  hcitool_read_local_name(&name);
  EXPECT_EQ(name.size(), kLocalNameMaxLength);
}

}  // namespace

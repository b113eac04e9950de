// Any bytes from the device into a connected link, with time moving on between pieces so that
// acknowledgement and retransmission timers fire.
#include <cstddef>
#include <cstdint>

#include "common/Log.h"
#include "iap2_link/tests/LinkHarness.h"

// The link's log lines would only slow the run down.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  setLogThreshold(LOG_ERROR);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  LinkHarness harness(0xFFFFF000u, data[0]);
  harness.connect();
  const uint8_t kEA[] = {1, 2, 3, 4, 5, 6, 7, 8};
  iAP2LinkRunLoopQueueSendData(harness.runLoop(), kEA, sizeof kEA, 3);
  size_t step = (data[0] & 0x3F) + 1;
  for (size_t offset = 1; offset < size; offset += step) {
    size_t length = size - offset < step ? size - offset : step;
    harness.feed(std::vector<uint8_t>(data + offset, data + offset + length));
    harness.advance(data[offset] * 40u);
    harness.takeSent();
  }
  return 0;
}
